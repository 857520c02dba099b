// Process identity on the job record: the runner stores each recorded id's
// start time, and a cancellation kills only the processes it started.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::test {
namespace {

using testing::read_text;

// A detached sleeper of ours, killed at the end of the test in any case.
class Sleeper {
 public:
  explicit Sleeper(const std::filesystem::path& log)
      : spawn_(spawn_background("/bin/sleep", {"30"}, std::nullopt, log, log)) {}
  ~Sleeper() { ::kill(spawn_.pid, SIGKILL); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  int pid() const { return spawn_.pid; }
  const std::string& name() const { return spawn_.spawned_name; }
  std::int64_t start_time() const { return spawn_.start_time.value(); }

 private:
  BackgroundSpawn spawn_;
};

class RunnerIdentityTest : public RunnerHome {};

TEST_F(RunnerIdentityTest, RunningJobRecordsTheStartTimeBesideEveryId) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
  // The agent waits for the test's go, so its ids can be read while it runs.
  const auto go = home().root() / "go";
  testing::FakeScript script_spec;
  script_spec.out = "ran\n";
  script_spec.body = "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done";
  cli_.add("fake-agent", script_spec);
  TaskRequest request = request_for("fake", "watch my ids");
  request.background = true;
  const std::string id = run_task(request)["job"]["id"];
  const Json running = wait_until(
      id, [](const Json& m) { return m.contains("childPid") && !m["childPid"].is_null(); });
  ASSERT_TRUE(running["childPid"].is_number_integer());
  const int supervisor = running["pid"].get<int>();
  const int child = running["childPid"].get<int>();
  ASSERT_TRUE(process_start_time(supervisor).has_value());
  ASSERT_TRUE(process_start_time(child).has_value());
  EXPECT_EQ(running[kPidStartTimeKey], *process_start_time(supervisor));
  EXPECT_EQ(running[kChildPidStartTimeKey], *process_start_time(child));

  std::ofstream(go).put('\n');
  const Json ended = wait_for_end(id);
  EXPECT_EQ(ended["status"], "done") << read_text(job_dir(id) / "supervisor.log");
  EXPECT_EQ(ended["childPid"], nullptr);
  EXPECT_EQ(ended["childSpawnedName"], nullptr);
  ASSERT_TRUE(ended.contains(kChildPidStartTimeKey));
  EXPECT_EQ(ended[kChildPidStartTimeKey], nullptr);

  // meta.json keeps the record's fixed keys first and in their order; the
  // start times follow as added keys, the child's right after its name.
  CreateJobArgs fresh;
  fresh.agent = "fake";
  fresh.prompt = "order";
  fresh.cwd = home().root().string();
  std::vector<std::string> fixed;
  const Json template_record = create_job(fresh);
  for (const auto& item : template_record.items()) fixed.push_back(item.key());
  std::vector<std::string> keys;
  for (const auto& item : ended.items()) keys.push_back(item.key());
  ASSERT_EQ(fixed.size(), 34u);
  ASSERT_GT(keys.size(), fixed.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 34), fixed);
  const auto at = [&](const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) - keys.begin();
  };
  EXPECT_GE(at(kPidStartTimeKey), 34);
  EXPECT_LT(at(kPidStartTimeKey), static_cast<std::ptrdiff_t>(keys.size()));
  EXPECT_EQ(at("childSpawnedName"), at("childPid") + 1);
  EXPECT_EQ(at(kChildPidStartTimeKey), at("childSpawnedName") + 1);
}

struct IdentityCase {
  const char* name;
  std::int64_t start_shift;  // added to the real start time in the record
  bool killed;
};

class CancelIdentity : public RunnerHome, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(CancelIdentity, KillsOnlyTheProcessesThatWereRecorded) {
  const IdentityCase& c = GetParam();
  const auto logs = home().root() / "sleepers.log";
  const Sleeper agent(logs);
  const Sleeper supervisor(logs);
  CreateJobArgs args;
  args.agent = "fake";
  args.prompt = "not mine";
  args.cwd = home().root().string();
  const std::string id = create_job(args)["id"];
  update_job(id, Json{{"status", "running"},
                      {kDetachedSupervisorKey, true},
                      {"pid", supervisor.pid()},
                      {"spawnedName", supervisor.name()},
                      {kPidStartTimeKey, supervisor.start_time() + c.start_shift},
                      {"childPid", agent.pid()},
                      {"childSpawnedName", agent.name()},
                      {kChildPidStartTimeKey, agent.start_time() + c.start_shift}});

  const Json cancelled = cancel_job(id);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_NE(process_alive(agent.pid()), c.killed);
  EXPECT_NE(process_alive(supervisor.pid()), c.killed);
  if (c.killed) {
    EXPECT_FALSE(cancelled.contains("cancellationWarning"));
  } else {
    // The recorded agent is not the live process under its id, so its end
    // cannot be confirmed.
    EXPECT_EQ(cancelled["worktreeKept"], true);
    EXPECT_EQ(cancelled["cancellationWarning"],
              "agent process tree could not be confirmed dead; worktree retained");
  }
}

INSTANTIATE_TEST_SUITE_P(StartTimes, CancelIdentity,
                         ::testing::Values(IdentityCase{"SameStart", 0, true},
                                           IdentityCase{"ReusedId", 1, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrova::dispatch::test
