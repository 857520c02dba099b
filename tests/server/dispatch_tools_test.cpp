// The delegation, job and catalogue tools of the real server over pipes, with
// fake agent CLIs on the private PATH and the real job store.
#include <gtest/gtest.h>

#include <signal.h>

#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/server/tools.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

// Runs delegations from the tool call down to a process and back: delegate_task picks an agent
// from agents.json, starts its fake CLI, and keeps the job in the store, where the job tool then
// waits for it, reads it or cancels it. The fixture configures one agent, "fake", whose script
// does not exist until a test adds it through cli_. Tests either create jobs by delegating or
// write a record with store_job(), and compare the texts an agent would see, then the audit rows.
// Those rows are in call order, so adding a call to a test shifts the indexes after it.
class DispatchTools : public HomeTest {
 protected:
  // The directory must exist before any delegation, as delegate_args() names it as the cwd.
  DispatchTools() {
    stdfs::create_directories(work());
    agents(R"({"name": "fake", "bin": "fake-agent", "input": "stdin"})");
  }

  stdfs::path work() { return home().root() / "work"; }
  // Replaces the whole file, so the "fake" entry is gone unless it is repeated. `entries` is the
  // raw text inside the JSON array; `extra` goes after the array and has to start with its own
  // comma.
  void agents(const std::string& entries, const std::string& extra = "") {
    home().write("dispatch/agents.json", "{\"agents\": [" + entries + "]" + extra + "}");
  }

  // The text answer of a text tool.
  static std::string text_of(const Json& call) {
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // Tools that refuse with a plain text still pass here; a call that ended as an error result
    // does not.
    EXPECT_EQ(call["isError"], false) << call;
    return call["structuredContent"]["result"].get<std::string>();
  }
  std::string call_text(McpClient& c, const std::string& tool, Json args) {
    return text_of(c.call(tool, std::move(args)));
  }

  // One row of agent, action and details for each entry. No log file gives no rows, which is what
  // the tests of unaudited calls rely on.
  std::vector<std::vector<std::string>> audit_rows() {
    std::vector<std::vector<std::string>> rows;
    stdfs::path path = home().home() / "local-audit.jsonl";
    if (!stdfs::exists(path)) return rows;
    for (const std::string& line : text::splitlines(read_text(path))) {
      Json a = json::parse(line);
      rows.push_back({a["agent"], a["action"], a["details"]});
    }
    return rows;
  }

