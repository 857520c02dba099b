// The listing file's format, read back and refused byte for byte, and the
// listing files beside the jobs root as two builds on one home meet them:
// `kestrova-dispatch status` and `kestrova fleet` of this build beside the
// files that a server of an earlier build, still open after an upgrade,
// keeps and rewrites.
#include "kestrova/dispatch/jobs/listing_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/hash.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using listing::FileEntry;
using listing::Kind;
using listing::ListingFile;

listing::Stamp stamp_of(std::uint64_t n) {
  const std::int64_t t = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(n);
  return listing::Stamp{1, n, 100 + n, t, t + 1};
}

// A listing file of four jobs in directory order 0..3: two settled with
// texts (the sorted part, newest first; the second made with result.md), a
// settled unreadable record and a running job.
struct GoodFile {
  listing::KeptText texts[2] = {
      {"2026-01-02T00:00:00+00:00", "[a] done", true, false, {}},
      {"2026-01-01T00:00:00+00:00", "[b] failed\n  reason: gave up", true, true, stamp_of(7)},
  };
  ListingFile file;
  GoodFile() {
    file.root = listing::kit_stamp(stamp_of(99));
    file.root_settled = true;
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
    file.entries.push_back(entry("20260102000000-aaaaaa", 2, Kind::kRecord, true));
    file.entries.back().text = &texts[0];
    file.entries.push_back(entry("20260101000000-bbbbbb", 0, Kind::kRecord, true));
    file.entries.back().text = &texts[1];
    file.entries.push_back(entry("20260103000000-cccccc", 1, Kind::kUnreadable, true));
    file.entries.push_back(entry("20260104000000-dddddd", 3, Kind::kRecord, false));
    file.entries.back().stamp = std::nullopt;
    file.sorted = 2;
  }
};

// A listing file as read: what it held, and each entry it handed out, with
// its text copied out.
struct Read {
  std::shared_ptr<const listing::LoadedListing> loaded;
  std::size_t begun = 0;
  std::vector<FileEntry> entries;
  std::vector<std::optional<listing::KeptText>> texts;
};
Read read_listing(const stdfs::path& path, std::uint64_t max_bytes) {
  Read r;
  listing::ListingVisitor visit;
  visit.begin = [&](std::size_t count) { r.begun = count; };
  visit.each = [&](const FileEntry& e) {
    r.entries.push_back(e);
    r.texts.push_back(e.text ? std::optional(*e.text) : std::nullopt);
  };
  r.loaded = listing::load_listing(path, max_bytes, visit);
  return r;
}

// Every check of the reader refuses a file otherwise well made (its checksum
// right): the file is rebuilt, never trusted.
TEST(ListingFileFormat, ReadsBackWhatItWroteAndRefusesEveryEntryOutOfPlace) {
  testing::TempDirectory dir;
  const stdfs::path path = dir / "listing";
  auto load = [&](const ListingFile& content) {
    testing::write_text(path, listing::serialize_listing(content));
    return read_listing(path, 1 << 20);
  };
  const GoodFile good;
  const Read back = load(good.file);
  ASSERT_NE(back.loaded, nullptr);
  EXPECT_EQ(back.loaded->root, good.file.root);
  EXPECT_TRUE(back.loaded->root_settled);
  EXPECT_EQ(back.loaded->sorted, 2u);
  EXPECT_EQ(back.begun, good.file.entries.size());
  ASSERT_EQ(back.entries.size(), good.file.entries.size());
  for (std::size_t i = 0; i < good.file.entries.size(); ++i) {
    const FileEntry &a = back.entries[i], &b = good.file.entries[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.dir_inode, b.dir_inode);
    EXPECT_EQ(a.pos, b.pos);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.settled, b.settled);
    EXPECT_EQ(a.stamp, b.stamp);
    ASSERT_EQ(back.texts[i].has_value(), b.text != nullptr) << i;
    if (!b.text) continue;
    const listing::KeptText& t = *back.texts[i];
    EXPECT_EQ(t.key, b.text->key);
    EXPECT_EQ(t.text, b.text->text);
    EXPECT_EQ(t.utf8, b.text->utf8);
    EXPECT_EQ(t.with_result, b.text->with_result);
    EXPECT_EQ(t.result, b.text->result);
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
      {"a text past the sorted part", [](ListingFile& f) { f.sorted = 1; }},
      {"more sorted entries than entries", [](ListingFile& f) { f.sorted = 5; }},
      {"a kind out of range", [](ListingFile& f) { f.entries[2].kind = static_cast<Kind>(3); }},
      {"a name that is no job id", [](ListingFile& f) { f.entries[2].name = "../outside"; }},
      {"a name with a line feed in it",
       [](ListingFile& f) { f.entries[2].name = "20260103000000-cc\n20260103000000-cc"; }},
  };
  for (const Fault& fault : faults) {
    GoodFile damaged;
    fault.make(damaged.file);
    EXPECT_EQ(load(damaged.file).loaded, nullptr) << fault.what;
  }
  // Past the reader's bound, the file is not read at all.
  testing::write_text(path, listing::serialize_listing(good.file));
  const Read bounded = read_listing(path, stdfs::file_size(path) - 1);
  EXPECT_EQ(bounded.loaded, nullptr);
  EXPECT_EQ(bounded.begun, 0u);
}

