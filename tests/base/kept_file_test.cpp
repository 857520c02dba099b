#include "kestrova/base/kept_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "kestrova/base/file_stamp.hpp"
#include "support/eventually.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::TempDirectory;
using kestrova::testing::write_text;

// A bound far above what these files hold.
constexpr std::uint64_t kBound = std::uint64_t{1} << 30;

// Runs `body` in a child and gives its exit code, or -SIGALRM when it has not
// ended after a minute: an open that waits for ever fails the test instead of
// hanging the suite.
int in_child_within_a_minute(const std::function<int()>& body) {
  testing::Forked child([&] {
    ::alarm(60);
    return body();
  });
  return child.wait();
}

// The reason a read or open failed with, or "fine"/"missing"/another kind.
std::string outcome_of(const std::function<void()>& call) {
  try {
    call();
    return "fine";
  } catch (const fs::UnusableFile& e) {
    return e.code() == EFBIG ? "too large" : e.code() == EISDIR ? "directory" : "not regular";
  } catch (const FileNotFound&) {
    return "missing";
  } catch (const OsError& e) {
    return std::string("os error: ") + e.what();
  }
}

// Whatever stands at a kept file's path, the read and every kind of open end
// at once with an answer the caller can turn into a rebuild.
TEST(KeptFile, WhatStandsAtThePathGivesItsOwnAnswerAndNoOpenWaits) {
  TempDirectory tmp;
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;
    const char* read;    // read_kept_file with a bound of 100 bytes
    const char* append;  // open_regular for appending, creating when missing
  };
  const Case cases[] = {
      {"regular", [](const stdfs::path& p) { write_text(p, "abc\n"); }, "fine", "fine"},
      {"exactly the bound", [](const stdfs::path& p) { write_text(p, std::string(100, 'x')); },
       "fine", "fine"},
      {"one past the bound", [](const stdfs::path& p) { write_text(p, std::string(101, 'x')); },
       "too large", "fine"},
      {"sparse 8 GiB",
       [](const stdfs::path& p) {
         write_text(p, "");
         ASSERT_EQ(::truncate(p.c_str(), off_t{8} << 30), 0);
       },
       "too large", "fine"},
      {"fifo", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not regular",
       "not regular"},
      {"directory", [](const stdfs::path& p) { stdfs::create_directory(p); }, "directory",
       "directory"},
      {"link to a character device",
       [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }, "not regular",
       "not regular"},
      {"missing", [](const stdfs::path&) {}, "missing", "fine"},
  };
  for (const Case& c : cases) {
    const stdfs::path path = tmp / c.name;
    c.make(path);
    const int code = in_child_within_a_minute([&] {
      const std::string read = outcome_of([&] {
        if (!fs::read_kept_file(path, 100)) throw FileNotFound("none");
      });
      EXPECT_EQ(read, c.read) << c.name;
      const std::string append =
          outcome_of([&] { fs::open_regular(path, O_WRONLY | O_APPEND | O_CREAT); });
      EXPECT_EQ(append, c.append) << c.name;
      return ::testing::Test::HasFailure() ? 2 : 0;
    });
    EXPECT_EQ(code, 0) << c.name << (code == -SIGALRM ? ": still waiting after a minute" : "");
  }
}

TEST(KeptFile, ReadGivesTheBytesWithTheStampTakenBeforeAndAPlainDescriptor) {
  TempDirectory tmp;
  const stdfs::path path = write_text(tmp / "f", std::string("a\0b\n", 4));
  std::optional<fs::KeptFile> kept = fs::read_kept_file(path, kBound);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes, std::string("a\0b\n", 4));
  EXPECT_TRUE(kept->steady);
  EXPECT_EQ(kept->stamp, fs::stamp_path(path));
  EXPECT_EQ(kept->stamp.size, 4u);

  // A link is refused when asked, followed otherwise.
  stdfs::create_symlink(path, tmp / "link");
  EXPECT_TRUE(fs::read_kept_file(tmp / "link", kBound));
  EXPECT_THROW(fs::read_kept_file(tmp / "link", kBound, O_NOFOLLOW), OsError);

  // The safe open leaves a descriptor that blocks as any other does.
  fs::Fd fd = fs::open_regular(path, O_RDONLY);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[8];
  EXPECT_EQ(fs::read_at(fd.get(), buf, sizeof buf, 1), 3u);
  EXPECT_EQ(std::string(buf, 3), std::string("\0b\n", 3));
  EXPECT_EQ(fs::read_at(fd.get(), buf, sizeof buf, 99), 0u);
}