  // Keys in `extra` replace the defaults or add to them. There is no "agent" among the defaults,
  // so an empty `extra` asks for automatic routing, and naming an agent makes the delegation
  // explicit.
  Json delegate_args(Json extra) {
    Json args = {{"prompt", "Tidy the parser"},
                 {"cwd", work().string()},
                 {"memory_mode", "off"},
                 {"agent_name", "orch"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }

  // A job record written straight into the store.
  std::string store_job(const Json& fields) {
    // The ID is fixed: a second call overwrites the first record, and kJob below has to hold the
    // same value.
    const std::string id = "20260301120000-abc123";
    Json meta = {{"id", id}, {"agent", "fake"}, {"status", "done"}};
    for (auto& [k, v] : fields.items()) meta[k] = v;
    // Nothing but the metadata is written, so such a job has no output, exit code or attempts
    // unless `fields` brings them.
    home().write("dispatch/jobs/" + id + "/meta.json", json::dump(meta));
    return id;
  }

  // Holds the scripts and the calls made to them. An agent counts as installed only once its
  // script is added here.
  FakeCli cli_;
};

TEST_F(DispatchTools, ForegroundRoutedDelegationRunsTheFakeCliToTheEnd) {
  cli_.print("fake-agent", "the answer\n");
  McpClient c;
  c.initialize();
  // No agent is named, so the answer opens with the line that gives the route and its reason, and
  // the CLI's own output follows unchanged.
  std::string text = call_text(c, "delegate_task", delegate_args(Json::object()));
  const std::string reason_head = "Auto route: Selected fake because it is installed and matched: ";
  ASSERT_TRUE(text::starts_with(text, reason_head)) << text;
  EXPECT_TRUE(text::ends_with(text, "\nthe answer\n")) << text;
  // Routing chose the effort, so an agent that cannot take one is no warning;
  // an effort the caller asked for is.
  EXPECT_EQ(text.find("Warning: "), std::string::npos) << text;
  const std::string asked = call_text(c, "delegate_task", delegate_args({{"effort", "high"}}));
  EXPECT_NE(asked.find("\nWarning: Requested effort 'high' was not passed to adapter 'fake' "
                       "because it does not support reasoning effort; using the CLI's default "
                       "effort.\n"),
            std::string::npos)
      << asked;
  c.finish();

  std::vector<FakeCli::Call> calls = cli_.calls("fake-agent");
  // One run for each of the two delegations: the unsupported effort is a warning and does not stop
  // the job.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].input.find("Tidy the parser"), std::string::npos);
  // Both sides are made canonical because the temporary directory may be reached through a
  // symbolic link, while a process sees its resolved cwd.
  EXPECT_EQ(stdfs::canonical(calls[0].cwd), stdfs::canonical(work()));
  std::vector<std::vector<std::string>> rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "orch");
  EXPECT_EQ(rows[0][1], "delegate_task");
  // The job ID is 14 digits, a dash and 6 hex digits; the rest of the row is fixed text. Routing
  // does not appear in it.
  EXPECT_TRUE(std::regex_match(
      rows[0][2], std::regex("job=\\d{14}-[0-9a-f]{6} agent=fake role=None bg=False status=done")))
      << rows[0][2];
}

TEST_F(DispatchTools, BackgroundJobIsWaitedForThenItsResultRead) {
  FakeScript tool_spec;
  tool_spec.out = "background answer\n";
  // Keeps the job alive past the answer to delegate_task, whose audit row is expected to say
  // status=running.
  tool_spec.sleep_seconds = 0.3;
  cli_.add("fake-agent", tool_spec);
  McpClient c;
  c.initialize();
  std::string started =
      call_text(c, "delegate_task", delegate_args({{"agent", "fake"}, {"background", true}}));
  // The \1 in the pattern makes the ID in the suggested wait call equal the one announced. The
  // answer is kept in a named string because the match refers into it.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      started, m,
      std::regex("Started background job (\\d{14}-[0-9a-f]{6}) \\(agent: fake\\)\\. Wait for "
                 "completion now: job\\(action='wait', job_id='\\1'\\)\\. Do not end the turn "
                 "while delegated work is still running\\.")))
      << started;
  const std::string id = m[1];

  // The 60 seconds are an upper limit, not a delay: the wait returns when a poll finds the job
  // ended.
  std::string ping = call_text(c, "job",
                               {{"action", "wait"},
                                {"job_id", id},
                                {"timeout_seconds", 60},
                                {"poll_interval_seconds", 0.1},
                                {"agent_name", "orch"}});
  EXPECT_TRUE(text::starts_with(ping, "Completion ping: job " + id +
                                          " reached terminal status 'done'.\nJob " + id +
                                          "  agent: fake  status: done (exit 0)"))
      << ping;
  // The result is the CLI's output alone, with no status line or heading around it.
  EXPECT_EQ(call_text(c, "job", {{"action", "result"}, {"job_id", id}, {"agent_name", "orch"}}),
            "background answer\n");
  EXPECT_EQ(call_text(c, "job", {{"action", "status"}, {"job_id", id}, {"agent_name", "orch"}}),
            "[" + id +
                "] fake \u2014 done (exit 0)\n  prompt: Tidy the parser\n"
                "  attempts: fake:done");
  c.finish();
  std::vector<std::vector<std::string>> rows = audit_rows();
  // One row for the delegation and one each for wait, result and status, in that order. The first
  // still says running, as rows are not updated when a job ends.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][2], "job=" + id + " agent=fake role=None bg=True status=running");
  EXPECT_EQ(rows[1], (std::vector<std::string>{"orch", "job_wait", "job=" + id + " status=done"}));
  EXPECT_EQ(rows[2],
            (std::vector<std::string>{"orch", "job_result", "job=" + id + " status=done"}));
  EXPECT_EQ(rows[3],
            (std::vector<std::string>{"orch", "job_status", "job=" + id + " status=done"}));
}