// Change blocks appended to a base are read after it, each entry by name,
// up to the first that is torn, damaged or of another build.
TEST(ListingFileFormat, ReadsChangeBlocksUpToTheFirstOutOfPlace) {
  testing::TempDirectory dir;
  const stdfs::path path = dir / "listing";
  const GoodFile good;
  const std::string base = listing::serialize_listing(good.file);
  const listing::KeptText later{"2026-01-05T00:00:00+00:00", "[e] done", true, false, {}};
  FileEntry changed = good.file.entries[3];  // the running job, settled since
  changed.settled = true;
  changed.stamp = stamp_of(30);
  changed.text = &later;
  FileEntry added = changed;
  added.name = "20260105000000-eeeeee";
  added.text = nullptr;
  const std::string first = listing::serialize_changes({changed});
  const std::string second = listing::serialize_changes({added});
  // The names handed out by name, in file order, for the bytes at `path`.
  auto named = [&](const std::string& bytes) {
    testing::write_text(path, bytes);
    const Read r = read_listing(path, 1 << 20);
    std::vector<std::string> out;
    if (!r.loaded) return std::vector<std::string>{"(unusable)"};
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      if (!r.entries[i].by_name) continue;
      out.push_back(std::string(r.entries[i].name) +
                    (r.texts[i] ? " " + std::string(r.texts[i]->text) : ""));
    }
    return out;
  };
  const std::vector<std::string> both = {"20260104000000-dddddd [e] done", "20260105000000-eeeeee"};
  const std::vector<std::string> one = {both[0]};
  // Another build's block: its build tag differs, its checksum is right.
  std::string other_build = first;
  other_build[24] = static_cast<char>(other_build[24] ^ 1);
  const std::uint64_t checksum = hash::damage_check64(std::string_view(other_build).substr(16));
  std::memcpy(other_build.data() + 8, &checksum, sizeof checksum);
  std::string damaged = second;
  damaged[damaged.size() - 3] = static_cast<char>(damaged[damaged.size() - 3] ^ 1);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> named;
  } cases[] = {
      {"no block", base, {}},
      {"two blocks", base + first + second, both},
      {"the last block torn", base + first + second.substr(0, second.size() - 5), one},
      {"the last block damaged", base + first + damaged, one},
      {"a block of another build first", base + other_build + second, {}},
      {"bytes of no block after them", base + first + second + "junk", both},
  };
  for (const Case& c : cases) EXPECT_EQ(named(c.bytes), c.named) << c.what;
  // A base that is torn makes the whole unusable, whatever follows it.
  EXPECT_EQ(named(base.substr(0, base.size() - 1) + first), std::vector<std::string>{"(unusable)"});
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
  // What `kestrova-dispatch status` prints in this home (or that of `with`).
  static std::string status_of(const testing::EnvMap* with) {
    testing::BinaryOptions options;
    if (with) options.env = *with;
    const testing::BinaryResult r = testing::run_binary("kestrova-dispatch", {"status"}, options);
    EXPECT_EQ(r.exit_code, 0) << r;
    return r.out;
  }
  // What it prints in a copy of the dispatch home without listing files.
  std::string from_scratch() {
    const testing::EnvMap scratch = scratch_copy();
    return status_of(&scratch);
  }
  // What `kestrova fleet` prints in this home (or that of `with`), without
  // its moment of making.
  static std::string fleet_of(const testing::EnvMap* with) {
    testing::BinaryOptions options;
    if (with) options.env = *with;
    const testing::BinaryResult r = testing::run_binary("kestrova", {"fleet"}, options);
    EXPECT_EQ(r.exit_code, 0) << r;
    Json snapshot = json::parse(r.out);
    snapshot.erase("generated_at");
    return json::dump(snapshot, json::pretty(2));
  }
  // The dispatch home copied without its listing files, for answers from scratch.
  testing::EnvMap scratch_copy() {
    const stdfs::path copy = home().root() / "scratch";
    stdfs::remove_all(copy);
    const auto r = testing::run_as("/bin/cp", "cp", {"-a", dispatch().string(), copy.string()});
    EXPECT_TRUE(r.ok()) << r;
    for (const char* name : {"jobs-listing-7", "fleet-listing-7"}) stdfs::remove(copy / name);
    return home().env_with({{"AGENT_DISPATCH_HOME", copy.string()}});
  }
  stdfs::path listing_file() { return dispatch() / "jobs-listing-7"; }
  stdfs::path being_created() { return dispatch() / "jobs" / "20991231235959-0a0b0c"; }
  // Lists once, so that the listing file is written, then leaves a job being
  // created, which keeps the history from being quiet: what changes next is
  // appended to the file in a change block. The file's stamp as written.
  fs::FileStamp write_file_then_stay_busy() {
    EXPECT_TRUE(testing::file_system_tick(home().root()));
    status_of(nullptr);
    const fs::FileStamp written = fs::stamp_path(listing_file()).value();
    stdfs::create_directory(being_created());
    return written;
  }
  // Whether the listing file written as `written` was appended to since.
  ::testing::AssertionResult appended_to(const fs::FileStamp& written) {
    const fs::FileStamp now = fs::stamp_path(listing_file()).value();
    if (!now.same_file(written)) {
      return ::testing::AssertionFailure() << "the file was written whole again";
    }
    if (now.size <= written.size) return ::testing::AssertionFailure() << "no change block";
    return ::testing::AssertionSuccess();
  }
  // Writes the listing file again with each entry at the place `place(pos,
  // count)` gives in the folder's listing, its base's root not settled (so
  // that the folder is read again), each text placed again in listing order.
  void write_places(const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& place) {
    // The binary's file read with this program's reader (its first line
    // names the build that wrote it), and written back for the binary under
    // its own first line.
    const std::string bytes = testing::read_text(listing_file());
    const std::string their_line = bytes.substr(0, bytes.find('\n') + 1);
    const std::string own = listing::serialize_listing(ListingFile{});
    const std::string own_line = own.substr(0, own.find('\n') + 1);
    const stdfs::path copy = home().root() / "listing-copy";
    testing::write_text(copy, own_line + bytes.substr(their_line.size()));
    const Read r = read_listing(copy, 1 << 20);
    ASSERT_TRUE(r.loaded);
    const auto count = static_cast<std::uint32_t>(r.entries.size());
    ListingFile placed;
    placed.root = r.loaded->root;
    placed.root_settled = false;
    for (std::size_t k = 0; k < r.entries.size(); ++k) {
      FileEntry e = r.entries[k];
      ASSERT_TRUE(r.texts[k]);
      e.pos = place(e.pos, count);
      e.text = &*r.texts[k];
      placed.entries.push_back(e);
    }
    std::sort(placed.entries.begin(), placed.entries.end(),
              [](const FileEntry& a, const FileEntry& b) {
                return listing::listed_first(*a.text, a.pos, *b.text, b.pos);
              });
    placed.sorted = placed.entries.size();
    const std::string written = listing::serialize_listing(placed);
    testing::write_text(listing_file(), their_line + written.substr(own_line.size()));
  }
  // Gives every job one start time, so that they list in the folder's order.
  void one_start_time() {
    for (const auto& entry : stdfs::directory_iterator(dispatch() / "jobs")) {
      const stdfs::path meta = entry.path() / "meta.json";
      Json record = json::parse(testing::read_text(meta));
      record["startedAt"] = "1990-01-01T00:00:00+00:00";
      testing::write_text(meta, json::dump(record, json::pretty(2)));
    }
  }
  testing::FakeCli cli_;
};

