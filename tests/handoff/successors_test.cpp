// Successor ranking through the real router, with fake agent CLIs on PATH and
// real cache files.
#include "kestrova/handoff/successors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "handoff/handoff_fixture.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::handoff {
namespace {

using json::Json;

using test::HandoffHome;
using test::window;

class SuccessorsTest : public HandoffHome {
 protected:
  void SetUp() override {
    HandoffHome::SetUp();
    for (const char* bin : {"codex-cli", "claude-cli", "grok-cli", "oc-cli", "agy-cli",
                            "cursor-cli", "rev-cli", "plain-cli"}) {
      cli_.print(bin, "");
    }
  }
  static std::vector<std::string> labels(const std::vector<Successor>& list) {
    std::vector<std::string> out;
    for (const Successor& s : list) out.push_back(s.label());
    return out;
  }
};

TEST_F(SuccessorsTest, LabelsShowTheFreeShareRoundedHalfToEven) {
  const std::pair<Successor, std::string> cases[] = {
      {{"a", 37.5, true}, "a (62% free)"},
      {{"a", 0.0, true}, "a (100% free)"},
      {{"a", 100.0, true}, "a (0% free)"},
      {{"a", 97.5, true}, "a (2% free)"},
      {{"a", 0.5, true}, "a (100% free)"},
      {{"a", 20.0, false}, "a (usage unknown)"},
      {{"a", std::nullopt, true}, "a (usage unknown)"}};
  for (const auto& [s, label] : cases) EXPECT_EQ(s.label(), label);
}

TEST_F(SuccessorsTest, RanksKnownHeadroomFirstAndLeavesOutTheSeatAndFullAgents) {
  write_agents(R"([
    {"name": "codex", "bin": "codex-cli"},
    {"name": "codex-orchestrator", "bin": "codex-cli", "family": "codex"},
    {"name": "claude", "bin": "claude-cli"},
    {"name": "grok", "bin": "grok-cli"},
    {"name": "opencode", "bin": "oc-cli"},
    {"name": "agy", "bin": "agy-cli"},
    {"name": "cursor", "bin": "cursor-cli"},
    {"name": "reviewer", "bin": "rev-cli", "capabilities": ["review"]}
  ])");
  cache("codex", {window("primary", 10)});
  cache("grok", {window("primary", 70)});
  cache("claude", {window("primary", 20), window("weekly", 5)});
  cache("agy", {window("primary", 95)});     // at the threshold: never offered
  cache("cursor", {window("primary", 10)});  // its reader is still opted out
  const auto list = eligible_successors("codex", 90);
  EXPECT_EQ(labels(list),
            (std::vector<std::string>{"claude (80% free)", "grok (30% free)",
                                      "cursor (usage unknown)", "opencode (usage unknown)"}));
  SuccessorOptions one;
  one.limit = 1;
  EXPECT_EQ(labels(eligible_successors("codex", 90, one)),
            (std::vector<std::string>{"claude (80% free)"}));
  EXPECT_EQ(pick_successor("codex", 90)->agent, "claude");
  // The outgoing CLI's seat mates are left out for every member of the seat.
  for (const Successor& s : eligible_successors("claude", 90)) EXPECT_NE(s.agent, "claude");
}

TEST_F(SuccessorsTest, AtMostFourAreOfferedAndAnAgentWithoutCapabilitiesCounts) {
  std::string agents = "[{\"name\": \"codex\", \"bin\": \"codex-cli\"}";
  for (int i = 0; i < 6; ++i) {
    agents += ", {\"name\": \"p" + std::to_string(i) + "\", \"bin\": \"plain-cli\"}";
  }
  write_agents(agents + "]");
  EXPECT_EQ(labels(eligible_successors("codex", 90)),
            (std::vector<std::string>{"p0 (usage unknown)", "p1 (usage unknown)",
                                      "p2 (usage unknown)", "p3 (usage unknown)"}));
}

TEST_F(SuccessorsTest, RoutingFailuresGiveAnEmptyList) {
  write_agents(R"([{"name": "codex", "bin": "codex-cli"}])");
  EXPECT_TRUE(eligible_successors("codex", 90).empty());  // nobody else
  write_agents(R"([{"name": "codex", "bin": "codex-cli"},
                   {"name": "reviewer", "bin": "rev-cli", "capabilities": ["review"]}])");
  EXPECT_TRUE(eligible_successors("codex", 90).empty());  // nobody with "general"
  home().write("dispatch/agents.json", "{broken");
  EXPECT_TRUE(eligible_successors("codex", 90).empty());
}

TEST_F(SuccessorsTest, TheCachedEvaluatorNeverAsksAProvider) {
  write_agents(R"([{"name": "codex", "bin": "codex-cli"},
                   {"name": "mine", "bin": "plain-cli", "family": "claude"}])");
  auto script = fake_reader("claude", test::available("claude", {window("primary", 1)}));
  cache("claude", {window("primary", 40)});
  const auto list = eligible_successors("codex", 90);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label(), "mine (60% free)");  // the seat's cache, by family
  EXPECT_EQ(script->reads, 0);
}

