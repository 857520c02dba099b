// The hook blocks, the recognisers, repointing, the two writers and the
// Codex hooks status.
#include "kestrova/hosts/hooks.hpp"

#include <gtest/gtest.h>

#include "hosts/host_files.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::HomeTest;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

TEST(HookBuilders, Shapes) {
  const Json doc = bundled_codex_hooks_config();
  std::vector<std::string> events;
  for (const auto& item : doc["hooks"].items()) events.push_back(item.key());
  EXPECT_EQ(events, codex_hook_events());
  EXPECT_EQ(
      json::dump(kestrova_hook_block("SessionStart"), json::compact()),
      R"~({"hooks":[{"type":"command","command":"kestrova-codex-hook","commandWindows":"kestrova-codex-hook",)~"
      R"~("timeout":3,"additionalContextLimit":8000}],"matcher":"startup|resume|clear|compact"})~");
  EXPECT_FALSE(kestrova_hook_block("sessionstart").contains("matcher"));
  EXPECT_EQ(json::dump(claude_stop_hook_block(), json::compact()),
            R"~({"hooks":[{"type":"command","command":"kestrova-claude-hook","timeout":5}]})~");
}

TEST(HookRecognisers, Cases) {
  struct Case {
    const char* command;
    bool own;
  } cases[] = {
      {"kestrova-codex-hook", true},
      {"/opt/k/kestrova-codex-hook", true},
      {"C:\\k\\kestrova-codex-hook.exe\"", true},
      {"'/usr/bin/kestrova' -m kestrova.codex_hook", true},
      {"x -m kestrova.codex_hook.main", true},
      {"parlowen-codex-hook", false},
      {"my-kestrova-codex-hook", false},
      {"kestrova-codex-hook-wrapper", false},
      {"kestrova-codex-hook2", false},
      {"kestrova-codex-hook.EXE", false},
      {"x.kestrova.codex_hook", false},
      {"kestrova.codex_hooks", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hook_command_is_kestrova(c.command, CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE), c.own)
        << c.command;
  EXPECT_TRUE(
      value_mentions_codex_hook(Json::parse(R"~([{"a": [{"b": "x/kestrova-codex-hook.exe"}]}])~")));
  EXPECT_TRUE(value_mentions_codex_hook("run kestrova.codex_hook"));
  EXPECT_FALSE(value_mentions_codex_hook("run kestrova.codex_hook", "other"));
  EXPECT_FALSE(value_mentions_codex_hook(Json::parse(R"~({"kestrova-codex-hook": 1})~")));
  EXPECT_FALSE(value_mentions_codex_hook("parlowen-codex-hook"));
}

TEST(HookRepoint, RewritesOnlyTheProductsPathCommands) {
  Json hooks = Json::parse(R"~({"Stop": [{"hooks": [
      {"command": "C:\\old\\kestrova-codex-hook.exe", "commandWindows": "C:\\old\\kestrova-codex-hook.exe"},
      {"command": "  kestrova-codex-hook "},
      {"command": "kestrova-codex-hook --verbose"},
      {"command": "KESTROVA-CODEX-HOOK.EXE"},
      {"command": "/opt/kestrova-codex-hook-wrapper"}]}]})~");
  EXPECT_TRUE(repoint_hook_commands(hooks, CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE,
                                    "C:\\Program Files\\K\\kestrova.exe"));
  const Json& items = hooks["Stop"][0]["hooks"];
  EXPECT_EQ(items[0]["command"], "'C:\\Program Files\\K\\kestrova.exe' -m kestrova.codex_hook");
  EXPECT_EQ(items[0]["commandWindows"],
            "\"C:\\Program Files\\K\\kestrova.exe\" -m kestrova.codex_hook");
  EXPECT_EQ(items[1]["command"], "  kestrova-codex-hook ");
  EXPECT_EQ(items[2]["command"], "'C:\\Program Files\\K\\kestrova.exe' -m kestrova.codex_hook");
  EXPECT_EQ(items[3]["command"], "KESTROVA-CODEX-HOOK.EXE");
  EXPECT_EQ(items[4]["command"], "/opt/kestrova-codex-hook-wrapper");
}

class HookWriters : public HomeTest {
 protected:
  stdfs::path user() { return home().user_home(); }
  HookOptions opts(bool force = false, bool dry = false) {
    return {user(), force, dry, "/x/kestrova"};
  }
};

