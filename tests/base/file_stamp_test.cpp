#include "kestrova/base/file_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace kestrova {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::eventually;
using kestrova::testing::read_text;
using kestrova::testing::TempDirectory;
using kestrova::testing::write_text;

// Rewrites `path` in place (same inode) with `text`.
void write_in_place(const stdfs::path& path, const std::string& text) {
  fs::Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fd);
  fs::write_all(fd.get(), text);
}

// Every change a user or another program makes to a file moves its stamp once
// the stamp is settled; reading it does not.
TEST(FileStamp, EveryKindOfChangeMovesASettledStampAndReadingDoesNot) {
  TempDirectory tmp;
  const stdfs::path probe = tmp / ".clock";
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&, const fs::FileStamp&)> change;
    bool moves = true;
    enum { kSame, kOther, kEither } file = kSame;  // device and inode afterwards
  };
  // A replace by rename leaves another inode at the path (the old one still
  // existed when the new one was made); a file made again may get its inode
  // number back, so only its stamp is checked.
  const Case cases[] = {
      {"read", [](const stdfs::path& p, const fs::FileStamp&) { (void)read_text(p); }, false},
      {"append", [](const stdfs::path& p, const fs::FileStamp&) { fs::append_synced(p, "x\n"); }},
      {"rewrite in place, same size",
       [](const stdfs::path& p, const fs::FileStamp&) { write_in_place(p, "xyz\n"); }},
      {"rewrite in place, same bytes",
       [](const stdfs::path& p, const fs::FileStamp&) { write_in_place(p, "abc\n"); }},
      {"backup restored in place with its old times",
       [](const stdfs::path& p, const fs::FileStamp& before) {
         write_in_place(p, "xyz\n");
         const timespec times[2] = {
             {0, UTIME_OMIT}, {before.mtime_ns / 1'000'000'000, before.mtime_ns % 1'000'000'000}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"mode changed",
       [](const stdfs::path& p, const fs::FileStamp&) { ASSERT_EQ(::chmod(p.c_str(), 0644), 0); }},
      {"second name",
       [](const stdfs::path& p, const fs::FileStamp&) {
         stdfs::create_hard_link(p, p.string() + ".link");
       }},
      {"removed and made again (the inode may be given back)",
       [](const stdfs::path& p, const fs::FileStamp&) {
         stdfs::remove(p);
         write_text(p, "abc\n");
       },
       true, Case::kEither},
      {"replaced by a rename",
       [](const stdfs::path& p, const fs::FileStamp&) { fs::atomic_write(p, "abc\n"); }, true,
       Case::kOther},
  };
  for (const Case& c : cases) {
    const stdfs::path path = write_text(tmp / c.name, "abc\n");
    const fs::FileStamp before = fs::stamp_path(path).value();
    // Within the tick of its own times a stamp may hide a change: wait until
    // the file system's clock has moved past them.
    ASSERT_TRUE(eventually([&] { return fs::settled(before, fs::file_system_now(probe)); }))
        << c.name;
    c.change(path, before);
    const fs::FileStamp after = fs::stamp_path(path).value();
    EXPECT_EQ(before != after, c.moves) << c.name;
    if (c.file != Case::kEither) {
      EXPECT_EQ(before.same_file(after), c.file == Case::kSame) << c.name;
    }
  }
}

TEST(FileStamp, AStampMadeInTheFileSystemsCurrentTickIsNotSettled) {
  TempDirectory tmp;
  const stdfs::path probe = tmp / ".clock";
  const std::int64_t now = fs::file_system_now(probe);
  const stdfs::path path = write_text(tmp / "f", "abc\n");
  const fs::FileStamp stamp = fs::stamp_path(path).value();
  EXPECT_FALSE(fs::settled(stamp, now));
  EXPECT_TRUE(eventually([&] { return fs::settled(stamp, fs::file_system_now(probe)); }));

  // An mtime set into the future (a record copied from a machine whose clock
  // was ahead) settles all the same: the ctime it got is the file system's.
  const timespec future[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), future, 0), 0);
  const fs::FileStamp ahead = fs::stamp_path(path).value();
  EXPECT_GT(ahead.mtime_ns, fs::file_system_now(probe));
  EXPECT_TRUE(eventually([&] { return fs::settled(ahead, fs::file_system_now(probe)); }));
  EXPECT_EQ(fs::stamp_path(probe)->size, 0u);
  // The clock is that of the probe's device, the one its stamps carry.
  std::uint64_t device = 0;
  fs::file_system_now(probe, &device);
  EXPECT_EQ(device, stamp.device);
}

TEST(FileStamp, TagsMissingFilesAndPlantedProbes) {
  TempDirectory tmp;
  const stdfs::path path = write_text(tmp / "f", "abc\n");
  fs::FileStamp a = fs::stamp_path(path).value();
  fs::FileStamp b = a;
  b.tag = "first line of another file";
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.same_file(b));
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fs::stamp_fd(fd.get()), a);

  EXPECT_EQ(fs::stamp_path(tmp / "missing"), std::nullopt);
  EXPECT_EQ(fs::stamp_path(path / "below a file"), std::nullopt);
  // A FIFO in the probe's place fails at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(fs::file_system_now(tmp / "fifo"), OsError);
}

}  // namespace
}  // namespace kestrova