// However long the history, the lock folder keeps no file per job: each
// job's lock file goes as its lock is let go.
TEST_F(ListingFiles, RunsAndListingsLeaveNoPerJobLockFile) {
  for (int i = 0; i < 3; ++i) run_job("task " + std::to_string(i));
  status_of(nullptr);
  fleet_of(nullptr);
  const stdfs::path locks = home().home() / ".locks";
  for (const auto& entry : stdfs::directory_iterator(locks)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("dispatch-job-")) << entry.path();
  }
}

TEST_F(ListingFiles, AnEarlierBuildsFilesAndThisBuildsAreLeftToEachOther) {
  for (int i = 0; i < 3; ++i) run_job("job " + std::to_string(i));
  struct Listing {
    const char* earlier;  // the file of an earlier build's format
    const char* own;      // this build's
    const char* program;
    std::vector<std::string> args;
  } listings[] = {
      {"jobs-listing", "jobs-listing-7", "kestrova-dispatch", {"status"}},
      {"fleet-listing", "fleet-listing-7", "kestrova", {"fleet"}},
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

// Jobs that settle after a listing file was written go into a change block
// appended to it while the history is not quiet (a job still being
// created), which the next process reads; once every job has settled the
// file is written whole, listing the jobs folder as it stands. A block torn
// by a crash or bytes of no block after the last are only not taken. Every
// status equals that of a copy of the dispatch home without listing files.
TEST_F(ListingFiles, ChangesGoInBlocksThatTheNextProcessReads) {
  for (int i = 0; i < 3; ++i) run_job("before the file " + std::to_string(i));
  const stdfs::path file = listing_file();
  const fs::FileStamp written = write_file_then_stay_busy();
  for (int i = 0; i < 10; ++i) run_job("after the file " + std::to_string(i));
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  EXPECT_EQ(status_of(nullptr), from_scratch());
  EXPECT_TRUE(appended_to(written));
  const fs::FileStamp appended = fs::stamp_path(file).value();
  EXPECT_EQ(status_of(nullptr), from_scratch()) << "read with its change block";
  stdfs::remove(being_created());
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  EXPECT_EQ(status_of(nullptr), from_scratch());
  EXPECT_FALSE(fs::stamp_path(file).value().same_file(appended))
      << "a quiet history's file is not written whole";
  EXPECT_EQ(status_of(nullptr), from_scratch()) << "read from the file of a quiet history";

  struct Damage {
    const char* what;
    std::function<void()> make;
  } damages[] = {
      {"the last block torn", [&] { stdfs::resize_file(file, stdfs::file_size(file) - 7); }},
      {"bytes of no block after the last",
       [&] { std::ofstream(file, std::ios::app) << "not a block"; }},
  };
  for (const Damage& damage : damages) {
    ASSERT_TRUE(testing::file_system_tick(home().root()));
    status_of(nullptr);
    damage.make();
    EXPECT_EQ(status_of(nullptr), from_scratch()) << damage.what;
    run_job("after " + std::string(damage.what));
    EXPECT_EQ(status_of(nullptr), from_scratch()) << damage.what << ", then a job";
  }
}

// Settled jobs whose start times were set by hand in reverse go into a
// change block with their new texts; the next process puts each where its
// new start time lists it, not where the file's base had it.
TEST_F(ListingFiles, AChangeBlockThatMovesJobsIsTakenInTheirNewPlaces) {
  for (int i = 0; i < 10; ++i) run_job("to be moved " + std::to_string(i));
  const fs::FileStamp written = write_file_then_stay_busy();
  std::vector<stdfs::path> metas;
  for (const auto& entry : stdfs::directory_iterator(dispatch() / "jobs")) {
    if (stdfs::exists(entry.path() / "meta.json")) metas.push_back(entry.path() / "meta.json");
  }
  std::sort(metas.begin(), metas.end());
  ASSERT_EQ(metas.size(), 10u);
  for (std::size_t k = 0; k < metas.size(); ++k) {
    Json record = json::parse(testing::read_text(metas[k]));
    record["startedAt"] = "1990-01-01T00:00:0" + std::to_string(k) + "+00:00";
    testing::write_text(metas[k], json::dump(record, json::pretty(2)));
  }
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  const std::string expected = from_scratch();
  EXPECT_EQ(status_of(nullptr), expected) << "the records read again";
  ASSERT_TRUE(appended_to(written));
  EXPECT_EQ(status_of(nullptr), expected) << "read with its change block";
}

// Enough jobs come after the file's base that a fresh process stamps them
// on a thread of their own while it reads the folder; a hand edit of one of
// them after its change block was written is listed all the same.
TEST_F(ListingFiles, ManyJobsOfAChangeBlockEditedByHandAreReadAgain) {
  run_job("the first");
  const stdfs::path jobs = dispatch() / "jobs";
  stdfs::path first;
  for (const auto& entry : stdfs::directory_iterator(jobs)) first = entry.path();
  const Json record = json::parse(testing::read_text(first / "meta.json"));
  // Copies of the first job under ids of their own, each with its prompt.
  auto copy_jobs = [&](int from, int to) {
    std::vector<stdfs::path> made;
    for (int n = from; n < to; ++n) {
      char id[32];
      std::snprintf(id, sizeof id, "20250101%06d-%06x", n, n);
      const stdfs::path dir = jobs / id;
      stdfs::create_directory(dir);
      Json copy = record;
      copy["id"] = id;
      copy["prompt"] = copy["taskPrompt"] = "copy " + std::to_string(n);
      testing::write_text(dir / "meta.json", json::dump(copy, json::pretty(2)));
      made.push_back(dir / "meta.json");
    }
    return made;
  };
  copy_jobs(0, 800);
  const fs::FileStamp written = write_file_then_stay_busy();
  const std::vector<stdfs::path> added = copy_jobs(800, 960);
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  EXPECT_EQ(status_of(nullptr), from_scratch());
  ASSERT_TRUE(appended_to(written));
  for (const std::size_t k : {std::size_t{0}, added.size() / 2, added.size() - 1}) {
    Json edited = json::parse(testing::read_text(added[k]));
    edited["prompt"] = edited["taskPrompt"] = "edited by hand " + std::to_string(k);
    testing::write_text(added[k], json::dump(edited, json::pretty(2)));
  }
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  const std::string listed = status_of(nullptr);
  EXPECT_EQ(listed, from_scratch());
  for (const std::size_t k : {std::size_t{0}, added.size() / 2, added.size() - 1}) {
    EXPECT_NE(listed.find("edited by hand " + std::to_string(k)), std::string::npos) << k;
  }
}

// A fresh `kestrova fleet` over a quiet history whose listing file lists the
// jobs folder as it stands makes its sections of the file's texts while the
// records are stamped; a record edited by hand since is shown as edited, and
// the answer is the one from scratch.
TEST_F(ListingFiles, AFreshFleetOfAQuietHistoryShowsARecordEditedByHand) {
  for (int i = 0; i < 3; ++i) run_job("quiet " + std::to_string(i));
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  const std::string before = fleet_of(nullptr);
  ASSERT_TRUE(stdfs::exists(dispatch() / "fleet-listing-7"));
  EXPECT_EQ(fleet_of(nullptr), before) << "read from the file";
  stdfs::path meta;
  for (const auto& entry : stdfs::directory_iterator(dispatch() / "jobs")) {
    meta = entry.path() / "meta.json";
  }
  Json record = json::parse(testing::read_text(meta));
  record["pullRequest"] = {
      {"opened", true}, {"url", "https://github.com/owner/repo/pull/7"}, {"existing", false}};
  testing::write_text(meta, json::dump(record, json::pretty(2)));
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  const std::string after = fleet_of(nullptr);
  EXPECT_NE(after.find("https://github.com/owner/repo/pull/7"), std::string::npos) << after;
  const testing::EnvMap scratch = scratch_copy();
  EXPECT_EQ(after, fleet_of(&scratch));
}

// Jobs of one start time list in the folder's order. A file whose base
// listed the folder in another order (the folder copied or converted since,
// its base's root not settled) has its entries relisted in the folder's
// order, and its texts of one start time placed again among themselves.
TEST_F(ListingFiles, JobsOfOneStartTimeListInTheFoldersOrderWhateverTheFileListed) {
  for (int i = 0; i < 6; ++i) run_job("one start time " + std::to_string(i));
  one_start_time();
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  const std::string expected = from_scratch();
  EXPECT_EQ(status_of(nullptr), expected);
  write_places([](std::uint32_t pos, std::uint32_t count) { return count - 1 - pos; });
  EXPECT_EQ(status_of(nullptr), expected) << "from the file that listed them reversed";
  EXPECT_EQ(status_of(nullptr), expected) << "from the file written again";
}

// A file that listed the folder in another order, with jobs gone, copied in
// or replaced under their names since: whatever the two orders share, the
// listing answers what a listing from scratch answers, every job once.
TEST_F(ListingFiles, AFileOfAnotherOrderAndOtherJobsListsAsFromScratch) {
  for (int i = 0; i < 24; ++i) run_job("one start time " + std::to_string(i));
  one_start_time();
  const stdfs::path jobs = dispatch() / "jobs";
  // The job folders in the folder's own order.
  auto folders = [&] {
    std::vector<stdfs::path> out;
    for (const auto& entry : stdfs::directory_iterator(jobs)) out.push_back(entry.path());
    return out;
  };
  int copies = 0;
  // A job folder copied in by hand under a new id, or in place of `onto`.
  auto copy_in = [&](const stdfs::path& from, std::optional<stdfs::path> onto = std::nullopt) {
    const stdfs::path to =
        onto ? *onto : jobs / ("20990101000000-" + std::to_string(100000 + copies++));
    const auto r = testing::run_as("/bin/cp", "cp", {"-a", from.string(), (to.string() + ".new")});
    ASSERT_TRUE(r.ok()) << r;
    Json record = json::parse(testing::read_text(to.string() + ".new/meta.json"));
    record["id"] = to.filename().string();
    testing::write_text(to.string() + ".new/meta.json", json::dump(record, json::pretty(2)));
    stdfs::remove_all(to);
    stdfs::rename(to.string() + ".new", to);
  };
  using Place = std::function<std::uint32_t(std::uint32_t, std::uint32_t)>;
  const Place same = [](std::uint32_t pos, std::uint32_t) { return pos; };
  // Entry `from` taken out and put back `by` places later, the others moving up.
  auto moved = [](std::uint32_t from, std::uint32_t by) -> Place {
    return [=](std::uint32_t pos, std::uint32_t count) {
      const std::uint32_t to = std::min(from + by, count - 1);
      if (pos == from) return to;
      return pos > from && pos <= to ? pos - 1 : pos;
    };
  };
  struct Case {
    const char* what;
    Place place;
    std::function<void()> change;  // of the folder, after the file is written
  } cases[] = {
      {"neighbours swapped",
       [](std::uint32_t pos, std::uint32_t count) { return (pos ^ 1) < count ? pos ^ 1 : pos; },
       [] {}},
      {"one moved a few places", moved(3, 5), [] {}},
      {"one moved far, two jobs gone", moved(2, 15),
       [&] {
         const std::vector<stdfs::path> now = folders();
         stdfs::remove_all(now[5]);
         stdfs::remove_all(now[6]);
       }},
      {"the order turned by three, three jobs copied in",
       [](std::uint32_t pos, std::uint32_t count) { return (pos + 3) % count; },
       [&] {
         const std::vector<stdfs::path> now = folders();
         for (int i = 0; i < 3; ++i) copy_in(now[static_cast<std::size_t>(i)]);
       }},
      {"the order reversed, a folder replaced under its name",
       [](std::uint32_t pos, std::uint32_t count) { return count - 1 - pos; },
       [&] {
         const std::vector<stdfs::path> now = folders();
         copy_in(now[1], now[8]);
       }},
      {"the same order, jobs gone and copied in", same,
       [&] {
         const std::vector<stdfs::path> now = folders();
         stdfs::remove_all(now[10]);
         copy_in(now[0]);
         copy_in(now[4]);
         stdfs::remove_all(now[11]);
       }},
  };
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  ASSERT_EQ(status_of(nullptr), from_scratch());
  for (const Case& c : cases) {
    write_places(c.place);
    c.change();
    ASSERT_TRUE(testing::file_system_tick(home().root()));
    const std::string expected = from_scratch();
    EXPECT_EQ(status_of(nullptr), expected) << c.what;
    EXPECT_EQ(status_of(nullptr), expected) << c.what << ", from the file written again";
  }
}

// The record files a run of `kestrova <args>` opens, counted from the
// calls strace saw; none when strace is not on this machine.
std::optional<int> records_opened(const std::vector<std::string>& args, const stdfs::path& log,
                                  const testing::EnvMap& env) {
  const stdfs::path strace = "/usr/bin/strace";
  if (!stdfs::exists(strace)) return std::nullopt;
  std::vector<std::string> traced = {"-f", "-e",         "trace=openat",
                                     "-o", log.string(), testing::kestrova_binary().string()};
  traced.insert(traced.end(), args.begin(), args.end());
  testing::BinaryOptions options;
  options.env = env;
  // The leak check of a sanitized build cannot run under ptrace.
  std::string& sanitizer = (*options.env)["ASAN_OPTIONS"];
  sanitizer += std::string(sanitizer.empty() ? "" : ":") + "detect_leaks=0";
  const testing::BinaryResult r = testing::run_as(strace, "strace", traced, options);
  EXPECT_EQ(r.exit_code, 0) << r;
  int opened = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("meta.json\"") != std::string::npos && line.find("= -1") == std::string::npos) {
      ++opened;
    }
  }
  return opened;
}

