#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/stdfs.hpp"
#include "support/file_mode.hpp"
#include "support/temp_home.hpp"

namespace kestrova {
namespace {

using kestrova::testing::read_text;
using kestrova::testing::TempDirectory;
using kestrova::testing::write_text;
namespace stdfs = std::filesystem;

using kestrova::testing::mode_of;

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Fd, ClosesOnResetAndDestructionAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    fs::Fd a(raw);
    fs::Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    fs::Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ReadFile, ReadsBytesAndReportsErrorsByKind) {
  TempDirectory tmp;
  std::string bytes("a\0b\r\n\xff", 6);
  write_text(tmp / "f", bytes);
  EXPECT_EQ(fs::read_file(tmp / "f"), bytes);
  EXPECT_EQ(fs::read_file_if_exists(tmp / "f"), bytes);

  EXPECT_EQ(fs::read_file_if_exists(tmp / "missing"), std::nullopt);
  try {
    fs::read_file(tmp / "missing");
    FAIL() << "no error";
  } catch (const FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + (tmp / "missing").string() + "'");
  }
  // A directory is an error of its own, not a missing file.
  EXPECT_THROW(fs::read_file_if_exists(tmp.path()), OsError);
}

TEST(WriteAll, WritesMoreThanAPipeHolds) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  fs::Fd reader(p[0]), writer(p[1]);
  std::string data(1 << 20, 'x');
  std::string got;
  std::thread drain([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  });
  fs::write_all(writer.get(), data);
  writer.reset();
  drain.join();
  EXPECT_EQ(got, data);
}

TEST(AtomicWrite, CreatesOrReplacesWithOwnerOnlyMode) {
  TempDirectory tmp;
  const auto target = tmp / "state.json";
  // New file, replacement, empty text and non-ASCII bytes.
  for (const std::string& text : {std::string("{\"a\": 1}\n"), std::string("second"), std::string(),
                                  std::string("\xc3\xa9\xf0\x9f\x98\x80")}) {
    fs::atomic_write(target, text);
    EXPECT_EQ(read_text(target), text);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
  }
  // A wider mode of an existing target is narrowed again.
  ::chmod(target.c_str(), 0644);
  fs::atomic_write(target, "x");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWrite, TempFileIsNamedBesideTheTargetAndPrivateWhenRenamed) {
  TempDirectory tmp;
  const auto target = tmp / "job.json";
  mode_t old_umask = ::umask(0);  // a loose umask must not loosen the temp file
  stdfs::path seen_src, seen_dst;
  fs::atomic_write(target, "content", [&](const stdfs::path& src, const stdfs::path& dst) {
    seen_src = src;
    seen_dst = dst;
    EXPECT_EQ(mode_of(src), 0600u);
    EXPECT_EQ(read_text(src), "content");  // complete and synced before the rename
    fs::rename_over(src, dst);
  });
  ::umask(old_umask);
  EXPECT_EQ(seen_dst, target);
  EXPECT_EQ(seen_src.parent_path(), tmp.path());
  const std::regex form("\\.job\\.json\\.kestrova-" + std::to_string(::getpid()) +
                        "-[0-9a-f]{32}\\.tmp");
  EXPECT_TRUE(std::regex_match(seen_src.filename().string(), form)) << seen_src;
  EXPECT_EQ(read_text(target), "content");
}