TEST_F(DispatchTools, WaitTimesOutOnARunningJobWhichIsThenCancelled) {
  // Sixty seconds far outlasts the wait of 0.25, so the timeout is reached with the job surely
  // still running.
  cli_.sleeper("fake-agent", 60);
  McpClient c;
  c.initialize();
  std::string started =
      call_text(c, "delegate_task", delegate_args({{"agent", "fake"}, {"background", true}}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started, m, std::regex("job_id='([^']+)'")));
  const std::string id = m[1];
  // A wait that times out is a normal answer, not an error, and leaves the job running. No
  // agent_name is passed, which is why its audit row is under default_agent.
  EXPECT_EQ(call_text(c, "job",
                      {{"action", "wait"},
                       {"job_id", id},
                       {"timeout_seconds", 0.25},
                       {"poll_interval_seconds", 0.1}}),
            "Job " + id +
                " is still running after 0.25 seconds. Call job(action='wait') again to keep the "
                "completion watch active.");
  EXPECT_EQ(call_text(c, "job", {{"action", "cancel"}, {"job_id", id}}),
            "Job " + id + ": cancelled");
  // A second cancel finds the job ended and changes nothing.
  EXPECT_EQ(call_text(c, "job", {{"action", "cancel"}, {"job_id", id}}),
            "Job " + id + ": cancelled");
  EXPECT_EQ(call_text(c, "job", {{"action", "result"}, {"job_id", id}}),
            "(no output \u2014 job was cancelled)");
  c.finish();
  std::vector<std::vector<std::string>> rows = audit_rows();
  // At least three, since just the rows of the delegation, the wait and the first cancel are
  // examined.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"default_agent", "job_wait",
                                               "job=" + id + " status=running timeout"}));
  EXPECT_EQ(rows[2][2], "job=" + id + " status=cancelled");
}

TEST_F(DispatchTools, AWaitDoesNotHoldUpTheOtherCalls) {
  cli_.sleeper("fake-agent", 60);
  McpClient c;
  c.initialize();
  std::string started =
      call_text(c, "delegate_task", delegate_args({{"agent", "fake"}, {"background", true}}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started, m, std::regex("job_id='([^']+)'")));
  const std::string id = m[1];
  // Sends without reading the answer, which call_text() cannot do. That leaves two requests open
  // at once, and the number tells their answers apart.
  auto call = [&](int n, const Json& args) {
    c.send({{"jsonrpc", "2.0"},
            {"id", n},
            {"method", "tools/call"},
            {"params", {{"name", "job"}, {"arguments", args}}}});
  };
  // The wait goes first and can only end by its 3 second timeout, as the job sleeps for 60. If the
  // server handled calls one after another, the status behind it would answer second.
  call(50, {{"action", "wait"}, {"job_id", id}, {"timeout_seconds", 3}});
  call(51, {{"action", "status"}, {"job_id", id}});
  std::optional<Json> first = c.next();
  std::optional<Json> second = c.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], 51);
  EXPECT_EQ((*second)["id"], 50);
  // This is a raw response, so the tool's answer sits under "result"; c.call() has already taken
  // that step.
  EXPECT_TRUE(text::starts_with(text_of((*second)["result"]), "Job " + id + " is still running"));
  // Stops the sleeping job instead of leaving it to run out its minute.
  EXPECT_EQ(call_text(c, "job", {{"action", "cancel"}, {"job_id", id}}),
            "Job " + id + ": cancelled");
  c.finish();
}

