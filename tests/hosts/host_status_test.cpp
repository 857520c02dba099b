// The registration probes, the JSON-file host states and the host status.
#include "kestrova/hosts/host_status.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::HomeTest;
using kestrova::testing::write_text;

TEST(Probes, JsonCases) {
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {"", false},
      {"nope", false},
      {"{\"kestrova\": {}}\nmore", false},
      {"{\"kestrova\": 1}", true},
      {"{\"mcpServers\": {\"kestrova\": {}}}", true},
      {"{\"mcpServers\": [\"kestrova\"]}", true},
      {"{\"mcpServers\": null}", false},
      {"{\"mcpServers\": {}, \"servers\": [{\"name\": \"kestrova\"}]}", true},
      {"{\"servers\": {\"kestrova\": {}}}", false},
      {"[{\"name\": \"kestrova\"}]", true},
      {"[{\"name\": \"Kestrova\"}]", false},
      {"[\"kestrova\"]", false},
      {"\xEF\xBB\xBF{\"kestrova\": 1}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_has_kestrova(c.text), c.found) << c.text;
  EXPECT_TRUE(json_has_legacy("{\"mcpServers\": {\"parlowen\": {}}}"));
}

TEST(Probes, TextCases) {
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {"kestrova: kestrova -m kestrova.server", true},
      {"  \u2713 kestrova  connected", true},
      {"- KESTROVA", true},
      {"\u25cfkestrova", true},
      {"-\tkestrova:", true},
      {"\x1b[32m\u2713\x1b[0m kestrova", true},
      {"other\nkestrova", true},
      {"kestrova\r\n", true},
      // A host's state mark after (or instead of) the list mark.
      {"\u2717 kestrova: /gone/kestrova -m kestrova.server (stdio) - Disconnected", true},
      {"\u25cf  \u2717 kestrova \x1b[90mfailed", true},
      {"\u25cf  \u25cb kestrova disabled", true},
      {"\u2026 kestrova: k (stdio) - Connecting", true},
      {"\u2717 \u2717 kestrova", false},
      {"\u2717 kestrova-dev", false},
      {"kestrova-dev", false},
      {"kestrova.server", false},
      {"server kestrova", false},
      {"** kestrova", false},
      {"\u2022 kestrova", false},
      {"{\n  \"kestrova\": {}\n}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(text_has_kestrova(c.text), c.found) << c.text;
  EXPECT_TRUE(text_has_legacy("parlowen: needs approval"));
}

class HostStatus : public HomeTest {
 protected:
  stdfs::path user() { return home().user_home(); }
  // Resolves every executable to a fake path; records the listings run.
  StatusOptions options(const std::map<std::string, CommandResult>& listings, bool probe = true) {
    StatusOptions o;
    o.user_home = user();
    o.probe_hosts = probe;
    o.resolver = [](const std::string& name) -> std::optional<std::string> {
      if (name == "missing") return std::nullopt;
      return "/fake/" + name;
    };
    o.runner = [this, listings](const std::string& bin, const std::vector<std::string>& args) {
      ran.push_back(bin + " " + text::join(args, " "));
      const auto it = listings.find(bin);
      return it == listings.end() ? CommandResult{1, "", "", false} : it->second;
    };
    return o;
  }
  std::vector<std::string> ran;
};

TEST_F(HostStatus, JsonFileStates) {
  const stdfs::path cursor = user() / ".cursor/mcp.json";
  struct Case {
    const char* content;
    bool configured;
    const char* detail;  // prefix, or null
  } cases[] = {
      {"{\"mcpServers\": {\"kestrova\": {}}}", true, nullptr},
      {"{\"mcpServers\": {\"Kestrova\": {}}}", false, nullptr},
      {"{\"mcpServers\": null}", false, nullptr},
      {"{\"mcpServers\": [\"kestrova\"]}", false, "mcpServers in "},
      {"{x", false, "Invalid JSON at "},
      {"[]", false, "Cursor config "},
      {"{\"a\": \"\xff\"}", false, "Unable to read "},
  };
  for (const Case& c : cases) {
    write_text(cursor, c.content);
    const EntryState state = cursor_config_state(user());
    EXPECT_EQ(state.configured, c.configured) << c.content;
    EXPECT_EQ(state.detail.has_value(), c.detail != nullptr) << c.content;
    if (c.detail) {
      EXPECT_TRUE(text::starts_with(*state.detail, c.detail)) << *state.detail;
    }
  }
  write_text(cursor, "{\"mcpServers\": [\"kestrova\"]}");
  EXPECT_TRUE(cursor_is_configured(user()));
  const stdfs::path opencode = user() / ".config/opencode/opencode.json";
  write_text(opencode, "{\"mcp\": {\"kestrova\": {}, \"servers\": {}}}");
  EXPECT_FALSE(opencode_config_state(user()).configured);
  write_text(opencode, "{\"mcp\": {\"kestrova\": {}, \"servers\": []}}");
  EXPECT_TRUE(opencode_config_state(user()).configured);
  write_text(opencode, "{\"mcp\": \"x\"}");
  EXPECT_EQ(opencode_config_state(user()).detail,
            "mcp in " + opencode.string() + " is not an object");
  // OpenCode reads its file as JSONC, and so does every check of it.
  write_text(user() / ".config/opencode/opencode.jsonc",
             "{ // c\n  \"mcp\": {\"kestrova\": {},}, /* d */\n}");
  EXPECT_EQ(opencode_config_state(user()).configured, true);
  EXPECT_FALSE(opencode_config_state(user()).detail);
  write_text(user() / ".config/opencode/opencode.jsonc", "{ // c\n");
  EXPECT_TRUE(text::starts_with(*opencode_config_state(user()).detail, "Invalid JSON at "));
}

TEST_F(HostStatus, LegacyNote) {
  Json status = {{"detail", "MCP list command failed"}};
  EXPECT_EQ(with_legacy_note(status, true)["detail"], "MCP list command failed " + legacy_note());
  Json none = {{"detail", nullptr}};
  EXPECT_EQ(with_legacy_note(none, true)["detail"], legacy_note());
  Json unchanged = {{"detail", nullptr}};
  EXPECT_FALSE(with_legacy_note(unchanged, false).contains("legacy"));
}

TEST_F(HostStatus, ListingsAndShortcuts) {
  const std::map<std::string, CommandResult> listings = {
      {"/fake/codex", {0, R"({"mcpServers": {"kestrova": {}}})", "", false}},
      {"/fake/claude", {0, "kestrova: x - NEEDS APPROVAL\nparlowen: y", "", false}},
      {"/fake/agy", {1, "", "  boom \n", false}},
      {"/fake/grok", {0, "", "parlowen: old", false}},
  };
  const Json codex = cli_status("codex", options(listings));
  EXPECT_EQ(codex["configured"], true);
  EXPECT_EQ(codex["detail"], nullptr);
  const Json claude = cli_status("claude", options(listings));
  EXPECT_EQ(
      claude["detail"],
      "Configured; client approval or a trusted workspace is still required. " + legacy_note());
  std::vector<std::string> keys;
  for (const auto& item : claude.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cli", "installed", "supported", "configured", "detail",
                                            "legacy", "checkpoint_approval"}));
  EXPECT_EQ(cli_status("gemini", options(listings))["detail"], "boom");
  const Json grok = cli_status("grok", options(listings));
  EXPECT_EQ(grok["configured"], false);
  EXPECT_EQ(grok["detail"], legacy_note());
  ran.clear();
  const Json unprobed = cli_status("codex", options(listings, false));
  EXPECT_EQ(unprobed["detail"], "not probed");
  write_text(user() / ".cursor/mcp.json", "{\"mcpServers\": {\"kestrova\": {}}}");
  EXPECT_EQ(cli_status("cursor", options(listings, false))["configured"], true);
  EXPECT_TRUE(ran.empty());
  StatusOptions none = options(listings);
  none.resolver = [](const std::string&) { return std::nullopt; };
  const Json missing = cli_status("opencode", none);
  EXPECT_FALSE(missing.contains("detail"));
  EXPECT_TRUE(missing.contains("checkpoint_approval"));
  EXPECT_THROW(cli_status("Codex", options(listings)), InvalidArgument);
}

}  // namespace
}  // namespace kestrova::hosts
