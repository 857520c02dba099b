// The hold, inbox and action-record tools of the real server over pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

// Each test seeds files in a private home, talks to a server through McpClient, and compares whole
// JSON answers, so an added or missing field fails as surely as a wrong value. Calls within a test
// build on each other: holds, acknowledgements and ledger lines left by one call are what the next
// one is checked against. The files left in the home are then read directly, with audit_lines()
// flattening the audit log into one string per entry.
class CoordinationTools : public HomeTest {
 protected:
  // The short lock timeout is for ABusyStoreAnswersOkFalseWithTheLockMessage, where the test holds
  // each lock for the whole call and the server has to give up before it can answer.
  CoordinationTools() : HomeTest(TempHomeOptions{{{"KESTROVA_LOCK_TIMEOUT", "0.2"}}}) {}
  // Entries come back in file order as "agent|action|details", with the agent exactly as logged,
  // spaces included. A home without a log gives an empty vector, so "nothing was audited" can be
  // checked without the file existing.
  std::vector<std::string> audit_lines() {
    std::vector<std::string> out;
    const auto path = home().home() / "local-audit.jsonl";
    if (!stdfs::exists(path)) return out;
    for (const std::string& line : text::splitlines(read_text(path))) {
      const Json a = json::parse(line);
      out.push_back(a["agent"].get<std::string>() + "|" + a["action"].get<std::string>() + "|" +
                    a["details"].get<std::string>());
    }
    return out;
  }
  // An empty object is enough of a record here: the inbox test needs the job to be present in the
  // store, not to have any particular contents.
  void add_job(const std::string& id) {
    write_text(home().dispatch_home() / "jobs" / id / "meta.json", "{}");
  }
};

// Suits refusals as well as successes, because the tool reports a refusal as an ordinary answer
// with "ok" false, and call_ok hands that back like any other.
Json hold_call(McpClient& c, Json args) {
  return c.call_ok("decision_hold", std::move(args));
}

