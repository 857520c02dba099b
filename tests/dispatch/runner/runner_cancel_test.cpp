// Cancelling a detached job whose agent CLI is a script run through
// `/usr/bin/env`: the kernel renames the process to its interpreter right after
// the start, yet the cancel ends it, closes its attempt and decides its worktree.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::test {
namespace {

using testing::read_text;

class RunnerCancelTest : public RunnerHome {
 protected:
  // A detached worktree job whose agent, started through `/usr/bin/env bash`,
  // runs until it is killed; returns the record once the agent runs.
  Json start_env_agent_job() {
    const std::string id = run_task(env_agent_request(true))["job"]["id"];
    return wait_until_agent_runs(id);
  }

  TaskRequest env_agent_request(bool background) {
    write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
    const auto agent = cli_.bin_dir() / "fake-agent";
    testing::write_text(agent, "#!/usr/bin/env bash\ncat > /dev/null\necho $$ > '" +
                                   pidfile().string() + "'\nwhile :; do sleep 0.1; done\n");
    ::chmod(agent.c_str(), 0755);
    repo_.commit("init", {{"a.txt", "a"}});
    TaskRequest request = request_for("fake", "run until stopped");
    request.cwd = repo_.path().string();
    request.worktree = true;
    request.background = background;
    return request;
  }

  std::filesystem::path pidfile() { return home().root() / "agent.pid"; }

  Json wait_until_agent_runs(const std::string& id) {
    return wait_until(id, [&](const Json& m) {
      return member_of(m, "childPid").is_number_integer() &&
             fs::read_file_if_exists(pidfile()).has_value() &&
             text::strip(fs::read_file(pidfile())) == text::py_str(member_of(m, "childPid"));
    });
  }

  // The one job of the home, once its directory exists (bounded wait).
  std::string only_job_id() {
    const auto root = home().dispatch_home() / "jobs";
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "meta.json"))
          return entry.path().filename().string();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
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

// The supervision runs inline here, so the cancellation kills no supervisor and
// the supervision always sees its agent die before the status is written: a slow
// git makes the worktree decision, which comes between the two, take a second.
// The job and its last attempt must still agree, and nothing may hand the job on.
TEST_F(RunnerCancelTest, ASupervisionThatSeesItsAgentDieDuringTheCancelClosesItAsCancelled) {
  const TaskRequest request = env_agent_request(false);
  Json outcome;
  std::thread supervision([&] { outcome = run_task(request); });
  const std::string id = only_job_id();
  ASSERT_FALSE(id.empty());
  const Json running = wait_until_agent_runs(id);
  const int child = member_of(running, "childPid").get<int>();
  testing::write_text(cli_.bin_dir() / "git", "#!/bin/sh\nsleep 1\nexec /usr/bin/git \"$@\"\n");
  ::chmod((cli_.bin_dir() / "git").c_str(), 0755);

  const Json cancelled = cancel_job(id);
  supervision.join();
  EXPECT_FALSE(process_alive(child));
  const Json ended = job_result(id)["meta"];
  EXPECT_EQ(member_of(cancelled, "status"), "cancelled") << cancelled;
  EXPECT_EQ(member_of(ended, "status"), "cancelled") << ended;
  EXPECT_EQ(last_attempt(ended)["status"], "cancelled") << ended;
  EXPECT_EQ(member_of(ended, "attempts").size(), 1U) << ended;
  EXPECT_EQ(member_of(ended, "worktreeKept"), false) << ended;
  EXPECT_EQ(event_types(id), (std::vector<std::string>{"job.started", "job.cancelled"}));
}

// An agent that ended on its own has its outcome recorded before a late
// cancellation: the job ends with that outcome instead of a cancelled record
// over a finished attempt. The detached supervisor that is writing that end
// is left alive to finish it, and `kestrova-dispatch cancel` answers with the
// job's end, not "running": the status the supervisor writes, or, when the
// supervisor dies first without writing it, the attempt's own outcome.
TEST_F(RunnerCancelTest, ACancellationAfterTheAttemptWasDecidedAnswersTheJobsEnd) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
  struct Case {
    const char* name;
    bool supervisor_writes_the_end;  // else it dies while the cancellation waits
  };
  for (const Case& c : {Case{"the supervisor writes the end", true},
                        Case{"the supervisor dies before it writes the end", false}}) {
    SCOPED_TRACE(c.name);
    process::Child supervisor = process::Child::start(
        {"sleep", "30"}, process::Child::Options{.pipe_stdin = false, .pipe_output = false});
    const std::string id = create_job(
        CreateJobArgs{.agent = "fake", .prompt = "p", .cwd = home().root().string()})["id"];
    update_job(id, Json{{"status", "running"},
                        {"pid", supervisor.pid()},
                        {"spawnedName", "sleep"},
                        {kPidStartTimeKey, *process_start_time(supervisor.pid())},
                        {kDetachedSupervisorKey, true},
                        {"attempts", Json::array({Json{{"number", 1},
                                                       {"agent", "fake"},
                                                       {"status", "done"},
                                                       {"exitCode", 0},
                                                       {"timedOut", false}}})}});
    testing::BinaryProcess cancel =
        testing::BinaryProcess::start("kestrova-dispatch", {"cancel", id});
    // The cancellation says it has begun before it looks at the attempt.
    ASSERT_TRUE(
        testing::eventually([&] { return job_result(id)["meta"].contains(kCancelRequestedKey); }));
    EXPECT_TRUE(process_alive(supervisor.pid())) << "the supervisor was killed";
    if (c.supervisor_writes_the_end) {
      update_job(id, Json{{"status", "done"}, {"exitCode", 0}, {"endedAt", utc_now()}},
                 std::vector<std::string>{"running"});
    }
    process::kill_group(supervisor.pid(), SIGKILL);
    (void)supervisor.wait();
    const testing::BinaryResult answer = cancel.finish();
    EXPECT_EQ(answer.exit_code, 0) << answer;
    EXPECT_EQ(answer.out, "Job " + id + ": done\n") << answer;
    const Json ended = job_result(id)["meta"];
    EXPECT_EQ(member_of(ended, "status"), "done") << ended;
    EXPECT_EQ(member_of(ended, "exitCode"), 0) << ended;
    EXPECT_EQ(last_attempt(ended)["status"], "done") << ended;
    EXPECT_FALSE(ended.contains("cancelReason")) << ended;
    // The end written by the supervisor is its own to announce; the one a
    // cancellation makes for a dead supervisor announces the job once.
    EXPECT_EQ(event_types(id), c.supervisor_writes_the_end
                                   ? std::vector<std::string>{}
                                   : std::vector<std::string>{"job.completed"});
  }
}