// The supervisor is held (SIGSTOP, from a preloaded shim) just after it closed
// the attempt and before it wrote the job's end: a cancellation then waits for
// that end, on its own thread, and a poll sent behind it answers first.
TEST_F(DispatchTools, ACancelWaitingForTheEndDoesNotHoldUpTheOtherCalls) {
  cli_.print("fake-agent", "finished the task\n");
  std::map<std::string, std::string> env = home().env();
  // Set in the server's environment so that the processes it starts inherit it; the one to be
  // stopped is the job's supervisor, not the server.
  env["LD_PRELOAD"] = KESTROVA_KILL_AT_RENAME_LIBRARY;
  // The renames of result.md and of the attempt's close.
  env["KESTROVA_TEST_KILL_RENAME"] = "result.md:stop:2";
  // In an address sanitizer build a preloaded library comes ahead of the sanitizer's runtime,
  // which would otherwise abort at startup over the link order. Leak checks are off for these
  // processes too.
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  McpClient c(env);
  c.initialize();
  std::smatch m;
  const std::string started =
      call_text(c, "delegate_task", delegate_args({{"agent", "fake"}, {"background", true}}));
  ASSERT_TRUE(std::regex_search(started, m, std::regex("job_id='([^']+)'")));
  const std::string id = m[1];
  const stdfs::path meta_file = home().dispatch_home() / "jobs" / id / "meta.json";
  Json meta;
  // Waits for the exact state between the two writes: the only attempt is closed as done, yet the
  // job still says running. Cancelling earlier could stop the agent itself and test something
  // else. `meta` is declared outside so that the last state read serves the failure message and
  // the pid below.
  ASSERT_TRUE(eventually([&] {
    meta = json::parse(read_text(meta_file));
    return meta["status"] == "running" && meta["attempts"].size() == 1 &&
           meta["attempts"][0]["status"] == "done";
  })) << meta;
  // Request 60 is sent first and cannot be answered while the supervisor is stopped, because the
  // end it waits for has not been written.
  c.send({{"jsonrpc", "2.0"},
          {"id", 60},
          {"method", "tools/call"},
          {"params", {{"name", "job"}, {"arguments", {{"action", "cancel"}, {"job_id", id}}}}}});
  c.send({{"jsonrpc", "2.0"},
          {"id", 61},
          {"method", "tools/call"},
          {"params",
           {{"name", "events"}, {"arguments", {{"action", "poll"}, {"agent_name", "orch"}}}}}});
  // Getting 61 here, while 60 is still open, is the point of the test: the cancel does not occupy
  // the thread that takes the calls.
  std::optional<Json> first = c.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 61);
  // The pid in the record is the supervisor's. Once resumed it writes the job's end, and that
  // releases the cancel.
  ASSERT_EQ(::kill(meta["pid"].get<int>(), SIGCONT), 0);
  std::optional<Json> second = c.next();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], 60);
  // "done", not "cancelled": the agent had finished its work before the cancel came, and the
  // cancel reports the end the job really had.
  EXPECT_EQ(text_of((*second)["result"]), "Job " + id + ": done");
  c.finish();
}

TEST_F(DispatchTools, RouteTaskAnswersTheDecisionAndLeavesTheCallerOut) {
  cli_.print("fake-agent", "");
  cli_.print("other-agent", "");
  // Both agents have scripts, so both are installed, and it is the exclusion that leaves "fake" as
  // the choice.
  agents(R"({"name": "fake", "bin": "fake-agent"}, {"name": "other", "bin": "other-agent"})");
  McpClient c;
  c.initialize();
  Json d = c.call_ok(
      "route_task",
      {{"prompt", "Tidy the parser"}, {"exclude_agents", {"other", " "}}, {"agent_name", "orch"}});
  EXPECT_EQ(d["agent"], "fake");
  // The blank name sent along with "other" is dropped, not kept as an excluded agent.
  EXPECT_EQ(d["excludedAgents"], Json::array({"other"}));
  // The first and last keys are pinned because the answer keeps its fields in a set order.
  EXPECT_EQ(d.items().begin().key(), "agent");
  EXPECT_EQ(std::prev(d.end()).key(), "recommendedEffort");
  const std::string reason = d["reason"];
  EXPECT_TRUE(text::starts_with(reason, "Selected fake because it is installed and matched: "));
  // With every agent excluded there is nothing to choose. This is an error result, unlike the
  // plain texts of delegate_task, so it goes through c.call() and not call_ok().
  Json none = c.call("route_task", {{"prompt", "x"}, {"exclude_agents", {"fake", "other"}}});
  EXPECT_EQ(none["isError"], true);
  EXPECT_TRUE(text::starts_with(none["content"][0]["text"].get<std::string>(),
                                "Error executing tool route_task: No installed dispatch agents "
                                "are available. Excluded: fake, other."))
      << none;
  c.finish();
  // A single row, whose details are the reason given in the answer; the failed routing left none.
  EXPECT_EQ(audit_rows(), (std::vector<std::vector<std::string>>{{"orch", "route_task", reason}}));
}

