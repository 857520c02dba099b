// The tool set and instructions fixed at start: worker processes, the legacy
// variable name, the saved policy, and the pinned tool list.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

Json golden(const std::string& name) {
  return json::parse(read_text(source_dir() / "tests/server/golden" / name));
}

struct WorkerCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  bool worker;
};

class WorkerProcess : public HomeTest, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(WorkerProcess, FixesToolsAndInstructionsAtStart) {
  const WorkerCase& w = GetParam();
  McpClient c(home().env_with(w.env));
  Json init = c.initialize();
  std::string instructions = init["result"]["instructions"];
  if (w.worker) {
    EXPECT_EQ(instructions, policy::kWorkerInstructions);
  } else {
    EXPECT_TRUE(text::starts_with(instructions, "Kestrova is available for orchestration."));
  }
  Json list = c.request("tools/list")["result"];
  EXPECT_EQ(list, golden(w.worker ? "tools_list_worker.json" : "tools_list.json"));
  for (const Json& tool : list["tools"]) {
    EXPECT_FALSE(tool["inputSchema"]["properties"].contains("ctx"));
    EXPECT_NE(tool["name"], "list_catalog");
  }
  Json health = c.call_ok("health", Json::object());
  EXPECT_EQ(health["orchestration"]["worker_mode"], w.worker);
  Json policy = c.call("get_orchestration_policy", Json::object());
  if (w.worker) {
    EXPECT_EQ(policy, json::parse(R"({"content":[{"type":"text","text":)"
                                  R"("Unknown tool: get_orchestration_policy"}],"isError":true})"));
  } else {
    EXPECT_EQ(policy["structuredContent"]["mode"], "auto");
  }
  c.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Env, WorkerProcess,
    ::testing::Values(WorkerCase{"yes_with_blanks", {{"KESTROVA_WORKER", " Yes "}}, true},
                      WorkerCase{"legacy_name_only", {{"PARLOWEN_WORKER", "true"}}, true},
                      WorkerCase{"empty_hides_legacy",
                                 {{"KESTROVA_WORKER", ""}, {"PARLOWEN_WORKER", "1"}},
                                 false},
                      WorkerCase{"zero", {{"KESTROVA_WORKER", "0"}}, false},
                      WorkerCase{"unset", {}, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(HomeTest, PolicyIsReadOnceAtStart) {
  write_text(home().home() / "orchestration.json",
             "{\"mode\": \"suggest\", \"announce\": false}\n");
  McpClient c;
  std::string before = c.initialize()["result"]["instructions"];
  EXPECT_NE(before.find("Orchestration mode is 'suggest'"), std::string::npos);
  EXPECT_NE(before.find("Do not announce routine delegation."), std::string::npos);
  write_text(home().home() / "orchestration.json", "{broken");
  // A running server keeps its text; a new one reports the broken file.
  EXPECT_EQ(c.initialize()["result"]["instructions"], before);
  c.finish();
  McpClient fresh;
  std::string after = fresh.initialize()["result"]["instructions"];
  EXPECT_NE(after.find("Orchestration mode is 'off'"), std::string::npos);
  EXPECT_NE(after.find(" automatically delegated jobs concurrently. The saved orchestration policy "
                       "is invalid: Invalid orchestration policy at "),
            std::string::npos);
  Json health = fresh.call_ok("health", Json::object());
  EXPECT_EQ(health["orchestration"]["mode"], "off");
  EXPECT_TRUE(text::starts_with(health["orchestration"]["error"].get<std::string>(),
                                "Invalid orchestration policy at "));
  fresh.finish();
}

TEST_F(HomeTest, PolicyToolNamesTheCaller) {
  McpClient declared(home().env_with({{"KESTROVA_CALLER_CLI", "codex"}}));
  declared.initialize("2025-11-25", "claude-code");
  Json snap = declared.call_ok("get_orchestration_policy", {{"agent_name", "claude"}});
  EXPECT_EQ(snap["caller_cli"], "claude");
  EXPECT_EQ(snap.items().begin().key(), "mode");
  EXPECT_EQ(snap["worker_mode"], false);
  declared.finish();
  McpClient unknown(home().env_with({{"KESTROVA_CALLER_CLI", " CoDex "}}));
  unknown.initialize("2025-11-25", "some-editor");
  EXPECT_EQ(unknown.call_ok("get_orchestration_policy", Json::object())["caller_cli"], " CoDex ");
  unknown.finish();
  McpClient none;
  none.initialize("2025-11-25", "some-editor");
  EXPECT_EQ(none.call_ok("get_orchestration_policy", Json::object())["caller_cli"], nullptr);
  none.finish();
  std::string audit = read_text(home().home() / "local-audit.jsonl");
  EXPECT_NE(audit.find(R"("agent": "claude", "action": "get_orchestration_policy", )"
                       R"("details": "mode=auto")"),
            std::string::npos);
}

TEST_F(HomeTest, StatelessClientGetsTheSameToolsWithCacheHints) {
  McpClient c;
  Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
               {"io.modelcontextprotocol/clientCapabilities", Json::object()},
               {"io.modelcontextprotocol/clientInfo", {{"name", "claude-code"}, {"version", "2"}}}};
  Json list = c.request("tools/list", {{"_meta", meta}})["result"];
  EXPECT_EQ(list["resultType"], "complete");
  EXPECT_EQ(list["cacheScope"], "private");
  EXPECT_EQ(list["tools"], golden("tools_list.json")["tools"]);
  Json call = c.request("tools/call", {{"name", "events"},
                                       {"arguments", {{"action", "poll"}, {"agent_name", "a"}}},
                                       {"_meta", meta}})["result"];
  EXPECT_EQ(call["resultType"], "complete");
  EXPECT_EQ(call["structuredContent"]["count"], 0);
  c.finish();
}

}  // namespace
}  // namespace kestrova::testing

namespace kestrova::testing {
namespace {

TEST_F(HomeTest, LauncherWithoutArgumentsServes) {
  BinaryOptions options;
  options.input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  BinaryResult r = run_binary("kestrova", {}, options);
  ASSERT_TRUE(r.ok()) << r;
  json::Json answer = json::parse(text::strip(r.out));
  EXPECT_EQ(answer["result"]["serverInfo"]["name"], "Kestrova");
  EXPECT_TRUE(stdfs::is_directory(home().home() / "compiled-truth"));
}

}  // namespace
}  // namespace kestrova::testing