TEST_F(CoordinationTools, AHoldLivesFromCreateToResolveOrCancelForItsOwnerOnly) {
  McpClient c;
  c.initialize();
  const Json eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // The name is sent with spaces around it on purpose: the hold's owner must come back trimmed,
  // while the audit entry checked at the end keeps the spaces.
  Json created = hold_call(c, {{"action", "create"},
                               {"agent_name", " orch "},
                               {"request_id", "r1"},
                               {"reason_code", "deploy"},
                               {"subject", "svc"},
                               {"options", {"approve", "reject"}}});
  ASSERT_EQ(created["ok"], true);
  EXPECT_EQ(created["changed"], true);
  const Json hold = created["hold"];
  const std::string id = hold["hold_id"];
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(hold["owner"], "orch");
  EXPECT_FALSE(hold.contains("request_id"));
  // This second hold stays pending while the first is resolved, so the table below has one left to
  // cancel.
  Json wide = hold_call(c, {{"action", "create"},
                            {"agent_name", "orch"},
                            {"request_id", "r2"},
                            {"reason_code", "pick"},
                            {"subject", "svc"},
                            {"options", eight}});
  const std::string wide_id = wide["hold"]["hold_id"];
  Json listed = hold_call(c, {{"action", "list"}, {"agent_name", "orch"}});
  EXPECT_EQ(listed["status"], "pending");
  EXPECT_EQ(listed["count"], 2);
  // Owners are compared with case: "Orch" is a different agent that holds nothing, and gets an
  // empty list, not an error.
  EXPECT_EQ(hold_call(c, {{"action", "list"}, {"agent_name", "Orch"}})["count"], 0);

  // With both defaults left alone a step expects success that changes nothing, so a refusal has to
  // state its error text.
  struct Step {
    Json args;
    std::string error;  // empty: ok, then `changed` is checked
    bool changed = false;
  };
  // A valid resolution of the first hold at its initial version. Most steps below vary one field
  // of it, so the expected error can come from that field alone.
  const Json resolve = {{"action", "resolve"},
                        {"agent_name", "orch"},
                        {"hold_id", id},
                        {"expected_version", 1},
                        {"selection", "approve"}};
  // The base is taken by value, so each step gets its own altered copy and `resolve` stays valid.
  // A nullptr value stores JSON null, which the tool treats like an absent field: the answer is
  // that selection is required.
  auto with = [](Json base, const char* key, const Json& value) {
    base[key] = value;
    return base;
  };
  // Order matters. The refusals of the first hold come first and must leave it pending at version
  // 1, or the plain resolve after them would not report a change. Repeating that resolve succeeds
  // with changed false although the hold has moved on to version 2, and likewise a second cancel
  // succeeds even with expected_version 9: a repeat of the outcome already reached is accepted
  // before the version is compared.
  const std::vector<Step> steps = {
      {with(resolve, "agent_name", "intruder"), "no such decision hold for this agent"},
      {with(resolve, "expected_version", 0), "expected_version must be a positive integer"},
      {with(resolve, "expected_version", 2), "decision hold version is stale"},
      {with(resolve, "selection", "maybe"), "selection must be one of the hold options"},
      {with(resolve, "correlation_id", "c1"),
       "correlation_id not valid for decision_hold action 'resolve'."},
      {with(resolve, "selection", nullptr), "decision_hold action 'resolve' requires selection."},
      {resolve, "", true},
      {resolve, "", false},
      {with(resolve, "selection", "reject"), "decision hold is already resolved differently"},
      {{{"action", "cancel"}, {"agent_name", "orch"}, {"hold_id", id}, {"expected_version", 2}},
       "decision hold is already resolved"},
      {{{"action", "cancel"},
        {"agent_name", "orch"},
        {"hold_id", wide_id},
        {"expected_version", 1}},
       "",
       true},
      {{{"action", "cancel"},
        {"agent_name", "orch"},
        {"hold_id", wide_id},
        {"expected_version", 9}},
       "",
       false},
      {{{"action", "list"}, {"agent_name", "orch"}, {"limit", 0}},
       "limit must be an integer between 1 and 200"},
      {{{"action", "archive"}, {"agent_name", "orch"}},
       "Unknown decision_hold action 'archive'. Use one of: cancel, create, list, resolve."},
  };
  for (const Step& s : steps) {
    Json answer = hold_call(c, s.args);
    if (s.error.empty()) {
      EXPECT_EQ(answer["ok"], true) << json::dump(s.args);
      EXPECT_EQ(answer["changed"], s.changed) << json::dump(s.args);
    } else {
      EXPECT_EQ(answer, (Json{{"ok", false}, {"error", s.error}})) << json::dump(s.args);
    }
  }
  // Status "all" is needed because a list without a status covers pending holds, and by now
  // neither hold is pending. They are listed in the order they were created.
  Json done = hold_call(c, {{"action", "list"}, {"agent_name", "orch"}, {"status", "all"}});
  EXPECT_EQ(done["holds"][0]["status"], "resolved");
  // One step up from the initial version 1: the repeated resolve and the refused calls did not
  // raise it.
  EXPECT_EQ(done["holds"][0]["version"], 2);
  EXPECT_EQ(done["holds"][0]["resolved_by"], "orch");
  EXPECT_EQ(done["holds"][1]["status"], "cancelled");
  c.finish();
  const std::vector<std::string> audit = audit_lines();
  // Four calls before the table (two creates, two lists), four successful steps in it and the
  // final list make nine. Refused calls write no entry, while repeats that change nothing do.
  ASSERT_EQ(audit.size(), 9u);
  EXPECT_EQ(audit[0], " orch |decision_hold_create|hold=" + id + " status=pending");
  EXPECT_EQ(audit[2], "orch|decision_hold_list|count=2 status=pending");
  EXPECT_EQ(audit[4], "orch|decision_hold_resolve|hold=" + id + " status=resolved");
}

