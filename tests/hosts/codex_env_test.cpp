// Listing the remote-sync variables in Codex's server entry.
#include "kestrova/hosts/codex_env.hpp"

#include <gtest/gtest.h>

#include "hosts/host_files.hpp"
#include "kestrova/hosts/approval.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::read_text;
using kestrova::testing::write_text;

const char* const kAll =
    R"~("KESTROVA_SSH_HOST", "KESTROVA_REMOTE_ROOT", "KESTROVA_REMOTE_ENV_FILE", "KESTROVA_REMOTE_WRITE_SCRIPT", )~"
    R"~("KESTROVA_REMOTE_CONSOLIDATE_SCRIPT", "KESTROVA_REMOTE_TRUTH_SUBDIR", "KESTROVA_SSH_BIN", "KESTROVA_SSH_TIMEOUT")~";

// `text` with every line ended by CRLF.
std::string crlf(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
    text.insert(at, "\r");
  return text;
}

class CodexEnv : public kestrova::testing::HomeTest {
 protected:
  stdfs::path user() { return this->home().user_home(); }
  stdfs::path file() { return user() / ".codex/config.toml"; }
};

TEST_F(CodexEnv, Cases) {
  const std::string all_listed =
      std::string("[mcp_servers.kestrova]\nenv_vars = [\"X\", ") + kAll + ", \"X\"]\n";
  struct Case {
    const char* content;  // null: no file
    const char* action;
    const char* detail;  // prefix
    std::string golden = "";
  } cases[] = {
      {nullptr, "skipped", "no [mcp_servers.kestrova] entry in "},
      {"[mcp_servers.parlowen]\ncommand = \"p\"\n", "skipped",
       "no [mcp_servers.kestrova] entry in "},
      {"[mcp_servers]\nkestrova = \"x\"\n", "skipped", "no [mcp_servers.kestrova] entry"},
      {"[mcp_servers.kestrova]\ncommand = \"k\"\n\n[other]\n", "configured", "",
       std::string("[mcp_servers.kestrova]\ncommand = \"k\"\n\nenv_vars = [") + kAll +
           "]\n[other]\n"},
      {"[mcp_servers.kestrova]\n  env_vars = ['MINE', \"KESTROVA_SSH_BIN\", 'caf\u00e9'] # mine\n",
       "configured", "",
       std::string("[mcp_servers.kestrova]\n  env_vars = [\"MINE\", \"KESTROVA_SSH_BIN\", "
                   "\"caf\\u00e9\", ") +
           R"~("KESTROVA_SSH_HOST", "KESTROVA_REMOTE_ROOT", "KESTROVA_REMOTE_ENV_FILE", "KESTROVA_REMOTE_WRITE_SCRIPT", )~"
           R"~("KESTROVA_REMOTE_CONSOLIDATE_SCRIPT", "KESTROVA_REMOTE_TRUTH_SUBDIR", "KESTROVA_SSH_TIMEOUT"] # mine)~"
           "\n"},
      {all_listed.c_str(), "already_configured", ""},
      {"[mcp_servers.kestrova]\nenv_vars = \"x\"\n", "manual_setup",
       "mcp_servers.kestrova.env_vars is not a string array; add KESTROVA_SSH_HOST, "},
      {"[mcp_servers.kestrova]\nenv_vars = [\n  \"A\",\n]\n", "manual_setup",
       "{path}: the checkpoint rule"},
      {"[mcp_servers.kestrova] # c\ncommand = \"k\"\n", "manual_setup",
       "{path}: the checkpoint rule"},
      {"a = [", "manual_setup", "Invalid TOML at {path}: "},
      {"# \xff\n", "error", "Unable to read {path}: "},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(user() / ".codex");
    if (c.content) write_text(file(), c.content);
    const auto before = testing::snapshot_tree(user());
    std::string detail = c.detail;
    if (auto at = detail.find("{path}"); at != std::string::npos)
      detail.replace(at, 6, file().string());
    const std::string real_action = c.action;
    const Json dry = write_codex_env_vars(user(), true);
    EXPECT_EQ(dry["action"], real_action == "configured" ? "would_configure" : real_action)
        << dry.dump();
    EXPECT_EQ(testing::snapshot_tree(user()), before);
    const Json real = write_codex_env_vars(user(), false);
    EXPECT_EQ(real["action"], real_action) << (c.content ? c.content : "none") << real.dump();
    EXPECT_EQ(real["env_vars"].size(), 8u);
    if (!detail.empty()) {
      EXPECT_TRUE(text::starts_with(real.value("detail", ""), detail)) << real.dump();
    }
    if (real_action == "configured") {
      EXPECT_EQ(read_text(file()), c.golden);
      EXPECT_EQ(read_text(real["backup"].get<std::string>()), c.content);
      EXPECT_EQ(real.contains("detail"), false);
    } else {
      EXPECT_EQ(testing::snapshot_tree(user()), before);
      EXPECT_EQ(real["backup"], nullptr);
    }
  }
}

