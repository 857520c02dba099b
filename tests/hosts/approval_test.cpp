// The checkpoint approval writers of the six hosts over real files in a
// temporary home: one table of fixtures, each run as a dry run and for real.
#include "kestrova/hosts/approval.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "hosts/host_files.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "support/harness.hpp"
#include "support/unprivileged.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::write_text;
using testing::backups_of;
using testing::mode_of;
using testing::snapshot_tree;

constexpr const char* kDir = "<dir>";
constexpr const char* kUnreadable = "<unreadable>";
constexpr const char* kMissing = "<missing>";

struct Row {
  const char* name;
  const char* cli;
  const char* file;              // below the home
  const char* content;           // or one of the markers above
  const char* action;            // of the real run
  const char* detail;            // prefix; "{path}" stands for the file's path
  const char* golden = nullptr;  // the new text of a "configured" row
};

const char* const kClaudeNew = R"~({
  "permissions": {
    "allow": [
      "mcp__kestrova__session"
    ]
  }
}
)~";

const char* const kGrokRules =
    R"~(rules = [{ action = "allow", tool = "MCPTool", pattern = "kestrova__session" }])~";

std::string grok_new() {
  return std::string("\n[permission]\n") + kGrokRules + "\n";
}

const std::vector<Row>& rows() {
  static const std::string grok_fresh = grok_new();
  // A CRLF file keeps its line ends, the new line's included.
  static const std::string grok_crlf = std::string("[permission]\r\nmode = \"ask\"\r\n\r\n") +
                                       kGrokRules + "\r\n[ui]\r\ntheme = \"x\"\r\n";
  static const std::string grok_appended = "# mine\nmodel = \"g\"\n" + grok_new();
  static const std::string claude_bom_new = std::string("\xEF\xBB\xBF") + kClaudeNew;
  static const std::string grok_bom_new =
      std::string("\xEF\xBB\xBF[permission]\n") + kGrokRules + "\n";
  static const std::string grok_inline = std::string(
      "[permission]\nrules = [{ action = \"deny\", tool = \"Bash\" }, { action = \"allow\", tool = "
      "\"Read\" }, { action = \"allow\", tool = \"MCPTool\", pattern = \"kestrova__session\" }] # "
      "keep\n");
  static const std::string grok_multi = std::string(
      "[permission]\nrules = [\n  { action = \"allow\", tool = \"Read\" }, { "
      "action = \"allow\", tool = \"MCPTool\", pattern = \"kestrova__session\" "
      "}]\n");
  static const std::vector<Row> table = {
      // Claude Code: the permission-list family.
      {"claude_missing", "claude", ".claude/settings.json", kMissing, "configured", nullptr,
       kClaudeNew},
      {"claude_empty", "claude", ".claude/settings.json", "", "error", "Invalid JSON at {path}: "},
      {"claude_comment", "claude", ".claude/settings.json", "{ // mine\n}\n", "error",
       "Invalid JSON at {path}: "},
      {"claude_crlf", "claude", ".claude/settings.json", "{\r\n  \"model\": \"opus\"\r\n}\r\n",
       "configured", nullptr,
       "{\r\n  \"model\": \"opus\",\r\n  \"permissions\": {\r\n    \"allow\": [\r\n      "
       "\"mcp__kestrova__session\"\r\n    ]\r\n  "
       "}\r\n}\r\n"},
      // Claude Code reads past a byte-order mark; the write keeps it.
      {"claude_bom", "claude", ".claude/settings.json", "\xEF\xBB\xBF{}", "configured", nullptr,
       claude_bom_new.c_str()},
      {"claude_not_utf8", "claude", ".claude/settings.json", "{\"a\": \"\xff\"}", "error",
       "Unable to read {path}: "},
      {"claude_directory", "claude", ".claude/settings.json", kDir, "error",
       "{path} is not a regular file"},
      {"claude_unreadable", "claude", ".claude/settings.json", kUnreadable, "error",
       "Unable to read {path}: "},
      {"claude_covering_deny", "claude", ".claude/settings.json",
       R"~({"permissions": {"allow": ["mcp__kestrova__session"], "deny": ["mcp__kestrova__*"]}})~",
       "manual_setup", "claude: explicit deny 'mcp__kestrova__*' matches"},
      {"claude_deny_not_string_array", "claude", ".claude/settings.json",
       R"~({"permissions": {"deny": [1]}})~", "error", "permission rules must be a string array"},
      {"claude_permissions_array", "claude", ".claude/settings.json", R"~({"permissions": []})~",
       "error", "permissions in {path} is not an object"},
      {"claude_ask_rule_ignored", "claude", ".claude/settings.json",
       R"~({"permissions": {"ask": ["*"]}})~", "configured", nullptr,
       "{\n  \"permissions\": {\n    \"ask\": [\n      \"*\"\n    ],\n    \"allow\": [\n      "
       "\"mcp__kestrova__session\"\n    ]\n  }\n}\n"},
      {"claude_wildcard_allow", "claude", ".claude/settings.json",
       R"~({"permissions": {"allow": ["mcp__kestrova__*"]}, "name": "caf\u00e9 é"})~", "configured",
       nullptr,
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__kestrova__*\",\n      "
       "\"mcp__kestrova__session\"\n    "
       "]\n  },\n  \"name\": \"caf\\u00e9 \\u00e9\"\n}\n"},
      {"claude_already", "claude", ".claude/settings.json",
       R"~({"permissions": {"allow": ["mcp__kestrova__session"]}})~", "already_configured",
       nullptr},
      {"claude_big_integer", "claude", ".claude/settings.json",
       R"~({"n": 123456789012345678901234567890})~", "error", "JSON at {path} holds"},
      {"claude_lone_surrogate", "claude", ".claude/settings.json", R"~({"s": "\ud800x"})~", "error",
       "JSON at {path} holds"},
      {"claude_number_beyond_double", "claude", ".claude/settings.json", R"~({"x": -1.5e400})~",
       "error", "JSON at {path} holds"},
      // Cursor shares the writer; its own rule text.
      {"cursor_missing", "cursor", ".cursor/cli-config.json", kMissing, "configured", nullptr,
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"Mcp(kestrova:session)\"\n    ]\n  "
       "}\n}\n"},
      {"cursor_null_permissions", "cursor", ".cursor/cli-config.json",
       R"~({"permissions": null, "v": 1})~", "configured", nullptr,
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"Mcp(kestrova:session)\"\n    ]\n  },\n  "
       "\"v\": 1\n}\n"},
      {"cursor_server_only_deny", "cursor", ".cursor/cli-config.json",
       R"~({"permissions": {"deny": ["Mcp(kestrova)"], "allow": ["Mcp(kestrova:session)"]}})~",
       "already_configured", nullptr},
      // Antigravity: ask outranks allow; any covering allow counts.
      {"agy_missing", "agy", ".gemini/antigravity-cli/settings.json", kMissing, "configured",
       nullptr,
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp(kestrova/session)\"\n    ]\n  "
       "}\n}\n"},
      {"agy_ask_rule", "agy", ".gemini/antigravity-cli/settings.json",
       R"~({"permissions": {"ask": ["*"], "allow": ["mcp(kestrova/session)"]}})~", "manual_setup",
       "agy: ask rule '*' matches Kestrova's checkpoint session tool and outranks allow"},
      {"agy_covering_deny", "agy", ".gemini/antigravity-cli/settings.json",
       R"~({"permissions": {"deny": ["mcp(*)"], "ask": ["*"]}})~", "manual_setup",
       "agy: explicit deny 'mcp(*)'"},
      {"agy_wildcard_allow", "agy", ".gemini/antigravity-cli/settings.json",
       R"~({"permissions": {"allow": ["mcp(kestrova/*)"]}})~", "already_configured", nullptr},
      {"agy_allow_string", "agy", ".gemini/antigravity-cli/settings.json",
       R"~({"permissions": {"allow": "x"}})~", "error",
       "permissions.allow in {path} is not a string array"},
      {"agy_not_utf8", "agy", ".gemini/antigravity-cli/settings.json", "\xc3\x28", "error",
       "Unable to read {path}: "},
      // OpenCode: JSONC keeps its comments, a global value is never touched.
      {"opencode_missing", "opencode", ".config/opencode/opencode.jsonc", kMissing, "configured",
       nullptr, "{\n  \"permission\": {\n    \"kestrova_session\": \"allow\"\n  }\n}\n"},
      {"opencode_jsonc_comment", "opencode", ".config/opencode/opencode.jsonc", "{\n  // mine\n}\n",
       "configured", nullptr,
       "{\n  // mine\n  \"permission\": {\n    \"kestrova_session\": \"allow\"\n  }\n}\n"},
      {"opencode_jsonc_in_permission", "opencode", ".config/opencode/opencode.jsonc",
       "{\n  \"permission\": {\n    \"edit\": \"ask\", // careful\n  },\n}\n", "configured",
       nullptr,
       "{\n  \"permission\": {\n    \"edit\": \"ask\", // careful\n    \"kestrova_session\": "
       "\"allow\"\n  },\n}\n"},
      {"opencode_jsonc_broken", "opencode", ".config/opencode/opencode.jsonc",
       "{\n  \"permission\": // mine\n}\n", "manual_setup",
       "OpenCode JSONC at {path} contains comments"},
      {"opencode_jsonc_not_utf8", "opencode", ".config/opencode/opencode.jsonc",
       "{\"a\": \"\xfe\"}", "error", "Unable to read {path}: "},
      {"opencode_json_comment", "opencode", ".config/opencode/opencode.json", "{ /* c */\n}",
       "configured", nullptr,
       "{ /* c */\n  \"permission\": {\n    \"kestrova_session\": \"allow\"\n  }\n}"},
      {"opencode_json_broken", "opencode", ".config/opencode/opencode.json", "{,}", "error",
       "Invalid JSON at {path}: "},
      {"opencode_global_value", "opencode", ".config/opencode/opencode.json",
       R"~({"permission": "ask"})~", "manual_setup", "OpenCode has a global permission value"},
      {"opencode_covering_ask", "opencode", ".config/opencode/opencode.json",
       R"~({"permission": {"kestrova_session": "allow", "*": "ask"}})~", "manual_setup",
       "OpenCode permission '*'='ask' matches"},
      {"opencode_capital_allow", "opencode", ".config/opencode/opencode.json",
       R"~({"theme": "x", "permission": {"kestrova_session": "Allow", "edit": "deny"}})~",
       "configured", nullptr,
       "{\n  \"theme\": \"x\",\n  \"permission\": {\n    \"edit\": \"deny\",\n    "
       "\"kestrova_session\": \"allow\"\n  "
       "}\n}\n"},
      {"opencode_already", "opencode", ".config/opencode/opencode.jsonc",
       "{\"permission\": {\"kestrova_session\": \"allow\"}}", "already_configured", nullptr},
      // Grok: text-level edit of [permission].rules.
      {"grok_missing", "grok", ".grok/config.toml", kMissing, "configured", nullptr,
       grok_fresh.c_str()},
      {"grok_empty", "grok", ".grok/config.toml", "", "configured", nullptr, grok_fresh.c_str()},
      {"grok_comment_no_newline", "grok", ".grok/config.toml", "# mine\nmodel = \"g\"",
       "configured", nullptr, grok_appended.c_str()},
      {"grok_crlf", "grok", ".grok/config.toml",
       "[permission]\r\nmode = \"ask\"\r\n\r\n[ui]\r\ntheme = \"x\"\r\n", "configured", nullptr,
       grok_crlf.c_str()},
      {"grok_bom", "grok", ".grok/config.toml", "\xEF\xBB\xBF[permission]\n", "configured", nullptr,
       grok_bom_new.c_str()},
      {"grok_not_utf8", "grok", ".grok/config.toml", "a = \"\xff\"\n", "error",
       "Unable to read {path}: "},
      {"grok_directory", "grok", ".grok/config.toml", kDir, "error",
       "{path} is not a regular file"},
      {"grok_header_trailing_comment", "grok", ".grok/config.toml",
       "[permission] # mine\nmode = \"ask\"\n", "manual_setup",
       "{path}: the checkpoint rule could not be added safely (Invalid TOML"},
      {"grok_inline_array_trailing_comma", "grok", ".grok/config.toml",
       "[permission]\nrules = [{ action = \"deny\", tool = \"Bash\" }, { action = \"allow\", tool "
       "= \"Read\" "
       "},] # keep\n",
       "configured", nullptr, grok_inline.c_str()},
      {"grok_multi_line_array", "grok", ".grok/config.toml",
       "[permission]\nrules = [\n  { action = \"allow\", tool = \"Read\" },\n]\n", "configured",
       nullptr, grok_multi.c_str()},
      {"grok_covering_deny", "grok", ".grok/config.toml",
       "[[permission.rules]]\naction = \"deny\"\n\n[[permission.rules]]\naction = \"allow\"\n",
       "manual_setup", "grok: explicit deny '*' matches"},
      {"grok_wildcard_allow", "grok", ".grok/config.toml",
       "[permission]\nrules = [{ action = \"ALLOW\", pattern = \"kestrova__*\" }]\n",
       "already_configured", nullptr},
      {"grok_rules_string", "grok", ".grok/config.toml", "[permission]\nrules = \"x\"\n",
       "manual_setup", "permission.rules in {path} is not an array of tables"},
      {"grok_array_of_tables", "grok", ".grok/config.toml",
       "[[permission.rules]]\naction = \"allow\"\ntool = \"Read\"\n", "manual_setup",
       "{path}: the checkpoint rule could not be added safely (Invalid TOML"},
      // Codex: the per-tool approval in the server's own table.
      {"codex_missing", "codex", ".codex/config.toml", kMissing, "manual_setup",
       "codex: register the Kestrova MCP server first"},
      {"codex_no_server_table", "codex", ".codex/config.toml",
       "[mcp_servers.other]\ncommand = \"o\"\n", "manual_setup",
       "codex: register the Kestrova MCP server first"},
      {"codex_server", "codex", ".codex/config.toml",
       "# mine\n[mcp_servers.kestrova]\ncommand = \"k\"\n", "configured", nullptr,
       "# mine\n[mcp_servers.kestrova]\ncommand = "
       "\"k\"\n\n[mcp_servers.kestrova.tools.session]\napproval_mode = "
       "\"approve\"\n"},
      {"codex_crlf_other_mode", "codex", ".codex/config.toml",
       "[mcp_servers.kestrova]\r\ncommand = \"k\"\r\n[mcp_servers.kestrova.tools.session]\r\n  "
       "approval_mode=\"ask\" "
       "  # keep me\r\n[other]\r\n",
       "configured", nullptr,
       "[mcp_servers.kestrova]\r\ncommand = \"k\"\r\n[mcp_servers.kestrova.tools.session]\r\n  "
       "approval_mode = "
       "\"approve\"   # keep me\r\n[other]\r\n"},
      {"codex_dotted_key_approval", "codex", ".codex/config.toml",
       "[mcp_servers.kestrova]\ncommand = \"k\"\ntools.session.approval_mode = \"approve\"\n",
       "already_configured", nullptr},
      // Dotted keys and inline tables are set in the form the user wrote.
      {"codex_dotted_key_other", "codex", ".codex/config.toml",
       "[mcp_servers.kestrova]\ncommand = \"k\"\ntools.session.approval_mode = \"ask\"\n",
       "configured", nullptr,
       "[mcp_servers.kestrova]\ncommand = \"k\"\ntools.session.approval_mode = \"approve\"\n"},
      {"codex_inline_table", "codex", ".codex/config.toml",
       "[mcp_servers]\nkestrova = { command = \"k\" }\n", "configured", nullptr,
       "[mcp_servers]\nkestrova = { command = \"k\", tools = { session = { approval_mode = "
       "\"approve\" } } }\n"},
      {"codex_header_trailing_comment", "codex", ".codex/config.toml",
       "[mcp_servers.kestrova]\ncommand = \"k\"\n[mcp_servers.kestrova.tools.session] # "
       "mine\napproval_mode = "
       "\"ask\"\n",
       "manual_setup", "{path}: the checkpoint rule could not be added safely (Invalid TOML"},
      {"codex_server_disabled", "codex", ".codex/config.toml",
       "[mcp_servers.kestrova]\nenabled = false\n", "manual_setup",
       "codex: mcp_servers.kestrova.enabled=false disables the checkpoint server"},
      // Codex reads past a byte-order mark; the write keeps it.
      {"codex_bom", "codex", ".codex/config.toml", "\xEF\xBB\xBF[mcp_servers.kestrova]\n",
       "configured", nullptr,
       "\xEF\xBB\xBF[mcp_servers.kestrova]\n\n[mcp_servers.kestrova.tools.session]\napproval_mode "
       "= "
       "\"approve\"\n"},
      {"codex_not_utf8", "codex", ".codex/config.toml", "# \xff\n", "error",
       "Unable to read {path}: "},
      {"codex_unreadable", "codex", ".codex/config.toml", kUnreadable, "error",
       "Unable to read {path}: "},
  };
  return table;
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class ApprovalWriters : public kestrova::testing::HomeTest,
                        public ::testing::WithParamInterface<Row> {};

void place(const stdfs::path& file, const std::string& content) {
  if (content == kMissing) return;
  if (content == kDir) {
    stdfs::create_directories(file);
    return;
  }
  if (content == kUnreadable) {
    write_text(file, "{}");
    ::chmod(file.c_str(), 0);
    return;
  }
  write_text(file, content);
}

std::string expand(std::string text, const stdfs::path& path) {
  const auto at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path.string());
  return text;
}

