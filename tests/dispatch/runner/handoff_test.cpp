// Successor handoff end to end: a seat that reaches its usage threshold while
// the agent runs (a usage reader in the registry says so), and an agent that
// reports its provider quota exhausted.
#include <cmath>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "kestrova/memory/sessions.hpp"

namespace kestrova::dispatch::test {
namespace {

using testing::FakeScript;

// A reader that reports one window at 95 percent, resetting at `reset`.
class HotSeat : public usage::UsageReader {
 public:
  explicit HotSeat(time::TimePoint reset) : reset_(reset) {}
  usage::UsageReadResult read() override {
    return usage::UsageReadResult::available(
        "anthropic", "agent:first", "claude-oauth", "test",
        {usage::UsageWindow::make("five_hour", "Session", 95.0, reset_)});
  }

 private:
  time::TimePoint reset_;
};

class HandoffTest : public RunnerHome {
 protected:
  void TearDown() override {
    usage::detail::reset_readers();
    RunnerHome::TearDown();
  }

  void write_two_agents(const Json& first_extra, const std::string& usage = "") {
    Json first{{"name", "first"}, {"bin", "first-agent"}, {"capabilities", {"coding"}}};
    for (const auto& [k, v] : first_extra.items()) first[k] = v;
    const Json agents = Json::array(
        {first, Json{{"name", "second"}, {"bin", "second-agent"}, {"capabilities", {"coding"}}}});
    write_agents(json::dump(agents), usage);
  }

  TaskRequest handoff_request(const testing::GitRepo& repo) {
    TaskRequest request = request_for("first", "finish the feature");
    request.cwd = repo.path().string();
    request.worktree = true;
    request.on_limit = "handoff";
    return request;
  }

  void expect_successor_finished(const Json& job, const std::string& reason) {
    ASSERT_TRUE(job.contains("handoffs") && job["handoffs"].size() == 1 &&
                job["attempts"].size() == 2)
        << json::dump(job, json::pretty(2));
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["agent"], "second");
    ASSERT_EQ(job["attempts"].size(), 2u);
    EXPECT_EQ(job["attempts"][0]["agent"], "first");
    EXPECT_EQ(job["attempts"][0]["status"], reason);
    EXPECT_EQ(job["attempts"][1]["agent"], "second");
    EXPECT_EQ(job["attempts"][1]["status"], "done");
    ASSERT_EQ(job["handoffs"].size(), 1u);
    const Json& handoff = job["handoffs"][0];
    EXPECT_EQ(handoff["from"], "first");
    EXPECT_EQ(handoff["to"], "second");
    EXPECT_EQ(handoff["reason"], reason);
    EXPECT_EQ(handoff["worktree"], job["worktreePath"]);
    EXPECT_EQ(job["handoffRouting"]["agent"], "second");
    EXPECT_EQ(job["successorUsageUnknown"], true);  // second has no usage reader
    EXPECT_EQ(job["worktreeLease"]["agent"], "second");
    EXPECT_EQ(read_text(job_dir(job["id"]) / "result.md"), "second finished\n");
    EXPECT_TRUE(cooldown_reason(resolve_adapter("first")));
  }

