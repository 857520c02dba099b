#include "kestrova/storage/truth.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "support/temp_home.hpp"

namespace kestrova::storage {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

class TruthTest : public kestrova::testing::HomeTest {
 protected:
  stdfs::path truth() { return home().settings().compiled_truth_dir; }
  stdfs::path staging() { return home().root() / "staging"; }
  void stage(const std::string& name, const std::string& text) {
    write_text(staging() / name, text);
  }
  // Names of the publish's temporary directories left in the home.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(home().home())) {
      std::string n = e.path().filename().string();
      if (text::starts_with(n, "truth-new-") || text::starts_with(n, "truth-old-")) {
        out.push_back(n);
      }
    }
    return out;
  }
  std::vector<std::string> truth_files() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(truth())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TruthTest, APublishReplacesTheWholeSet) {
  home().settings().ensure_dirs();
  write_text(truth() / "a.md", "old a");
  write_text(truth() / "b.md", "old b");
  stage("a.md", "new a");
  stage("notes.txt", "not an entity");
  publish_compiled_truth(staging());
  EXPECT_EQ(truth_files(), std::vector<std::string>{"a.md"});
  EXPECT_EQ(read_text(truth() / "a.md"), "new a");
  struct stat st {};
  ASSERT_EQ(::stat((truth() / "a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(stdfs::exists(staging() / "a.md"));  // staging is only read
}

TEST_F(TruthTest, RefusalsChangeNothing) {
  struct Case {
    std::string file;
    std::string content;
    std::string message_start;
  };
  const std::string refuse_empty =
      "Refusing to publish: staging directory has no compiled-truth files (an empty pull would "
      "erase the existing truth)";
  const std::vector<Case> cases = {
      {"", "", refuse_empty},
      {"notes.txt", "x", refuse_empty},
      {"bad name.md", "x", "Staged file has invalid entity name: bad name.md"},
      {"-dash.md", "x", "Staged file has invalid entity name: -dash.md"},
      {std::string(129, 'e') + ".md", "x", "Staged file has invalid entity name: eee"},
      {"bytes.md", "ok \xff", "Staged file bytes.md is not valid UTF-8: "},
  };
  home().settings().ensure_dirs();
  write_text(truth() / "keep.md", "kept");
  for (const auto& c : cases) {
    stdfs::remove_all(staging());
    stdfs::create_directories(staging());
    if (!c.file.empty()) stage(c.file, c.content);
    try {
      publish_compiled_truth(staging());
      ADD_FAILURE() << "published " << c.file;
    } catch (const InvalidArgument& e) {
      EXPECT_TRUE(text::starts_with(e.what(), c.message_start)) << e.what();
    }
    EXPECT_EQ(truth_files(), std::vector<std::string>{"keep.md"});
    EXPECT_TRUE(leftovers().empty());
  }
  stdfs::remove_all(staging());
  stage(std::string(128, 'e') + ".md", "longest name");
  EXPECT_NO_THROW(publish_compiled_truth(staging()));
}

TEST_F(TruthTest, AMissingStagingDirectoryFailsAsAnOsError) {
  home().settings().ensure_dirs();
  write_text(truth() / "keep.md", "kept");
  stdfs::remove_all(staging());
  EXPECT_THROW(publish_compiled_truth(staging()), FileNotFound);
  EXPECT_EQ(truth_files(), std::vector<std::string>{"keep.md"});
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TruthTest, AFailedSwapPutsThePreviousTruthBack) {
  home().settings().ensure_dirs();
  write_text(truth() / "old.md", "previous");
  stage("new.md", "next");
  int calls = 0;
  RenameFn second_fails = [&](const stdfs::path& from, const stdfs::path& to) {
    if (++calls == 2) throw OsError("[Errno 5] Input/output error", 5);
    fs::rename_over(from, to);
  };
  try {
    publish_compiled_truth(staging(), second_fails);
    FAIL() << "the swap did not fail";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to swap compiled-truth directory: [Errno 5] Input/output error");
  }
  EXPECT_EQ(truth_files(), std::vector<std::string>{"old.md"});
  EXPECT_EQ(read_text(truth() / "old.md"), "previous");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TruthTest, WhenTheRollbackFailsTooBothCopiesStayAndAreNamed) {
  home().settings().ensure_dirs();
  write_text(truth() / "old.md", "previous");
  stage("new.md", "next");
  int calls = 0;
  RenameFn later_fail = [&](const stdfs::path& from, const stdfs::path& to) {
    if (++calls >= 2) throw OsError("[Errno 5] Input/output error", 5);
    fs::rename_over(from, to);
  };
  try {
    publish_compiled_truth(staging(), later_fail);
    FAIL() << "the swap did not fail";
  } catch (const OsError& e) {
    std::string m = e.what();
    EXPECT_TRUE(text::starts_with(m,
                                  "compiled-truth publish failed AND rollback failed; "
                                  "compiled-truth directory may be missing. New data "
                                  "preserved at "))
        << m;
    auto left = leftovers();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& name : left) EXPECT_NE(m.find((home().home() / name).string()), m.npos);
  }
}

TEST_F(TruthTest, ReadingGivesEntitiesInFileNameOrder) {
  home().settings().ensure_dirs();
  write_text(truth() / "b.md", "b\r\nline\rend");
  write_text(truth() / "a.md", "a");
  write_text(truth() / "a.b.md", "ab");
  write_text(truth() / "notes.txt", "no");
  stdfs::create_directory(truth() / "x.md");
  json::Json map = read_compiled_truth();
  std::vector<std::string> keys;
  for (const auto& item : map.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a.b", "a", "b"}));
  EXPECT_EQ(map["b"], "b\nline\nend");
  write_text(truth() / "bad.md", "\xff");
  EXPECT_THROW(read_compiled_truth(), DecodeError);
}

// Readers take no lock while no publish moves the folder: one racing
// publishes (some of whose swaps fail and are undone) still reads one whole
// set each time, the previous or the new, never a mixture or a part.
TEST_F(TruthTest, ReadsRacingPublishesGetOneWholeSet) {
  home().settings().ensure_dirs();
  const stdfs::path first = home().root() / "first", second = home().root() / "second";
  for (const char* name : {"a.md", "b.md", "c.md"}) write_text(first / name, "first");
  for (const char* name : {"a.md", "b.md", "d.md", "e.md"}) write_text(second / name, "second");
  publish_compiled_truth(first);
  const Json first_set = read_compiled_truth();
  publish_compiled_truth(second);
  const Json second_set = read_compiled_truth();
  ASSERT_EQ(first_set.size(), 3u);
  ASSERT_EQ(second_set.size(), 4u);
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 0; i < 150; ++i) {
      int renames = 0;
      RenameFn sometimes_fails = [&](const stdfs::path& from, const stdfs::path& to) {
        if (i % 3 == 2 && ++renames == 2) throw OsError("[Errno 5] Input/output error", 5);
        fs::rename_over(from, to);
      };
      try {
        publish_compiled_truth(i % 2 ? second : first, sometimes_fails);
      } catch (const OsError&) {
      }
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads < 100) {
    const Json truth = read_compiled_truth();
    ASSERT_TRUE(truth == first_set || truth == second_set) << json::dump(truth, json::jsonl());
    ++reads;
  }
  publisher.join();
}

TEST_F(TruthTest, TheFirstPublishOnANewHomeWorks) {
  stage("e.md", "entity");
  publish_compiled_truth(staging());
  EXPECT_EQ(read_compiled_truth(), (json::Json{{"e", "entity"}}));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kestrova::storage
