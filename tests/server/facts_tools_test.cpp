// The durable fact tools of the real server: checks and local queueing without
// a remote, and the whole way to the fake remote writer through a real sshd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/remote_fixture.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

Json fact_args(const std::string& agent, const std::string& entity, const std::string& text) {
  return {{"agent_name", agent}, {"entity", entity}, {"attribute", "note"}, {"text", text}};
}

class FactTools : public HomeTest {};

TEST_F(FactTools, ChecksRefuseBeforeAnythingIsPublishedOrQueued) {
  McpClient c;
  c.initialize();
  struct Row {
    Json args;
    std::string error;
  };
  Json bad_confidence = fact_args("codex", "repo", "t");
  bad_confidence["confidence"] = 1.0000001;
  std::vector<Row> rows = {
      {fact_args("bad name", "repo", ""),
       "Invalid agent name 'bad name': must be alphanumeric + _ . - (max 128)"},
      {fact_args("codex", "a:nul.txt", "t"), "Reserved Windows device name: nul.txt"},
      {fact_args("codex", "repo", ""), "Fact text cannot be empty"},
      {bad_confidence, "confidence must be between 0 and 1"},
      // "agent:" + 123 characters is longer than a source may be.
      {fact_args(std::string(123, 'a'), "repo", "t"),
       "Invalid source '" + std::string("agent:") + std::string(123, 'a') +
           "': must be alphanumeric + _ . : - (max 128)"},
  };
  for (const Row& row : rows) {
    Json r = c.call_ok("queue_durable_fact", row.args);
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", row.error}}));
  }
  EXPECT_TRUE(read_jsonl(home().home() / "events.jsonl").empty());
  EXPECT_TRUE(read_jsonl(home().home() / "offline_queue.jsonl").empty());
}

TEST_F(FactTools, WithoutRemoteTheFactIsQueuedAndAnnounced) {
  McpClient c;
  c.initialize();
  Json r = c.call_ok("queue_durable_fact", fact_args("codex", "docs:readme", "  "));
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"synced_to_remote", false},
                     {"queued_locally", true},
                     {"message", "Remote not configured. Fact queued locally."}}));
  std::vector<Json> queue = read_jsonl(home().home() / "offline_queue.jsonl");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["source"], "agent:codex");
  EXPECT_EQ(queue[0]["confidence"], 1.0);
  std::vector<Json> events = read_jsonl(home().home() / "events.jsonl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["fact_id"], queue[0]["fact_id"]);
  Json sync = c.call_ok("sync_offline_facts", {{"agent_name", "codex"}});
  EXPECT_EQ(sync["synced_count"], 0);
  EXPECT_EQ(read_jsonl(home().home() / "offline_queue.jsonl").size(), 1u) << "put back whole";
}

class RemoteFactTools : public bridge::testing_support::RemoteStoreTest {
 protected:
  std::vector<Json> queue() { return read_jsonl(home().home() / "offline_queue.jsonl"); }
};

TEST_F(RemoteFactTools, AFactTheWriterListsAsFailedIsQueuedNotSynced) {
  McpClient c;
  c.initialize();
  Json ok = c.call_ok("queue_durable_fact", fact_args("codex", "repo", "caf\xc3\xa9\r\n"));
  EXPECT_EQ(ok["synced_to_remote"], true);
  EXPECT_TRUE(queue().empty());
  Json refused = c.call_ok("queue_durable_fact", fact_args("codex", "reject", "t"));
  EXPECT_EQ(refused, (Json{{"ok", true},
                           {"synced_to_remote", false},
                           {"queued_locally", true},
                           {"fallback_reason", "rejected"},
                           {"message", "Remote write failed; fact queued locally."}}));
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["entity"], "reject");
  std::vector<Json> calls = received();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(json::parse(calls[0]["args"]["payload"].get<std::string>())[0]["text"],
            "caf\xc3\xa9\r\n");
}

TEST_F(RemoteFactTools, SyncSendsBatchesPutsBackFailuresAndPullsTheTruth) {
  writer_mode("current", "repo.md");
  std::string lines;
  for (const char* entity : {"repo", "reject", "other"}) {
    lines += json::dump(Json{{"agent", "codex"},
                             {"entity", entity},
                             {"attribute", "a"},
                             {"text", "t"},
                             {"timestamp", "2026-01-01T00:00:00+00:00"}}) +
             "\n";
  }
  lines += json::dump(Json{{"entity", "bad entity"}, {"attribute", "a"}, {"text", "t"}}) + "\n";
  home().write("home/offline_queue.jsonl", lines);
  McpClient c;
  c.initialize();
  // A partial sync answers ok false, so the answer is read as it comes.
  Json r = c.call("sync_offline_facts", {{"agent_name", "codex"}})["structuredContent"];
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["synced_count"], 2);
  EXPECT_EQ(r["remaining_queue"], 1);
  EXPECT_EQ(r["dead_letter_count"], 1);
  EXPECT_EQ(r["pull_success"], true);
  ASSERT_EQ(r["errors"].size(), 2u);
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind("Malformed queued fact: Invalid entity", 0),
            0u);
  EXPECT_EQ(r["message"], "Synced 2 fact(s); 1 remaining in queue, 1 dead.");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0]["entity"], "reject");
  EXPECT_EQ(queue()[0]["fact_id"].get<std::string>().size(), 64u) << "id made from the fields";
  ASSERT_EQ(received().size(), 1u) << "one batch";

  Json pulled = c.call_ok("pull_truth", {{"agent_name", "codex"}});
  EXPECT_EQ(pulled, (Json{{"ok", true},
                          {"compiled_truth_keys", {"repo"}},
                          {"message", "Pulled 1 truth file(s)."}}));
}

}  // namespace
}  // namespace kestrova::testing
