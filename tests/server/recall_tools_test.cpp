// memory_recall and memory_consolidation of the real server against a fake
// local model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/loopback_server.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

class RecallTools : public HomeTest {
 protected:
  RecallTools() {
    // Every text about the build points one way, everything else another, so
    // the facts about the build are close to each other and to the query.
    model_.on("POST", "/api/embed", [](const httplib::Request& req, httplib::Response& res) {
      Json body = json::parse(req.body);
      Json vectors = Json::array();
      for (const Json& t : body["input"]) {
        bool build = t.get<std::string>().find("ninja") != std::string::npos;
        vectors.push_back(build ? Json::array({1.0, 0.1}) : Json::array({0.0, 1.0}));
      }
      res.set_content(json::dump(Json{{"embeddings", vectors}}), "application/json");
    });
    // The consolidation model cites every fact it was given.
    model_.on("POST", "/api/chat", [](const httplib::Request& req, httplib::Response& res) {
      Json body = json::parse(req.body);
      std::vector<std::string> lines =
          text::splitlines(body["messages"][1]["content"].get<std::string>());
      Json ids = Json::array();
      for (std::size_t i = 1; i < lines.size(); ++i)
        ids.push_back(json::parse(lines[i])["fact_id"]);
      Json proposal = {{"text", "The project builds with ninja."}, {"supporting_fact_ids", ids}};
      Json reply = {{"message", {{"role", "assistant"}, {"content", json::dump(proposal)}}}};
      res.set_content(json::dump(reply), "application/json");
    });
  }

  EnvMap model_env(bool with_model = true) {
    std::map<std::string, std::optional<std::string>> changes = {
        {"KESTROVA_MEMORY_MODEL_URL", model_.url()}};
    if (with_model) {
      changes["KESTROVA_MEMORY_EMBEDDING_MODEL"] = "emb";
      changes["KESTROVA_MEMORY_CONSOLIDATION_MODEL"] = "chat";
    }
    return home().env_with(changes);
  }

  void add_facts(McpClient& c, Json facts) {
    Json start = c.call_ok("session",
                           {{"action", "start"}, {"agent_name", "codex"}, {"project_key", "proj"}});
    c.call_ok("session", {{"action", "checkpoint"},
                          {"agent_name", "codex"},
                          {"session_id", start["session_id"]},
                          {"durable_facts", std::move(facts)}});
  }

  // (action, details) of the audit lines of `prefix` actions.
  std::vector<std::vector<std::string>> audit(const std::string& prefix) {
    std::vector<std::vector<std::string>> rows;
    stdfs::path path = home().home() / "local-audit.jsonl";
    if (!stdfs::exists(path)) return rows;
    for (const std::string& line : text::splitlines(read_text(path))) {
      Json a = json::parse(line);
      if (text::starts_with(a["action"].get<std::string>(), prefix)) {
        rows.push_back({a["agent"], a["action"], a["details"]});
      }
    }
    return rows;
  }

  LoopbackServer model_;
};

