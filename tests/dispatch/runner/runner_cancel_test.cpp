// Cancelling a detached job whose agent CLI is a script run through
// `/usr/bin/env`: the kernel renames the process to its interpreter right after
// the start, yet the cancel ends it, closes its attempt and decides its worktree.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::test {
namespace {

using testing::read_text;

class RunnerCancelTest : public RunnerHome {
 protected:
  // A detached worktree job whose agent, started through `/usr/bin/env bash`,
  // runs until it is killed; returns the record once the agent runs.
  Json start_env_agent_job() {
    write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
    const auto pidfile = home().root() / "agent.pid";
    const auto agent = cli_.bin_dir() / "fake-agent";
    testing::write_text(agent, "#!/usr/bin/env bash\ncat > /dev/null\necho $$ > '" +
                                   pidfile.string() + "'\nwhile :; do sleep 0.1; done\n");
    ::chmod(agent.c_str(), 0755);
    repo_.commit("init", {{"a.txt", "a"}});
    TaskRequest request = request_for("fake", "run until stopped");
    request.cwd = repo_.path().string();
    request.worktree = true;
    request.background = true;
    const std::string id = run_task(request)["job"]["id"];
    return wait_until(id, [&](const Json& m) {
      return member_of(m, "childPid").is_number_integer() &&
             fs::read_file_if_exists(pidfile).has_value() &&
             text::strip(fs::read_file(pidfile)) == text::py_str(member_of(m, "childPid"));
    });
  }
  testing::GitRepo repo_;
};

TEST_F(RunnerCancelTest, CancelEndsAnEnvStartedAgentClosesItsAttemptAndDropsACleanWorktree) {
  const Json running = start_env_agent_job();
  const std::string id = member_of(running, "id");
  const int child = member_of(running, "childPid").get<int>();
  ASSERT_TRUE(process_alive(child)) << running;

  const Json cancelled = cancel_job(id);
  EXPECT_EQ(member_of(cancelled, "status"), "cancelled");
  EXPECT_FALSE(process_alive(child));
  EXPECT_FALSE(cancelled.contains("cancellationWarning")) << cancelled;
  const Json ended = wait_for_end(id);
  EXPECT_EQ(member_of(ended, "status"), "cancelled");
  EXPECT_EQ(last_attempt(ended)["status"], "cancelled") << ended;
  EXPECT_EQ(member_of(ended, "worktreeKept"), false) << ended;
  EXPECT_FALSE(std::filesystem::exists(member_of(ended, "worktreePath").get<std::string>()));
}

TEST_F(RunnerCancelTest, OrphanRecoveryEndsTheAgentClosesItsAttemptAndDropsACleanWorktree) {
  install_runner_hooks();  // as the program does at start-up
  const Json running = start_env_agent_job();
  const std::string id = member_of(running, "id");
  const int child = member_of(running, "childPid").get<int>();
  const int supervisor = member_of(running, "pid").get<int>();
  ::kill(supervisor, SIGKILL);  // the supervisor dies; its agent, in a session of its own, runs on
  ASSERT_TRUE(wait_until(id, [&](const Json&) { return !process_alive(supervisor); }).is_object());

  const Json recovered = reconcile_job(job_result(id)["meta"]);
  EXPECT_EQ(member_of(recovered, "status"), "failed");
  EXPECT_EQ(member_of(recovered, "orphanRecovered"), true);
  EXPECT_FALSE(process_alive(child));
  EXPECT_EQ(last_attempt(recovered)["status"], "failed") << recovered;
  EXPECT_TRUE(last_attempt(recovered).contains("endedAt")) << recovered;
  EXPECT_EQ(member_of(recovered, "worktreeKept"), false) << recovered;
  EXPECT_FALSE(std::filesystem::exists(member_of(recovered, "worktreePath").get<std::string>()));
}

}  // namespace
}  // namespace kestrova::dispatch::test
