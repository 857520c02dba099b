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
// next write in their directory removes the ones older than an hour.
TEST(AtomicPrivateWrite, TheNextWriteRemovesOldStrayTemporaryFiles) {
  TempDirectory dir;
  auto plant = [&](const std::string& name, int age_seconds) {
    stdfs::path p = dir.path() / name;
    kestrova::testing::write_text(p, "x");
    stdfs::last_write_time(p,
                           stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return p;
  };
  stdfs::path old_stray = plant(".state.json.123-abc.tmp", 7200);
  stdfs::path fresh_stray = plant(".state.json.456-def.tmp", 60);
  stdfs::path old_other = plant("notes.tmp", 7200);
  stdfs::path old_hidden = plant(".keep", 7200);
  atomic_private_write(dir.path() / "state.json", "{}");
  EXPECT_FALSE(stdfs::exists(old_stray));
  EXPECT_TRUE(stdfs::exists(fresh_stray));  // may belong to a writer still at work
  EXPECT_TRUE(stdfs::exists(old_other));
  EXPECT_TRUE(stdfs::exists(old_hidden));
}

}  // namespace
}  // namespace kestrova::storage
