// The tools of the real server over pipes: answers, audit lines, side effects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

std::vector<Json> jsonl(const stdfs::path& path) {
  std::vector<Json> out;
  if (!stdfs::exists(path)) return out;
  for (const std::string& line : text::splitlines(read_text(path))) {
    if (!text::strip(line).empty()) out.push_back(json::parse(line));
  }
  return out;
}

class ServerTools : public HomeTest {
 protected:
  std::vector<Json> audit() { return jsonl(home().home() / "local-audit.jsonl"); }
  std::vector<Json> events() { return jsonl(home().home() / "events.jsonl"); }
  // (agent, action, details) of every audit line.
  std::vector<std::vector<std::string>> audit_rows() {
    std::vector<std::vector<std::string>> rows;
    for (const Json& a : audit()) {
      rows.push_back({a["agent"].get<std::string>(), a["action"].get<std::string>(),
                      a["details"].get<std::string>()});
    }
    return rows;
  }
};

TEST_F(ServerTools, EventsPublishPollSubscribeWithTheirAuditLines) {
  McpClient c;
  c.initialize();
  Json pub = c.call_ok("events", {{"action", "publish"},
                                  {"agent_name", "codex"},
                                  {"event_type", "custom.thing"},
                                  {"payload", Json::object()},
                                  {"correlation_id", ""}});
  EXPECT_EQ(pub["seq"], 1);
  EXPECT_EQ(pub["message"], "Event 'custom.thing' published with seq 1.");
  EXPECT_EQ(pub["event"]["correlation_id"], "");
  EXPECT_EQ(pub["event"]["payload"], Json::object());
  Json sub = c.call_ok("events", {{"action", "subscribe"},
                                  {"agent_name", "codex"},
                                  {"event_types", {"job.completed", "job.failed"}}});
  EXPECT_EQ(sub["message"], "Agent codex subscribed to ['job.completed', 'job.failed'].");
  Json polled = c.call_ok("events", {{"action", "poll"}, {"agent_name", "codex"}});
  EXPECT_EQ(polled["count"], 0);  // the subscription filters the custom event out
  Json all = c.call_ok("events", {{"action", "subscribe"}, {"agent_name", "codex"}});
  EXPECT_EQ(all["message"], "Agent codex subscribed to all events.");
  EXPECT_EQ(all["event_types"], Json::array());
  polled = c.call_ok("events", {{"action", "poll"}, {"agent_name", "codex"}, {"limit", 0}});
  EXPECT_EQ(polled["count"], 1);
  EXPECT_EQ(polled["since_seq"], 0);
  EXPECT_EQ(c.finish().exit_code, 0);
  std::vector<std::vector<std::string>> expected = {
      {"codex", "publish_event", "type=custom.thing seq=1"},
      {"codex", "subscribe_events", "event_types=['job.completed', 'job.failed']"},
      {"codex", "poll_events", "since_seq=0 returned=0"},
      {"codex", "subscribe_events", "event_types=None"},
      {"codex", "poll_events", "since_seq=0 returned=1"}};
  EXPECT_EQ(audit_rows(), expected);
}

TEST_F(ServerTools, ANonFiniteNumberTravelsAsNullOnTheWire) {
  McpClient c;
  c.initialize();
  // A lenient client may send NaN; the answers must stay standard JSON.
  c.send_line(R"({"jsonrpc":"2.0","id":"nan","method":"tools/call","params":{"name":"events",)"
              R"("arguments":{"action":"publish","agent_name":"codex","event_type":"custom.nan",)"
              R"("payload":{"x":NaN,"y":Infinity}}}})");
  auto published = c.next();
  ASSERT_TRUE(published.has_value());
  Json event = (*published)["result"]["structuredContent"]["event"];
  EXPECT_TRUE(event["payload"]["x"].is_null()) << event;
  EXPECT_TRUE(event["payload"]["y"].is_null()) << event;
}

TEST_F(ServerTools, AgentsCannotPublishJobOutcomes) {
  McpClient c;
  c.initialize();
  for (const char* type : {"job.started", "job.completed", "job.failed", "job.cancelled"}) {
    Json r = c.call_ok("events", {{"action", "publish"},
                                  {"agent_name", "codex"},
                                  {"event_type", type},
                                  {"payload", {{"job_id", "x"}}}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], std::string("Event type '") + type +
                              "' is reserved: only the task runner and the job store publish "
                              "job events.");
  }
  c.finish();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(audit().empty());
}

