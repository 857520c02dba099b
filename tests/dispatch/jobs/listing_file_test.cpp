// The listing file's format, read back and refused byte for byte, and the
// listing files beside the jobs root as two builds on one home meet them:
// `kestrova-dispatch status` and `kestrova fleet` of this build beside the
// files that a server of an earlier build, still open after an upgrade,
// keeps and rewrites.
#include "kestrova/dispatch/jobs/listing_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrova/base/file_stamp.hpp"
#include "support/harness.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using listing::FileEntry;
using listing::Kind;
using listing::ListingFile;

fs::FileStamp stamp_of(std::uint64_t n) {
  fs::FileStamp s;
  s.device = 1;
  s.inode = n;
  s.size = 100 + n;
  s.mtime_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(n);
  s.ctime_ns = s.mtime_ns + 1;
  return s;
}

// A listing file of four jobs in directory order 0..3: two settled with
// texts (the sorted part, newest first; the second made with result.md), a
// settled unreadable record and a running job.
ListingFile good_file() {
  static const std::string keys[] = {"2026-01-02T00:00:00+00:00", "2026-01-01T00:00:00+00:00"};
  static const std::string texts[] = {"[a] done", "[b] failed\n  reason: gave up"};
  ListingFile f;
  f.root = stamp_of(99);
  f.root_settled = true;
  auto entry = [](std::string_view name, std::uint32_t pos, Kind kind, bool settled) {
    FileEntry e;
    e.name = name;
    e.dir_inode = 1000 + pos;
    e.pos = pos;
    e.kind = kind;
    e.settled = settled;
    e.stamp = stamp_of(pos);
    return e;
  };
  f.entries.push_back(entry("20260102000000-aaaaaa", 2, Kind::kRecord, true));
  f.entries.back().text = listing::kept_text(keys[0], texts[0], true);
  f.entries.push_back(entry("20260101000000-bbbbbb", 0, Kind::kRecord, true));
  f.entries.back().text = listing::kept_text(keys[1], texts[1], true);
  f.entries.back().text->with_result = true;
  f.entries.back().text->result = stamp_of(7);
  f.entries.push_back(entry("20260103000000-cccccc", 1, Kind::kUnreadable, true));
  f.entries.push_back(entry("20260104000000-dddddd", 3, Kind::kRecord, false));
  f.entries.back().stamp = std::nullopt;
  f.sorted = 2;
  return f;
}