// A supervisor that closed the last attempt and died before it wrote the
// job's end never will: `kestrova-dispatch cancel` then ends the job at once as
// the attempt did (status, exit code, the job's event), instead of answering
// "running" until a listing reconciles it. An id that another process holds
// now is no live supervisor either.
TEST_F(RunnerCancelTest, ACancellationSettlesADecidedJobWhoseSupervisorIsGone) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
  struct Case {
    const char* name;
    const char* attempt;  // how the last attempt ended
    int exit_code;
    bool id_reused;  // the recorded id names another live process
    const char* event;
  };
  const Case cases[] = {
      {"done, supervisor dead", "done", 0, false, "job.completed"},
      {"failed, supervisor dead", "failed", 3, false, "job.failed"},
      {"done, supervisor's id reused", "done", 0, true, "job.completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Child sleeper = process::Child::start(
        {"sleep", "30"}, process::Child::Options{.pipe_stdin = false, .pipe_output = false});
    const std::int64_t started = *process_start_time(sleeper.pid());
    if (!c.id_reused) {
      process::kill_group(sleeper.pid(), SIGKILL);
      (void)sleeper.wait();
    }
    const std::string id = create_job(
        CreateJobArgs{.agent = "fake", .prompt = "p", .cwd = home().root().string()})["id"];
    update_job(id, Json{{"status", "running"},
                        {"pid", sleeper.pid()},
                        {"spawnedName", "sleep"},
                        {kPidStartTimeKey, c.id_reused ? started + 1 : started},
                        {kDetachedSupervisorKey, true},
                        {"attempts", Json::array({Json{{"number", 1},
                                                       {"agent", "fake"},
                                                       {"status", c.attempt},
                                                       {"exitCode", c.exit_code},
                                                       {"timedOut", false}}})}});
    const auto cancel = testing::run_binary("kestrova-dispatch", {"cancel", id});
    EXPECT_EQ(cancel.exit_code, 0) << cancel;
    EXPECT_EQ(cancel.out, "Job " + id + ": " + c.attempt + "\n") << cancel;
    const Json ended = job_result(id)["meta"];
    EXPECT_EQ(member_of(ended, "status"), c.attempt) << ended;
    EXPECT_EQ(member_of(ended, "exitCode"), c.exit_code) << ended;
    EXPECT_EQ(member_of(ended, "timedOut"), false) << ended;
    EXPECT_TRUE(member_of(ended, "endedAt").is_string()) << ended;
    EXPECT_FALSE(ended.contains("cancelReason")) << ended;
    EXPECT_EQ(last_attempt(ended)["status"], c.attempt) << ended;
    EXPECT_EQ(event_types(id), (std::vector<std::string>{c.event}));
    if (c.id_reused) {
      EXPECT_TRUE(process_alive(sleeper.pid())) << "another process was killed";
      process::kill_group(sleeper.pid(), SIGKILL);
      (void)sleeper.wait();
    }
  }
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