TEST_F(CoordinationTools, TheInboxAndTheSyncContextShowUnreadOutcomesAndPendingHolds) {
  // Only the first of the two events below gets a job record; the job named by the second is
  // absent from the store.
  add_job("20260101000000-aaaaaa");
  write_text(
      home().home() / "events.jsonl",
      R"({"seq": 4, "event_id": "e4", "event_type": "job.failed", "agent_name": "store", "payload": {"job_id": "20260101000000-aaaaaa"}, "timestamp": "t"})"
      "\n"
      R"({"seq": 5, "event_id": "e5", "event_type": "job.completed", "agent_name": "x", "payload": {"job_id": "20260101000000-bbbbbb"}, "timestamp": "t"})"
      "\n");
  McpClient c;
  c.initialize();
  Json context = c.call_ok("get_sync_context", {{"agent_name", "orch"}});
  // The acknowledgement position offered is 4, not 5: the event at seq 5 is left out of the inbox,
  // so it does not move the position either.
  EXPECT_EQ(context["supervision_inbox"]["next_ack_seq"], 4);
  EXPECT_EQ(context["supervision_inbox"]["count"], 1);
  EXPECT_EQ(context["decision_holds"]["count"], 0);
  Json listed = c.call_ok("supervision", {{"action", "list"}, {"agent_name", "orch"}});
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["outcomes"][0]["job_id"], "20260101000000-aaaaaa");
  // Seq 5 exists on the bus but is no outcome in this inbox, so it cannot be acknowledged, and the
  // refusal leaves seq 4 unread for the valid call below.
  EXPECT_EQ(
      c.call_ok("supervision", {{"action", "ack"}, {"agent_name", "orch"}, {"through_seq", 5}}),
      (Json{{"ok", false}, {"error", "through_seq must identify an unread terminal job outcome"}}));
  // Both faults are present here, a field that does not belong and a missing through_seq; the
  // foreign field is the one reported.
  EXPECT_EQ(c.call_ok("supervision", {{"action", "ack"}, {"agent_name", "orch"}, {"limit", 5}}),
            (Json{{"ok", false}, {"error", "limit not valid for supervision action 'ack'."}}));
  Json acked =
      c.call_ok("supervision", {{"action", "ack"}, {"agent_name", "orch"}, {"through_seq", 4}});
  EXPECT_EQ(
      acked,
      (Json{{"ok", true}, {"consumer", "orch"}, {"acked_through_seq", 4}, {"changed", true}}));
  // This parses as JSON but is not a state the hold store accepts. It is written under the running
  // server, so the next call must read the file afresh to notice it.
  write_text(home().home() / "decision-holds.json", "{\"version\": 1, \"holds\": []}");
  context = c.call_ok("get_sync_context", {{"agent_name", " orch"}});
  // The acknowledgement was made as "orch" and this call asks as " orch", so a zero here also
  // shows that the inbox trims the name.
  EXPECT_EQ(context["supervision_inbox"]["count"], 0);
  const std::string malformed = "decision hold state is malformed: '" +
                                (home().home() / "decision-holds.json").string() +
                                "'; mend the file, or move it aside to start again with no holds";
  // One broken store does not fail the whole context: its section carries the error, and count is
  // null so that it cannot be mistaken for "no holds". The owner is echoed untrimmed.
  EXPECT_EQ(context["decision_holds"], (Json{{"owner", " orch"},
                                             {"status", "error"},
                                             {"holds", nullptr},
                                             {"count", nullptr},
                                             {"error", malformed}}));
  EXPECT_EQ(c.call_ok("decision_hold", {{"action", "list"}, {"agent_name", "orch"}})["error"],
            malformed);
  c.finish();
  const std::vector<std::string> audit = audit_lines();
  // Looked up by content, not by index, so entries written by the other calls do not matter. The
  // list was made before the acknowledgement, hence position 0.
  EXPECT_NE(std::find(audit.begin(), audit.end(), "orch|supervision_list|acked_through_seq=0"),
            audit.end());
  EXPECT_NE(std::find(audit.begin(), audit.end(), "orch|supervision_ack|acked_through_seq=4"),
            audit.end());
}

