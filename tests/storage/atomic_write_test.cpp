#include "kestrova/storage/atomic_write.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::storage {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::read_text;
using kestrova::testing::TempDirectory;

bool has_temp_files(const stdfs::path& dir) {
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (text::starts_with(n, ".") && text::ends_with(n, ".tmp")) return true;
  }
  return false;
}

TEST(AtomicPrivateWrite, CreatesAndReplacesOwnerOnlyWithTheExactText) {
  TempDirectory dir;
  const stdfs::path target = dir / "state.json";
  for (std::string text : {"first\n", "", "ünïcode ✓\n"}) {
    atomic_private_write(target, text);
    EXPECT_EQ(read_text(target), text);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(has_temp_files(dir.path()));
  }
}

TEST(AtomicPrivateWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDirectory dir;
  EXPECT_THROW(atomic_private_write(dir / "missing" / "x", "t"), FileNotFound);
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
  // A non-empty directory cannot be renamed over.
  const stdfs::path target = dir / "occupied";
  stdfs::create_directories(target / "inside");
  EXPECT_THROW(atomic_private_write(target, "t"), OsError);
  EXPECT_TRUE(stdfs::is_directory(target / "inside"));
  EXPECT_FALSE(has_temp_files(dir.path()));
}

TEST(AtomicPrivateWrite, ConcurrentWritersAndAReaderNeverMeetAMixture) {
  TempDirectory dir;
  const stdfs::path target = dir / "shared";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  atomic_private_write(target, a);
  auto writer = [&](const std::string& text) {
    return [&, text] {
      for (int i = 0; i < 40; ++i) atomic_private_write(target, text);
      return 0;
    };
  };
  testing::Forked wa(writer(a)), wb(writer(b));
  for (int i = 0; i < 200; ++i) {
    std::string seen = fs::read_file(target);
    ASSERT_TRUE(seen == a || seen == b) << "a torn read of " << seen.size() << " bytes";
  }
  EXPECT_EQ(wa.wait(), 0);
  EXPECT_EQ(wb.wait(), 0);
  std::string last = fs::read_file(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_FALSE(has_temp_files(dir.path()));
}

}  // namespace
}  // namespace kestrova::storage

namespace kestrova::storage {
namespace {

// Writers killed between create and rename leave temporary files behind.
// Inside the homes the next write of the same file removes those of a process
// that is gone, and any older than an hour; outside them nothing is removed
// but the write's own temporary file. No other file is ever taken, whatever
// its name or age.
stdfs::path g_home;
bool in_test_home(const stdfs::path& dir) noexcept {
  return dir == g_home;
}

TEST(AtomicPrivateWrite, TheNextWriteRemovesOnlyItsOwnStrays) {
  // The id of a process that has ended and been reaped.
  std::string dead;
  {
    testing::Forked child([] { return 0; });
    ASSERT_EQ(child.wait(), 0);
    dead = std::to_string(child.pid());
  }
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Our form for a writer `pid`; `last` tells files of one writer apart.
  auto ours = [&](const std::string& pid, char last = 'f') {
    return ".state.json.kestrova-" + pid + "-" + hex.substr(0, 31) + last + ".tmp";
  };
  struct Case {
    std::string name;
    int age_seconds;
    bool removed_in_home;
  } cases[] = {
      {ours(dead), 30, true},
      {".state.json." + dead + "-" + hex + ".tmp", 30, true},  // an earlier build's
      {ours(alive), 7200, true},                               // a reused process id
      // A writer this process cannot see (another pid namespace) looks gone:
      // its file of the last seconds may still be renamed.
      {ours(dead, '1'), 1, false},
      {ours(alive, '2'), 60, false},  // a writer still at work
      {ours(own), 60, false},         // another thread of this one
      {".other.json.kestrova-" + dead + "-" + hex + ".tmp", 7200, false},  // another file's
      {".state.json." + dead + "-abc.tmp", 7200, false},
      {".state.json." + alive + "-" + hex + "0.tmp", 7200, false},
      {".notes.md.4000000-abc.tmp", 60, false},
      {".draft.tmp", 7200, false},
      {"notes.tmp", 7200, false},
      {".keep", 7200, false},
  };
  fs::set_sweep_scope(&in_test_home);
  for (const bool in_home : {true, false}) {
    SCOPED_TRACE(in_home ? "in a home" : "outside the homes");
    TempDirectory dir;
    g_home = in_home ? dir.path() : stdfs::path();
    for (const Case& c : cases) {
      stdfs::path p = dir.path() / c.name;
      kestrova::testing::write_text(p, "x");
      stdfs::last_write_time(
          p, stdfs::file_time_type::clock::now() - std::chrono::seconds(c.age_seconds));
    }
    // Never a directory or a link, even of our own form.
    stdfs::create_directory(dir.path() / ours(dead + "1"));
    stdfs::create_symlink(dir.path() / ".keep", dir.path() / ours(dead + "2"));
    atomic_private_write(dir.path() / "state.json", "{}");
    for (const Case& c : cases) {
      EXPECT_EQ(!stdfs::exists(dir.path() / c.name), in_home && c.removed_in_home) << c.name;
    }
    EXPECT_TRUE(stdfs::is_directory(dir.path() / ours(dead + "1")));
    EXPECT_TRUE(stdfs::is_symlink(dir.path() / ours(dead + "2")));
  }
  fs::set_sweep_scope(nullptr);
}

}  // namespace
}  // namespace kestrova::storage