  static std::string read_text(const std::filesystem::path& p) { return testing::read_text(p); }
};

TEST_F(HandoffTest, SeatAtThresholdHandsTheJobToASuccessorWithTheCheckpoint) {
  write_two_agents(Json{{"usageReader", "claude-oauth"}}, R"({"pollingIntervalSeconds": 5})");
  const time::TimePoint reset =
      time::from_epoch_seconds(std::floor(time::epoch_seconds(time::now())) + 7200);
  usage::register_reader("claude-oauth", [reset](const usage::ReaderArgs&) {
    return std::make_unique<HotSeat>(reset);
  });
  cli_.sleeper("first-agent", 60);
  cli_.print("second-agent", "second finished\n");
  testing::GitRepo repo;
  repo.commit("init", {{"a.txt", "a"}});
  TaskRequest request = handoff_request(repo);
  request.memory_mode = "auto";

  // The job runs inline on its own thread; meanwhile the first agent "writes"
  // the checkpoint its successor continues from.
  Json out;
  std::thread runner([&] { out = run_task(request); });
  std::string session;
  for (int i = 0; i < 2000 && session.empty(); ++i) {
    for (const JobRecord& job : list_jobs()) {
      if (job->contains("memorySessionId") && (*job)["memorySessionId"].is_string())
        session = (*job)["memorySessionId"];
    }
    if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!session.empty()) {
    memory::CheckpointArgs checkpoint;
    checkpoint.session_id = session;
    checkpoint.status = "halfway";
    checkpoint.decisions = Json::array({"keep the API"});
    memory::memory_checkpoint(checkpoint);
  }
  runner.join();
  ASSERT_FALSE(session.empty());
  const Json& job = out["job"];
  ASSERT_NO_FATAL_FAILURE(expect_successor_finished(job, "usage_threshold"));
  EXPECT_EQ(job["quotaFailure"], (Json{{"kind", "usage_threshold"},
                                       {"scope", "agent:first"},
                                       {"cooldownUntil", time::iso_utc(reset)}}));
  const Json& trigger = job["handoffs"][0]["triggerUsage"];
  EXPECT_EQ(trigger["used_percent"], 95.0);
  EXPECT_EQ(trigger["threshold"], 90.0);
  EXPECT_EQ(trigger["window"]["label"], "Session");
  EXPECT_EQ(job["pendingTriggerUsage"], nullptr);
  const auto calls = cli_.calls("second-agent");
  ASSERT_EQ(calls.size(), 1u);
  const std::string& prompt = calls[0].input;
  EXPECT_EQ(prompt.rfind("finish the feature\n\n---\nKestrova pre-emptive handoff: first reached "
                         "its configured usage threshold.",
                         0),
            0u)
      << prompt;
  EXPECT_NE(prompt.find(R"({"status":"halfway","decisions":["keep the API"]})"), std::string::npos)
      << prompt;
}

TEST_F(HandoffTest, QuotaErrorHandsABackgroundJobToASuccessor) {
  write_two_agents(Json{{"quotaErrorPatterns", Json::array({CLAUDE_RESET_PATTERN})}});
  const long long reset_epoch = static_cast<long long>(time::epoch_seconds(time::now())) + 3600;
  FakeScript script_spec;
  script_spec.err = "Claude AI usage limit reached|" + std::to_string(reset_epoch) + "\n";
  script_spec.exit_code = 1;
  cli_.add("first-agent", script_spec);
  cli_.print("second-agent", "second finished\n");
  testing::GitRepo repo;
  repo.commit("init", {{"a.txt", "a"}});
  TaskRequest request = handoff_request(repo);
  request.background = true;
  const std::string id = run_task(request)["job"]["id"];
  const Json job = wait_for_end(id);
  ASSERT_NO_FATAL_FAILURE(expect_successor_finished(job, "quota_exhausted"));
  const std::string until =
      time::iso_utc(time::from_epoch_seconds(static_cast<double>(reset_epoch)));
  EXPECT_EQ(job["quotaFailure"], (Json{{"kind", "quota_exhausted"},
                                       {"scope", "agent:first"},
                                       {"pattern", CLAUDE_RESET_PATTERN},
                                       {"cooldownUntil", until}}));
  EXPECT_FALSE(job["handoffs"][0].contains("triggerUsage"));
  EXPECT_EQ(cooldown_reason(resolve_adapter("first")), "provider account cooling until " + until);
  const auto calls = cli_.calls("second-agent");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].input.find("Kestrova reactive handoff: first exhausted its provider quota. "
                                "Continue the same job in this existing worktree;"),
            std::string::npos);
  EXPECT_NE(calls[0].input.find("instructions:\n{}\n\n---\n"), std::string::npos);
  EXPECT_EQ(event_types(id), (std::vector<std::string>{"job.started", "job.completed"}));
}

TEST_F(HandoffTest, QuotaMessageOnStandardOutputHandsTheJobOn) {
  write_two_agents(Json{{"quotaErrorPatterns", Json::array({"(?i)\\bhit your usage limit\\b"})}});
  FakeScript script_spec;
  script_spec.out = "You've hit your usage limit. Try again later.\n";
  script_spec.exit_code = 1;
  cli_.add("first-agent", script_spec);
  cli_.print("second-agent", "second finished\n");
  testing::GitRepo repo;
  repo.commit("init", {{"a.txt", "a"}});
  const Json job = run_task(handoff_request(repo))["job"];
  ASSERT_NO_FATAL_FAILURE(expect_successor_finished(job, "quota_exhausted"));
}

TEST_F(HandoffTest, ExplicitAgentWhoseAccountCoolsFailsBeforeItStarts) {
  write_two_agents(Json::object());
  const CooldownEntry cooling = mark_cooling(resolve_adapter("first"));
  cli_.print("first-agent", "never\n");
  cli_.print("second-agent", "never\n");
  testing::GitRepo repo;
  repo.commit("init", {{"a.txt", "a"}});
  const Json job = run_task(handoff_request(repo))["job"];
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["exitCode"], -1);
  const std::string reason = "provider account cooling until " + cooling.until;
  EXPECT_EQ(job["handoffBlocked"], "explicit agent 'first' cannot run: " + reason);
  ASSERT_EQ(job["usageSkips"].size(), 1u);
  EXPECT_EQ(job["usageSkips"][0]["agent"], "first");
  EXPECT_EQ(job["usageSkips"][0]["reason"], reason);
  EXPECT_EQ(job["worktreeKept"], true);
  EXPECT_TRUE(std::filesystem::exists(job["worktreePath"].get<std::string>()));
  EXPECT_EQ(job["attempts"], Json::array());
  EXPECT_EQ(job["agent"], "first");  // an explicit job is never re-routed
  EXPECT_TRUE(cli_.calls("first-agent").empty());
  EXPECT_TRUE(cli_.calls("second-agent").empty());
  EXPECT_EQ(event_types(job["id"]), (std::vector<std::string>{"job.started", "job.failed"}));
}

}  // namespace
}  // namespace kestrova::dispatch::test
