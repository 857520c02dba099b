// The diff summary against real git repositories.
#include "kestrova/dispatch/completion/diff.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch {
namespace {

using kestrova::testing::GitRepo;
using kestrova::testing::TempDirectory;

TEST(DiffSummary, TrackedNewBinaryRenamedAndCommittedChanges) {
  GitRepo repo;
  const std::string base = repo.commit(
      "init",
      {{"a.txt", "1\n2\n3\n"}, {"old.txt", "same\n"}, {"bin.dat", std::string("\0\1\2", 3)}});
  repo.write("a.txt", "1\nchanged\n3\nmore\n");
  repo.write("new three.txt", "x\ny\nz\n");
  repo.write("two.txt", "x\ny");
  repo.write("empty.txt", "");
  repo.write("new dir/inner.txt", "q\n");
  repo.write("bin.dat", std::string("\0\3\4", 3));
  repo.git({"mv", "old.txt", "moved.txt"});
  repo.write("staged.txt", "s1\ns2\n");
  repo.git({"add", "staged.txt"});
  const Json d = diff_summary(repo.path().string(), base);
  EXPECT_EQ(d["commits"], 0);
  // Tracked changes first in git's order, then the status list's new paths.
  EXPECT_EQ(d["files"], Json::array({"a.txt", "bin.dat", "old.txt => moved.txt", "staged.txt",
                                     "empty.txt", "\"new dir/\"", "\"new three.txt\"", "two.txt"}))
      << d.dump();
  EXPECT_EQ(d["filesChanged"], 8);
  // a.txt +2 -1, staged.txt +2 from numstat; two.txt +2 from its lines.
  EXPECT_EQ(d["insertions"], 6);
  EXPECT_EQ(d["deletions"], 1);

  repo.git({"add", "-A"});
  repo.git({"commit", "-qm", "work"});
  const Json committed = diff_summary(repo.path().string(), base);
  EXPECT_EQ(committed["commits"], 1);
}

TEST(DiffSummary, NothingToMeasureGivesTheAllZeroSummary) {
  TempDirectory plain;
  GitRepo repo;
  const std::string base = repo.commit("init", {{"a.txt", "a\n"}});
  const Json zero = empty_diff_summary();
  EXPECT_EQ(diff_summary("", base), zero);
  EXPECT_EQ(diff_summary(repo.path().string(), std::nullopt), zero);
  EXPECT_EQ(diff_summary((plain / "missing").string(), base), zero);
  EXPECT_EQ(diff_summary(plain.path().string(), base), zero);
  repo.write("u.txt", "1\n2\n");
  const Json unknown =
      diff_summary(repo.path().string(), "0000000000000000000000000000000000000000");
  EXPECT_EQ(unknown["commits"], 0);
  EXPECT_EQ(unknown["files"], Json::array({"u.txt"}));
  EXPECT_EQ(unknown["insertions"], 2);
}

TEST(DiffSummary, ARepositoryWithoutACommitCountsItsNewFiles) {
  GitRepo repo;
  repo.write("first.txt", "a\nb\n");
  const Json d = diff_summary(repo.path().string(), std::nullopt);
  EXPECT_EQ(d["files"], Json::array({"first.txt"}));
  EXPECT_EQ(d["insertions"], 2);
}

}  // namespace
}  // namespace kestrova::dispatch