TEST_F(CodexEnv, MissingNames) {
  EXPECT_FALSE(codex_env_vars_missing(Json::object()));
  EXPECT_EQ(
      codex_env_vars_missing(Json::parse(R"~({"mcp_servers": {"kestrova": {"env_vars": []}}})~"))
          ->size(),
      8u);
  EXPECT_FALSE(
      codex_env_vars_missing(Json::parse(R"~({"mcp_servers": {"kestrova": {"env_vars": [1]}}})~")));
}

TEST_F(CodexEnv, ThenTheApprovalOnTheSameFile) {
  write_text(file(), "[mcp_servers.kestrova]\ncommand = \"kestrova\"\n");
  EXPECT_EQ(write_codex_env_vars(user(), false)["action"], "configured");
  EXPECT_EQ(write_checkpoint_approval("codex", {user()})["action"], "configured");
  EXPECT_EQ(checkpoint_approval_status("codex", user())["configured"], true);
  // The second edit finds the file as the first one left it: only the
  // user's own text is saved, once.
  const auto backups = testing::backups_of(file());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), "[mcp_servers.kestrova]\ncommand = \"kestrova\"\n");
  EXPECT_EQ(write_codex_env_vars(user(), false)["action"], "already_configured");
}

// Codex files as Codex writes them, and as users change them, against the
// files setup must leave behind (tests/hosts/golden/codex_tool_timeout).
TEST_F(CodexEnv, ToolTimeoutIsRaisedToAnHourAndNeverLowered) {
  const stdfs::path golden =
      stdfs::path(KESTROVA_SOURCE_DIR) / "tests/hosts/golden/codex_tool_timeout";
  struct Case {
    const char* name;  // <name>.in.toml, and <name>.out.toml when it changes
    const char* action;
  } cases[] = {
      {"written_by_codex", "configured"},
      {"below", "configured"},
      {"above", "already_configured"},
  };
  // Each case also as a file with CRLF line ends, which it keeps.
  for (const bool windows : {false, true}) {
    for (const Case& c : cases) {
      stdfs::remove_all(user() / ".codex");
      const auto golden_text = [&](const std::string& suffix) {
        const std::string text = read_text(golden / (std::string(c.name) + suffix));
        return windows ? crlf(text) : text;
      };
      const std::string input = golden_text(".in.toml");
      write_text(file(), input);
      EXPECT_EQ(write_codex_tool_timeout(user(), true)["action"],
                std::string(c.action) == "configured" ? "would_configure" : c.action)
          << c.name;
      EXPECT_EQ(read_text(file()), input) << c.name;
      const Json real = write_codex_tool_timeout(user(), false);
      EXPECT_EQ(real["action"], c.action) << c.name << real.dump();
      EXPECT_EQ(real["tool_timeout_sec"], 3600);
      const std::string want =
          std::string(c.action) == "configured" ? golden_text(".out.toml") : input;
      EXPECT_EQ(read_text(file()), want) << c.name << windows;
      EXPECT_EQ(write_codex_tool_timeout(user(), false)["action"], "already_configured") << c.name;
    }
  }
  // A table written by dotted keys gets its time-out as one more dotted key;
  // where that cannot be done safely, the step by hand is said for that form.
  write_text(file(), "mcp_servers.kestrova.command = \"k\"\nz = 1\n");
  EXPECT_EQ(write_codex_tool_timeout(user(), false)["action"], "configured");
  EXPECT_EQ(read_text(file()),
            "mcp_servers.kestrova.command = \"k\"\nmcp_servers.kestrova.tool_timeout_sec = "
            "3600\nz = 1\n");
  const std::string quoted = "mcp_servers.kestrova.\"tool_timeout_s\\u0065c\" = 5\n";
  write_text(file(), quoted);
  const Json refused = write_codex_tool_timeout(user(), false);
  EXPECT_EQ(refused["action"], "manual_setup") << refused.dump();
  EXPECT_TRUE(text::ends_with(refused.value("detail", ""),
                              "; with the dotted keys the file writes mcp_servers.kestrova by (its "
                              "own prefix before each key) set tool_timeout_sec = 3600 by hand"))
      << refused.dump();
  EXPECT_EQ(read_text(file()), quoted);
  stdfs::remove_all(user() / ".codex");
  EXPECT_EQ(write_codex_tool_timeout(user(), false)["action"], "skipped");
  EXPECT_FALSE(codex_tool_timeout(Json::object()));
  EXPECT_EQ(codex_tool_timeout(
                Json::parse(R"~({"mcp_servers": {"kestrova": {"tool_timeout_sec": 90}}})~")),
            90.0);
}