struct Refusal {
  const char* tool;
  Json args;
  std::string error;
};

TEST_F(ServerTools, BundleRefusalsAnswerFirstAndWriteNothing) {
  std::vector<Refusal> table = {
      {"events",
       {{"action", "emit"}, {"agent_name", "a"}},
       "Unknown events action 'emit'. Use one of: poll, publish, subscribe."},
      {"events",
       {{"action", "it's"}, {"agent_name", "a"}},
       "Unknown events action \"it's\". Use one of: poll, publish, subscribe."},
      {"events",
       {{"action", "a\nb"}, {"agent_name", "a"}},
       "Unknown events action 'a\\nb'. Use one of: poll, publish, subscribe."},
      {"events",
       {{"action", "publish"},
        {"agent_name", "a"},
        {"event_type", "t"},
        {"payload", Json::object()},
        {"since_seq", 0}},
       "since_seq not valid for events action 'publish'."},
      {"events",
       {{"action", "poll"}, {"agent_name", "a"}, {"event_type", "t"}, {"payload", Json::object()}},
       "event_type, payload not valid for events action 'poll'."},
      {"events",
       {{"action", "publish"}, {"agent_name", "a"}, {"event_type", ""}},
       "events action 'publish' requires event_type, payload."},
      {"session",
       {{"action", "begin"}, {"agent_name", "a"}},
       "Unknown session action 'begin'. Use one of: checkpoint, end, start."},
      {"session",
       {{"action", "start"}, {"agent_name", "a"}, {"project_key", "p"}, {"status", ""}},
       "status not valid for session action 'start'."},
      {"session",
       {{"action", "start"}, {"agent_name", "a"}, {"session_id", "x"}},
       "session_id not valid for session action 'start'."},
      {"session",
       {{"action", "checkpoint"}, {"agent_name", "a"}, {"session_id", ""}},
       "session action 'checkpoint' requires session_id."},
      {"session",
       {{"action", "start"}, {"agent_name", "-bad"}, {"project_key", "p"}},
       "Invalid agent name '-bad': must be alphanumeric + _ . - (max 128)"},
      {"memory_bootstrap",
       {{"agent_name", "a"}, {"project_key", "p"}, {"budget_chars", 0}},
       "budget_chars must be between 1 and 200000"},
  };
  McpClient c;
  c.initialize();
  for (const Refusal& r : table) {
    Json answer = c.call_ok(r.tool, r.args);
    EXPECT_EQ(answer, (Json{{"ok", false}, {"error", r.error}})) << json::dump(r.args);
  }
  c.finish();
  EXPECT_TRUE(audit().empty());
}