// What a write may take for a leftover of its own: the exact target's name,
// the mark or the unmarked form earlier builds wrote, a pid and 32 lowercase
// hex digits. Everything else is some other program's file.
TEST(TempNames, OnlyTheTargetsOwnFormsAreOurs) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    fs::TempForm form;
  } cases[] = {
      {".job.json.kestrova-42-" + hex + ".tmp", fs::TempForm::kMarked},
      {".job.json.42-" + hex + ".tmp", fs::TempForm::kUnmarked},
      {".job.json.kestrova-42-" + hex.substr(0, 31) + ".tmp", fs::TempForm::kNone},
      {".job.json.kestrova-42-" + hex + "0.tmp", fs::TempForm::kNone},
      {".job.json.kestrova-42-0123456789ABCDEF0123456789abcdef.tmp", fs::TempForm::kNone},
      {".job.json.kestrova--" + hex + ".tmp", fs::TempForm::kNone},
      {".job.json.kestrova-4x2-" + hex + ".tmp", fs::TempForm::kNone},
      {".job.json.4000000-abc.tmp", fs::TempForm::kNone},
      {".job.json.x42-" + hex + ".tmp", fs::TempForm::kNone},
      {".job.json.42.tmp", fs::TempForm::kNone},
      {".job.json.tmp", fs::TempForm::kNone},
      {"job.json.kestrova-42-" + hex + ".tmp", fs::TempForm::kNone},
      {".job.json.kestrova-42-" + hex + ".tmp.bak", fs::TempForm::kNone},
      {".other.job.json.kestrova-42-" + hex + ".tmp", fs::TempForm::kNone},
      {".job.json.old.kestrova-42-" + hex + ".tmp", fs::TempForm::kNone},
      {".job.kestrova-42-" + hex + ".tmp", fs::TempForm::kNone},
      {".draft.tmp", fs::TempForm::kNone},
  };
  for (const Case& c : cases) {
    const fs::TempName parsed = fs::parse_temp_name(c.name, "job.json");
    EXPECT_EQ(parsed.form, c.form) << c.name;
    if (c.form != fs::TempForm::kNone) {
      EXPECT_EQ(parsed.writer_pid, 42) << c.name;
    }
    EXPECT_EQ(fs::is_temp_file_of(c.name, "job.json"), c.form == fs::TempForm::kMarked) << c.name;
  }
  const std::string made = fs::temp_file_for("/x/job.json").filename().string();
  EXPECT_TRUE(fs::is_temp_file_of(made, "job.json")) << made;
  EXPECT_EQ(fs::parse_temp_name(made, "job.json").writer_pid, ::getpid());
}

TEST(AtomicWrite, FailedRenameLeavesTheOldTargetAndNoTempFile) {
  TempDirectory tmp;
  const auto target = tmp / "state.json";
  fs::atomic_write(target, "old");
  auto refuse = [](const stdfs::path&, const stdfs::path&) {
    throw PermissionDenied("[Errno 13] Permission denied", EACCES);
  };
  EXPECT_THROW(fs::atomic_write(target, "new", refuse), PermissionDenied);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, MissingDirectoryIsNotFoundAndLeavesNothing) {
  TempDirectory tmp;
  EXPECT_THROW(fs::atomic_write(tmp / "nope" / "state.json", "x"), FileNotFound);
  EXPECT_TRUE(names_in(tmp.path()).empty());
  EXPECT_FALSE(stdfs::exists(tmp / "nope"));
}

TEST(RenameOver, ReplacesAndNamesBothPathsOnFailure) {
  TempDirectory tmp;
  write_text(tmp / "a", "A");
  write_text(tmp / "b", "B");
  fs::rename_over(tmp / "a", tmp / "b");
  EXPECT_EQ(read_text(tmp / "b"), "A");
  EXPECT_FALSE(stdfs::exists(tmp / "a"));
  try {
    fs::rename_over(tmp / "a", tmp / "b");
    FAIL() << "no error";
  } catch (const FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" +
                                         (tmp / "a").string() + "' -> '" + (tmp / "b").string() +
                                         "'");
  }
}

