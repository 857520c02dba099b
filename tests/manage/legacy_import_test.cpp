#include "kestrova/manage/legacy_import.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "manage_fixture.hpp"
#include "support/file_mode.hpp"

namespace kestrova::manage {
namespace {

using kestrova::testing::mode_of;
using kestrova::testing::read_text;
using kestrova::testing::write_text;
using testing::run_main;
namespace stdfs = std::filesystem;

// Every entry below `root`: kind, mode, size, content and mtime, by relative path.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + read_text(it->path());
    if (S_ISLNK(st.st_mode)) line += " -> " + stdfs::read_symlink(it->path()).string();
    out[stdfs::relative(it->path(), root).string()] = line;
  }
  return out;
}

class ImportTest : public testing::ManageTest {
 protected:
  ImportTest() {
    src = home().root() / "parlowen";
    dst = home().home();
    write_text(src / "local-state.json", "{}");
    write_text(src / "dispatch" / "jobs" / "j1" / "meta.json", "{\"a\": 1}");
    write_text(src / "dispatch" / ".locks" / "deep.lock", "");
    write_text(src / ".locks" / "top.lock", "");
    write_text(src / "Zeta.txt", "zz");
    stdfs::create_directories(src / "empty");
    stdfs::create_symlink(src / "local-state.json", src / "link-to-file");
    stdfs::create_symlink(src / "dispatch", src / "link-to-dir");
    stdfs::create_symlink(src / "missing", src / "dispatch" / "dangling");
    ::mkfifo((src / "a-pipe").c_str(), 0600);
    ::chmod((src / "Zeta.txt").c_str(), 0755);
    bind_socket(src / "sock");
  }
  static void bind_socket(const stdfs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }
  testing::Captured import(std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"import-parlowen", "--from", src.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    return run_main(words);
  }
  stdfs::path src, dst;
};

TEST_F(ImportTest, CopiesWithoutTouchingTheSource) {
  const auto before = snapshot(src);
  auto r = import();
  ASSERT_EQ(r.status, 0) << r;
  const std::string real_src = stdfs::canonical(src).string();
  EXPECT_EQ(r.out,
            "Copied Parlowen data (source left untouched):\n"
            "  from " +
                real_src +
                "\n"
                "  to   " +
                stdfs::canonical(dst).string() +
                "\n"
                "  Zeta.txt: 1 file(s), 2 bytes\n"
                "  dispatch: 2 file(s), 8 bytes\n"
                "  local-state.json: 1 file(s), 2 bytes\n"
                "Total: 4 file(s), 12 bytes.\n"
                "Skipped 3 symlink(s): dispatch/dangling, link-to-dir, link-to-file\n"
                "Skipped 2 special file(s): a-pipe, sock\n");
  EXPECT_EQ(snapshot(src), before);
  EXPECT_EQ(read_text(dst / "dispatch" / "jobs" / "j1" / "meta.json"), "{\"a\": 1}");
  EXPECT_TRUE(stdfs::exists(dst / "dispatch" / ".locks" / "deep.lock"));
  EXPECT_FALSE(stdfs::exists(dst / ".locks" / "top.lock"));
  EXPECT_TRUE(stdfs::is_directory(dst / "empty"));
  EXPECT_EQ(mode_of(dst / "Zeta.txt"), 0600u);
  EXPECT_EQ(mode_of(dst / "dispatch"), 0700u);
  struct stat a, b;
  ::stat((src / "Zeta.txt").c_str(), &a);
  ::stat((dst / "Zeta.txt").c_str(), &b);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  // Again: refused without --force, every file replaced with it.
  auto again = import();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Import failed: The Kestrova home " + stdfs::canonical(dst).string() +
                           " already has data. Re-run with --force to copy over it (existing "
                           "files with the same path are replaced; nothing else is removed).\n");
  write_text(dst / "own.txt", "mine");
  auto forced = import({"--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_NE(forced.out.find("Replaced 4 existing file(s) in the Kestrova home (--force)."),
            std::string::npos);
  EXPECT_EQ(read_text(dst / "own.txt"), "mine");
  EXPECT_EQ(snapshot(src), before);
}

TEST_F(ImportTest, ALinkInTheHomeIsReplacedNotFollowed) {
  const stdfs::path outside = home().root() / "outside";
  write_text(outside / "local-state.json", "keep");
  stdfs::create_directories(dst);
  stdfs::create_symlink(outside / "local-state.json", dst / "local-state.json");
  stdfs::create_symlink(outside, dst / "dispatch");
  auto r = import({"--force"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_text(outside / "local-state.json"), "keep");
  EXPECT_FALSE(stdfs::exists(outside / "jobs"));
  EXPECT_FALSE(stdfs::is_symlink(dst / "local-state.json"));
  EXPECT_FALSE(stdfs::is_symlink(dst / "dispatch"));
  EXPECT_EQ(read_text(dst / "local-state.json"), "{}");
  // A file whose place in the home is a directory is skipped, not a failure.
  stdfs::remove(dst / "Zeta.txt");
  stdfs::create_directories(dst / "Zeta.txt");
  auto skipped = import({"--force"});
  EXPECT_EQ(skipped.status, 0) << skipped;
  EXPECT_NE(skipped.out.find("Skipped 3 special file(s): Zeta.txt, a-pipe, sock"),
            std::string::npos)
      << skipped.out;
}

TEST_F(ImportTest, Refusals) {
  const stdfs::path file = write_text(home().root() / "plain", "x");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--from", (home().root() / "nowhere").string()},
       "No Parlowen data found at " + (home().root() / "nowhere").string() + " (not a directory)."},
      {{"--from", file.string()},
       "No Parlowen data found at " + file.string() + " (not a directory)."},
      {{"--from", dst.parent_path().string()},
       "The source and the Kestrova home must not be nested in each other."},
      {{"--from", (dst / "sub").string()},
       "The source and the Kestrova home must not be nested in each other."},
  };
  stdfs::create_directories(dst / "sub");
  for (const auto& [words, message] : cases) {
    std::vector<std::string> line = {"import-parlowen"};
    line.insert(line.end(), words.begin(), words.end());
    auto r = run_main(line);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "Import failed: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  stdfs::create_symlink(dst, home().root() / "home-link");
  auto same = run_main({"import-parlowen", "--from", (home().root() / "home-link").string()});
  EXPECT_EQ(same.err, "Import failed: The source and the Kestrova home are the same directory.\n");
  // Lock files and empty directories are no data.
  write_text(dst / ".locks" / "x.lock", "");
  write_text(dst / "sub" / ".locks" / "y.lock", "");
  EXPECT_FALSE(has_data(dst));
  EXPECT_EQ(import().status, 0);
  EXPECT_TRUE(has_data(dst));
  EXPECT_TRUE(has_data(file));
  // Without --from (or with an empty one) the source is ~/.parlowen.
  auto missing = run_main({"import-parlowen", "--from", ""});
  EXPECT_EQ(missing.err, "Import failed: No Parlowen data found at " +
                             (home().user_home() / ".parlowen").string() + " (not a directory).\n");
}

TEST(IsInsideTest, ComponentsAndCase) {
  EXPECT_TRUE(is_inside("/a/b", "/a/b"));
  EXPECT_TRUE(is_inside("/a/b/c", "/a/b"));
  EXPECT_FALSE(is_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(is_inside("/a", "/a/b"));
  EXPECT_FALSE(is_inside("/A/B/c", "/a/b"));
  EXPECT_TRUE(is_inside("/A/B/c", "/a/b", true));
}

}  // namespace
}  // namespace kestrova::manage
