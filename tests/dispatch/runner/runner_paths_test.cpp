// The runner's roads end to end: automatic routing, quota and login failures,
// a grandchild that ignores SIGTERM, and the failures of launch and supervision.
#include <fstream>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/jobs/worktree.hpp"
#include "kestrova/self.hpp"

namespace kestrova::dispatch::test {
namespace {

using testing::FakeScript;
using testing::read_text;

class RunnerPathsTest : public RunnerHome {};

// Gamma has the highest priority, 100, but no program on the private PATH, so the choice falls to
// beta at 90 over alpha at 10. The expected winner is neither the first listed nor the top-ranked
// agent, so list order or priority alone would fail the test.
TEST_F(RunnerPathsTest, AutoRoutingPicksTheBestInstalledAgentAndRecordsTheDecision) {
  write_agents(R"([
    {"name": "alpha", "bin": "alpha-agent", "capabilities": ["tests"], "routingPriority": 10},
    {"name": "beta", "bin": "beta-agent", "capabilities": ["tests"], "routingPriority": 90},
    {"name": "gamma", "bin": "gamma-agent", "capabilities": ["tests"], "routingPriority": 100}
  ])");
  cli_.print("alpha-agent", "alpha did it\n");
  cli_.print("beta-agent", "beta did it\n");  // gamma is not installed
  TaskRequest request = request_for("auto", "write the tests");
  request.required_capabilities = std::vector<std::string>{"tests"};
  const Json out = run_task(request);
  const Json& job = out["job"];
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["agent"], "beta");
  EXPECT_EQ(out["result"], "beta did it\n");
  EXPECT_EQ(job["routing"]["agent"], "beta");
  EXPECT_EQ(job["routing"]["unavailableReasons"]["gamma"], "binary is not installed");
  const std::vector<Json> payloads = events_of(job["id"]);
  // Asserted, not just expected, because the next checks index the second payload, the event that
  // follows the start.
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1]["routed_automatically"], true);
  EXPECT_EQ(payloads[1]["required_capabilities"], Json::array({"tests"}));
  // Counted before the second run below, which does call alpha. Up to here the losing candidate
  // must not have been started at all.
  EXPECT_EQ(cli_.calls("beta-agent").size(), 1u);
  EXPECT_TRUE(cli_.calls("alpha-agent").empty());

  // An exclusion moves the choice to the next installed agent.
  request.exclude_agents = std::vector<std::string>{"beta"};
  // The request is reused, so the capability filter still applies: beta is excluded, gamma is
  // still not installed, and alpha is left despite its priority of 10.
  const Json second = run_task(request);
  EXPECT_EQ(second["job"]["agent"], "alpha");
  EXPECT_EQ(second["result"], "alpha did it\n");
}

// `err` is what the fake agent writes to stderr. `quota` and `login_line` are the expected
// outcomes, checked in both directions: a case with false fails if the quota record or the login
// hint turns up anyway.
struct FailureCase {
  const char* name;
  const char* err;
  bool quota;
  bool login_line;
};

