// Adapter and role records, the overlay of agents.json over the presets, and lookups.
#include "dispatch/agents/agents_fixture.hpp"

namespace {

using kestrova::dispatch::AdapterConfig;
using kestrova::json::Json;
using namespace kestrova::dispatch;
using kestrova::testing::AgentsTest;

// Checks how agent and role records are validated, normalised, merged and looked up. Most tests
// write an agents.json into the test home and then call a loader or resolver, which is expected to
// pick up the new text on that call. Errors are compared as text through failure(), which turns an
// exception into its message. The presets directory is shared state: the fixture points it at the
// shipped presets before a test and resets it afterwards. The helper here fills in name and bin so
// that a table row holds just the keys under test; a row may also override those two.
Json base(Json extra) {
  Json m = {{"name", "x"}, {"bin", "x"}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// Some rows also fix the order of checks. The weight 500 for zeta is out of range, yet the message
// is about undeclared capabilities, so that check comes first. " CODING " with 101 fails on its
// range and not as undeclared, so keys are normalised before they are compared. Field errors such
// as routingPriority 101 are collected into one message with a count instead of stopping at the
// first.
TEST_F(AgentsTest, RecordValidationMessagesTable) {
  struct Case {
    Json extra;
    std::string message;
  } cases[] = {
      {{{"input", "arg"}}, "Adapter 'x': input 'arg' requires a {prompt} placeholder in runArgs"},
      {{{"efforts", {"low"}}, {"effortArgs", {"--e"}}},
       "Adapter 'x': efforts is set but effortArgs lacks {effort}"},
      {{{"effortArgs", {"{effort}"}}}, "Adapter 'x': effortArgs is set but efforts is empty"},
      {{{"defaultModel", "m"}}, "Adapter 'x': defaultModel is set but modelArgs lacks {model}"},
      {{{"usageReader", " Nope "}},
       "Unknown usage reader ' Nope '. Known readers: antigravity-oauth, claude-oauth, "
       "codex-oauth, "
       "cursor-oauth, grok-oauth, opencode-go"},
      {{{"quotaErrorPatterns", {"ok", "(unbalanced"}}},
       "Adapter 'x': invalid quotaErrorPatterns regex: "},
      {{{"capabilities", {"coding"}}, {"capabilityWeights", {{"zeta", 500}, {"alpha", 1}}}},
       "Adapter 'x': capabilityWeights contains undeclared capabilities: alpha, zeta"},
      {{{"capabilities", {"coding"}}, {"capabilityWeights", {{" CODING ", 101}}}},
       "Adapter 'x': capability weights must be between 0 and 100"},
      {{{"routingPriority", 101}, {"quotaCooldownSeconds", 59}, {"input", "ARG"}},
       "3 validation errors for AdapterConfig: input: must be one of 'stdin', 'arg'; "
       "routingPriority: must be between 0 and 100 (got 101); quotaCooldownSeconds: must be "
       "between 60 and 604800 (got 59)"},
      {{{"runArgs", nullptr}, {"enabled", nullptr}},
       "2 validation errors for AdapterConfig: runArgs: must be a list of strings, not null; "
       "enabled: must be a boolean, not null"},
  };
  for (const auto& c : cases) {
    // A record that is wrongly accepted yields "(no failure)", which matches no row.
    std::string got = failure([&] { AdapterConfig::from_json(base(c.extra)); });
    // Compares only as many characters as the row holds, because the regex row leaves out the
    // detail that follows its colon.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.extra.dump();
  }
}

TEST_F(AgentsTest, RecordNormalisesAndRoundTrips) {
  // Each odd value exercises one rule. Capabilities are trimmed, lower-cased, stripped of blanks
  // and deduplicated, so four entries become two. "Coding" and "coding" collide as weight keys and
  // the later 20 wins. The blank key has to be dropped before the range check, or its 999 would be
  // refused.
  auto a = AdapterConfig::from_json(
      base({{"capabilities", {" Coding ", "coding", "", "REVIEW"}},
            {"family", "  "},
            {"quotaScope", " Team:X "},
            {"usageReader", " Claude-OAuth "},
            {"capabilityWeights", {{"Coding", 10}, {"coding", 20}, {" ", 999}}},
            {"input", "arg"},
            {"runArgs", {"--prompt={prompt}"}},
            {"defaultModel", ""},
            {"snake_case", 1}}));
  EXPECT_EQ(a.capabilities, std::vector<std::string>({"coding", "review"}));
  EXPECT_FALSE(a.family);
  EXPECT_EQ(a.quotaScope, "team:x");
  EXPECT_EQ(a.usageReader, "claude-oauth");
  EXPECT_EQ(a.weight("coding"), 20);
  // An empty defaultModel stays an empty string, while a blank family becomes unset; it also does
  // not trigger the check that modelArgs has {model}.
  EXPECT_EQ(a.defaultModel, "");
  EXPECT_EQ(a.detectArgs, std::vector<std::string>({"--version"}));
  // Holds only if normalising an already normalised record changes nothing.
  EXPECT_EQ(AdapterConfig::from_json(a.to_json()), a);
  // Pins the number of serialised keys, so adding a key to to_json() means updating this count.
  EXPECT_EQ(a.to_json().size(), 27u);
  EXPECT_TRUE(is_safe_model("a"));
  EXPECT_TRUE(is_safe_model("gpt-5.1/x:y_z"));
  // Punctuation that is fine inside a model name is refused as its first character; a trailing
  // newline is refused too.
  for (const char* bad : {"", ".a", "-a", "/a", ":a", "_a", "a b", "a\n"})
    EXPECT_FALSE(is_safe_model(bad)) << bad;
}

TEST_F(AgentsTest, OverlayRulesOverTheShippedPresets) {
  // Loaded before agents.json is written, as the baseline for the comparison below.
  AdapterSet shipped = load_adapters();
  ASSERT_EQ(shipped.size(), 6u);
  EXPECT_EQ(shipped.front().name, "agy");
  write_agents(R"({"agents": [
      {"name": "claude", "routingPriority": 50},
      "skipped", 3, null,
      {"name": "codex", "capabilities": ["coding"], "capabilityWeights": {}},
      {"name": "grok", "enabled": false},
      {"name": "mine", "bin": "mine-cli"},
      {"name": "mine", "displayName": "Mine"}]})");
  AdapterSet set = load_adapters();
  // Six presets plus one: the string, the number and the null are skipped, and the two "mine"
  // entries merge into a single adapter.
  ASSERT_EQ(set.size(), 7u);
  const AdapterConfig* claude = find_adapter(set, "claude");
  // Changing one field on a copy of the preset and comparing whole records proves that the overlay
  // left the other fields alone.
  AdapterConfig expected = *find_adapter(shipped, "claude");
  expected.routingPriority = 50;
  EXPECT_EQ(*claude, expected);
  // An overridden preset keeps its place; a new name goes to the end.
  EXPECT_EQ(set[1].name, "claude");
  // Lists are replaced, not merged. The entry empties capabilityWeights as well, since a weight
  // for a capability that is no longer declared would be rejected.
  EXPECT_EQ(find_adapter(set, "codex")->capabilities, std::vector<std::string>({"coding"}));
  EXPECT_FALSE(find_adapter(set, "grok")->enabled);
  // Lookup by name still finds a disabled adapter.
  EXPECT_EQ(resolve_adapter("grok").name, "grok");
  EXPECT_EQ(set.back().name, "mine");
  EXPECT_EQ(set.back().displayName, "Mine");
  // The second "mine" entry has no bin, so this value must come from the first.
  EXPECT_EQ(set.back().bin, "mine-cli");
}

TEST_F(AgentsTest, OverlayFailuresAndFileFaults) {
  std::string p = agents_json().string();
  // Names match by exact case, so "Claude" does not overlay the preset but counts as a new
  // adapter, which lacks a bin.
  write_agents(R"({"agents": [{"name": "Claude"}]})");
  EXPECT_EQ(
      failure([] { load_adapters(); }).rfind("Adapter missing name/bin: {'displayName': None", 0),
      0u);
  // An explicit empty bin overrides the preset's value and then counts as missing.
  write_agents(R"({"agents": [{"name": "claude", "bin": ""}]})");
  EXPECT_EQ(failure([] { load_adapters(); }).rfind("Adapter missing name/bin: ", 0), 0u);
  // An empty file is a parse error, not the same as having no configuration.
  write_agents("");
  EXPECT_EQ(failure([] { load_adapters(); }).rfind("Your agents.json at " + p + " is invalid: ", 0),
            0u);
  write_agents("[]");
  EXPECT_EQ(failure([] { load_adapters(); }), "Your agents.json at " + p + " is not an object");
  EXPECT_EQ(failure([] { load_roles(); }), "Your agents.json at " + p + " is not an object");
  // The two readers differ here: load_adapters() ignores an agents value that is not an array and
  // returns the presets, while read_user_config() throws.
  write_agents(R"({"agents": {"name": "x"}})");
  EXPECT_EQ(load_adapters().size(), 6u);
  EXPECT_EQ(failure([&] { read_user_config(agents_json()); }),
            "agents in " + p + " is not an array");
}

TEST_F(AgentsTest, NotFoundTextsAndTheRetiredName) {
  std::string p = agents_json().string();
  // Blanks and case are ignored for the retired name only; "claude " with its trailing blank stays
  // unknown and is quoted as typed.
  EXPECT_EQ(resolve_adapter("  GEMINI ").name, "agy");
  EXPECT_EQ(failure([] { resolve_adapter("claude "); }),
            "Unknown agent 'claude '. Available: agy, claude, codex, cursor-agent, grok, opencode. "
            "Add custom agents in " +
                p);
  // Without presets the name has no agy to resolve to, and the message still shows what the caller
  // typed. The fixture's destructor undoes this change.
  kestrova::dispatch::detail::set_presets_dir(home().root() / "no-presets");
  EXPECT_EQ(failure([] { resolve_adapter("Gemini"); }),
            "Unknown agent 'Gemini'. Available: (none). Add custom agents in " + p);
  write_agents(R"({"agents": [{"name": "Zed", "bin": "z"}, {"name": "alpha", "bin": "a"}]})");
  EXPECT_EQ(failure([] { resolve_adapter("q"); }),
            "Unknown agent 'q'. Available: Zed, alpha. Add custom agents in " + p);
  // Names other than the retired one come back untouched, blanks and case included.
  EXPECT_EQ(canonical_agent_name(" Foo "), " Foo ");
}

TEST_F(AgentsTest, RolesTable) {
  std::string p = agents_json().string();
  EXPECT_EQ(failure([] { resolve_role("x"); }),
            "Unknown role 'x'. No roles are configured; add a 'roles' block to " + p);
  // The messages contain the path of this test's home, so the table is built at run time. For agy
  // the missing modelArgs is reported ahead of the malformed "bad model", and in the last row the
  // error for "r" ends the load before "s" is mentioned. The retired name gemini is not translated
  // inside a role.
  struct Case {
    const char* roles;
    std::string message;
  } cases[] = {
      {R"({"r": "text"})",
       "Role 'r' must be an object with at least an 'agent' key, not str. Configured in " + p},
      {R"({"r": [1]})",
       "Role 'r' must be an object with at least an 'agent' key, not list. Configured in " + p},
      {R"({"r": null})",
       "Role 'r' must be an object with at least an 'agent' key, not NoneType. Configured in " + p},
      {R"({"r": 3})",
       "Role 'r' must be an object with at least an 'agent' key, not int. Configured in " + p},
      {R"({"r": 3.5})",
       "Role 'r' must be an object with at least an 'agent' key, not float. Configured in " + p},
      {R"({"r": {}})",
       "Role 'r' definition is invalid: 1 validation error for RoleConfig: agent: field required"},
      {R"({"r": {"agent": "gemini"}})",
       "Role 'r' references unknown agent 'gemini'. Configured in " + p},
      {R"({"r": {"agent": "codex", "effort": "-x"}})",
       "Role 'r' has an invalid effort '-x': use letters, digits, and . _ / : - only. Configured "
       "in " +
           p},
      {R"({"r": {"agent": "agy", "model": "bad model"}})",
       "Role 'r' specifies model 'bad model' but agent 'agy' has no modelArgs to pass it with. "
       "Configured in " +
           p},
      {R"({"r": {"agent": "codex", "model": "a b"}, "s": "bad"})",
       "Role 'r' has an invalid model 'a b': use letters, digits, and . _ / : - only. Configured "
       "in " +
           p},
  };
  for (const auto& c : cases) {
    write_agents(std::string(R"({"roles": )") + c.roles + "}");
    EXPECT_EQ(failure([] { load_roles(); }), c.message) << c.roles;
  }
  write_agents(
      R"({"roles": {"review": {"agent": "claude", "name": "other", "model": "", "effort": "high"},
                             "fast": {"agent": "codex"}}})");
  // Roles are found by their key in the file; the name field inside may differ and is kept as
  // given.
  EXPECT_EQ(resolve_role("review").name, "other");
  // An empty model is accepted here although is_safe_model("") is false.
  EXPECT_EQ(resolve_role("review").model, "");
  // Role lookup is case-sensitive, and the names are listed sorted, not in file order.
  EXPECT_EQ(failure([] { resolve_role("Review"); }),
            "Unknown role 'Review'. Available: fast, review. Configure roles in " + p);
  // A roles value of the wrong type counts as no roles, unlike a wrong type at the root of the
  // file.
  write_agents(R"({"roles": []})");
  EXPECT_TRUE(load_roles().empty());
}

}  // namespace