TEST_F(CoordinationTools, RecordActionChoosesTheTaskAndBindsToTheSuccessorsTask) {
  // Both have the 32-character form that is accepted as a task ID, unlike "not-a-task" below.
  const std::string S(32, 'a'), T(32, 'b');
  McpClient plain;
  plain.initialize();
  // An empty cli is refused as an unknown one, not read as absent, and it is reported ahead of the
  // equally unusable session_id "x". A summary of blanks counts as empty.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"agent_name", "codex"}, {"session_id", "x"}, {"kind", "k"}, {"summary", "s"}, {"cli", ""}},
       "cli must be claude or codex"},
      {{{"agent_name", "codex"}, {"session_id", "not-a-task"}, {"kind", "k"}, {"summary", "s"}},
       "task_id must be a memory session ID or lifecycle digest"},
      {{{"agent_name", "bad name"}, {"session_id", S}, {"kind", "k"}, {"summary", "s"}},
       "Invalid agent name 'bad name': must be alphanumeric + _ . - (max 128)"},
      {{{"agent_name", "codex"}, {"session_id", S}, {"kind", "k"}, {"summary", "  "}},
       "kind and summary must not be empty"},
  };
  for (const auto& [args, message] : refusals) {
    EXPECT_EQ(plain.call_ok("record_action", args), (Json{{"ok", false}, {"error", message}}));
  }
  Json first = plain.call_ok("record_action", {{"agent_name", "codex"},
                                               {"session_id", S},
                                               {"kind", "git push"},
                                               {"summary", "pushed main"}});
  EXPECT_EQ(first["action"]["target"], "");
  // Naming the cli lets a host's own session ID through, though "host-1" has no task ID form. This
  // record must not turn up in the ledger of S or T.
  Json by_cli = plain.call_ok("record_action", {{"agent_name", "claude"},
                                                {"session_id", "host-1"},
                                                {"kind", "deploy"},
                                                {"summary", "x"},
                                                {"cli", "claude"}});
  EXPECT_EQ(by_cli["ok"], true);
  plain.finish();

  // The second server shares the home but has T as its task in the environment, while its calls
  // still pass S as the session.
  McpClient successor(home().env_with({{coordination::kTaskEnv, T}}));
  successor.initialize();
  Json second = successor.call_ok("record_action", {{"agent_name", "claude"},
                                                    {"session_id", S},
                                                    {"kind", "gh pr create"},
                                                    {"summary", "opened"}});
  EXPECT_EQ(second["ok"], true);
  successor.call_ok("record_action", {{"agent_name", "claude"},
                                      {"session_id", S},
                                      {"kind", "gh pr merge"},
                                      {"summary", "merged"}});
  successor.finish();
  const stdfs::path ledger = home().home() / "action-ledger";
  // S now points to T, and its earlier line has moved along: the ledger of S is gone and T starts
  // with "pushed main". Later calls that pass S land in T as well, so T ends with three lines, 1
  // from the first server and 2 from the successor.
  EXPECT_EQ(read_text(ledger / (S + ".task")), T + "\n");
  EXPECT_FALSE(stdfs::exists(ledger / (S + ".jsonl")));
  const std::vector<std::string> lines = text::splitlines(read_text(ledger / (T + ".jsonl")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["summary"], "pushed main");
  EXPECT_EQ(json::parse(lines[2])["summary"], "merged");
  // Neither the recorded actions nor the refusals above touch the audit log; the ledger is their
  // record.
  EXPECT_TRUE(audit_lines().empty());
}