class RunnerFailureText : public RunnerHome, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunnerFailureText, FailedRunIsClassifiedAndExplained) {
  const FailureCase& c = GetParam();
  // The `(?i)` makes the pattern match "Usage limit reached" with its capital U. `loginHint` is
  // the text expected at the end of the explanation for login failures.
  write_agents(R"([{"name": "fake", "bin": "fake-agent", "loginHint": "fake-agent login",
                    "quotaErrorPatterns": ["(?i)usage limit reached"]}])");
  FakeScript script_spec;
  script_spec.err = c.err;
  // Each case exits with 1, so only the stderr text can tell a quota error, a login problem and a
  // plain crash apart.
  script_spec.exit_code = 1;
  cli_.add("fake-agent", script_spec);
  const Json out = run_task(request_for("fake", "try"));
  const Json& job = out["job"];
  EXPECT_EQ(job["status"], "failed");
  ASSERT_EQ(job["attempts"].size(), 1u);
  EXPECT_EQ(job["attempts"][0]["status"], c.quota ? "quota_exhausted" : "failed");
  if (c.quota) {
    // In mode "stop" a quota error is recorded but cools nothing.
    EXPECT_EQ(job["quotaFailure"], (Json{{"kind", "quota_exhausted"},
                                         {"scope", "agent:fake"},
                                         {"pattern", "(?i)usage limit reached"}}));
    EXPECT_FALSE(cooldown_reason(resolve_adapter("fake")));
  } else {
    EXPECT_FALSE(job.contains("quotaFailure"));
  }
  const std::string hint =
      "This looks like a login problem. Log the agent in and retry: "
      "fake-agent login\n";
  const std::string result = out["result"];
  // The hint has to be the very end of the result, newline included. The size check comes first
  // because the subtraction is unsigned and would wrap for a result shorter than the hint.
  EXPECT_EQ(result.size() >= hint.size() &&
                result.compare(result.size() - hint.size(), hint.size(), hint) == 0,
            c.login_line)
      << result;
  EXPECT_EQ(read_text(job_dir(job["id"]) / "result.md"), result);
}

// The case names become part of the test names, where GoogleTest wants unique names without spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RunnerFailureText,
    ::testing::Values(FailureCase{"quota", "Error: Usage limit reached for today\n", true, false},
                      FailureCase{"login", "Error: not logged in\n", false, true},
                      FailureCase{"http401", "request failed: HTTP 401\n", false, true},
                      FailureCase{"plain", "segfault\n", false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RunnerPathsTest, TimeOutKillsAGrandchildThatIgnoresSigterm) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent"}])");
  const auto pid_file = home().root() / "grandchild.pid";
  FakeScript script_spec;
  script_spec.record = false;
  // The background shell ignores SIGTERM through its empty trap, and `$!` is that shell's id,
  // saved for the checks below. The agent then loops forever itself, so only the timeout can end
  // the run.
  script_spec.body = "sh -c 'trap \"\" TERM; while :; do sleep 1; done' &\necho $! > '" +
                     pid_file.string() + "'\nwhile :; do sleep 1; done";
  cli_.add("fake-agent", script_spec);
  TaskRequest request = request_for("fake", "hang");
  request.timeout_seconds = 0.5;
  const Json out = run_task(request);
  EXPECT_EQ(out["job"]["status"], "failed");
  EXPECT_EQ(out["job"]["timedOut"], true);
  EXPECT_EQ(out["result"],
            "[dispatch] Agent failed (timed out).\n"
            "stderr was empty; see supervisor.log in the job directory.\n");
  // Stays 0 if the file was never written, and the assertion then stops the test before 0 is used
  // as a process id.
  long long grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The process may take a moment to disappear after run_task returns, so this polls for up to 200
  // x 10 ms, about two seconds.
  for (int i = 0; i < 200 && process_alive(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(grandchild));
}

TEST_F(RunnerPathsTest, SupervisorThatCannotStartFailsTheJobAndTakesBackItsWorktree) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent"}])");
  cli_.print("fake-agent", "never\n");
  testing::GitRepo repo;
  // A git worktree is checked out from a commit, so the repository needs one first.
  repo.commit("init", {{"a.txt", "a"}});
  // A background job is supervised by this executable, so a path that does not exist makes the
  // launch fail after the job and its worktree are created. TearDown restores the real path.
  self::set_executable_path(home().root() / "missing" / "kestrova");
  TaskRequest request = request_for("fake", "in a worktree");
  request.cwd = repo.path().string();
  request.worktree = true;
  request.background = true;
  EXPECT_ANY_THROW(run_task(request));
  // run_task threw and returned no id, so the job is looked up in the store.
  const auto jobs = list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const Json& job = *jobs[0];
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["exitCode"], -1);
  EXPECT_EQ(job["worktreeKept"], false);
  // The record keeps the path even though the directory is gone. The branch made for the worktree
  // must be gone too, which the empty listing below shows.
  EXPECT_FALSE(std::filesystem::exists(job["worktreePath"].get<std::string>()));
  std::string branches;
  repo.try_git({"branch", "--list", "agent/*"}, &branches);
  EXPECT_EQ(branches, "");
  EXPECT_TRUE(event_types(job["id"]).empty());  // nothing ever ran
}

