// The tools of the real server over pipes: answers, audit lines, side effects.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

// Fixture for the tests below, on top of the home that HomeTest provides. The two readers parse
// their file afresh at each call, so a test that checks the whole log first calls finish() on its
// client and only then reads.
class ServerTools : public HomeTest {
 protected:
  std::vector<Json> audit() { return read_jsonl(home().home() / "local-audit.jsonl"); }
  std::vector<Json> events() { return read_jsonl(home().home() / "events.jsonl"); }
  // Runs `body(client, agent, s)` for servers s = 0 .. `servers` - 1 on this
  // home at once, each on a thread of its own with its agent "agent-<s>", and
  // ends every server.
  void in_racing_servers(int servers,
                         const std::function<void(McpClient&, const std::string&, int)>& body) {
    // The body runs on several threads at the same time, so whatever it shares with the test must
    // be atomic or split up by s, as the race tests below do with one vector slot for each server.
    std::vector<std::thread> threads;
    for (int s = 0; s < servers; ++s) {
      // s is copied because the loop goes on changing its own s while the threads run. The rest is
      // captured by reference, which holds only because the joins below come before the return.
      threads.emplace_back([&, s] {
        McpClient c(home().env());
        c.initialize();
        body(c, "agent-" + std::to_string(s), s);
        c.finish();
      });
    }
    // After the joins the servers have ended too, so a caller may read the logs and its own
    // counters without a lock.
    for (std::thread& t : threads) t.join();
  }
  // (agent, action, details) of every audit line.
  std::vector<std::vector<std::string>> audit_rows() {
    // Rows keep the order of the file, which lets tests address them by index or compare the whole
    // list at once.
    std::vector<std::vector<std::string>> rows;
    for (const Json& a : audit()) {
      rows.push_back({a["agent"].get<std::string>(), a["action"].get<std::string>(),
                      a["details"].get<std::string>()});
    }
    return rows;
  }
};