TEST(AppendSynced, CreatesPrivateAndAppends) {
  TempDirectory tmp;
  const auto log = tmp / "events.jsonl";
  fs::append_synced(log, "{\"a\": 1}\n");
  fs::append_synced(log, "{\"b\": 2}\n");
  EXPECT_EQ(read_text(log), "{\"a\": 1}\n{\"b\": 2}\n");
  EXPECT_EQ(mode_of(log), 0600u);
  ::chmod(log.c_str(), 0644);
  fs::append_synced(log, "x\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(AppendSynced, TornLastLine) {
  struct Case {
    std::string before;
    bool repair;
    std::string after;
  };
  const Case cases[] = {
      {"", true, "new\n"},
      {"whole\n", true, "whole\nnew\n"},
      {"{\"torn\": ", true, "{\"torn\": \nnew\n"},
      {"{\"torn\": ", false, "{\"torn\": new\n"},
  };
  for (const auto& c : cases) {
    TempDirectory tmp;
    const auto log = tmp / "log.jsonl";
    if (!c.before.empty()) write_text(log, c.before);
    fs::append_synced(log, "new\n", c.repair);
    EXPECT_EQ(read_text(log), c.after) << c.before << " repair=" << c.repair;
  }
}

TEST(AppendSynced, MissingDirectoryIsNotFound) {
  TempDirectory tmp;
  EXPECT_THROW(fs::append_synced(tmp / "no" / "log", "x\n"), FileNotFound);
  EXPECT_FALSE(stdfs::exists(tmp / "no"));
}

TEST(MakePrivateDirs, CreatesMissingLevelsOnly) {
  TempDirectory tmp;
  stdfs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  mode_t old_umask = ::umask(0077);
  fs::make_private_dirs(tmp / "open" / "a" / "b");
  fs::make_private_dirs(tmp / "open" / "a" / "b");  // again: nothing to do
  ::umask(old_umask);
  EXPECT_EQ(mode_of(tmp / "open"), 0755u);
  EXPECT_EQ(mode_of(tmp / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "open" / "a" / "b"), 0700u);
}

// Both ways of making folders name the step that failed, as mkdir -p would:
// a file in place of the folder is "File exists", a file on the way is "Not a
// directory" for the folder below it.
TEST(MakeDirs, NameTheFolderThatCouldNotBeMade) {
  TempDirectory tmp;
  const stdfs::path file = write_text(tmp / "file", "x");
  const struct {
    stdfs::path path;
    std::string message;
  } cases[] = {
      {file, "[Errno 17] File exists: '" + file.string() + "'"},
      {file / "k", "[Errno 20] Not a directory: '" + (file / "k").string() + "'"},
      {file / "k" / "l", "[Errno 20] Not a directory: '" + (file / "k").string() + "'"},
  };
  for (const auto& c : cases) {
    for (const auto make : {&fs::make_private_dirs, &fs::create_dirs}) {
      try {
        make(c.path);
        ADD_FAILURE() << c.path << " was made";
      } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  fs::create_dirs(tmp / "a" / "b");
  fs::create_dirs(tmp / "a" / "b");  // again: nothing to do
  EXPECT_TRUE(stdfs::is_directory(tmp / "a" / "b"));
  EXPECT_EQ(read_text(file), "x");
}

TEST(LstatChecks, NeverFollowLinks) {
  TempDirectory tmp;
  write_text(tmp / "file", "x");
  stdfs::create_directory(tmp / "dir");
  stdfs::create_symlink(tmp / "file", tmp / "link-file");
  stdfs::create_symlink(tmp / "dir", tmp / "link-dir");
  stdfs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    const char* name;
    bool link, dir, file, exists;
  };
  const Case cases[] = {
      {"file", false, false, true, true},      {"dir", false, true, false, true},
      {"link-file", true, false, false, true}, {"link-dir", true, false, false, true},
      {"dangling", true, false, false, true},  {"missing", false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto p = tmp / c.name;
    EXPECT_EQ(fs::is_symlink(p), c.link) << c.name;
    EXPECT_EQ(fs::is_real_dir(p), c.dir) << c.name;
    EXPECT_EQ(fs::is_real_file(p), c.file) << c.name;
    EXPECT_EQ(fs::exists_nofollow(p), c.exists) << c.name;
  }
}

TEST(TempDir, LivesUnderTmpdirAndIsRemovedWithoutFollowingLinks) {
  TempDirectory outside;
  write_text(outside / "keep" / "precious", "data");
  kestrova::testing::ScopedEnv env;
  env.set("TMPDIR", outside.path().string());
  stdfs::path made;
  {
    fs::TempDir dir("unit-");
    made = dir.path();
    EXPECT_EQ(made.parent_path(), outside.path());
    EXPECT_EQ(made.filename().string().rfind("unit-", 0), 0u);
    EXPECT_TRUE(fs::is_real_dir(made));
    stdfs::create_symlink(outside / "keep", made / "link");
    write_text(made / "locked" / "inner" / "f", "x");
    ::chmod((made / "locked" / "inner").c_str(), 0500);
    ::chmod((made / "locked").c_str(), 0);
  }
  EXPECT_FALSE(fs::exists_nofollow(made));
  EXPECT_EQ(read_text(outside / "keep" / "precious"), "data");
}

TEST(RemoveTree, RemovesAFileOrALinkItself) {
  TempDirectory tmp;
  write_text(tmp / "target" / "f", "x");
  stdfs::create_symlink(tmp / "target", tmp / "link");
  fs::remove_tree(tmp / "link");
  EXPECT_FALSE(fs::exists_nofollow(tmp / "link"));
  EXPECT_TRUE(fs::is_real_file(tmp / "target" / "f"));
  fs::remove_tree(tmp / "target" / "f");
  EXPECT_FALSE(fs::exists_nofollow(tmp / "target" / "f"));
  fs::remove_tree(tmp / "missing");  // no error
}

}  // namespace
}  // namespace kestrova