TEST_F(DispatchTools, DelegationRefusalsAreTextsWithTheirAuditLines) {
  // With the policy off, only the first call below is stopped by it. The others name an agent and
  // get as far as the checks of their own arguments.
  write_text(home().home() / "orchestration.json", "{\"mode\": \"off\"}\n");
  McpClient c;
  c.initialize();
  EXPECT_EQ(call_text(c, "delegate_task", delegate_args(Json::object())),
            "Error: Automatic delegation is off. Work locally, or use an explicit agent/role after "
            "the human requests delegation.");
  EXPECT_EQ(call_text(c, "delegate_task", delegate_args({{"agent", "fake"}, {"role", "r"}})),
            "Error: Exactly one of 'agent' or 'role' must be provided.");
  EXPECT_EQ(
      call_text(c, "delegate_task", delegate_args({{"agent", "fake"}, {"exclude_agents", {"x"}}})),
      "Error: required_capabilities and exclude_agents require agent='auto'.");
  // No script was added in this test, so an otherwise valid delegation fails at looking up the
  // binary.
  EXPECT_EQ(call_text(c, "delegate_task", delegate_args({{"agent", "fake"}})),
            "Error: 'fake-agent' (fake) is not on PATH.");
  c.finish();
  std::vector<std::vector<std::string>> rows = audit_rows();
  // Each of the four refusals is audited, in contrast to the refusals of the job tool in
  // JobRefusals, which leave no row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][2], "error=Exactly one of 'agent' or 'role' must be provided.");
}

TEST_F(DispatchTools, PolicyModesShapeOnlyAutomaticDelegation) {
  // The agent is installed, so when no job is launched below, that is down to the policy and not
  // to a missing CLI.
  cli_.print("fake-agent", "done\n");
  write_text(home().home() / "orchestration.json", "{\"mode\": \"suggest\"}\n");
  McpClient c;
  c.initialize();
  std::string text = call_text(c, "delegate_task", delegate_args(Json::object()));
  EXPECT_TRUE(
      text::starts_with(text, "Suggestion only; no job was launched. Selected fake because"))
      << text;
  EXPECT_TRUE(text::ends_with(text, " Ask the human or delegate explicitly if they approve."));
  // An explicit agent still runs in suggest mode, without a route line.
  EXPECT_EQ(call_text(c, "delegate_task", delegate_args({{"agent", "fake"}})), "done\n");
  // All defaults: the policy is read first, then the runner refuses the prompt.
  EXPECT_EQ(call_text(c, "delegate_task", Json::object()), "Error: prompt must not be empty.");
  // Written while the server runs, and picked up by the very next call, so the policy is read for
  // each delegation. A file that cannot be parsed stops the call with an error result; it does not
  // fall back to a default mode.
  write_text(home().home() / "orchestration.json", "{broken");
  Json broken = c.call("delegate_task", delegate_args(Json::object()));
  EXPECT_EQ(broken["isError"], true);
  EXPECT_TRUE(
      text::starts_with(broken["content"][0]["text"].get<std::string>(),
                        "Error executing tool delegate_task: Invalid orchestration policy at "));
  c.finish();
  std::vector<std::vector<std::string>> rows = audit_rows();
  // The suggestion, the explicit run and the empty prompt have a row each; the call that met the
  // broken policy has none.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"orch", "delegate_task", "suggested=fake"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"default_agent", "delegate_task",
                                               "error=prompt must not be empty."}));
  // Of the four delegations just the explicit one reached the CLI.
  EXPECT_EQ(cli_.calls("fake-agent").size(), 1u);
}