// A start must not pay for libraries only some calls need: libcurl and ICU
// are opened on first use, and SHA-256 is our own.
TEST_F(ServerTools, AStartedServerHasLoadedNeitherCurlNorIcuNorACryptoLibrary) {
  McpClient client;
  client.initialize();
  // A full answer shows that the server is past its start, so the map below is that of a server at
  // work and not of a process still loading.
  ASSERT_TRUE(client.request("tools/list").contains("result"));
  // The map has to be read before finish(), because /proc has no entry for a process that has
  // ended and been reaped.
  const std::string maps = read_text("/proc/" + std::to_string(client.pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos);  // the map really is the server's
  // Names are matched without a version suffix, so libcrypto.so.3 would be found by "libcrypto".
  // An empty map would pass all of these checks, which is why libc is looked for first.
  for (const char* library : {"libcurl", "libicuuc", "libicudata", "libcrypto"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  EXPECT_EQ(client.finish().exit_code, 0);
}

TEST_F(ServerTools, EventsPublishPollSubscribeWithTheirAuditLines) {
  McpClient c;
  c.initialize();
  Json pub = c.call_ok("events", {{"action", "publish"},
                                  {"agent_name", "codex"},
                                  {"event_type", "custom.thing"},
                                  {"payload", Json::object()},
                                  {"correlation_id", ""}});
  // Sequence numbers start at 1 in a fresh home.
  EXPECT_EQ(pub["seq"], 1);
  EXPECT_EQ(pub["message"], "Event 'custom.thing' published with seq 1.");
  EXPECT_EQ(pub["event"]["correlation_id"], "");
  EXPECT_EQ(pub["event"]["payload"], Json::object());
  Json sub = c.call_ok("events", {{"action", "subscribe"},
                                  {"agent_name", "codex"},
                                  {"event_types", {"job.completed", "job.failed"}}});
  EXPECT_EQ(sub["message"], "Agent codex subscribed to ['job.completed', 'job.failed'].");
  // With a filter for two job types, the one stored event of type custom.thing does not match, so
  // the count is 0 although the log is not empty.
  Json polled = c.call_ok("events", {{"action", "poll"}, {"agent_name", "codex"}});
  EXPECT_EQ(polled["count"], 0);  // the subscription filters the custom event out
  // Subscribing without event_types drops the earlier filter. The answer shows this as an empty
  // array, the audit line as None.
  Json all = c.call_ok("events", {{"action", "subscribe"}, {"agent_name", "codex"}});
  EXPECT_EQ(all["message"], "Agent codex subscribed to all events.");
  EXPECT_EQ(all["event_types"], Json::array());
  // The poll names no since_seq and so starts from 0 again: the earlier poll moved no cursor, and
  // event 1 is still returned. A limit of 0 means no limit, not zero events.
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
  // The whole list is compared, so an extra audit line, a missing one or a changed order fails
  // here.
  EXPECT_EQ(audit_rows(), expected);
}

// The request goes out as raw text, because a Json value that holds NaN is already written as null
// when dumped, and the server would then never see the NaN.
TEST_F(ServerTools, ANonFiniteNumberTravelsAsNullOnTheWire) {
  McpClient c;
  c.initialize();
  // A lenient client may send NaN; the answers must stay standard JSON.
  c.send_line(R"({"jsonrpc":"2.0","id":"nan","method":"tools/call","params":{"name":"events",)"
              R"("arguments":{"action":"publish","agent_name":"codex","event_type":"custom.nan",)"
              R"("payload":{"x":NaN,"y":Infinity}}}})");
  auto published = c.next();
  ASSERT_TRUE(published.has_value());
  // The event in the answer is what counts: both numbers must have become null there, with their
  // keys kept.
  Json event = (*published)["result"]["structuredContent"]["event"];
  EXPECT_TRUE(event["payload"]["x"].is_null()) << event;
  EXPECT_TRUE(event["payload"]["y"].is_null()) << event;
}

TEST_F(ServerTools, AgentsCannotPublishJobOutcomes) {
  McpClient c;
  c.initialize();
  for (const char* type : {"job.started", "job.completed", "job.failed", "job.cancelled"}) {
    // A refusal is an ordinary answer with ok false, not a protocol error, so call_ok can be used
    // for it.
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
  // finish() comes first so that nothing the server might still write is missed. A refused type
  // must leave neither an event nor an audit line.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(audit().empty());
}

// One call that must be refused, with the exact error text. The answer may hold nothing besides ok
// and error.
struct Refusal {
  const char* tool;
  Json args;
  std::string error;
};

// Two rules for empty values meet in this table. An argument that does not belong to the action is
// refused as soon as it is present, even as 0 or an empty string (since_seq 0, status ""). A
// required argument that is an empty string counts as missing (event_type "", session_id "").
TEST_F(ServerTools, BundleRefusalsAnswerFirstAndWriteNothing) {
  // The first three rows fix how a bad action is quoted: single quotes as a rule, double quotes
  // when the text holds a single quote, and a line feed shown as the two characters \n, so the
  // error stays on one line.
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
  // One server takes all the rows in turn, so a refusal must also leave it able to answer the next
  // call.
  for (const Refusal& r : table) {
    Json answer = c.call_ok(r.tool, r.args);
    // Comparing the whole object also catches an answer that carries extra keys next to the error.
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
  // A session id is 32 hexadecimal digits; the ledger file names in the link test below rely on
  // ids of this length.
  EXPECT_TRUE(std::all_of(sid.begin(), sid.end(), [](char ch) { return std::isxdigit(ch); }));
  EXPECT_EQ(sid.size(), 32u);
  // An empty status and an empty list of facts count as nothing to announce: this checkpoint
  // succeeds and is audited, but publishes no event.
  Json quiet = c.call_ok("session", {{"action", "checkpoint"},
                                     {"agent_name", "codex"},
                                     {"session_id", sid},
                                     {"durable_facts", Json::array()},
                                     {"status", ""}});
  EXPECT_EQ(quiet["warnings"], Json::array());
  // A made-up token in the shape of a bearer credential. It travels in the status, which goes into
  // both the event and the audit line, and the checks at the end look for it in both.
  std::string secret = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  Json loud = c.call_ok("session", {{"action", "checkpoint"},
                                    {"agent_name", "codex"},
                                    {"session_id", sid},
                                    {"status", "wip " + secret}});
  ASSERT_EQ(loud["ok"], true) << json::dump(loud);
  Json ended =
      c.call_ok("session", {{"action", "end"}, {"agent_name", "codex"}, {"session_id", sid}});
  EXPECT_EQ(ended, (Json{{"ok", true}}));
  // Ending a session twice is allowed and gives the same answer, so a client may repeat the call
  // when it missed the first answer. A checkpoint after the end is an error, as the next call
  // shows.
  EXPECT_EQ(c.call_ok("session", {{"action", "end"}, {"agent_name", "codex"}, {"session_id", sid}}),
            (Json{{"ok", true}}));
  Json after = c.call_ok("session",
                         {{"action", "checkpoint"}, {"agent_name", "codex"}, {"session_id", sid}});
  EXPECT_EQ(after["error"], "Session " + sid + " has already ended");
  // A bad status is refused even though a plain end of this ended session would succeed, so the
  // arguments are checked before the state of the session can settle the answer.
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
  // The announced checkpoint had a status but no facts, and the payload says so without holding
  // the status in clear.
  EXPECT_EQ(ev[0]["payload"]["has_durable_facts"], false);
  std::string status = ev[0]["payload"]["status"];
  EXPECT_EQ(status.find("abcdefghijklmnop"), std::string::npos);
  std::vector<std::vector<std::string>> rows = audit_rows();
  // The six lines are the start, two checkpoints, two ends and the bootstrap. The checkpoint after
  // the end and the end with an empty status were refused and leave no line.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"codex", "session_start", "project=proj session=" + sid}));
  // Row 1 is the checkpoint with the empty status: its audit line still has the field, with
  // nothing after the equals sign.
  EXPECT_TRUE(text::ends_with(rows[1][2], " status="));
  EXPECT_EQ(rows[2][2].find("abcdefghijklmnop"), std::string::npos);
  // The end call gave no status, and the audit line records it as completed.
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
  // src/auth contains src/auth/login.ts, so the two claims meet although the strings differ. The
  // branches differ too, main and dev, and that does not prevent the warning.
  Json second = c.call_ok("update_focus", {{"agent_name", "codex"},
                                           {"project", "p"},
                                           {"branch", "dev"},
                                           {"focus", "login page"},
                                           {"paths", Json::array({"src/auth/login.ts"})}});
  // The warning shows the path as the other agent claimed it, not the path in this call. It does
  // not block the update: codex is among the active agents right after.
  EXPECT_EQ(second["warnings"],
            Json::array({"CONFLICT WARNING: Agent 'claude' claims paths: src/auth"}));
  Json health = c.call_ok("health", Json::object());
  EXPECT_EQ(health["active_agents"], Json::array({"claude", "codex"}));
  c.finish();
  std::vector<Json> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // The event carries the same warnings as the answer, so those who read only the log learn of the
  // conflict too. The first event belongs to claude's own update.
  EXPECT_EQ(ev[1]["payload"]["warnings"], second["warnings"]);
  EXPECT_EQ(audit_rows().back(),
            (std::vector<std::string>{"codex", "update_focus",
                                      "project=p branch=dev focus='login page' warnings=1"}));
}

TEST_F(ServerTools, FocusUpdateAndSyncContext) {
  McpClient c;
  c.initialize();
  // The call leaves out paths, which must come back as an empty array in the context and in the
  // event, not as null or a missing key.
  Json focus = c.call_ok(
      "update_focus",
      {{"agent_name", "claude"}, {"project", "p"}, {"branch", "main"}, {"focus", "auth flow"}});
  EXPECT_EQ(
      focus,
      (Json{{"ok", true}, {"warnings", Json::array()}, {"message", "Focus updated for claude."}}));
  Json ctx = c.call_ok("get_sync_context", {{"agent_name", "claude"}});
  // The pull key appears only when a refresh was asked for, and this answer has no ok key at all.
  // Callers have to allow for both.
  EXPECT_FALSE(ctx.contains("pull"));
  EXPECT_FALSE(ctx.contains("ok"));
  EXPECT_EQ(ctx["local_state"]["agents_focus"]["claude"]["paths"], Json::array());
  EXPECT_EQ(ctx["local_state"]["last_run_status"], "active");
  EXPECT_EQ(ctx["remote_status"]["reason"], "remote_not_configured");
  // Asking for a refresh without a configured remote does not fail the call: the local state still
  // comes back and the error sits inside pull.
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
  // Of the calls above only the focus update publishes; the two sync contexts and the health call
  // leave the event log alone.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event_type"], "focus.changed");
  EXPECT_EQ(ev[0]["payload"], (Json{{"project", "p"},
                                    {"branch", "main"},
                                    {"focus", "auth flow"},
                                    {"paths", Json::array()},
                                    {"warnings", Json::array()}}));
  // A call without a project name is audited as project=any. The remote status stays unknown even
  // with a refresh, since with no remote there is nothing to probe.
  std::vector<std::vector<std::string>> expected = {
      {"claude", "update_focus", "project=p branch=main focus='auth flow' warnings=0"},
      {"claude", "get_sync_context", "project=any refresh=False remote_status=unknown"},
      {"claude", "get_sync_context", "project=p refresh=True remote_status=unknown"}};
  EXPECT_EQ(audit_rows(), expected);  // health writes none
}

// The queue depth is the number of lines that are not blank, in the offline queue and in the
// spools together; whether a line parses does not matter. The last literal of spool-2 is split
// after \x1c because the f that follows would otherwise be read as one more hexadecimal digit.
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
  // The queue gives 3 (two objects and the line that is not JSON), spool-1 gives 2 and spool-2
  // gives 2, the second of them without a line end: 3 + 2 + 2 = 7. Splitting at the Unicode or
  // control separators would give more.
  EXPECT_EQ(health["queue_depth"], 7);
  EXPECT_EQ(health["remote_status"], (Json{{"status", "unknown"}}));
  EXPECT_EQ(health["ssh_host"], nullptr);
  EXPECT_EQ(health["orchestration"]["worker_mode"], false);
  c.finish();
}

// One configured host, what the fake ssh does when run, and what health must then report. The name
// becomes part of the test's name, so it may hold only letters, digits and underscores and must be
// unique.
struct ProbeCase {
  const char* name;
  std::string host;
  FakeScript ssh;
  std::string status;
  std::string reason;
  // False for hosts that are turned down by their form alone, before an ssh process is started.
  bool ssh_runs;
};

// Joins the fixture's home and helpers with a parameter, so each case runs in a test of its own.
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
  // The status is the coarse result and the reason tells why. remote_online has to agree with the
  // status, so the two cannot drift apart.
  EXPECT_EQ(health["remote_status"]["status"], p.status);
  EXPECT_EQ(health["remote_status"]["reason"], p.reason);
  EXPECT_EQ(health["remote_online"], p.status == "online");
  EXPECT_EQ(health["ssh_host"], p.host);
  c.finish();
  std::vector<FakeCli::Call> calls = cli.calls("ssh");
  // This must be an ASSERT: calls[0] is read below and would not exist if ssh had not run.
  ASSERT_EQ(calls.size(), p.ssh_runs ? 1u : 0u);
  if (p.ssh_runs) {
    // The complete argument list is fixed. BatchMode keeps ssh from waiting for a password nobody
    // can type, and the 3 in ConnectTimeout comes from KESTROVA_SSH_TIMEOUT above.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-o", "BatchMode=yes", "-o",
                                                       "ConnectTimeout=3", p.host, "echo", "1"}));
  }
}