TEST_F(RecallTools, RecallRanksFactsAndNeverSendsOrAuditsTheToken) {
  McpClient c(model_env());
  c.initialize();
  add_facts(c, {"The build uses ninja", "Releases are tagged on Fridays"});
  const std::string token = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  Json r = c.call_ok("memory_recall", {{"agent_name", "codex"},
                                       {"project_key", "proj"},
                                       {"query", "ninja speed " + token},
                                       {"limit", 1}});
  c.finish();
  EXPECT_EQ(r["ok"], true);
  const Json& data = r["data"];
  EXPECT_EQ(data["project_key"], "proj");
  EXPECT_EQ(data["model"], "emb");
  EXPECT_EQ(data["indexed"], 2);
  ASSERT_EQ(data["matches"].size(), 1u);
  EXPECT_EQ(data["matches"][0]["text"], "The build uses ninja");
  for (const auto& req : model_.requests()) {
    EXPECT_EQ(req.body.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
  EXPECT_EQ(audit("memory_recall"), (std::vector<std::vector<std::string>>{
                                        {"codex", "memory_recall", "project=proj matches=1"}}));
}

TEST_F(RecallTools, RecallRefusalsAreAnswersWithoutAuditLines) {
  struct Case {
    EnvMap env;
    Json args;
    std::string error;
  };
  LoopbackServer closed;
  std::string dead_url = closed.url();
  closed.stop();
  std::vector<Case> cases = {
      {model_env(false), Json::object(),
       "No local embedding model is set. This needs a local model server such as Ollama: pull a "
       "model, then set KESTROVA_MEMORY_EMBEDDING_MODEL to its name (or pass --model)."},
      {home().env_with(
           {{"KESTROVA_MEMORY_MODEL_URL", dead_url}, {"KESTROVA_MEMORY_EMBEDDING_MODEL", "emb"}}),
       Json::object(), "Local memory model is unavailable at " + dead_url},
      {model_env(),
       {{"agent_name", "-bad"}},
       "Invalid agent name '-bad': must be alphanumeric + _ . - (max 128)"},
      {model_env(), {{"query", " \n"}}, "query must contain non-whitespace text"},
      {model_env(), {{"limit", 51}}, "limit must be between 1 and 50"},
  };
  for (const Case& k : cases) {
    McpClient c(k.env);
    c.initialize();
    add_facts(c, {"The build uses ninja"});
    Json args = {{"agent_name", "codex"}, {"project_key", "proj"}, {"query", "ninja"}};
    for (auto& [key, v] : k.args.items()) args[key] = v;
    EXPECT_EQ(c.call_ok("memory_recall", args), (Json{{"ok", false}, {"error", k.error}}));
    c.finish();
  }
  EXPECT_TRUE(audit("memory_recall").empty());
}

TEST_F(RecallTools, ANewerDatabaseSchemaIsAnAnswerNotAFailedCall) {
  {
    sqlite::Connection db(home().home() / "session_memory.db");
    db.exec("PRAGMA user_version = 4");
  }
  McpClient c(model_env());
  c.initialize();
  EXPECT_EQ(c.call_ok("memory_recall",
                      {{"agent_name", "codex"}, {"project_key", "proj"}, {"query", "ninja"}}),
            (Json{{"ok", false},
                  {"error", "Session-memory schema 4 is newer than supported version 3"}}));
  c.finish();
}

TEST_F(RecallTools, ConsolidationPreviewApplyListUndo) {
  McpClient c(model_env());
  c.initialize();
  add_facts(c, {"The build uses ninja", "Builds run ninja from cmake", "Releases are on Fridays"});
  Json preview =
      c.call_ok("memory_consolidation",
                {{"action", "preview"}, {"agent_name", "codex"}, {"project_key", "proj"}});
  ASSERT_EQ(preview["ok"], true) << preview;
  const Json& p = preview["data"];
  EXPECT_EQ(p["status"], "pending");
  EXPECT_EQ(p["proposed_text"], "The project builds with ninja.");
  EXPECT_EQ(p["sources"].size(), 2u);
  EXPECT_EQ(p["note"], "Preview only; run apply explicitly to supersede source facts.");
  const std::string proposal = p["proposal_id"];

  Json applied =
      c.call_ok("memory_consolidation",
                {{"action", "apply"}, {"agent_name", "codex"}, {"proposal_id", proposal}});
  ASSERT_EQ(applied["ok"], true) << applied;
  EXPECT_EQ(applied["data"]["status"], "applied");
  const std::string fact = applied["data"]["fact_id"];
  EXPECT_EQ(c.call_ok("memory_consolidation",
                      {{"action", "apply"}, {"agent_name", "codex"}, {"proposal_id", proposal}}),
            (Json{{"ok", false}, {"error", "Proposal is already applied"}}));
  Json listed = c.call_ok("memory_consolidation", {{"action", "list"}, {"agent_name", "codex"}});
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["applied_fact_id"], fact);
  Json undone = c.call_ok("memory_consolidation",
                          {{"action", "undo"}, {"agent_name", "codex"}, {"fact_id", fact}});
  EXPECT_EQ(undone["data"]["status"], "undone");
  EXPECT_EQ(undone["data"]["restored_source_fact_ids"].size(), 2u);
  c.finish();
  EXPECT_EQ(audit("memory_consolidat"),
            (std::vector<std::vector<std::string>>{
                {"codex", "memory_consolidate_preview", "project=proj proposal=" + proposal},
                {"codex", "memory_consolidation_apply", "proposal=" + proposal + " fact=" + fact},
                {"codex", "memory_consolidation_list", "project=None status=None proposals=1"},
                {"codex", "memory_consolidation_undo", "fact=" + fact + " restored=2"}}));
}

TEST_F(RecallTools, ConsolidationBundleRefusals) {
  McpClient c(model_env());
  c.initialize();
  auto refused = [&](Json args) {
    args["agent_name"] = "codex";
    return c.call_ok("memory_consolidation", args)["error"].get<std::string>();
  };
  EXPECT_EQ(refused({{"action", "merge"}}),
            "Unknown memory_consolidation action 'merge'. Use one of: apply, list, preview, undo.");
  EXPECT_EQ(refused({{"action", "apply"}, {"proposal_id", "x"}, {"fact_id", "y"}}),
            "fact_id not valid for memory_consolidation action 'apply'.");
  EXPECT_EQ(refused({{"action", "undo"}}), "memory_consolidation action 'undo' requires fact_id.");
  EXPECT_EQ(refused({{"action", "preview"}, {"project_key", "proj"}, {"limit", 1}}),
            "limit must be between 2 and 20");
  EXPECT_EQ(refused({{"action", "list"}, {"status", "open"}}),
            "status must be pending, applied, superseded, or undone");
  c.finish();
  EXPECT_TRUE(audit("memory_consolidat").empty());
}

}  // namespace
}  // namespace kestrova::testing