// Every check of the reader refuses a file otherwise well made (its checksum
// right): the file is rebuilt, never trusted.
TEST(ListingFileFormat, ReadsBackWhatItWroteAndRefusesEveryEntryOutOfPlace) {
  testing::TempDirectory dir;
  const stdfs::path path = dir / "listing";
  auto load = [&](const ListingFile& content) {
    testing::write_text(path, listing::serialize_listing(content));
    return listing::load_listing(path, 1 << 20);
  };
  const ListingFile good = good_file();
  const auto loaded = load(good);
  ASSERT_NE(loaded, nullptr);
  const ListingFile& back = loaded->content;
  EXPECT_EQ(back.root, good.root);
  EXPECT_TRUE(back.root_settled);
  EXPECT_EQ(back.sorted, 2u);
  ASSERT_EQ(back.entries.size(), good.entries.size());
  for (std::size_t i = 0; i < good.entries.size(); ++i) {
    const FileEntry &a = back.entries[i], &b = good.entries[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.dir_inode, b.dir_inode);
    EXPECT_EQ(a.pos, b.pos);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.settled, b.settled);
    EXPECT_EQ(a.stamp, b.stamp);
    ASSERT_EQ(a.text.has_value(), b.text.has_value()) << i;
    if (!a.text) continue;
    EXPECT_EQ(a.text->key, b.text->key);
    EXPECT_EQ(a.text->text, b.text->text);
    EXPECT_EQ(a.text->utf8, b.text->utf8);
    EXPECT_EQ(a.text->with_result, b.text->with_result);
    EXPECT_EQ(a.text->result, b.text->result);
  }

  struct Fault {
    const char* what;
    std::function<void(ListingFile&)> make;
  } faults[] = {
      {"a position out of range", [](ListingFile& f) { f.entries[3].pos = 4; }},
      {"a position given twice", [](ListingFile& f) { f.entries[3].pos = f.entries[0].pos; }},
      {"the sorted part out of order",
       [](ListingFile& f) { std::swap(f.entries[0], f.entries[1]); }},
      {"a text on an unsettled entry", [](ListingFile& f) { f.entries[1].settled = false; }},
      {"a text on an entry that is no record",
       [](ListingFile& f) { f.entries[0].kind = Kind::kUnreadable; }},
      {"an entry without a text in the sorted part", [](ListingFile& f) { f.sorted = 3; }},
      {"more sorted entries than entries", [](ListingFile& f) { f.sorted = 5; }},
      {"a kind out of range", [](ListingFile& f) { f.entries[2].kind = static_cast<Kind>(3); }},
      {"a name that is no job id", [](ListingFile& f) { f.entries[2].name = "../outside"; }},
  };
  for (const Fault& fault : faults) {
    ListingFile damaged = good_file();
    fault.make(damaged);
    EXPECT_EQ(load(damaged), nullptr) << fault.what;
  }
  // Past the reader's bound, the file is not read at all.
  testing::write_text(path, listing::serialize_listing(good));
  EXPECT_EQ(listing::load_listing(path, stdfs::file_size(path) - 1), nullptr);
}

class ListingFiles : public testing::HomeTest {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
  }
  stdfs::path dispatch() { return home().dispatch_home(); }
  void run_job(const std::string& prompt) {
    const testing::BinaryResult r =
        testing::run_binary("kestrova-dispatch", {"run", "fake", prompt});
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  testing::FakeCli cli_;
};

TEST_F(ListingFiles, AnEarlierBuildsFilesAndThisBuildsAreLeftToEachOther) {
  for (int i = 0; i < 3; ++i) run_job("job " + std::to_string(i));
  struct Listing {
    const char* earlier;  // the file of an earlier build's format
    const char* own;      // this build's
    const char* program;
    std::vector<std::string> args;
  } listings[] = {
      {"jobs-listing", "jobs-listing-5", "kestrova-dispatch", {"status"}},
      {"fleet-listing", "fleet-listing-5", "kestrova", {"fleet"}},
  };
  // What an earlier build's server writes, and writes again after each
  // change it lists.
  auto earlier_file = [](int round) {
    return "kestrova job listing 4 build-id:earlier\n" + std::string(64 + round, '\x01');
  };
  for (const Listing& l : listings) testing::write_text(dispatch() / l.earlier, earlier_file(0));
  auto list_all = [&] {
    for (const Listing& l : listings) {
      const testing::BinaryResult r = testing::run_binary(l.program, l.args);
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  };
  list_all();
  std::vector<fs::FileStamp> own;
  for (const Listing& l : listings) {
    EXPECT_EQ(testing::read_text(dispatch() / l.earlier), earlier_file(0)) << l.earlier;
    ASSERT_TRUE(stdfs::exists(dispatch() / l.own)) << l.own;
    own.push_back(fs::stamp_path(dispatch() / l.own).value());
  }
  for (int round = 1; round < 4; ++round) {
    for (const Listing& l : listings)
      testing::write_text(dispatch() / l.earlier, earlier_file(round));
    list_all();
    for (std::size_t i = 0; i < std::size(listings); ++i) {
      const Listing& l = listings[i];
      EXPECT_EQ(testing::read_text(dispatch() / l.earlier), earlier_file(round)) << l.earlier;
      EXPECT_EQ(fs::stamp_path(dispatch() / l.own), own[i]) << l.own << " written again";
    }
  }
}

}  // namespace
}  // namespace kestrova::dispatch::test