// Exit code 255 is how ssh reports a failure of its own, so that case takes its reason from the
// error output: the last line, with the host and the path replaced. Code 3 comes from the remote
// command and is named as exit_code_3. A host that starts with a dash would be read by ssh as an
// option, and one with a blank is no host name; neither reaches ssh.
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
  // The refresh probes first and gives up the pull when the probe says offline, so a dead host
  // costs one connection attempt and not two.
  EXPECT_EQ(ctx["pull"], (Json{{"ok", false}, {"error", "Remote offline; skipped pull"}}));
  EXPECT_EQ(ctx["remote_configured"], true);
  EXPECT_EQ(ctx["remote_online"], false);
  EXPECT_EQ(ctx["remote_status"]["reason"],
            "ssh_auth_or_timeout: ssh: Could not resolve hostname [SSH_HOST]");
  EXPECT_TRUE(ctx.contains("local_state"));
  // Without refresh_remote the answer relies on the stored probe result; the last audit line shows
  // it, with offline where an unprobed remote would be unknown.
  c.call_ok("get_sync_context", {{"agent_name", "a"}});
  c.finish();
  EXPECT_EQ(cli.calls("ssh").size(), 1u);  // one probe, then the cache
  EXPECT_EQ(audit_rows().back(),
            (std::vector<std::string>{"a", "get_sync_context",
                                      "project=any refresh=False remote_status=offline"}));
}

TEST_F(ServerTools, UnpublishedEventsBecomeWarningsAndSecondAuditLines) {
  // A directory in the place of the log makes each append fail, whatever user runs the test;
  // taking away write permission would not stop root.
  stdfs::create_directories(home().home() / "events.jsonl");  // the log cannot be written
  McpClient c;
  c.initialize();
  Json focus = c.call_ok(
      "update_focus",
      {{"agent_name", "a"}, {"project", "p"}, {"branch", "b"}, {"focus", "f"}, {"paths", {"src"}}});
  // The focus itself was stored, so the call counts as a success and the lost event is reported as
  // a warning beside it.
  ASSERT_EQ(focus["ok"], true);
  ASSERT_EQ(focus["warnings"].size(), 1u);
  std::string warning = focus["warnings"][0];
  EXPECT_TRUE(text::starts_with(warning, "focus.changed event was not published: ")) << warning;
  std::string sid = c.call_ok(
      "session", {{"action", "start"}, {"agent_name", "a"}, {"project_key", "p"}})["session_id"];
  // The fact is what makes this checkpoint announce itself: with neither facts nor a status no
  // event would be tried and no warning could appear.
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
  // The focus update leaves two lines (rows 0 and 1), the session start one, the checkpoint two
  // (rows 3 and 4). The second line of a pair records the failed publish.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1][1], "update_focus");
  EXPECT_TRUE(text::starts_with(rows[1][2], "bus publish failed: "));
  EXPECT_EQ(rows[4], (std::vector<std::string>{"a", "memory_checkpoint",
                                               cp["warnings"][0].get<std::string>()}));
}