// Each host as its setup registers it (KESTROVA_CALLER_CLI, and the client name
// its MCP client declares) against the shipped presets: the runner's automatic
// routing, route_task and the successor choice never hand work to the agent
// the host's own human is using.
class HostAgentsTest : public HandoffHome {
 protected:
  void SetUp() override {
    HandoffHome::SetUp();
    dispatch::detail::set_presets_dir(testing::source_dir() /
                                      "src/kestrova/dispatch/agents/presets");
  }
  void install(const std::vector<std::string>& bins) {
    for (const auto& entry : std::filesystem::directory_iterator(home().bin_dir()))
      std::filesystem::remove(entry.path());
    for (const std::string& bin : bins) cli_.add(bin, {.record = false});
  }
  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

TEST_F(HostAgentsTest, NoHostIsHandedItsOwnAgent) {
  struct Row {
    std::string host;    // KESTROVA_CALLER_CLI as setup writes it
    std::string client;  // the client name the host's MCP client declares
    std::string agent;   // the shipped agent its human is using
  };
  const std::vector<Row> rows = {{"codex", "codex-mcp-client", "codex"},
                                 {"claude", "claude-code", "claude"},
                                 {"agy", "antigravity", "agy"},
                                 {"grok", "grok-cli", "grok"},
                                 {"cursor", "cursor-vscode", "cursor-agent"},
                                 {"opencode", "opencode", "opencode"}};
  const std::vector<std::string> all = {"agy",  "claude",   "codex",
                                        "grok", "opencode", "cursor-agent"};
  kestrova::testing::write_text(home().home() / "orchestration.json", "{\"mode\": \"suggest\"}\n");
  const std::string prompt = "update the changelog";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    const auto env = home().env_with({{"KESTROVA_CALLER_CLI", row.host}});
    testing::BinaryOptions as_host;
    as_host.env = env;

    // Every shipped agent installed: the host's own is never a candidate.
    install(all);
    testing::McpClient server(env);
    server.initialize("2025-11-25", row.client);
    const Json decision =
        server.call_ok("route_task", {{"prompt", prompt}, {"agent_name", "orch"}});
    server.finish();
    EXPECT_NE(decision["agent"], row.agent) << decision;
    for (const Json& c : decision["candidates"]) EXPECT_NE(c["agent"], row.agent) << decision;
    EXPECT_TRUE(has(decision["excludedAgents"].get<std::vector<std::string>>(), row.agent))
        << decision;
    const auto suggested =
        testing::run_binary("kestrova-dispatch", {"run", "auto", prompt}, as_host);
    EXPECT_NE(suggested.err.find("Suggested worker: "), std::string::npos) << suggested;
    EXPECT_EQ(suggested.err.find("Suggested worker: " + row.agent + "."), std::string::npos)
        << suggested;
    const auto successors = eligible_successors(row.host, 90);
    EXPECT_FALSE(successors.empty());
    for (const Successor& s : successors) EXPECT_NE(s.agent, row.agent);

    // Only the host's own agent installed: nobody is left to pick.
    install({row.agent});
    const auto refused = testing::run_binary("kestrova-dispatch", {"run", "auto", prompt}, as_host);
    EXPECT_EQ(refused.exit_code, 1) << refused;
    EXPECT_NE(refused.err.find("No installed dispatch agents are available. Excluded: "),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.err.find("Suggested worker"), std::string::npos) << refused;
    testing::McpClient alone(env);
    alone.initialize("2025-11-25", row.client);
    const Json none = alone.call("route_task", {{"prompt", prompt}, {"agent_name", "orch"}});
    alone.finish();
    EXPECT_EQ(none["isError"], true) << none;
    EXPECT_TRUE(eligible_successors(row.host, 90).empty());
  }
}

// A hand-registered second name for the host's own program ("cur2" with bin
// cursor-agent for a Cursor host) runs on the host's seat as that agent does:
// routing, route_task and the hooks' successor list leave it out as well.
TEST_F(HostAgentsTest, ASecondNameForTheHostsProgramIsLeftOutToo) {
  struct Row {
    std::string host;
    std::string client;
    std::string program;  // the bin of the shipped agent its human is using
  };
  const std::vector<Row> rows = {{"codex", "codex-mcp-client", "codex"},
                                 {"claude", "claude-code", "claude"},
                                 {"cursor", "cursor-vscode", "cursor-agent"}};
  kestrova::testing::write_text(home().home() / "orchestration.json", "{\"mode\": \"suggest\"}\n");
  install({"agy", "claude", "codex", "grok", "opencode", "cursor-agent"});
  const std::string prompt = "update the changelog";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // Ranked above every shipped agent, so only its exclusion keeps it out.
    write_agents(R"([{"name": "twin", "bin": ")" + row.program +
                 R"(", "capabilities": ["general", "writing"], "routingPriority": 100}])");
    const auto env = home().env_with({{"KESTROVA_CALLER_CLI", row.host}});
    testing::McpClient server(env);
    server.initialize("2025-11-25", row.client);
    const Json decision =
        server.call_ok("route_task", {{"prompt", prompt}, {"agent_name", "orch"}});
    server.finish();
    EXPECT_NE(decision["agent"], "twin") << decision;
    for (const Json& c : decision["candidates"]) EXPECT_NE(c["agent"], "twin") << decision;
    EXPECT_TRUE(has(decision["excludedAgents"].get<std::vector<std::string>>(), "twin"))
        << decision;
    testing::BinaryOptions as_host;
    as_host.env = env;
    const auto suggested =
        testing::run_binary("kestrova-dispatch", {"run", "auto", prompt}, as_host);
    EXPECT_NE(suggested.err.find("Suggested worker: "), std::string::npos) << suggested;
    EXPECT_EQ(suggested.err.find("Suggested worker: twin."), std::string::npos) << suggested;
    const auto successors = eligible_successors(row.host, 90);
    EXPECT_FALSE(successors.empty());
    for (const Successor& s : successors) EXPECT_NE(s.agent, "twin");
  }
}

}  // namespace
}  // namespace kestrova::handoff