// A moved install's Codex entry is pointed at the new executable in place:
// only the members registration owns change, the user's keys and comments
// stay, and a form that cannot be edited safely is left untouched.
TEST_F(CodexEnv, TheEntryIsRepointedInPlaceKeepingTheUsersKeys) {
  const stdfs::path golden = stdfs::path(KESTROVA_SOURCE_DIR) / "tests/hosts/golden/codex_repoint";
  const std::vector<std::pair<std::string, std::string>> env = {{"KESTROVA_CALLER_CLI", "codex"}};
  struct Case {
    const char* name;  // <name>.in.toml, and <name>.out.toml when it changes
    const char* action;
  } cases[] = {
      {"user_keys", "configured"},
      {"no_args", "configured"},
      // A home an earlier run wrote goes: this one runs with the default.
      {"old_home", "configured"},
      // The user's own form of the table is kept: an inline table, dotted
      // keys at the top level, an inline env table, dotted env keys.
      {"inline_entry", "configured"},
      {"top_dotted", "configured"},
      {"inline_env", "configured"},
      {"dotted_env", "configured"},
      {"escaped_key", "error"},
  };
  // Each case also as a file with CRLF line ends, which it keeps.
  for (const bool windows : {false, true}) {
    for (const Case& c : cases) {
      stdfs::remove_all(user() / ".codex");
      const auto golden_text = [&](const std::string& suffix) {
        const std::string text = read_text(golden / (std::string(c.name) + suffix));
        return windows ? crlf(text) : text;
      };
      const std::string input = golden_text(".in.toml");
      write_text(file(), input);
      const std::string action = c.action;
      EXPECT_EQ(repoint_codex_entry(user(), "/new/bin/kestrova", env, true)["action"],
                action == "configured" ? "would_configure" : action)
          << c.name;
      EXPECT_EQ(read_text(file()), input) << c.name;
      const Json real = repoint_codex_entry(user(), "/new/bin/kestrova", env, false);
      EXPECT_EQ(real["action"], action) << c.name << real.dump();
      if (action != "configured") {
        EXPECT_EQ(read_text(file()), input) << c.name;
        // The step, followed as written, keeps the file valid TOML in its form.
        EXPECT_NE(real.value("detail", "")
                      .find("in the inline table kestrova = { … } of [mcp_servers] set "
                            "command = \"/new/bin/kestrova\" and args = [\"-m\", "
                            "\"kestrova.server\"], and in its inline table env = { … } "
                            "set KESTROVA_CALLER_CLI = \"codex\" by hand"),
                  std::string::npos)
            << real.dump();
        continue;
      }
      EXPECT_EQ(read_text(file()), golden_text(".out.toml")) << c.name << windows;
      EXPECT_EQ(repoint_codex_entry(user(), "/new/bin/kestrova", env, false)["action"],
                "already_configured")
          << c.name;
    }
  }
  stdfs::remove_all(user() / ".codex");
  EXPECT_EQ(repoint_codex_entry(user(), "/new/bin/kestrova", env, false)["action"], "skipped");
}

}  // namespace
}  // namespace kestrova::hosts