TEST_F(CoordinationTools, ABusyStoreAnswersOkFalseWithTheLockMessage) {
  McpClient c;
  c.initialize();
  struct Case {
    const char* lock;
    const char* tool;
    Json args;
  };
  // Arguments are complete, so the lock is what stops each call. The acknowledgement names a seq
  // that does not exist, yet the lock message is expected, which puts taking the lock before that
  // check.
  const std::vector<Case> cases = {
      {"decision-holds",
       "decision_hold",
       {{"action", "create"},
        {"agent_name", "orch"},
        {"request_id", "req-1"},
        {"reason_code", "scope"},
        {"subject", "deploy"},
        {"options", {"go", "stop"}}}},
      // A listing reads the inbox without the lock; an acknowledgement waits for it.
      {"supervision-inbox",
       "supervision",
       {{"action", "ack"}, {"agent_name", "orch"}, {"through_seq", 3}}},
      {"action-ledger",
       "record_action",
       {{"agent_name", "codex"},
        {"session_id", std::string(32, 'a')},
        {"kind", "k"},
        {"summary", "s"}}},
  };
  for (const Case& k : cases) {
    // Taken in the test's own process and kept until the end of the loop body, so it spans the
    // server's attempt.
    storage::FileLock held = storage::file_lock(k.lock, 1.0);
    const std::string path = (home().home() / ".locks" / (std::string(k.lock) + ".lock")).string();
    EXPECT_EQ(c.call_ok(k.tool, k.args),
              (Json{{"ok", false}, {"error", "Could not acquire lock: " + path}}));
  }
  c.finish();
}

TEST_F(CoordinationTools, FleetSnapshotAnswersTheOwnersContractAndAuditsItsCounts) {
  // The prompt and the cwd are planted so that their absence from the snapshot can be checked
  // further down.
  write_text(home().dispatch_home() / "jobs/20261219000001-aaaaaa/meta.json",
             R"({"id": "20261219000001-aaaaaa", "status": "pending", "publisherAgent": "orch",)"
             R"( "prompt": "secret prompt", "cwd": "/private/path", "startedAt": "2999-01-01"})");
  McpClient c;
  c.initialize();
  hold_call(c, {{"action", "create"},
                {"agent_name", "orch"},
                {"request_id", "r1"},
                {"reason_code", "deploy"},
                {"subject", "svc"},
                {"options", {"approve", "reject"}}});
  Json snap = c.call_ok("fleet_snapshot", {{"agent_name", " orch"}});
  std::vector<std::string> keys;
  // Json iterates in the order of the answer's keys, so this comparison fixes their order as well
  // as their names.
  for (const auto& [key, value] : snap.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "contract", "schema_version", "owner", "generated_at",
                                      "limit", "active_jobs", "agents", "unread_outcomes",
                                      "pending_holds", "worktrees", "checks", "pull_requests"}));
  EXPECT_EQ(snap["limit"], 50);
  EXPECT_EQ(snap["active_jobs"]["items"][0]["job_id"], "20261219000001-aaaaaa");
  EXPECT_EQ(json::dump(snap).find("secret"), std::string::npos);
  EXPECT_EQ(json::dump(snap).find("/private"), std::string::npos);
  // 201 is the first value above the range, and a name of blanks counts as empty. The presence of
  // "limit" picks which message is expected.
  for (const Json& bad :
       {Json{{"agent_name", "orch"}, {"limit", 201}}, Json{{"agent_name", "  "}}}) {
    Json refused = c.call_ok("fleet_snapshot", bad);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], bad.contains("limit")
                                    ? "limit must be an integer between 1 and 200"
                                    : "agent_name must be 1-100 printable characters");
  }
  // Still the last entry after two refused calls, so those wrote none. The name keeps its leading
  // space, although the snapshot matched the job and hold of "orch".
  EXPECT_EQ(audit_lines().back(), " orch|fleet_snapshot|active_jobs=1 unread=0 holds=1");
  c.finish();
}

}  // namespace
}  // namespace kestrova::testing
