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
  // The lines a first run writes: here neither the bare name nor a link
  // beside the executable starts, so the module form; Windows the bare name.
  EXPECT_EQ(items[0]["command"], "'C:\\Program Files\\K\\kestrova.exe' -m kestrova.codex_hook");
  EXPECT_EQ(items[0]["commandWindows"], "kestrova-codex-hook");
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
  // Neither the bare name nor a link beside /x/kestrova starts anything
  // here: the blocks run the module form.
  const std::string codex_line = "/x/kestrova -m kestrova.codex_hook";
  EXPECT_EQ(hook_command_line(CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE, "/x/kestrova"), codex_line);
  Json expected = Json::object();
  for (const std::string& event : codex_hook_events())
    expected[event] = Json::array({kestrova_hook_block(event, codex_line)});
  Json written = Json::parse(read_text(user() / ".codex/hooks.json"));
  EXPECT_EQ(written.begin().key(), "hooks");  // hooks first, then the description
  EXPECT_EQ(written["hooks"], expected);

  // Another install's hook that runs is ours and stays; a forced run
  // repoints it to this install.
  const stdfs::path other = home().root() / "other" / "kestrova-claude-hook";
  write_text(other, "#!/bin/sh\nexit 0\n");
  stdfs::permissions(other, stdfs::perms::owner_all);
  const stdfs::path settings = user() / ".claude/settings.json";
  write_text(settings, R"~({"model": "x", "hooks": {"Stop": [{"hooks": [{"command": ")~" +
                           other.string() + R"~("}]}],
                        "PostToolUse": [{"hooks": [{"command": "my-kestrova-claude-hook"}]}]}})~");
  const Json real = write_claude_hooks(opts());
  EXPECT_EQ(real["action"], "configured");
  const Json after = Json::parse(read_text(settings));
  EXPECT_EQ(after["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(after["hooks"]["Stop"][0]["hooks"][0]["command"], other.string());
  EXPECT_EQ(after["hooks"]["PostToolUse"].size(), 2u);
  EXPECT_EQ(read_text(real["backup"].get<std::string>()).substr(0, 10), "{\"model\": ");
  EXPECT_EQ(write_claude_hooks(opts(true, true))["action"],
            "would_configure");  // the other path would be repointed
  EXPECT_EQ(write_claude_hooks(opts(false, true))["action"], "already_configured");
  write_text(settings, R"~({"hooks": []})~");
  EXPECT_EQ(write_claude_hooks(opts(false, true))["detail"],
            settings.string() + ": hooks is not an object");
}

// The lines setup writes, run the way a host runs them: through /bin/sh -c,
// with the host's PATH and an event on standard input.
class HookLines : public HomeTest {
 protected:
  stdfs::path user() { return home().user_home(); }
  void use_path(const std::string& path) {
    home().set_env("PATH", path);
    home().install_settings();
  }
  std::string stop_command(const char* file) {
    const Json doc = Json::parse(read_text(user() / file));
    return doc["hooks"]["Stop"].back()["hooks"][0]["command"].get<std::string>();
  }
  kestrova::testing::BinaryResult run_line(const std::string& line, const std::string& path) {
    kestrova::testing::BinaryOptions o;
    o.env = home().env();
    (*o.env)["PATH"] = path;
    o.input = "{}";
    return kestrova::testing::run_as("/bin/sh", "sh", {"-c", line}, o);
  }
  const std::string exe = kestrova::testing::kestrova_binary().string();
  const std::string bin = kestrova::testing::binary_dir().string();
};

TEST_F(HookLines, BareOnlyWhenPathFindsThisInstallElseTheInstalledLink) {
  const HookOptions o{user(), false, false, exe};
  struct Case {
    const char* name;
    std::string path;  // the PATH of setup and of the host
    std::string claude;
    std::string codex;
  } cases[] = {
      {"off PATH", "/usr/bin:/bin", text::shlex_quote(bin + "/kestrova-claude-hook"),
       text::shlex_quote(bin + "/kestrova-codex-hook")},
      {"on PATH", bin + ":/usr/bin:/bin", "kestrova-claude-hook", "kestrova-codex-hook"},
      // Another program of the same name first on PATH is not this install.
      {"shadowed", home().bin_dir().string() + ":" + bin + ":/usr/bin:/bin",
       text::shlex_quote(bin + "/kestrova-claude-hook"),
       text::shlex_quote(bin + "/kestrova-codex-hook")},
  };
  write_text(home().bin_dir() / "kestrova-claude-hook", "#!/bin/sh\nexit 3\n");
  write_text(home().bin_dir() / "kestrova-codex-hook", "#!/bin/sh\nexit 3\n");
  stdfs::permissions(home().bin_dir() / "kestrova-claude-hook", stdfs::perms::owner_all);
  stdfs::permissions(home().bin_dir() / "kestrova-codex-hook", stdfs::perms::owner_all);
  for (const Case& c : cases) {
    stdfs::remove_all(user());
    use_path(c.path);
    EXPECT_EQ(write_claude_hooks(o)["action"], "configured") << c.name;
    EXPECT_EQ(write_codex_hooks(o)["action"], "configured") << c.name;
    EXPECT_EQ(stop_command(".claude/settings.json"), c.claude) << c.name;
    EXPECT_EQ(stop_command(".codex/hooks.json"), c.codex) << c.name;
    for (const std::string& line : {c.claude, c.codex}) {
      const auto r = run_line(line, c.path);
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r;
    }
    EXPECT_EQ(write_claude_hooks(o)["action"], "already_configured") << c.name;
    EXPECT_EQ(write_codex_hooks(o)["action"], "already_configured") << c.name;
    // A forced run writes the very lines of the first: nothing changes, so a
    // host's trust in them stays.
    const HookOptions forced{user(), true, false, exe};
    EXPECT_EQ(write_claude_hooks(forced)["action"], "already_configured") << c.name;
    EXPECT_EQ(write_codex_hooks(forced)["action"], "already_configured") << c.name;
    // A file setup may not write gets those same lines to add by hand.
    write_text(user() / ".claude/settings.json", "{");
    write_text(user() / ".codex/hooks.json", "{");
    for (const Json& row : {write_claude_hooks(o), write_codex_hooks(o)}) {
      EXPECT_EQ(row["action"], "error") << c.name;
      const std::string line = row["cli"] == "claude-hook" ? c.claude : c.codex;
      EXPECT_NE(row.value("setup_step", "").find("\"command\": " + json::dump(Json(line))),
                std::string::npos)
          << c.name << ": " << row.dump();
    }
  }
  // What the bare name gives a host whose PATH lacks the install folder.
  const auto bare = run_line("kestrova-claude-hook", "/usr/bin:/bin");
  EXPECT_EQ(bare.exit_code, 127) << bare;
}

TEST_F(HookLines, AStaleEntryIsReportedAndAPlainRunMendsIt) {
  use_path("/usr/bin:/bin");
  const stdfs::path settings = user() / ".claude/settings.json";
  write_text(settings, R"~({"hooks": {"Stop": [{"hooks": [{"type": "command",
      "command": "/gone/bin/kestrova-claude-hook", "timeout": 5}]}],
      "PostToolUse": [{"hooks": [{"type": "command", "command": "kestrova-claude-hook"}]}]}})~");
  const Json before = Json::parse(read_text(settings))["hooks"];
  EXPECT_EQ(broken_hook_commands(before, CLAUDE_HOOK_COMMAND, CLAUDE_HOOK_MODULE),
            (std::vector<std::string>{"/gone/bin/kestrova-claude-hook", "kestrova-claude-hook"}));
  const Json real = write_claude_hooks({user(), false, false, exe});
  EXPECT_EQ(real["action"], "configured");
  const Json after = Json::parse(read_text(settings))["hooks"];
  const std::string line = text::shlex_quote(bin + "/kestrova-claude-hook");
  EXPECT_EQ(after["Stop"][0]["hooks"][0]["command"], line);
  EXPECT_EQ(after["PostToolUse"][0]["hooks"][0]["command"], line);
  EXPECT_EQ(after["Stop"].size(), 1u);
  EXPECT_TRUE(broken_hook_commands(after, CLAUDE_HOOK_COMMAND, CLAUDE_HOOK_MODULE).empty());
}

}  // namespace
}  // namespace kestrova::hosts
