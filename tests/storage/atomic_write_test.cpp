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

// Writers killed between create and rename leave temporary files behind; the
// next write in their directory removes those of a process that is gone at
// once, and any older than an hour.
TEST(AtomicPrivateWrite, TheNextWriteRemovesStrayTemporaryFiles) {
  TempDirectory dir;
  auto plant = [&](const std::string& name, int age_seconds) {
    stdfs::path p = dir.path() / name;
    kestrova::testing::write_text(p, "x");
    stdfs::last_write_time(p,
                           stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return p;
  };
  // The id of a process that has ended and been reaped.
  std::string dead;
  {
    testing::Forked child([] { return 0; });
    ASSERT_EQ(child.wait(), 0);
    dead = std::to_string(child.pid());
  }
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;
  } cases[] = {
      {".state.json." + alive + "-abc.tmp", 7200, true},
      {".state.json." + dead + "-0123456789abcdef.tmp", 30, true},
      {".other.json." + dead + "-def.tmp", 30, true},  // any file's, beside the one written
      // A writer this process cannot see (another pid namespace) looks gone:
      // its file of the last seconds may still be renamed.
      {".state.json." + dead + "-0123456789abcdef0.tmp", 1, false},
      {".state.json." + alive + "-def.tmp", 60, false},  // a writer still at work
      {".state.json." + own + "-def.tmp", 60, false},    // another thread of this one
      {".state.json.x" + dead + "-def.tmp", 1, false},   // not a name the write gives
      {".state.json." + dead + "-DEF.tmp", 1, false},
      {".state.json." + dead + ".tmp", 1, false},
      {"notes.tmp", 7200, false},
      {".keep", 7200, false},
  };
  for (const Case& c : cases) plant(c.name, c.age_seconds);
  stdfs::create_directory(dir.path() / ("." + dead + "-abc.tmp"));  // never a directory
  atomic_private_write(dir.path() / "state.json", "{}");
  for (const Case& c : cases) EXPECT_EQ(!stdfs::exists(dir.path() / c.name), c.removed) << c.name;
  EXPECT_TRUE(stdfs::is_directory(dir.path() / ("." + dead + "-abc.tmp")));
}

}  // namespace
}  // namespace kestrova::storage