// A job is stored as running although its supervisor is gone. Asking for the sync context alone
// must settle it: the record turns to failed and the event is published, without any call that
// names the job.
TEST_F(ServerTools, SyncContextReconcilesJobsWhoseSupervisorDied) {
  std::string id = "20260101000000-abc123";
  // The id stands both in the folder name and in the record, and the two have to agree. The pid is
  // meant to belong to no running supervisor of the name kestrova.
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
  // The calls are sent without reading any answer, so they may still be waiting in the pipe or in
  // progress when finish() closes the input.
  for (int i = 0; i < 3; ++i) {
    c.send(Json{{"jsonrpc", "2.0"},
                {"id", 100 + i},
                {"method", "tools/call"},
                {"params", {{"name", "health"}, {"arguments", Json::object()}}}});
  }
  BinaryResult r = c.finish();
  EXPECT_EQ(r.exit_code, 0) << r;
  // The output holds everything since the start, including the initialize answer that was already
  // read. Counting only lines with an id leaves out notifications, which have none.
  std::size_t answers = 0;
  for (const std::string& line : text::splitlines(r.out)) {
    if (json::parse(line).contains("id")) ++answers;
  }
  EXPECT_EQ(answers, 4u);  // initialize and the three calls
}

}  // namespace
}  // namespace kestrova::testing