TEST_F(HookWriters, CodexFileRows) {
  const stdfs::path file = user() / ".codex/hooks.json";
  struct Case {
    const char* content;  // null: no file
    const char* action;
    const char* detail;
  } cases[] = {
      {nullptr, "configured", nullptr},
      {"", "error", "Invalid JSON at "},
      {"[]", "error", "hooks file "},
      {R"~({"hooks": []})~", "error", "{path}: hooks is not an object"},
      {R"~({"hooks": {"Stop": {}}})~", "error", "{path}: hooks.Stop is not an array"},
      {"{\"a\": \"\xff\"}", "error", "Unable to read "},
      {R"~({"hooks": {"SessionStart": ["kestrova.codex_hook"], "Stop": ["/o/kestrova-codex-hook"],
            "PostToolUse": ["kestrova-codex-hook"], "SessionEnd": ["kestrova-codex-hook"]}})~",
       "already_configured", nullptr},
      {R"~({"hooks": {"Stop": [{"hooks": [{"command": "parlowen-codex-hook"}]}]}, "x": "é"})~",
       "configured", nullptr},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(user() / ".codex");
    if (c.content) write_text(file, c.content);
    const auto before = testing::snapshot_tree(user());
    std::string detail = c.detail ? c.detail : "";
    if (auto at = detail.find("{path}"); at != std::string::npos)
      detail.replace(at, 6, file.string());
    const std::string action = c.action;
    const Json dry = write_codex_hooks(opts(false, true));
    EXPECT_EQ(dry["action"], action == "configured" ? "would_configure" : action) << dry.dump();
    EXPECT_EQ(testing::snapshot_tree(user()), before);
    const Json real = write_codex_hooks(opts());
    EXPECT_EQ(real["action"], action) << real.dump();
    EXPECT_EQ(real["cli"], "codex-hook");
    if (action == "error") {
      EXPECT_TRUE(text::starts_with(real["detail"].get<std::string>(), detail)) << real.dump();
      EXPECT_EQ(testing::snapshot_tree(user()), before);
    } else if (action == "configured") {
      EXPECT_TRUE(file_has_kestrova_hooks(file));
      EXPECT_EQ(write_codex_hooks(opts())["action"], "already_configured");
    }
  }
  // The former-name entries stay beside the new blocks.
  const Json status = codex_hooks_status(user(), user());
  EXPECT_EQ(status["paths"], Json::array({file.string()}));
  EXPECT_EQ(status["legacy_paths"], Json::array({file.string()}));
  EXPECT_EQ(status["project_path"], file.string());
  EXPECT_TRUE(text::ends_with(read_text(file),
                              "\"x\": \"\\u00e9\",\n  \"description\": \"Privacy-safe standalone "
                              "Kestrova lifecycle for Codex sessions.\"\n}\n"));
  EXPECT_EQ(codex_hooks_status(user(), std::nullopt)["project_path"], nullptr);
}

TEST_F(HookWriters, NewCodexFileAndClaudeSettings) {
  EXPECT_EQ(write_codex_hooks(opts())["backup"], nullptr);
  Json expected = bundled_codex_hooks_config();
  Json written = Json::parse(read_text(user() / ".codex/hooks.json"));
  EXPECT_EQ(written.begin().key(), "hooks");  // hooks first, then the description
  EXPECT_EQ(written["hooks"], expected["hooks"]);

  const stdfs::path settings = user() / ".claude/settings.json";
  write_text(
      settings,
      R"~({"model": "x", "hooks": {"Stop": [{"hooks": [{"command": "/opt/x/kestrova-claude-hook"}]}],
                        "PostToolUse": [{"hooks": [{"command": "my-kestrova-claude-hook"}]}]}})~");
  const Json real = write_claude_hooks(opts());
  EXPECT_EQ(real["action"], "configured");
  const Json after = Json::parse(read_text(settings));
  EXPECT_EQ(after["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(after["hooks"]["PostToolUse"].size(), 2u);
  EXPECT_EQ(read_text(real["backup"].get<std::string>()).substr(0, 10), "{\"model\": ");
  EXPECT_EQ(write_claude_hooks(opts(true, true))["action"],
            "would_configure");  // the /opt path would be repointed
  EXPECT_EQ(write_claude_hooks(opts(false, true))["action"], "already_configured");
  write_text(settings, R"~({"hooks": []})~");
  EXPECT_EQ(write_claude_hooks(opts(false, true))["detail"],
            settings.string() + ": hooks is not an object");
}

}  // namespace
}  // namespace kestrova::hosts