TEST_F(RunnerPathsTest, InlineSupervisionFailureFailsTheJobOnce) {
  // The adapter takes no model, which only the invocation finds out.
  write_agents(R"([{"name": "fake", "bin": "fake-agent"}])");
  cli_.print("fake-agent", "never\n");
  TaskRequest request = request_for("fake", "with a model");
  request.model = "big-1";
  EXPECT_THROW(run_task(request), InvalidArgument);
  const auto jobs = list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ((*jobs[0])["status"], "failed");
  EXPECT_EQ((*jobs[0])["exitCode"], -1);
  // Comparing the whole list also rules out a second "job.failed". Unlike the failed launch above,
  // supervision had begun here, so the start is announced.
  EXPECT_EQ(event_types((*jobs[0])["id"]), (std::vector<std::string>{"job.started", "job.failed"}));
  EXPECT_TRUE(cli_.calls("fake-agent").empty());
}

// A record the supervisor meets as stored, for the hidden command to carry.
// `metadata` is merged over the record after creation, as a hand edit would.
Json stored_job(const std::string& agent, const Json& metadata = Json::object()) {
  CreateJobArgs args;
  args.agent = agent;
  args.prompt = "stored";
  // A free function has no fixture to ask for its home, so it takes the current one.
  args.cwd = testing::TempHome::current()->root().string();
  const Json created = create_job(args);
  return update_job(created["id"], metadata);
}

TEST_F(RunnerPathsTest, SuperviseFailsInvalidMetadataAndAnnouncesItOnce) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent"}])");
  cli_.print("fake-agent", "never\n");
  const std::string id = stored_job("fake", Json{{"executionMode", "orchestrator"}})["id"];
  const auto r = testing::run_module("kestrova.dispatch.cli", {"_supervise", id});
  // Invalid metadata makes the command itself fail with 1, while a missing agent program in the
  // next test fails only the job and exits with 0.
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.err,
            "Invalid dispatch execution metadata: delegationDepth must be 0 for "
            "executionMode='orchestrator'\n");
  const Json meta = job_result(id)["meta"];
  EXPECT_EQ(meta["status"], "failed");
  EXPECT_EQ(event_types(id), (std::vector<std::string>{"job.started", "job.failed"}));
  EXPECT_TRUE(cli_.calls("fake-agent").empty());
}

TEST_F(RunnerPathsTest, MissingExecutableIsNamedInTheWarnings) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent", "displayName": "Fake CLI",
                    "installHint": "get it"}])");
  const std::string id = stored_job("fake")["id"];  // no fake-agent on PATH
  const auto r = testing::run_module("kestrova.dispatch.cli", {"_supervise", id});
  EXPECT_EQ(r.exit_code, 0) << r;
  const Json out = job_result(id);
  EXPECT_EQ(out["meta"]["status"], "failed");
  EXPECT_EQ(out["meta"]["exitCode"], -1);
  // No process was started, so there is no attempt to record and the result stays null. The reason
  // is found only in the warnings, built from the adapter's `bin`, `displayName` and
  // `installHint`.
  EXPECT_EQ(out["meta"]["attempts"], Json::array());
  EXPECT_EQ(out["meta"]["warnings"],
            Json::array({"'fake-agent' (Fake CLI) is not on PATH. Install: get it"}));
  EXPECT_EQ(out["result"], nullptr);
  EXPECT_EQ(event_types(id), (std::vector<std::string>{"job.started", "job.failed"}));
}

}  // namespace
}  // namespace kestrova::dispatch::test