TEST_F(ServerTools, SessionLifecycleAndBootstrap) {
  McpClient c;
  c.initialize();
  Json started = c.call_ok(
      "session",
      {{"action", "start"}, {"agent_name", "codex"}, {"project_key", "proj"}, {"goal", "ship it"}});
  ASSERT_EQ(started["ok"], true);
  std::string sid = started["session_id"];
  EXPECT_TRUE(std::all_of(sid.begin(), sid.end(), [](char ch) { return std::isxdigit(ch); }));
  EXPECT_EQ(sid.size(), 32u);
  Json quiet = c.call_ok("session", {{"action", "checkpoint"},
                                     {"agent_name", "codex"},
                                     {"session_id", sid},
                                     {"durable_facts", Json::array()},
                                     {"status", ""}});
  EXPECT_EQ(quiet["warnings"], Json::array());
  std::string secret = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  Json loud = c.call_ok("session", {{"action", "checkpoint"},
                                    {"agent_name", "codex"},
                                    {"session_id", sid},
                                    {"status", "wip " + secret}});
  ASSERT_EQ(loud["ok"], true) << json::dump(loud);
  Json ended =
      c.call_ok("session", {{"action", "end"}, {"agent_name", "codex"}, {"session_id", sid}});
  EXPECT_EQ(ended, (Json{{"ok", true}}));
  EXPECT_EQ(c.call_ok("session", {{"action", "end"}, {"agent_name", "codex"}, {"session_id", sid}}),
            (Json{{"ok", true}}));
  Json after = c.call_ok("session",
                         {{"action", "checkpoint"}, {"agent_name", "codex"}, {"session_id", sid}});
  EXPECT_EQ(after["error"], "Session " + sid + " has already ended");
  Json empty_status = c.call_ok(
      "session", {{"action", "end"}, {"agent_name", "codex"}, {"session_id", sid}, {"status", ""}});
  EXPECT_EQ(empty_status["error"], "status must be a non-empty string up to 128 characters");
  Json boot = c.call_ok("memory_bootstrap", {{"agent_name", "codex"}, {"project_key", "proj"}});
  ASSERT_EQ(boot["ok"], true);
  EXPECT_EQ(boot["data"]["project_key"], "proj");
  EXPECT_EQ(boot["data"]["bootstraps"].size(), 1u);
  c.finish();

  // Only the checkpoint with a status was announced, and only redacted.
  std::vector<Json> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event_type"], "memory.updated");
  EXPECT_EQ(ev[0]["payload"]["has_durable_facts"], false);
  std::string status = ev[0]["payload"]["status"];
  EXPECT_EQ(status.find("abcdefghijklmnop"), std::string::npos);
  std::vector<std::vector<std::string>> rows = audit_rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"codex", "session_start", "project=proj session=" + sid}));
  EXPECT_TRUE(text::ends_with(rows[1][2], " status="));
  EXPECT_EQ(rows[2][2].find("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(rows[3], (std::vector<std::string>{"codex", "session_end",
                                               "session=" + sid + " status=completed"}));
  EXPECT_EQ(rows[5],
            (std::vector<std::string>{"codex", "memory_bootstrap", "project=proj sessions=1"}));
}

TEST_F(ServerTools, AFocusThatMeetsAnotherAgentsPathsIsWarnedAbout) {
  McpClient c;
  c.initialize();
  c.call_ok("update_focus", {{"agent_name", "claude"},
                             {"project", "p"},
                             {"branch", "main"},
                             {"focus", "auth flow"},
                             {"paths", Json::array({"src/auth"})}});
  Json second = c.call_ok("update_focus", {{"agent_name", "codex"},
                                           {"project", "p"},
                                           {"branch", "dev"},
                                           {"focus", "login page"},
                                           {"paths", Json::array({"src/auth/login.ts"})}});
  EXPECT_EQ(second["warnings"],
            Json::array({"CONFLICT WARNING: Agent 'claude' claims paths: src/auth"}));
  Json health = c.call_ok("health", Json::object());
  EXPECT_EQ(health["active_agents"], Json::array({"claude", "codex"}));
  c.finish();
  std::vector<Json> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["payload"]["warnings"], second["warnings"]);
  EXPECT_EQ(audit_rows().back(),
            (std::vector<std::string>{"codex", "update_focus",
                                      "project=p branch=dev focus='login page' warnings=1"}));
}

TEST_F(ServerTools, FocusUpdateAndSyncContext) {
  McpClient c;
  c.initialize();
  Json focus = c.call_ok(
      "update_focus",
      {{"agent_name", "claude"}, {"project", "p"}, {"branch", "main"}, {"focus", "auth flow"}});
  EXPECT_EQ(
      focus,
      (Json{{"ok", true}, {"warnings", Json::array()}, {"message", "Focus updated for claude."}}));
  Json ctx = c.call_ok("get_sync_context", {{"agent_name", "claude"}});
  EXPECT_FALSE(ctx.contains("pull"));
  EXPECT_FALSE(ctx.contains("ok"));
  EXPECT_EQ(ctx["local_state"]["agents_focus"]["claude"]["paths"], Json::array());
  EXPECT_EQ(ctx["local_state"]["last_run_status"], "active");
  EXPECT_EQ(ctx["remote_status"]["reason"], "remote_not_configured");
  Json pulled =
      c.call_ok("get_sync_context",
                {{"agent_name", "claude"}, {"project_name", "p"}, {"refresh_remote", true}});
  EXPECT_EQ(pulled["pull"]["error"],
            "Remote sync is not configured. Set KESTROVA_SSH_HOST and KESTROVA_REMOTE_ROOT (see "
            ".env.example).");
  Json health = c.call_ok("health", Json::object());
  EXPECT_EQ(health["active_agents"], Json::array({"claude"}));
  c.finish();
  std::vector<Json> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event_type"], "focus.changed");
  EXPECT_EQ(ev[0]["payload"], (Json{{"project", "p"},
                                    {"branch", "main"},
                                    {"focus", "auth flow"},
                                    {"paths", Json::array()},
                                    {"warnings", Json::array()}}));
  std::vector<std::vector<std::string>> expected = {
      {"claude", "update_focus", "project=p branch=main focus='auth flow' warnings=0"},
      {"claude", "get_sync_context", "project=any refresh=False remote_status=unknown"},
      {"claude", "get_sync_context", "project=p refresh=True remote_status=unknown"}};
  EXPECT_EQ(audit_rows(), expected);  // health writes none
}