// Records edited by hand in ways no listing shows (no job folder added):
// `kestrova fleet` and `kestrova-dispatch status` each read them again once,
// and keep what they read, so that the next call reads none of them.
TEST_F(ListingFiles, RecordsEditedByHandAreReadAgainOnce) {
  for (int i = 0; i < 12; ++i) run_job("job " + std::to_string(i));
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  status_of(nullptr);
  fleet_of(nullptr);
  for (const auto& entry : stdfs::directory_iterator(dispatch() / "jobs")) {
    const stdfs::path meta = entry.path() / "meta.json";
    Json record = json::parse(testing::read_text(meta));
    record["note"] = "looked at by hand";
    std::ofstream(meta, std::ios::trunc) << json::dump(record, json::pretty(2));
  }
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  struct Listing {
    std::vector<std::string> args;
  } listings[] = {{{"fleet"}}, {{"-m", "kestrova.dispatch.cli", "status"}}};
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.args.front());
    const stdfs::path log = home().root() / "strace.log";
    const std::optional<int> first = records_opened(l.args, log, env());
    if (!first) GTEST_SKIP() << "strace is not installed";
    EXPECT_GE(*first, 12);
    EXPECT_EQ(records_opened(l.args, log, env()), 0) << "read again after they were kept";
  }
}

// A listing file past what its base and change blocks can hold (grown by a
// fault into a sparse gigabyte) is made again by the next listing at once,
// not read at every call, and the listing answers as from scratch.
TEST_F(ListingFiles, AFileLargerThanItsHistoryCanNeedIsMadeAgainAtOnce) {
  for (int i = 0; i < 3; ++i) run_job("job " + std::to_string(i));
  ASSERT_TRUE(testing::file_system_tick(home().root()));
  const std::string status = status_of(nullptr);
  const std::string fleet = fleet_of(nullptr);
  for (const char* name : {"jobs-listing-7", "fleet-listing-7"}) {
    SCOPED_TRACE(name);
    const stdfs::path file = dispatch() / name;
    const std::uintmax_t sound = stdfs::file_size(file);
    stdfs::resize_file(file, std::uintmax_t{1} << 30);
    EXPECT_EQ(std::string(name) == "fleet-listing-7" ? fleet_of(nullptr) : status_of(nullptr),
              std::string(name) == "fleet-listing-7" ? fleet : status);
    EXPECT_LE(stdfs::file_size(file), sound + 4096) << "not made again";
  }
}

}  // namespace
}  // namespace kestrova::dispatch::test