namespace kestrova::testing {
namespace {

// An event line as the bus writes it, with a payload of `bytes` letters.
std::string event_line(long long seq, std::size_t bytes) {
  // These lines go straight into the log file and so bypass the checks of publish, which is how
  // the test gets an event larger than publish would accept.
  Json e = {{"seq", seq},
            {"event_id", "e" + std::to_string(seq)},
            {"event_type", "custom.big"},
            {"agent_name", "codex"},
            {"payload", {{"blob", std::string(bytes, 'x')}}},
            {"timestamp", "2026-01-01T00:00:00+00:00"},
            {"correlation_id", nullptr}};
  // The log holds one event per line, so the line feed is part of the event; without it the next
  // one would be glued on.
  return json::dump(e, json::jsonl()) + "\n";
}

// Builds objects inside each other, depth counting the innermost empty one: nested(1) is {} and
// nested(3) is {"d":{"d":{}}}. The loop therefore starts at 1.
Json nested(int depth) {
  Json v = Json::object();
  for (int i = 1; i < depth; ++i) v = Json{{"d", v}};
  return v;
}

TEST_F(ServerTools, PayloadsAndPollAnswersStayWithinTheirBounds) {
  McpClient c;
  c.initialize();
  auto publish = [&](const Json& payload) {
    return c.call_ok("events", {{"action", "publish"},
                                {"agent_name", "codex"},
                                {"event_type", "custom.x"},
                                {"payload", payload}});
  };
  // 5 MiB against a limit of 262144 bytes (256 KiB). The call has to come back as a refusal with a
  // message, not break the connection.
  Json big = publish({{"blob", std::string(5u << 20, 'x')}});
  EXPECT_EQ(big["ok"], false);
  EXPECT_NE(big["error"].get<std::string>().find("the limit is 262144 bytes"), std::string::npos);
  // One level past the limit here, and exactly at the limit in the accepted publish below, so that
  // a shift by one in either direction fails.
  Json deep = publish(nested(65));
  EXPECT_EQ(deep["ok"], false);
  EXPECT_NE(deep["error"].get<std::string>().find("64 levels"), std::string::npos);
  EXPECT_TRUE(events().empty());
  // This is the first event stored and gets seq 1. The lines written by hand below therefore begin
  // at 2, and the walk starts with the cursor at 1.
  EXPECT_EQ(publish(nested(64))["ok"], true);

  // 200 events of 25 KiB each (10 MiB in one answer), and one stored before
  // payloads were bounded.
  std::string log = read_text(home().home() / "events.jsonl");
  // Seq 2 to 201 makes 200 events of 25 KiB, more than fits into one answer under the 4 MiB
  // checked below, so the size must cut the answer before the limit of 200 does.
  for (long long seq = 2; seq <= 201; ++seq) log += event_line(seq, 25u << 10);
  log += event_line(202, 5u << 20);
  write_text(home().home() / "events.jsonl", log);
  std::int64_t cursor = 1;
  std::size_t received = 0, rounds = 0;
  while (cursor < 202) {
    // A cursor that stops moving fails here after 30 rounds and does not loop for ever.
    ASSERT_LT(++rounds, 30u);
    Json answer = c.request(
        "tools/call",
        {{"name", "events"},
         {"arguments",
          {{"action", "poll"}, {"agent_name", "codex"}, {"since_seq", cursor}, {"limit", 200}}}});
    // Holds for the event with seq 202 as well. Its payload alone is 5 MiB, so it has to be
    // delivered without the payload in full, and must not be left out.
    EXPECT_LT(json::dump(answer, json::compact()).size(), 4u << 20);
    Json polled = answer["result"]["structuredContent"];
    // Every answer has to bring at least one event; an empty one would leave the cursor where it
    // is.
    ASSERT_GE(polled["count"].get<int>(), 1);
    EXPECT_LT(polled["count"].get<int>(), 200);
    // The cursor moves on with each event, so this checks that the numbers follow each other
    // without gap or repeat, across answers too, and leaves the cursor at the last event received.
    for (const Json& e : polled["events"]) EXPECT_EQ(e["seq"].get<std::int64_t>(), ++cursor);
    // Each cut answer says so, and where to poll on from.
    EXPECT_EQ(polled.contains("truncated"), cursor < 202) << cursor;
    if (cursor < 202) {
      // The cursor in the answer is the seq of the last event delivered, because since_seq itself
      // is excluded from the next poll.
      EXPECT_EQ(polled["next_since_seq"], cursor);
    }
    received += polled["events"].size();
  }
  // Seq 2 to 202: event 1 lies at the starting cursor and is not returned.
  EXPECT_EQ(received, 201u);
  // Limit 0 asks for every event: the cut is marked too, and the cursor it
  // gives walks the rest; the last answer, not cut, has no mark.
  std::vector<std::int64_t> walked;
  // The cursor starts at 0, so event 1 is included this time. An answer without next_since_seq
  // gives null here, which ends the walk.
  for (Json next = 0; !next.is_null();) {
    // Stops a walk in which events are returned again and again; 202 is the right number.
    ASSERT_LT(walked.size(), 300u);
    Json polled = c.call_ok(
        "events", {{"action", "poll"}, {"agent_name", "codex"}, {"since_seq", next}, {"limit", 0}});
    for (const Json& e : polled["events"]) walked.push_back(e["seq"].get<std::int64_t>());
    next = polled.value("next_since_seq", Json());
    EXPECT_EQ(polled.contains("truncated"), !next.is_null());
    if (!next.is_null()) {
      EXPECT_EQ(next, walked.back());
    }
  }
  ASSERT_EQ(walked.size(), 202u);
  for (std::size_t i = 0; i < walked.size(); ++i)
    EXPECT_EQ(walked[i], static_cast<std::int64_t>(i) + 1);
  EXPECT_EQ(c.finish().exit_code, 0);
}

TEST_F(ServerTools, ACursorPastEveryNumberReturnsNothingAndNonIntegersAreRefused) {
  McpClient c;
  c.initialize();
  // Two events, so that a since_seq of 1 leaves exactly one, and a huge cursor that wrapped round
  // to a negative number would return both.
  for (int i = 0; i < 2; ++i) {
    c.call_ok("events", {{"action", "publish"},
                         {"agent_name", "codex"},
                         {"event_type", "custom.x"},
                         {"payload", Json::object()}});
  }
  int id = 100;
  // Puts the number into the request as raw text, since these forms would not all survive a trip
  // through a C++ integer. The id is raised before use, so each request has its own.
  auto poll_raw = [&](const std::string& since) {
    c.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                R"(,"method":"tools/call","params":{"name":"events","arguments":)"
                R"({"action":"poll","agent_name":"codex","since_seq":)" +
                since + "}}}");
    std::optional<Json> answer = c.next();
    EXPECT_TRUE(answer.has_value());
    // EXPECT does not leave the lambda, and ASSERT cannot be used in one that returns a value.
    // Without an answer this gives null, so the caller's check fails and the empty optional is not
    // read.
    return answer ? (*answer)["result"] : Json();
  };
  // The first value is one past the largest signed 64-bit integer, the second is the largest
  // unsigned one, the third fits neither, and the last is a whole number in floating-point form.
  for (const char* huge :
       {"9223372036854775808", "18446744073709551615", "99999999999999999999999", "1e30"}) {
    Json r = poll_raw(huge);
    EXPECT_EQ(r["structuredContent"]["count"], 0) << huge;
  }
  EXPECT_EQ(poll_raw("1")["structuredContent"]["count"], 1);
  // A fraction, a string and a boolean are errors of the call itself, marked with isError, unlike
  // the refusals with ok false elsewhere.
  for (const char* bad : {"1.5", "\"abc\"", "true"}) EXPECT_EQ(poll_raw(bad)["isError"], true);
  c.finish();
}

TEST_F(ServerTools, OversizedFocusAndBadOwnerNamesAreRefusedBeforeAnythingIsStored) {
  McpClient c;
  c.initialize();
  auto focus = [&](const std::string& text, const Json& paths, const std::string& agent = "claude",
                   const std::string& project = "p", const std::string& branch = "main") {
    return c.call_ok("update_focus", {{"agent_name", agent},
                                      {"project", project},
                                      {"branch", branch},
                                      {"focus", text},
                                      {"paths", paths}});
  };
  Json many = Json::array();
  // 201 entries, one over the limit. The last one is erased further down to test the limit itself.
  for (int i = 0; i < 201; ++i) many.push_back("p" + std::to_string(i));
  // Counted in characters: 1025 of them take more bytes than 1024 would allow.
  const std::string long_name(1025, 'n');
  // 1020 + 5 = 1025 characters, one too many; in UTF-8 it takes 1020 + 10 = 1030 bytes.
  const std::string long_wide_name = std::string(1020, 'n') + "\u00e9\u00e9\u00e9\u00e9\u00e9";
  // Each row breaks exactly one limit by one and keeps the other arguments valid, so the error can
  // be traced to a single rule.
  const struct {
    std::string focus;
    Json paths;
    std::string agent, project, branch;
    std::string error;
  } refused[] = {
      {std::string(4097, 'f'), Json::array(), "claude", "p", "main",
       "focus must be at most 4096 characters"},
      {"f", many, "claude", "p", "main", "paths must hold at most 200 entries"},
      {"f", Json::array({std::string(4097, 'p')}), "claude", "p", "main",
       "each path must be at most 4096 characters"},
      {"f", Json::array(), "claude", long_name, "main", "project must be at most 1024 characters"},
      {"f", Json::array(), "claude", long_wide_name, "main",
       "project must be at most 1024 characters"},
      {"f", Json::array(), "claude", "p", long_name, "branch must be at most 1024 characters"},
      {"f", Json::array(), long_name, "p", "main", "agent_name must be at most 1024 characters"},
  };
  for (const auto& r : refused) {
    Json answer = focus(r.focus, r.paths, r.agent, r.project, r.branch);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], r.error);
  }
  // The state file must not even exist yet: a refused update may not create it, and no event may
  // announce it.
  EXPECT_FALSE(stdfs::exists(home().home() / "local-state.json"));
  EXPECT_TRUE(events().empty());
  // Down to 200 paths: from here on the same limits are met exactly and must be accepted.
  many.erase(many.size() - 1);
  EXPECT_EQ(focus(std::string(4096, 'f'), many)["ok"], true);
  // 1019 + 5 = 1024 characters in 1029 bytes. A limit counted in bytes would refuse this name, so
  // this is the call that proves characters are counted.
  const std::string widest = std::string(1019, 'n') + "\u00e9\u00e9\u00e9\u00e9\u00e9";
  EXPECT_EQ(focus("f", Json::array(), std::string(1024, 'a'), widest, widest)["ok"], true);

  // Only blanks, one character over 100, and a control character. get_sync_context is stricter
  // than update_focus, which has just taken an agent name of 1024 characters.
  for (const std::string& name :
       {std::string("   "), std::string(101, 'a'), std::string("a\x01")}) {
    Json r = c.call("get_sync_context", {{"agent_name", name}});
    EXPECT_EQ(r["isError"], true);
    EXPECT_NE(json::dump(r).find("agent_name must be 1-100 printable characters"),
              std::string::npos);
  }
  // Blanks around a valid name do not make it invalid, while a name of blanks alone was refused
  // above.
  EXPECT_EQ(c.call("get_sync_context", {{"agent_name", " claude "}})["isError"], false);
  c.finish();
  std::size_t sync_lines = 0;
  // The comparison gives 0 or 1, so the sum counts the matching lines. One is left, for the
  // accepted name; the three refused calls are not audited.
  for (const Json& a : audit()) sync_lines += a["action"] == "get_sync_context";
  EXPECT_EQ(sync_lines, 1u);
}

}  // namespace
}  // namespace kestrova::testing