TEST_F(ServerTools, HealthCountsQueueAndSpoolLines) {
  home().write("home/offline_queue.jsonl", "{\"a\": 1}\n\nnot json\n{\"b\": 2}\n");
  home().write("home/spools/spool-1.jsonl", "x\n\ny\n");
  // Only line feeds, CR LF and CR end a line; separators that a string may
  // hold raw do not.
  home().write("home/spools/spool-2.jsonl",
               "{\"t\": \"a\u2028b\u0085c\"}\r\nd\fe\x1c"
               "f");
  McpClient c;
  c.initialize();
  Json health = c.call_ok("health", {{"agent_name", "x"}});
  EXPECT_EQ(health["queue_depth"], 7);
  EXPECT_EQ(health["remote_status"], (Json{{"status", "unknown"}}));
  EXPECT_EQ(health["ssh_host"], nullptr);
  EXPECT_EQ(health["orchestration"]["worker_mode"], false);
  c.finish();
}

struct ProbeCase {
  const char* name;
  std::string host;
  FakeScript ssh;
  std::string status;
  std::string reason;
  bool ssh_runs;
};

class HealthProbe : public ServerTools, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(HealthProbe, ReportsTheFreshProbe) {
  const ProbeCase& p = GetParam();
  FakeCli cli;
  cli.add("ssh", p.ssh);
  McpClient c(home().env_with({{"KESTROVA_SSH_HOST", p.host},
                               {"KESTROVA_REMOTE_ROOT", "/srv/kv"},
                               {"KESTROVA_SSH_TIMEOUT", "3"}}));
  c.initialize();
  Json health = c.call_ok("health", Json::object());
  EXPECT_EQ(health["remote_status"]["status"], p.status);
  EXPECT_EQ(health["remote_status"]["reason"], p.reason);
  EXPECT_EQ(health["remote_online"], p.status == "online");
  EXPECT_EQ(health["ssh_host"], p.host);
  c.finish();
  std::vector<FakeCli::Call> calls = cli.calls("ssh");
  ASSERT_EQ(calls.size(), p.ssh_runs ? 1u : 0u);
  if (p.ssh_runs) {
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-o", "BatchMode=yes", "-o",
                                                       "ConnectTimeout=3", p.host, "echo", "1"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Remote, HealthProbe,
    ::testing::Values(
        ProbeCase{"online", "box", FakeScript{.out = "1\n"}, "online", "ok", true},
        ProbeCase{"refused", "box",
                  FakeScript{.err = "warning\nssh: connect to host box port 22: refused to "
                                    "/home/u/.ssh/id_rsa\n",
                             .exit_code = 255},
                  "offline",
                  "ssh_auth_or_timeout: ssh: connect to host [SSH_HOST] port 22: "
                  "refused to [PATH]",
                  true},
        ProbeCase{"remote_exit", "box", FakeScript{.exit_code = 3}, "offline", "exit_code_3", true},
        ProbeCase{"option_host", "-oProxyCommand=touch_x", FakeScript{}, "offline",
                  "invalid_ssh_host", false},
        ProbeCase{"blank_host", "box evil", FakeScript{}, "offline", "invalid_ssh_host", false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(ServerTools, SyncContextUsesTheCachedProbeAndSkipsAnOfflinePull) {
  FakeCli cli;
  cli.add("ssh", FakeScript{.err = "ssh: Could not resolve hostname box\n", .exit_code = 255});
  McpClient c(home().env_with({{"KESTROVA_SSH_HOST", "box"}, {"KESTROVA_REMOTE_ROOT", "/srv"}}));
  c.initialize();
  Json ctx = c.call_ok("get_sync_context", {{"agent_name", "a"}, {"refresh_remote", true}});
  EXPECT_EQ(ctx["pull"], (Json{{"ok", false}, {"error", "Remote offline; skipped pull"}}));
  EXPECT_EQ(ctx["remote_configured"], true);
  EXPECT_EQ(ctx["remote_online"], false);
  EXPECT_EQ(ctx["remote_status"]["reason"],
            "ssh_auth_or_timeout: ssh: Could not resolve hostname [SSH_HOST]");
  EXPECT_TRUE(ctx.contains("local_state"));
  c.call_ok("get_sync_context", {{"agent_name", "a"}});
  c.finish();
  EXPECT_EQ(cli.calls("ssh").size(), 1u);  // one probe, then the cache
  EXPECT_EQ(audit_rows().back(),
            (std::vector<std::string>{"a", "get_sync_context",
                                      "project=any refresh=False remote_status=offline"}));
}

TEST_F(ServerTools, UnpublishedEventsBecomeWarningsAndSecondAuditLines) {
  stdfs::create_directories(home().home() / "events.jsonl");  // the log cannot be written
  McpClient c;
  c.initialize();
  Json focus = c.call_ok(
      "update_focus",
      {{"agent_name", "a"}, {"project", "p"}, {"branch", "b"}, {"focus", "f"}, {"paths", {"src"}}});
  ASSERT_EQ(focus["ok"], true);
  ASSERT_EQ(focus["warnings"].size(), 1u);
  std::string warning = focus["warnings"][0];
  EXPECT_TRUE(text::starts_with(warning, "focus.changed event was not published: ")) << warning;
  std::string sid = c.call_ok(
      "session", {{"action", "start"}, {"agent_name", "a"}, {"project_key", "p"}})["session_id"];
  Json cp = c.call_ok("session", {{"action", "checkpoint"},
                                  {"agent_name", "a"},
                                  {"session_id", sid},
                                  {"durable_facts", {"a fact"}}});
  ASSERT_EQ(cp["ok"], true);
  ASSERT_EQ(cp["warnings"].size(), 1u);
  EXPECT_TRUE(text::starts_with(cp["warnings"][0].get<std::string>(),
                                "memory.updated event was not published: "));
  c.finish();
  std::vector<std::vector<std::string>> rows = audit_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1][1], "update_focus");
  EXPECT_TRUE(text::starts_with(rows[1][2], "bus publish failed: "));
  EXPECT_EQ(rows[4], (std::vector<std::string>{"a", "memory_checkpoint",
                                               cp["warnings"][0].get<std::string>()}));
}

TEST_F(ServerTools, SyncContextReconcilesJobsWhoseSupervisorDied) {
  std::string id = "20260101000000-abc123";
  home().write("dispatch/jobs/" + id + "/meta.json",
               R"({"id": ")" + id + R"(", "agent": "codex", "status": "running", "pid": 999999,
                   "spawnedName": "kestrova", "startedAt": "2026-01-01T00:00:00+00:00"})");
  McpClient c;
  c.initialize();
  c.call_ok("get_sync_context", {{"agent_name", "a"}});
  c.finish();
  Json meta = json::parse(read_text(home().dispatch_home() / "jobs" / id / "meta.json"));
  EXPECT_EQ(meta["status"], "failed");
  std::vector<Json> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event_type"], "job.failed");
}

TEST_F(ServerTools, EndOfInputDuringCallsStillAnswersAndExitsZero) {
  McpClient c;
  c.initialize();
  for (int i = 0; i < 3; ++i) {
    c.send(Json{{"jsonrpc", "2.0"},
                {"id", 100 + i},
                {"method", "tools/call"},
                {"params", {{"name", "health"}, {"arguments", Json::object()}}}});
  }
  BinaryResult r = c.finish();
  EXPECT_EQ(r.exit_code, 0) << r;
  std::size_t answers = 0;
  for (const std::string& line : text::splitlines(r.out)) {
    if (json::parse(line).contains("id")) ++answers;
  }
  EXPECT_EQ(answers, 4u);  // initialize and the three calls
}

}  // namespace
}  // namespace kestrova::testing