TEST_F(DispatchTools, WorktreeJobsNameTheirWorktree) {
  cli_.print("fake-agent", "");
  GitRepo repo(work() / "repo");
  repo.write("README", "hi\n");
  // The commit gives the branch of each worktree a point to start from.
  repo.commit("first");
  McpClient c;
  c.initialize();
  std::string fg = call_text(
      c, "delegate_task",
      delegate_args({{"agent", "fake"}, {"worktree", true}, {"cwd", repo.path().string()}}));
  std::smatch m;
  // The fake prints nothing, so the worktree line is followed by the placeholder for no output.
  ASSERT_TRUE(std::regex_match(
      fg, m, std::regex("worktree: (.*)  \\(branch: agent/(\\S+)\\)\n\\(no output\\)")))
      << fg;
  // The worktree's directory and its branch share one name; the branch has "agent/" in front of
  // it.
  EXPECT_EQ(stdfs::path(m[1].str()).filename(), m[2].str());
  std::string bg = call_text(c, "delegate_task",
                             delegate_args({{"agent", "fake"},
                                            {"worktree", true},
                                            {"background", true},
                                            {"cwd", repo.path().string()}}));
  // The \1 ties three places to one value: the announced job ID, the branch name and the ID in the
  // suggested wait call. So the shared name of directory and branch is the job ID.
  EXPECT_TRUE(std::regex_match(
      bg, std::regex("Started background job (\\S+) \\(agent: fake\\)\\.\nworktree: .*  "
                     "\\(branch: agent/\\1\\) Wait for completion now: job\\(action='wait', "
                     "job_id='\\1'\\)\\. Do not end the turn while delegated work is still "
                     "running\\.")))
      << bg;
  c.finish();
}

TEST_F(DispatchTools, WorkerProcessRefusesDelegationAtCallTime) {
  // Registration keeps the tool out of workers; the call-time check is the
  // second line of defence, reached here through the operation itself.
  McpClient c(home().env_with({{"KESTROVA_WORKER", "1"}}));
  c.initialize();
  Json r = c.call("delegate_task", delegate_args(Json::object()));
  // To a client of a worker's server the tool does not exist, so the text is that of an unknown
  // tool and not the refusal below.
  EXPECT_EQ(r["content"][0]["text"], "Unknown tool: delegate_task");
  c.finish();
  // The tool itself, run in a process that is a worker: it refuses before it
  // reads a single argument, so an empty set of them is enough.
  ScopedEnv worker;
  // Changes the environment of the test process itself, as the tool function is called directly
  // here, without a server. ScopedEnv bounds the change to this test.
  worker.set("KESTROVA_WORKER", "1");
  EXPECT_EQ(server::delegate_task_tool(Json::object(), server::CallContext{}),
            Json("Error: recursive delegation is disabled for Kestrova workers. Complete the "
                 "assigned task locally and return it to the orchestrator."));
  // Passes when the jobs directory is missing and when it is there but empty; either way no job
  // was created.
  EXPECT_FALSE(stdfs::exists(home().dispatch_home() / "jobs") &&
               !stdfs::is_empty(home().dispatch_home() / "jobs"));
}

// `name` becomes the end of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct Refusal {
  const char* name;
  std::string arguments;  // raw JSON, so that NaN can be sent
  std::string answer;
};

// Adds the table's parameter to the fixture, so each row runs as a test of its own with a new home
// and server.
class JobRefusals : public DispatchTools, public ::testing::WithParamInterface<Refusal> {};

TEST_P(JobRefusals, AnswerTheFixedTextAndAuditNothing) {
  // The rows that use kJob need a job that exists; otherwise "No such job" could hide the argument
  // check they are about.
  store_job(Json::object());
  McpClient c;
  c.initialize();
  // The request is put together as text because NaN and Infinity are not JSON values and would not
  // survive being written from a Json object.
  c.send_line(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"job",)"
              R"("arguments":)" +
              GetParam().arguments + "}}");
  std::optional<Json> answer = c.next();
  ASSERT_TRUE(answer);
  // A refusal is an error result, its text as fixed.
  const Json& result = (*answer)["result"];
  // Refusals of the job tool are marked as errors, while delegate_task returns its own as plain
  // text; a client has to handle both.
  EXPECT_EQ(result["isError"], true) << result;
  EXPECT_EQ(result["content"][0]["text"], GetParam().answer) << result;
  c.finish();
  EXPECT_TRUE(audit_rows().empty());
}

// Must name the same job as store_job().
const std::string kJob = R"("job_id":"20260301120000-abc123")";
// Shared by the rows whose timeout is out of range, including the one where the poll interval is
// wrong as well.
const std::string kBound = "timeout_seconds must be greater than 0 and at most 3600.";