// The head of a file of any size is its first bytes, the whole of a short
// one; the read inside an open directory is the same read.
TEST(KeptFile, AHeadIsTheFirstBytesWhateverTheFileHolds) {
  TempDirectory tmp;
  const stdfs::path huge = write_text(tmp / "huge", "first line\n");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{64} << 30), 0);
  EXPECT_EQ(fs::read_file_head(huge, 6), "first ");
  EXPECT_EQ(fs::read_file_head(write_text(tmp / "short", "abc"), 6), "abc");
  EXPECT_EQ(fs::read_file_head(tmp / "missing", 6), std::nullopt);
  EXPECT_EQ(outcome_of([&] { fs::read_kept_file(huge, kBound); }), "too large");

  fs::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  fs::Fd fd = fs::open_regular_at(dir.get(), "short", O_RDONLY, tmp / "short");
  const fs::KeptFile kept = fs::read_kept_fd(fd.get(), 3, tmp / "short");
  EXPECT_EQ(kept.bytes, "abc");
  EXPECT_TRUE(kept.steady);
  EXPECT_EQ(outcome_of([&] { fs::read_kept_fd(fd.get(), 2, tmp / "short"); }), "too large");
  stdfs::create_symlink(tmp / "short", tmp / "link");
  EXPECT_EQ(
      outcome_of([&] { fs::open_regular_at(dir.get(), "link", O_RDONLY | O_NOFOLLOW, "link"); }),
      "os error: Refusing to follow the symbolic link 'link'");
}

// The read gives the file's bytes whether it holds what its size says or
// more than it (a file whose size says nothing, as /proc's do, is read on
// in steps up to the bound).
TEST(KeptFile, TheBytesAreTheFilesWhateverItsSizeSays) {
  TempDirectory tmp;
  std::string big;
  for (int i = 0; big.size() < (std::size_t{3} << 20); ++i) {
    big += "entry " + std::to_string(i) + "\n";
  }
  const stdfs::path path = write_text(tmp / "big", big);
  std::optional<fs::KeptFile> kept = fs::read_kept_file(path, kBound);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes, big);
  EXPECT_TRUE(kept->steady);

  std::optional<fs::KeptFile> maps = fs::read_kept_file("/proc/self/maps", kBound);
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->stamp.size, 0u);
  EXPECT_NE(maps->bytes.find("[stack]"), std::string::npos) << maps->bytes;
  EXPECT_FALSE(maps->steady);
  EXPECT_EQ(outcome_of([&] { fs::read_kept_file("/proc/self/maps", 8); }), "too large");
}

// A page buffer keeps its bytes where they are while they fit in what was
// reserved, and keeps them whole when it grows past it.
TEST(KeptFile, APageBufferKeepsItsBytes) {
  fs::PageBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  buffer.reserve(10000);
  const char* at = buffer.data();
  buffer.resize(5);
  std::memcpy(buffer.data(), "hello", 5);
  buffer.resize(9000);
  EXPECT_EQ(buffer.data(), at);
  EXPECT_EQ(std::string_view(buffer).substr(0, 6), std::string_view("hello\0", 6));
  buffer.resize(3);
  buffer.resize(1 << 20);  // past what was reserved: moved, bytes kept, the rest zero
  EXPECT_EQ(std::string_view(buffer).substr(0, 4), std::string_view("hel\0", 4));
  fs::PageBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.size(), std::size_t{1} << 20);
  EXPECT_TRUE(buffer.empty());
}

// An outside writer cutting and regrowing the file in place while it is read
// (as a sync tool or `: > file` does) only ever gives a shorter or longer
// read of its bytes, never a crash or bytes that were never there.
TEST(KeptFile, AFileCutAndRegrownWhileItIsReadNeverCrashesTheReader) {
  TempDirectory tmp;
  std::string content;
  for (int i = 0; i < 120000; ++i) content += "line " + std::to_string(i) + "\n";
  const stdfs::path path = write_text(tmp / "listing", content);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    while (!stop) {
      ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
      ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0),
                static_cast<ssize_t>(content.size()));
    }
  });
  for (int round = 0; round < 300; ++round) {
    std::optional<fs::KeptFile> kept = fs::read_kept_file(path, kBound);
    ASSERT_TRUE(kept);
    ASSERT_LE(kept->bytes.size(), content.size());
    ASSERT_TRUE(std::string_view(content).starts_with(kept->bytes)) << "round " << round;
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace kestrova