TEST_P(ApprovalWriters, DryRunDecidesLikeTheRealRunAndTheRealRunIsSafe) {
  const Row& row = GetParam();
  if (std::string(row.content) == kUnreadable && ::geteuid() == 0)
    return kestrova::testing::rerun_as_unprivileged_user();
  const stdfs::path home = this->home().user_home();
  const stdfs::path file = home / row.file;
  place(file, row.content);
  const unsigned before_mode = std::string(row.content) == kMissing ? 0u : mode_of(file);
  const auto before = snapshot_tree(home);
  const std::string action = row.action;
  const std::string detail = row.detail ? expand(row.detail, file) : "";

  const Json dry = write_checkpoint_approval(row.cli, {home, false, true});
  EXPECT_EQ(dry["action"], action == "configured" ? "would_configure" : action) << dry.dump();
  EXPECT_EQ(snapshot_tree(home), before) << "a dry run touched the home";

  const Json real = write_checkpoint_approval(row.cli, {home, true, false});
  EXPECT_EQ(real["action"], action) << real.dump();
  EXPECT_EQ(real["cli"], row.cli);
  EXPECT_EQ(real["path"], file.string());
  if (!detail.empty()) {
    ASSERT_TRUE(real.contains("detail")) << real.dump();
    EXPECT_TRUE(text::starts_with(real["detail"].get<std::string>(), detail)) << real["detail"];
  }
  if (action != "configured") {
    EXPECT_EQ(snapshot_tree(home), before) << "a refusal changed the home";
    EXPECT_TRUE(real["backup"].is_null());
    if (action == "manual_setup") {
      EXPECT_TRUE(real.contains("setup_step"));
    }
    return;
  }
  ASSERT_NE(row.golden, nullptr);
  EXPECT_EQ(kestrova::testing::read_text(file), row.golden);
  // A new file is owner-only; an existing one keeps the mode the user gave it.
  EXPECT_EQ(mode_of(file), std::string(row.content) == kMissing ? 0600u : before_mode);
  const auto backups = backups_of(file);
  if (std::string(row.content) == kMissing) {
    EXPECT_TRUE(backups.empty());
    EXPECT_TRUE(real["backup"].is_null());
  } else {
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(real["backup"], backups[0].string());
    EXPECT_EQ(kestrova::testing::read_text(backups[0]),
              row.content);  // the exact bytes, CRLF included
    EXPECT_EQ(mode_of(backups[0]), 0600u);
  }
  EXPECT_EQ(checkpoint_approval_status(row.cli, home)["configured"], true)
      << checkpoint_approval_status(row.cli, home).dump();
  // A second run finds the approval and writes nothing.
  const auto after = snapshot_tree(home);
  EXPECT_EQ(write_checkpoint_approval(row.cli, {home})["action"], "already_configured");
  EXPECT_EQ(snapshot_tree(home), after);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ApprovalWriters, ::testing::ValuesIn(rows()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrova::hosts
