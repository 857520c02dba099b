// The CLI profiles, their lookups and the two usage switches over real agents.json files.
#include "kestrova/handoff/profiles.hpp"

#include <gtest/gtest.h>

#include "handoff/handoff_fixture.hpp"
#include "kestrova/handoff/usage_cache.hpp"

namespace kestrova::handoff {
namespace {

using test::HandoffHome;

class ProfilesTest : public HandoffHome {};

TEST_F(ProfilesTest, TableHoldsTheSixClisInOrderWithTheirLabels) {
  std::vector<std::string> rows;
  for (const CliProfile& p : PROFILES()) {
    rows.push_back(p.name + "|" + p.display + "|" + p.default_provider + "|" + p.default_scope +
                   "|" + p.default_reader + "|" + p.default_source + "|" +
                   (p.hooked ? "hooked" : "-"));
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "codex|Codex|codex|openai:default|codex-oauth|codex-oauth-wham-usage|hooked",
                "claude|Claude Code|claude|anthropic:default|claude-oauth|claude-oauth-usage|"
                "hooked",
                "grok|Grok CLI|grok|xai:default|grok-oauth|grok-oauth-billing|-",
                "cursor|Cursor|cursor|cursor:default|cursor-oauth|cursor-oauth-period-usage|-",
                "agy|Antigravity CLI|gemini|google:default|antigravity-oauth|antigravity-"
                "oauth-quota-summary|-",
                "opencode|OpenCode|opencode|opencode-go:default|opencode-go|opencode-go-"
                "usage|-"}));
}

TEST_F(ProfilesTest, StrictLookupNamesTheMissingCli) {
  EXPECT_EQ(detail::profile("agy").display, "Antigravity CLI");
  for (const std::string name : {"gemini", "Codex", ""}) {
    try {
      detail::profile(name);
      ADD_FAILURE() << name;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), "no quota handoff profile for CLI '" + name + "'");
    }
  }
}

TEST_F(ProfilesTest, ProfileKeyTakesTheNameThenTheFamily) {
  using O = std::optional<std::string>;
  struct Case {
    O name, family, key;
  };
  const Case cases[] = {
      {"codex", std::nullopt, "codex"},       {"codex-orchestrator", "codex", "codex"},
      {"claude", "codex", "claude"},          {"mine", "other", std::nullopt},
      {"gemini", std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(profile_key(c.name, c.family), c.key) << c.name.value_or("<none>");
  }
}

TEST_F(ProfilesTest, UsageSwitchesReadAgentsJsonAfresh) {
  struct Case {
    const char* agents_json;  // null: no file
    const char* mode;
    bool checks;
    bool cursor;
    bool codex;
  };
  const Case cases[] = {
      {nullptr, "auto", true, false, true},
      {R"({"agents": []})", "auto", true, false, true},
      {R"({"agents": [], "usage": {"enabled": false}})", "auto", false, false, true},
      {R"({"agents": [], "usage": {"enabled": true}})", "off", false, false, true},
      {R"({"agents": [], "usage": {"readers": {"cursor": true}}})", "auto", true, true, true},
      {"{not json", "auto", false, false, true},
      {"{not json", "off", false, false, true},
      {R"({"agents": [], "usage": []})", "auto", false, false, true},
      {R"({"agents": [], "usage": {"enabled": false}})", "OFF", false, false, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(home().dispatch_home() / "agents.json");
    if (c.agents_json) home().write("dispatch/agents.json", c.agents_json);
    const std::string label = std::string(c.agents_json ? c.agents_json : "<none>") + " " + c.mode;
    EXPECT_EQ(usage_checks_enabled(c.mode), c.checks) << label;
    EXPECT_EQ(detail::reader_opted_in(detail::profile("cursor")), c.cursor) << label;
    EXPECT_EQ(detail::reader_opted_in(detail::profile("codex")), c.codex) << label;
  }
}

TEST_F(ProfilesTest, EachFactoryCallBuildsANewReader) {
  const CliProfile& codex = detail::profile("codex");
  auto a = codex.reader_factory(0.8);
  auto b = codex.reader_factory(0.8);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // Without a stored login the reader answers unavailable, never raises.
  EXPECT_EQ(a->read().status, "unavailable");
}

TEST_F(ProfilesTest, AHookBudgetNeverRenewsAnExpiredClaudeLogin) {
  const std::string credentials =
      R"({"claudeAiOauth": {"accessToken": "old", "refreshToken": "r", "expiresAt": 1000}})";
  const auto path = home().write("user/.claude/.credentials.json", credentials);
  const auto answer = detail::profile("claude").reader_factory(0.8)->read();
  EXPECT_EQ(answer.status, "unavailable");
  EXPECT_EQ(answer.reason, "claude credentials unavailable (refresh deferred)");
  prefetch_usage("claude", 0.8);
  EXPECT_FALSE(std::filesystem::exists(cache_path("claude")));
  EXPECT_EQ(testing::read_text(path), credentials);
}

}  // namespace
}  // namespace kestrova::handoff