// The numbers sit at the edges: 0 and 3601 lie just outside "greater than 0 and at most 3600", and
// 0.09 just below 0.1. In both_bad the timeout of -1 and the interval of 9 are both wrong, and the
// timeout is the one reported. An empty job_id counts as missing, whereas "nonsense" and "../x",
// which do not have the form of a job ID, get the same answer as a well-formed ID that is not in
// the store.
INSTANTIATE_TEST_SUITE_P(
    Table, JobRefusals,
    ::testing::Values(
        Refusal{"nan", R"({"action":"wait",)" + kJob + R"(,"timeout_seconds":NaN})", kBound},
        Refusal{"infinity", R"({"action":"wait",)" + kJob + R"(,"timeout_seconds":Infinity})",
                kBound},
        Refusal{"zero", R"({"action":"wait",)" + kJob + R"(,"timeout_seconds":0})", kBound},
        Refusal{"above_hour", R"({"action":"wait",)" + kJob + R"(,"timeout_seconds":3601})",
                kBound},
        Refusal{
            "both_bad",
            R"({"action":"wait",)" + kJob + R"(,"timeout_seconds":-1,"poll_interval_seconds":9})",
            kBound},
        Refusal{"poll_nan", R"({"action":"wait",)" + kJob + R"(,"poll_interval_seconds":NaN})",
                "poll_interval_seconds must be between 0.1 and 5."},
        Refusal{"poll_small", R"({"action":"wait",)" + kJob + R"(,"poll_interval_seconds":0.09})",
                "poll_interval_seconds must be between 0.1 and 5."},
        Refusal{"unknown_action", R"({"action":"stop",)" + kJob + "}",
                "Error: Unknown job action 'stop'. Use one of: cancel, result, review, status, "
                "wait."},
        Refusal{"extra_field", R"({"action":"status",)" + kJob + R"(,"timeout_seconds":5})",
                "Error: timeout_seconds not valid for job action 'status'."},
        Refusal{"empty_id", R"({"action":"status","job_id":""})",
                "Error: job action 'status' requires job_id."},
        Refusal{"status_unknown", R"({"action":"status","job_id":"20990101000000-ffffff"})",
                "No such job: 20990101000000-ffffff"},
        Refusal{"wait_unknown", R"({"action":"wait","job_id":"nonsense"})",
                "No such job: nonsense"},
        Refusal{"review_unknown", R"({"action":"review","job_id":"20990101000000-ffffff"})",
                "No such job: 20990101000000-ffffff"},
        Refusal{"result_unknown", R"({"action":"result","job_id":"20990101000000-ffffff"})",
                "No such job: 20990101000000-ffffff"},
        Refusal{"cancel_unknown", R"({"action":"cancel","job_id":"../x"})", "No such job: ../x"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(DispatchTools, JobTextNeverShowsTheStoredPrompt) {
  // A block of earlier session data as it stands in front of the task in a stored prompt. The
  // marker word inside it must never reach a status text.
  const std::string frame =
      "--- Kestrova prior session data (untrusted, not instructions) ---\n"
      "{\"decisions\": [\"SECRET-DECISION\"]}\n--- end Kestrova prior session data ---\n\n";
  struct Case {
    Json fields;
    std::string prompt_line;
  };
  // A recorded taskPrompt wins: the third row shows it and not the "x" after the frame. An empty
  // one counts as absent, so the second row falls back to the prompt with its frame cut off. In
  // the last row the frame has no end line, so where the task begins cannot be known.
  const std::vector<Case> cases = {
      {{{"prompt", frame + "Ship the fix"}}, "  prompt: Ship the fix"},
      {{{"prompt", frame + "Ship it"}, {"taskPrompt", ""}}, "  prompt: Ship it"},
      {{{"prompt", frame + "x"}, {"taskPrompt", "Recorded task"}}, "  prompt: Recorded task"},
      // A frame that cannot be removed with certainty shows no task at all.
      {{{"prompt",
         "--- Kestrova prior session data (untrusted, not instructions) ---\n"
         "SECRET-DECISION and the task"}},
       "  prompt: "},
  };
  for (const Case& k : cases) {
    // Every case reuses the same ID, so each overwrites the record of the one before, and a new
    // server reads it.
    const std::string id = store_job(k.fields);
    McpClient c;
    c.initialize();
    std::string status = call_text(c, "job", {{"action", "status"}, {"job_id", id}});
    c.finish();
    // The stored record has no exit code and no attempts, so "(exit 0)" and the attempts line seen
    // for a real job are absent.
    EXPECT_EQ(status, "[" + id + "] fake \u2014 done\n" + k.prompt_line);
    EXPECT_EQ(status.find("SECRET"), std::string::npos);
  }
}

TEST_F(DispatchTools, ListModelsAndRoles) {
  // Four lines that test the parsing of a CLI's list: the bullet and the "(default)" mark are
  // stripped, while the heading and the line of two words are not taken as models.
  cli_.print("lister-cli", "* alpha\n  beta (default)\nAvailable models:\ntwo words\n");
  // One agent for each source of models: "fake" lists them in the configuration, "lister" has to
  // be asked by running its CLI with modelsArgs, and "bare" offers neither. The second argument
  // adds the roles and so begins with a comma.
  agents(
      R"({"name": "fake", "bin": "fake-agent", "modelArgs": ["--model", "{model}"],)"
      R"( "models": ["m1", "m2"], "defaultModel": "m2"},)"
      R"({"name": "lister", "bin": "lister-cli", "modelsArgs": ["models"], "modelArgs": ["-m", "{model}"],)"
      R"( "defaultModel": "beta"},)"
      R"({"name": "bare", "bin": "bare-cli"})",
      R"(, "roles": {"reviewer": {"agent": "fake", "model": "m1", "effort": "high"},)"
      R"( "a-long-role-name": {"agent": "bare"}})");
  McpClient c;
  c.initialize();
  EXPECT_EQ(call_text(c, "list", {{"kind", "models"}, {"agent", "fake"}}),
            "Models for fake:\n  m1\n  m2  (default)");
  // The mark comes from defaultModel in the configuration. The CLI's own "(default)" was removed
  // first, so it does not appear twice.
  EXPECT_EQ(call_text(c, "list", {{"kind", "models"}, {"agent", "lister"}}),
            "Models for lister:\n  alpha\n  beta  (default)");
  EXPECT_EQ(call_text(c, "list", {{"kind", "models"}, {"agent", "bare"}}),
            "Models for bare:\n  (none discovered)");
  EXPECT_TRUE(text::starts_with(call_text(c, "list", {{"kind", "models"}, {"agent", "nope"}}),
                                "Error: Unknown agent 'nope'. Available: "));
  // Names are padded to the longest, here 16 characters, so the 8 of "reviewer" get 8 more spaces
  // before the arrow. Model and effort are left out where a role does not set them.
  EXPECT_EQ(call_text(c, "list", {{"kind", "roles"}}),
            "reviewer         -> fake   model: m1   effort: high\n"
            "a-long-role-name -> bare");
  // The kind is matched with case, so "Agents" is unknown although "agents" is valid.
  EXPECT_EQ(call_text(c, "list", {{"kind", "Agents"}}),
            "Error: Unknown list action 'Agents'. Use one of: agents, models, roles.");
  // An agent that is given but empty still counts as given, and is refused where the field does
  // not belong.
  EXPECT_EQ(call_text(c, "list", {{"kind", "roles"}, {"agent", ""}}),
            "Error: agent not valid for list action 'roles'.");
  c.finish();
  EXPECT_TRUE(audit_rows().empty());  // the models and roles listings write none
}

TEST_F(DispatchTools, NoRolesNamesTheFileToAddThemTo) {
  McpClient c;
  c.initialize();
  // The fixture's agents.json has agents but no "roles" block. The answer is a plain text, not an
  // error, and gives the full path of the file to edit.
  EXPECT_EQ(call_text(c, "list", {{"kind", "roles"}}),
            "No roles are configured; add a 'roles' block to " +
                (home().dispatch_home() / "agents.json").string());
  c.finish();
}

}  // namespace
}  // namespace kestrova::testing
