#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {
namespace {

TEST(GitRepo, CommitsBranchesAndListsWorktrees) {
  TempDirectory scratch;
  GitRepo repo(scratch / "repo");
  EXPECT_EQ(repo.path(), scratch.path() / "repo");
  std::string first = repo.commit("first", {{"a.txt", "one\n"}, {"dir/b.txt", "two\n"}});
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(repo.git({"show", "HEAD:dir/b.txt"}), "two");
  EXPECT_EQ(repo.current_branch(), "main");

  repo.branch("side");
  repo.switch_to("feature", true);
  std::string second = repo.commit("second");  // empty commits are fine
  EXPECT_NE(second, first);
  EXPECT_EQ(repo.current_branch(), "feature");
  EXPECT_EQ(repo.git({"rev-parse", "side"}), first);

  stdfs::path linked = repo.add_worktree(scratch / "linked", "wt");
  stdfs::path detached = repo.add_worktree(scratch / "detached");
  auto trees = repo.worktrees();
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[0].path, repo.path());  // the main work tree comes first
  EXPECT_EQ(trees[0].branch, "feature");
  EXPECT_EQ(trees[0].head, second);
  auto find = [&](const stdfs::path& p) {
    for (const auto& t : trees) {
      if (t.path == p) return t;
    }
    ADD_FAILURE() << "no work tree at " << p;
    return GitRepo::Worktree{};
  };
  EXPECT_EQ(find(linked).branch, "wt");
  EXPECT_FALSE(find(linked).detached);
  EXPECT_TRUE(find(detached).detached);
  EXPECT_EQ(find(detached).branch, "");
  EXPECT_EQ(find(detached).head, second);
}

TEST(GitRepo, IgnoresTheTestsGitEnvironmentAndConfigFiles) {
  ScopedEnv env;
  env.set("GIT_DIR", "/nonexistent");
  env.set("GIT_AUTHOR_NAME", "Somebody Else");
  GitRepo repo;
  repo.commit("c", {{"f", "x"}});
  EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>"}), "Kestrova Test <test@kestrova.invalid>");
  // Only the repository's own file contributes configuration.
  std::string origins = repo.git({"config", "--list", "--show-origin"});
  std::size_t pos = 0;
  while (pos < origins.size()) {
    std::size_t end = origins.find('\n', pos);
    std::string line = origins.substr(pos, end == std::string::npos ? end : end - pos);
    EXPECT_EQ(line.rfind("file:.git/config\t", 0), 0u) << line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  std::string err;
  EXPECT_NE(repo.try_git({"rev-parse", "no-such-ref"}, nullptr, &err), 0);
  EXPECT_THROW(repo.git({"rev-parse", "--verify", "no-such-ref"}), std::runtime_error);
}

}  // namespace
}  // namespace kestrova::testing