namespace kestrova::testing {
namespace {

// Servers racing on one home: every acknowledged publish and every announced
// checkpoint is in the log exactly once, and none fails. The lock time-out is
// shorter than the default so that an unfair wait shows up as a failure at this
// small count, yet long enough for a sanitizer build on a machine busy with the
// rest of the suite (1.5 s failed there now and then); `make bench` runs the
// full 16 x 200.
TEST_F(ServerTools, RacingServersLoseNoEventAndNoneTimesOut) {
  // 16 servers with 30 publishes and 10 announced checkpoints each give 640 events in one log.
  constexpr int kServers = 16, kPublishes = 30, kCheckpoints = 10;
  // Has to be set before the servers start, because in_racing_servers hands them the home's
  // environment at that point.
  home().set_env("KESTROVA_LOCK_TIMEOUT", "3");
  // Both vectors get their full size before the threads start and do not grow, and each thread
  // touches only its own slot s, so no lock is needed.
  std::vector<std::vector<std::int64_t>> acked(kServers);
  std::vector<int> announced(kServers, 0);
  in_racing_servers(kServers, [&](McpClient& c, const std::string& agent, int s) {
    std::string sid = c.call_ok(
        "session",
        {{"action", "start"}, {"agent_name", agent}, {"project_key", "race"}})["session_id"];
    for (int i = 0; i < kPublishes; ++i) {
      Json r = c.call_ok("events", {{"action", "publish"},
                                    {"agent_name", agent},
                                    {"event_type", "custom.race"},
                                    {"payload", {{"i", i}}}});
      if (r.value("ok", false)) acked[s].push_back(r["seq"].get<std::int64_t>());
      // 30 / 10 = 3, so a checkpoint follows the publishes 0, 3, 6 and so on up to 27, ten in all.
      // The counts must divide evenly for this to match kCheckpoints.
      if (i % (kPublishes / kCheckpoints) != 0) continue;
      Json cp = c.call_ok("session", {{"action", "checkpoint"},
                                      {"agent_name", agent},
                                      {"session_id", sid},
                                      {"status", "step " + std::to_string(i)}});
      // A checkpoint whose event could not be published still answers ok and carries a warning, so
      // the empty warnings are what shows that the event was logged.
      EXPECT_EQ(cp["warnings"], Json::array()) << json::dump(cp);
      if (cp.value("ok", false) && cp["warnings"].empty()) ++announced[s];
    }
  });

  std::map<std::int64_t, int> seen;
  std::map<std::string, int> checkpoints;
  for (const Json& e : events()) {
    // Counts all events, those of the checkpoints too, because both kinds take their numbers from
    // the same sequence.
    ++seen[e["seq"].get<std::int64_t>()];
    if (e["event_type"] == "memory.updated") ++checkpoints[e["agent_name"].get<std::string>()];
  }
  for (int s = 0; s < kServers; ++s) {
    EXPECT_EQ(acked[s].size(), static_cast<std::size_t>(kPublishes));
    EXPECT_EQ(announced[s], kCheckpoints);
    EXPECT_EQ(checkpoints["agent-" + std::to_string(s)], kCheckpoints);
    // A lost event shows up as 0 here, since the map makes an entry for an unknown number. The
    // loop after it also finds numbers used twice by events that nobody was told about.
    for (std::int64_t seq : acked[s]) EXPECT_EQ(seen[seq], 1) << seq;
  }
  for (const auto& [seq, n] : seen) EXPECT_EQ(n, 1) << seq;
}

// Servers on one home, each updating its agent's focus between sync
// contexts: no focus update is lost, and a sync context, which changes
// nothing, leaves the state file as it found it.
TEST_F(ServerTools, RacingFocusUpdatesAndSyncContextsLoseNoUpdate) {
  constexpr int kServers = 8, kRounds = 6;
  in_racing_servers(kServers, [&](McpClient& c, const std::string& agent, int) {
    for (int i = 0; i < kRounds; ++i) {
      c.call_ok("update_focus", {{"agent_name", agent},
                                 {"project", "race"},
                                 {"branch", "main"},
                                 {"focus", "round " + std::to_string(i)}});
      Json ctx = c.call_ok("get_sync_context", {{"agent_name", agent}});
      // The agent must see its own update at once, whatever the other servers write to the same
      // file between the two calls.
      EXPECT_EQ(ctx["local_state"]["agents_focus"][agent]["focus"], "round " + std::to_string(i));
    }
  });
  const stdfs::path state_file = home().home() / "local-state.json";
  const Json state = json::parse(read_text(state_file));
  // If two servers read the old state and wrote it back one after the other, the second would
  // erase the first one's agent, and fewer than 8 would remain.
  ASSERT_EQ(state["agents_focus"].size(), static_cast<std::size_t>(kServers));
  // The last round is number 5, and an older text here means that a later update was overwritten
  // by a stale copy.
  for (int s = 0; s < kServers; ++s) {
    EXPECT_EQ(state["agents_focus"]["agent-" + std::to_string(s)]["focus"],
              "round " + std::to_string(kRounds - 1));
  }

  // The file is measured after all the racing servers have ended, so a later change can only come
  // from the one server started below.
  struct stat before {};
  ASSERT_EQ(::lstat(state_file.c_str(), &before), 0);
  McpClient c;
  c.initialize();
  Json ctx = c.call_ok("get_sync_context", {{"agent_name", "agent-0"}});
  c.call_ok("health", Json::object());
  c.finish();
  // The context returns the stored state as it is, so nothing was tidied or added on the way.
  EXPECT_EQ(ctx["local_state"], state);
  struct stat after {};
  ASSERT_EQ(::lstat(state_file.c_str(), &after), 0);
  // No rename (a new inode) and no write in place (the mtime); the ctime is
  // left out, as a new server's first walk of the home sets file modes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Seconds and nanoseconds are both compared; a rewrite with the same content within the same
  // second would otherwise pass.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace kestrova::testing

namespace kestrova::testing {
namespace {

// One link planted in the home and the call that would run into it. The row also says whether the
// tool needs that file and must refuse, or can do its work without following the link.
struct LinkCase {
  std::string planted;  // relative to the test's root; a link to a file outside it
  bool dir;             // the link stands in for a directory
  const char* tool;     // an MCP tool, or kCodexHook for one hook event
  Json args;            // the tool's arguments or the hook's payload
  bool refused;  // the call fails (a hook warns) and names the link; else it succeeds around it
};

constexpr const char* kCodexHook = "kestrova-codex-hook";

// The answer of `c`'s call, as text, and whether it counts as a success.
std::pair<std::string, bool> call_for(const LinkCase& c) {
  // Turned into a string first, because comparing two const char pointers would compare addresses.
  if (std::string(c.tool) == kCodexHook) {
    BinaryOptions o;
    o.input = json::dump(c.args);
    BinaryResult r = run_binary(kCodexHook, {}, o);
    EXPECT_TRUE(r.ok()) << r;  // a hook never fails its agent
    // Both streams are joined, so the search for the path finds the hook's warning on whichever it
    // is written to.
    return {r.out + r.err, r.ok()};
  }
  // A new server for each call, so that its first walk of the home, which sets file modes, also
  // meets the planted link.
  McpClient client;
  client.initialize();
  Json r = client.call(c.tool, c.args);
  client.finish();
  return {json::dump(r), r["isError"] == false};
}

// Links planted in the home never carry our writes or mode changes outside.
TEST_F(ServerTools, PlantedLinksAreRefusedOrReplacedNeverFollowed) {
  const Json publish = {{"action", "publish"},
                        {"agent_name", "codex"},
                        {"event_type", "custom.x"},
                        {"payload", Json::object()}};
  const Json focus = {{"agent_name", "codex"}, {"project", "p"}, {"branch", "b"}, {"focus", "f"}};
  const Json tool_call = {{"hook_event_name", "PostToolUse"},
                          {"session_id", "gate-1"},
                          {"tool_name", "Bash"},
                          {"tool_input", {{"command", "ls"}}},
                          {"tool_response", {{"exit_code", 0}}}};
  const Json session_start = {
      {"hook_event_name", "SessionStart"}, {"session_id", "start-1"}, {"source", "startup"}};
  const Json action = {{"agent_name", "codex"},
                       {"session_id", std::string(32, 'a')},
                       {"kind", "git push"},
                       {"summary", "pushed"}};
  // The ledger file of that action: its session id is a memory session's.
  const std::string ledger = std::string(32, 'a') + ".jsonl";
  // Among the refused rows are files whose content the tool needs and folders that a write would
  // pass through. The rows marked false are the audit log, the sequence file and the hook's check
  // file, where the call has to succeed all the same.
  const LinkCase cases[] = {
      {"home/events.jsonl", false, "events", publish, true},
      // The audit is a record beside the work: the call answers without it.
      {"home/local-audit.jsonl",
       false,
       "events",
       {{"action", "poll"}, {"agent_name", "codex"}},
       false},
      {"home/.locks/state.lock", false, "update_focus", focus, true},
      {"home/.locks", true, "update_focus", focus, true},
      {"home/events.jsonl.seq", false, "events", publish, false},
      {"home/session_memory.db",
       false,
       "memory_bootstrap",
       {{"agent_name", "codex"}, {"project_key", "p"}},
       true},
      {"home/local-state.json", false, "get_sync_context", {{"agent_name", "codex"}}, true},
      {"home/compiled-truth/team.md", false, "get_sync_context", {{"agent_name", "codex"}}, true},
      {"home/compiled-truth", true, "get_sync_context", {{"agent_name", "codex"}}, true},
      {"home/orchestration.json",
       false,
       "get_orchestration_policy",
       {{"agent_name", "codex"}},
       true},
      {"home/action-ledger", true, "record_action", action, true},
      {"home/action-ledger/" + ledger, false, "record_action", action, true},
      {"dispatch", true, "get_sync_context", {{"agent_name", "codex"}}, true},
      {"home/codex-post-tool-checks.json", false, kCodexHook, tool_call, false},
      {"home/standalone_sessions", true, kCodexHook, session_start, true},
  };
  TempDirectory outside;
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.planted);
    // The turn before has removed its planted path, perhaps a whole folder, so the usual folders
    // are made again here.
    home().settings().ensure_dirs();
    stdfs::path target = outside / (c.dir ? "dir" : "file");
    if (c.dir) {
      stdfs::create_directories(target);
    } else {
      write_text(target, "keep");
    }
    // Set explicitly so that the umask does not matter. The modes are wider than a private file
    // would have, so a mode change carried through the link is seen below.
    stdfs::permissions(target, c.dir ? stdfs::perms(0755) : stdfs::perms(0644));
    stdfs::path planted = home().root() / c.planted;
    // The real file or folder has to go first, because a symbolic link cannot be created over an
    // existing path. Its parent may be missing for files that appear only on use.
    stdfs::remove_all(planted);
    stdfs::create_directories(planted.parent_path());
    stdfs::create_symlink(target, planted);

    const auto [answer, succeeded] = call_for(c);
    if (c.refused) {
      // The refusal must name the link as it lies in the home, so that the user can find and
      // remove it.
      EXPECT_NE(answer.find("symbolic link"), std::string::npos) << answer;
      EXPECT_NE(answer.find(planted.string()), std::string::npos) << answer;
    } else {
      EXPECT_TRUE(succeeded) << answer;
    }
    EXPECT_EQ(stdfs::status(target).permissions(), c.dir ? stdfs::perms(0755) : stdfs::perms(0644));
    if (c.dir) {
      // A write through a folder link would leave a new file here, even if the call reported an
      // error.
      EXPECT_TRUE(stdfs::is_empty(target));
    } else {
      EXPECT_EQ(read_text(target), "keep");
      // A dangling link makes nothing where it leads.
      stdfs::remove(target);
      // The same call again with the target gone. Opening a dangling link for creation would make
      // a new file at its target, which the content check above cannot notice.
      const auto [dangling, dangling_ok] = call_for(c);
      if (c.refused) {
        EXPECT_NE(dangling.find(planted.string()), std::string::npos) << dangling;
      }
      EXPECT_FALSE(stdfs::exists(target)) << dangling;
    }
    // Removes the link itself and not what it leads to. The remove_all after it accepts a target
    // that is already gone, as it is for the file cases.
    stdfs::remove(planted);
    stdfs::remove_all(target);
  }
}

}  // namespace
}  // namespace kestrova::testing

namespace kestrova::testing {
namespace {

// The server's peak resident memory in KiB, from /proc.
long peak_rss_kib(int pid) {
  // The line looks like "VmHWM:   51234 kB". Adding 6 skips the label, std::stol skips the blanks
  // and stops before the unit, giving 51234. The mark is a peak and does not fall when memory is
  // freed. Without the line the result is -1.
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A client that sends 100 000 calls and reads nothing: the server stops
// reading once 16 MiB of work waits to be answered, instead of queueing it
// all (about 300 MB), and answers everything once the client reads again.
TEST_F(ServerTools, AStalledReaderCannotMakeTheServerQueueWithoutEnd) {
  constexpr int kCalls = 100000;
  std::map<std::string, std::string> env = home().env();
  // The sanitizer's quarantine would keep freed memory and hide the bound.
  env["ASAN_OPTIONS"] = (env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : "") +
                        "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  McpClient c(env);
  c.initialize();
  // The bound is on what waits to be answered, not on the size of the program
  // itself (which a sanitized build maps whole), so it counts from here.
  const long start_peak = peak_rss_kib(c.pid());
  // Written by the writer thread and read by the main thread at the same time, hence atomic.
  std::atomic<int> written{0};
  // The writer needs a thread of its own: once the server stops reading, the pipe fills up and
  // send_line blocks. On the main thread nobody would then read the answers, and both sides would
  // wait for ever.
  std::thread writer([&] {
    for (int i = 0; i < kCalls; ++i) {
      // An unknown tool is answered without any work on the home, so the test measures the queue
      // and little else.
      c.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1000) +
                  R"(,"method":"tools/call","params":{"name":"no_such_tool","arguments":{}}})");
      ++written;
    }
  });
  // Wait until the writer is done or has stood still for a second.
  for (int last = -1, still = 0; written < kCalls && still < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int now = written;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  // Taken before the first answer is read, so it holds the cost of the waiting work alone.
  long stalled_peak = peak_rss_kib(c.pid());
  int answered = 0;
  // Every call has to be answered; reading here also makes room again, which lets the server and
  // the blocked writer go on.
  while (answered < kCalls) {
    std::optional<Json> line = c.next();
    ASSERT_TRUE(line.has_value()) << answered;
    ++answered;
  }
  writer.join();
  // Read before finish(), while the process still exists.
  long peak = peak_rss_kib(c.pid());
  EXPECT_EQ(c.finish().exit_code, 0);
  // 48 MiB leaves room for the 16 MiB of waiting work and its overhead, yet is far below what the
  // whole queue would take. The bound at the end is wider, since it also covers the time in which
  // the backlog is answered.
  EXPECT_LT(stalled_peak - start_peak, 48 * 1024) << "KiB more while the client did not read";
  EXPECT_LT(peak - start_peak, 96 * 1024) << "KiB more at the end";
}

}  // namespace
}  // namespace kestrova::testing

namespace kestrova::testing {
namespace {

// The audit log is a record beside the work: one that cannot take a line
// leaves every tool answering, and says so once on standard error; doctor
// names it and the step.
TEST_F(ServerTools, AnAuditLogThatCannotTakeLinesStopsNoTool) {
  // Tools of different kinds, some reading and some writing, each with arguments that succeed in a
  // healthy home, so that a failure points to the audit log.
  const std::vector<std::pair<const char*, Json>> calls = {
      {"get_sync_context", {{"agent_name", "codex"}}},
      {"fleet_snapshot", {{"agent_name", "codex"}}},
      {"supervision", {{"action", "list"}, {"agent_name", "codex"}}},
      {"events", {{"action", "poll"}, {"agent_name", "codex"}}},
      {"memory_bootstrap", {{"agent_name", "codex"}, {"project_key", "p"}}},
      {"decision_hold", {{"action", "list"}, {"agent_name", "codex"}}},
      {"update_focus",
       {{"agent_name", "codex"}, {"project", "p"}, {"branch", "b"}, {"focus", "f"}}},
      {"list", {{"kind", "agents"}}},
  };
  // This local name hides the fixture's audit() within the test; the log is not read as lines
  // here, as it is no regular file.
  const stdfs::path audit = home().home() / "local-audit.jsonl";
  TempDirectory outside;
  const stdfs::path elsewhere = outside / "audit";
  // The ways to spoil the log. The functions capture the paths above by reference and run inside
  // the loop, while those are alive.
  struct Damage {
    const char* name;
    std::function<void()> make;
    const char* named;  // what doctor says of it
  } damages[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(audit.c_str(), 0600), 0); }, "is not a regular file"},
      {"a folder", [&] { stdfs::create_directories(audit); }, "is a directory"},
      {"a link", [&] { stdfs::create_symlink(elsewhere, audit); },
       "is a symbolic link, which is never followed"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    home().settings().ensure_dirs();
    // Clears the damage of the turn before, since neither mkfifo nor a new link can take the place
    // of an existing path.
    stdfs::remove_all(audit);
    write_text(elsewhere, "keep\n");
    // Done before the server starts, so it meets the damage from its first line on. The FIFO has
    // no reader, and a plain blocking open for writing would hang there, so this case also shows
    // that no call gets stuck.
    d.make();
    McpClient client;
    client.initialize();
    for (const auto& [tool, args] : calls) {
      const Json r = client.call(tool, args);
      EXPECT_EQ(r["isError"], false) << tool << ": " << r;
      const Json& answer = r["structuredContent"];
      // Not every tool's answer has an ok key; get_sync_context has none. For those, isError is
      // the only sign.
      if (answer.contains("ok")) {
        EXPECT_EQ(answer["ok"], true) << tool << ": " << r;
      }
    }
    const BinaryResult served = client.finish();
    const std::string warning = "Warning: the audit log cannot be written (";
    const std::size_t first = served.err.find(warning);
    EXPECT_NE(first, std::string::npos) << served;
    // The search goes on one character after the first hit. If there was no hit, npos + 1 wraps to
    // 0 and the search finds nothing again, so only the check above fails.
    EXPECT_EQ(served.err.find(warning, first + 1), std::string::npos) << "said more than once";
    EXPECT_NE(served.err.find("the tools answer without it; replace '" + audit.string() +
                              "' with a regular file (or remove it) for the audit to go on"),
              std::string::npos)
        << served;
    // For the link, an unchanged file shows that no audit line went through it. The other two
    // damages do not lead here.
    EXPECT_EQ(read_text(elsewhere), "keep\n");

    // doctor runs while the damage is still in place, as a separate program, so it has to find the
    // problem by itself and not from what the server said.
    const BinaryResult doctor = run_binary("kestrova", {"doctor", "--json"});
    const Json report = json::parse(doctor.out);
    const std::string expected = "the audit log '" + audit.string() + "' " + d.named +
                                 "; the tools answer without it; replace '" + audit.string() +
                                 "' with a regular file (or remove it) for the audit to go on";
    const Json& warnings = report["warnings"];
    // The text must be one of the warnings in full; others may stand beside it, as the test's home
    // can give doctor more to report.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), Json(expected)), warnings.end())
        << doctor;
  }
}

}  // namespace
}  // namespace kestrova::testing
