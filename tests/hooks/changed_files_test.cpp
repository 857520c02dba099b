// Changed files from real git repositories, and the porcelain parsing and
// path screening behind them.
#include "kestrova/hooks/changed_files.hpp"

#include <unistd.h>

#include "hooks/hook_fixture.hpp"
#include "support/fake_cli.hpp"
#include "support/git_repo.hpp"

namespace kestrova::hooks {
namespace {

using kestrova::testing::FakeCli;
using kestrova::testing::GitRepo;
using kestrova::testing::ScopedEnv;
using Paths = std::vector<std::string>;

// Builds text in the form of git's -z output, with a NUL after each field including the last: two
// fields "a" and "b" give four bytes. The NUL is added as a string of length one because the
// literal "\0" would append nothing.
std::string z(std::initializer_list<std::string> fields) {
  std::string out;
  for (const std::string& f : fields) out += f + std::string(1, '\0');
  return out;
}

// A record is two status characters, a space and a path. R or C in either column means that the
// next field is the source path and is consumed with it, even when it looks like a record itself,
// as " M old.txt" does. Repeated paths are kept once, paths are trimmed, and fields that are too
// short or lack the space in third place, such as "XYZ path", are skipped.
TEST(HookPorcelain, EntriesRenamesAndDuplicates) {
  struct Case {
    std::string output;
    Paths expected;
  } cases[] = {
      {z({" M a.txt", "?? new dir/"}), {"a.txt", "new dir/"}},
      {z({"R  new.txt", " M old.txt", "?? b"}), {"new.txt", "b"}},  // the old path is no entry
      {z({" C copy.txt", "orig.txt"}), {"copy.txt"}},
      {z({" M a", "M  a"}), {"a"}},
      {z({"", "ab", "XYZ path", " M  padded "}), {"padded"}},
      {z({" M ../up.txt", " M ok"}), {"ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_porcelain_z(c.output), c.expected);
}

TEST(HookPorcelain, AtMostFiftyPathsInGitsOrder) {
  std::string out;
  for (int i = 0; i < 60; ++i) out += "?? f" + std::to_string(i) + std::string(1, '\0');
  Paths paths = parse_porcelain_z(out);
  // This has to be an ASSERT, since front and back on an empty vector are undefined.
  ASSERT_EQ(paths.size(), 50u);
  EXPECT_EQ(paths.front(), "f0");
  EXPECT_EQ(paths.back(), "f49");
}

// A ".." is refused as a whole path component, with either kind of slash, while "a..b" passes
// because its dots are part of a name. A leading slash or backslash and a blank path are refused
// as well. The length limit is inclusive: 512 characters pass and 513 don't.
TEST(HookPorcelain, PathScreening) {
  for (std::string refused : Paths{"../up.txt", "a/../b", "a\\..\\b", "/abs", "\\share", "", "   ",
                                   std::string(513, 'p')}) {
    EXPECT_EQ(acceptable_path(refused), std::nullopt) << refused;
  }
  for (std::string accepted : Paths{"a..b", ".hidden/x", std::string(512, 'p')}) {
    EXPECT_EQ(acceptable_path(accepted), accepted);
  }
  EXPECT_EQ(acceptable_path("  spaced.txt "), "spaced.txt");
}

class HookChangedFiles : public kestrova::testing::HomeTest {
 protected:
  Deadline later() { return Clock::now() + std::chrono::seconds(10); }
  // Warnings pile up in warnings_ across the calls of one test, so a test that compares them after
  // a second call has to clear them in between.
  std::optional<Paths> files(const std::filesystem::path& cwd) {
    return changed_files(cwd.string(), warnings_, later());
  }
  Warnings warnings_;
};

TEST_F(HookChangedFiles, ModifiedUntrackedAndRenamedFiles) {
  GitRepo repo;
  repo.commit("base", {{"a.txt", "a\n"}, {"old.txt", "o\n"}});
  EXPECT_EQ(files(repo.path()), std::nullopt);  // clean tree
  repo.write("a.txt", "changed\n");
  repo.write("new dir/x", "x\n");
  // git mv stages the rename, so status reports it as one record with the new name, and old.txt
  // doesn't appear in the result.
  repo.git({"mv", "old.txt", "new.txt"});
  // Git lists tracked changes before untracked ones and names an untracked directory once, with a
  // trailing slash, rather than the files in it.
  EXPECT_EQ(files(repo.path()), (Paths{"a.txt", "new.txt", "new dir/"}));
  // From a subdirectory the paths stay relative to the repository's top.
  std::filesystem::create_directories(repo.path() / "sub");
  EXPECT_EQ(files(repo.path() / "sub"), (Paths{"a.txt", "new.txt", "new dir/"}));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(HookChangedFiles, SixtyFilesGiveTheFirstFifty) {
  GitRepo repo;
  repo.commit("base", {{"keep", "k\n"}});
  for (int i = 0; i < 60; ++i)
    repo.write("f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "x");
  auto paths = files(repo.path());
  // Guards the dereference below, since an absent result is a regular outcome of changed_files.
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 50u);
}

TEST_F(HookChangedFiles, NoDirectoryNoWorkTreeNoGitAreSilentlyAbsent) {
  EXPECT_EQ(changed_files(std::nullopt, warnings_, later()), std::nullopt);
  EXPECT_EQ(files(home().root() / "missing"), std::nullopt);
  EXPECT_EQ(files(home().root()), std::nullopt);  // not a work tree
  GitRepo repo;
  repo.commit("base", {{"a", "a"}});
  repo.write("a", "b");
  EXPECT_EQ(files(repo.path() / ".git"), std::nullopt);  // rev-parse answers false
  {
    // The block bounds the change of PATH to this one case.
    ScopedEnv env;
    env.set("PATH", home().bin_dir().string());  // no git at all
    EXPECT_EQ(files(repo.path()), std::nullopt);
  }
  EXPECT_TRUE(warnings_.empty());
  // A deadline already reached gives no result although the repository has a changed file. The
  // warnings were compared before this call, so the test leaves open whether it adds one.
  EXPECT_EQ(changed_files(repo.path().string(), warnings_, Clock::now()), std::nullopt);
}

TEST_F(HookChangedFiles, AmbientRepositoryVariablesAreIgnored) {
  GitRepo repo;
  GitRepo other;
  repo.commit("base", {{"a", "a"}});
  repo.write("a", "changed");
  ScopedEnv env;
  // Git prefers these variables to the directory it is started in. If they were passed on, status
  // would describe the other repository, where this test writes nothing, and "a" would be absent.
  env.set("GIT_DIR", (other.path() / ".git").string());
  env.set("GIT_WORK_TREE", other.path().string());
  EXPECT_EQ(files(repo.path()), (Paths{"a"}));
}

TEST_F(HookChangedFiles, AFailingOrSlowStatusIsAbsentWithOneWarning) {
  GitRepo repo;
  repo.commit("base", {{"a", "a"}});
  repo.write("a", "changed");
  FakeCli fake;
  // A git that confirms the work tree and then fails, or hangs, at status.
  fake.write("git", "case \"$*\" in *rev-parse*) echo true; exit 0;; esac\nexit 3\n");
  ScopedEnv env;
  // The fake comes first and so shadows any installed git. The system directories stay on PATH
  // because the second script needs sleep.
  env.set("PATH", fake.bin_dir().string() + ":/usr/bin:/bin");
  EXPECT_EQ(files(repo.path()), std::nullopt);
  EXPECT_EQ(warnings_, Warnings{"changed-file detection degraded: git status failed"});
  // The exec puts sleep in place of the shell, so ending the started process ends the hang too,
  // with no child left behind.
  fake.write("git", "case \"$*\" in *rev-parse*) echo true; exit 0;; esac\nexec sleep 30\n");
  warnings_.clear();
  // The deadline leaves a short time, so the hang is cut well before git's own limit.
  EXPECT_EQ(
      changed_files(repo.path().string(), warnings_, Clock::now() + std::chrono::milliseconds(300)),
      std::nullopt);
  EXPECT_EQ(warnings_, Warnings{"changed-file detection degraded: git status failed"});
}

}  // namespace
}  // namespace kestrova::hooks
