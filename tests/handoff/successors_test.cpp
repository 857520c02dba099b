// Successor ranking through the real router, with fake agent CLIs on PATH and
// real cache files.
#include "kestrova/handoff/successors.hpp"

#include <gtest/gtest.h>

#include "handoff/handoff_fixture.hpp"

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

}  // namespace
}  // namespace kestrova::handoff
