// The end of a worktree job whose directory the agent removed: its branch is
// judged by the commits it holds, so the agent's work is never deleted.
#include <filesystem>
#include <string>

#include "dispatch/runner/runner_fixture.hpp"

namespace kestrova::dispatch::test {
namespace {

using testing::read_text;

struct VanishedCase {
  const char* name;
  const char* work;  // /bin/sh lines the agent runs in its worktree before removing it
  bool kept;
};

class VanishedWorktree : public RunnerHome, public ::testing::WithParamInterface<VanishedCase> {};

TEST_P(VanishedWorktree, CleanupJudgesTheBranchByItsCommits) {
  const VanishedCase& c = GetParam();
  write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
  testing::FakeScript script_spec;
  script_spec.out = "done\n";
  script_spec.body = std::string(c.work) + "\nwt=\"$PWD\"; cd / && rm -rf \"$wt\"";
  cli_.add("fake-agent", script_spec);
  testing::GitRepo repo;
  const std::string base = repo.commit("init", {{"a.txt", "a"}});
  TaskRequest request = request_for("fake", "work and vanish");
  request.cwd = repo.path().string();
  request.worktree = true;
  const Json job = run_task(request)["job"];
  const std::string id = job["id"];
  EXPECT_EQ(job["status"], "done") << read_text(job_dir(id) / "stderr.log");
  EXPECT_EQ(job["baseCommit"], base);
  EXPECT_FALSE(std::filesystem::exists(job["worktreePath"].get<std::string>()));
  EXPECT_EQ(job["worktreeKept"], c.kept);

  std::string branches;
  repo.try_git({"branch", "--list", "agent/" + id}, &branches);
  if (c.kept) {
    ASSERT_NE(branches, "");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "agent/" + id}), "agent work");
  } else {
    EXPECT_EQ(branches, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Branches, VanishedWorktree,
    ::testing::Values(VanishedCase{"CommitsPastTheBase",
                                   "echo w > w.txt && git add w.txt && git commit -qm 'agent work'",
                                   true},
                      VanishedCase{"NothingCommitted", ":", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrova::dispatch::test
