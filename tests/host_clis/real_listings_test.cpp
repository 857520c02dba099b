// What the pinned host CLIs list for a connected, a failing, a disabled and
// an untrusted Kestrova entry, and what doctor and setup make of it: the
// listings are the fixtures the readers' tests read, doctor's rows say the
// same, a failing entry is repaired, a failed registration gets no hooks.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "host_clis/real_host_clis.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

// The captured listing `<cli>_<state>` of tests/hosts/golden/mcp_list, with
// its placeholders filled in; "" for a stream it does not hold.
std::string golden_listing(const std::string& name, const std::string& exe,
                           const stdfs::path& user) {
  const stdfs::path file = source_dir() / "tests/hosts/golden/mcp_list" / name;
  if (!stdfs::exists(file)) return "";
  return text::replace_all(text::replace_all(read_text(file), "@EXE@", exe), "@HOME@",
                           user.string());
}

// Each pinned CLI's own listing of a connected, a failing, a disabled and an
// untrusted entry is what the fixtures hold (so the readers' tests read what
// these CLIs print), and doctor's row for each host says the same state.
class RealListingStates : public RealHostClis {
 protected:
  void check(const std::string& only);
};

void RealListingStates::check(const std::string& only) {
  const std::string exe = (install_bin() / "kestrova").string();
  const stdfs::path project = user() / "project";
  const std::string gone_text =
      "the registered command /gone/bin/kestrova does not exist or is not executable";
  auto add_all = [&](const std::string& command, bool enabled) {
    ASSERT_TRUE(cli("claude", {"mcp", "add", "--scope", "user", "kestrova", "--", command, "-m",
                               "kestrova.server"})
                    .ok());
    ASSERT_TRUE(
        cli("codex", {"mcp", "add", "kestrova", "--", command, "-m", "kestrova.server"}).ok());
    ASSERT_TRUE(cli("gemini", {"mcp", "add", "--scope", "user", "kestrova", command, "--", "-m",
                               "kestrova.server"})
                    .ok());
    write_text(user() / ".config/opencode/opencode.jsonc",
               "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    "
               "\"kestrova\": {\"type\": \"local\", \"command\": [" +
                   json::dump(json::Json(command)) +
                   ", \"-m\", \"kestrova.server\"], \"enabled\": " + (enabled ? "true" : "false") +
                   "}\n  }\n}\n");
  };
  // Each state from a user home with no entry anywhere. Claude Code keeps
  // its own state in ~/.claude.json (and warns when it is gone): only the
  // servers and the projects' choices go.
  auto clear = [&] {
    const stdfs::path claude = user() / ".claude.json";
    if (stdfs::exists(claude)) {
      Json state = json::parse(read_text(claude));
      state.erase("mcpServers");
      state.erase("projects");
      write_text(claude, json::dump(state, json::pretty(2)));
    }
    for (const char* rel : {".codex/config.toml", ".gemini/mcp-server-enablement.json",
                            ".config/opencode/opencode.jsonc"})
      stdfs::remove(user() / rel);
    stdfs::remove_all(project);
    stdfs::create_directories(project);
    write_offline_settings();
  };
  auto disable_all = [&] {
    Json claude = json::parse(read_text(user() / ".claude.json"));
    claude["projects"][user().string()]["disabledMcpServers"] = Json::array({"kestrova"});
    write_text(user() / ".claude.json", json::dump(claude, json::pretty(2)));
    const stdfs::path codex = user() / ".codex/config.toml";
    write_text(codex, read_text(codex) + "enabled = false\n");
    // This gemini's `mcp disable` does not find user servers: its file, as
    // its /mcp disable writes it.
    write_text(user() / ".gemini/mcp-server-enablement.json",
               "{\"kestrova\": {\"enabled\": false}}\n");
  };
  auto untrust_all = [&] {
    write_text(project / ".mcp.json",
               "{\"mcpServers\": {\"kestrova\": {\"command\": " + json::dump(json::Json(exe)) +
                   ", \"args\": [\"-m\", \"kestrova.server\"]}}}\n");
    GitRepo repo(project);
    write_text(project / ".codex/config.toml",
               "[mcp_servers.kestrova]\ncommand = " + json::dump(json::Json(exe)) +
                   "\nargs = [\"-m\", \"kestrova.server\"]\n");
    ASSERT_TRUE(cli("gemini", {"mcp", "add", "--scope", "user", "kestrova", exe, "--", "-m",
                               "kestrova.server"})
                    .ok());
    Json gemini = json::parse(read_text(user() / ".gemini/settings.json"));
    gemini["security"]["folderTrust"]["enabled"] = true;
    write_text(user() / ".gemini/settings.json", json::dump(gemini, json::pretty(2)));
  };
  struct Row {
    bool configured;
    std::string server_problem;
    bool disabled;
  };
  struct State {
    const char* name;
    std::function<void()> make;
    bool in_project;
    std::map<std::string, Row> rows;  // claude, codex, gemini, opencode
  };
  const std::vector<State> states = {
      {"connected",
       [&] { add_all(exe, true); },
       false,
       {{"claude", {true, "", false}},
        {"codex", {true, "", false}},
        {"gemini", {true, "", false}},
        {"opencode", {true, "", false}}}},
      {"failing",
       [&] { add_all("/gone/bin/kestrova", true); },
       false,
       {{"claude", {true, gone_text, false}},
        {"codex", {true, gone_text, false}},
        {"gemini", {true, gone_text, false}},
        {"opencode", {true, gone_text, false}}}},
      {"disabled",
       [&] {
         add_all(exe, false);
         disable_all();
       },
       false,
       {{"claude", {true, "", true}},
        {"codex", {true, "", true}},
        {"gemini", {true, "", true}},
        {"opencode", {true, "", true}}}},
      // OpenCode trusts no project: it has no such state.
      {"untrusted",
       untrust_all,
       true,
       {{"claude", {true, "", false}},
        {"codex", {false, "", false}},
        {"gemini", {true, "", false}}}},
  };
  for (const State& state : states) {
    if (state.name != only) continue;
    clear();
    state.make();
    const std::optional<stdfs::path> cwd =
        state.in_project ? std::optional<stdfs::path>(project) : std::nullopt;
    for (const auto& [name, row] : state.rows) {
      const std::string fixture = name + "_" + state.name;
      const BinaryResult listed =
          cli(name,
              name == "codex" ? std::vector<std::string>{"mcp", "list", "--json"}
                              : std::vector<std::string>{"mcp", "list"},
              cwd);
      std::cout << fixture << ":\n" << listed.out << listed.err;
      EXPECT_TRUE(listed.ok()) << listed;
      EXPECT_EQ(listed.out, golden_listing(fixture + ".stdout", exe, user())) << fixture;
      // Codex warns on standard error about where the test's home lies.
      if (name != "codex") {
        EXPECT_EQ(listed.err, golden_listing(fixture + ".stderr", exe, user())) << fixture;
      }
    }
    const BinaryResult doctor = kestrova({"doctor", "--json"}, false, cwd);
    const Json report = json::parse(doctor.out);
    for (const auto& [name, row] : state.rows) {
      Json found;
      for (const Json& r : report["clis"])
        if (r["cli"] == name) found = r;
      const std::string where = std::string(state.name) + " " + name + "\n" + found.dump(2);
      EXPECT_EQ(found["configured"], row.configured) << where;
      EXPECT_EQ(found.value("server_problem", ""), row.server_problem) << where;
      EXPECT_EQ(found.value("disabled", false), row.disabled) << where;
      if (std::string(state.name) == "untrusted" && row.configured) {
        EXPECT_EQ(found["detail"],
                  "Configured; client approval or a trusted workspace is still required.")
            << where;
      }
    }
  }
}

TEST_F(RealListingStates, Connected) {
  check("connected");
}
TEST_F(RealListingStates, Failing) {
  check("failing");
}
TEST_F(RealListingStates, Disabled) {
  check("disabled");
}
TEST_F(RealListingStates, Untrusted) {
  check("untrusted");
}

// An entry the host cannot start though its command is there (gemini lists it
// "Disconnected") is a configured host with a failure, and a plain setup
// registers it again: afterwards gemini's own listing connects.
TEST_F(RealHostClis, AFailingGeminiEntryIsReportedAndRepaired) {
  ASSERT_TRUE(cli("gemini", {"mcp", "add", "--scope", "user", "kestrova", "/bin/false", "--", "-m",
                             "kestrova.server"})
                  .ok());
  const BinaryResult failing = cli("gemini", {"mcp", "list"});
  ASSERT_NE(
      failing.err.find("\u2717 kestrova: /bin/false -m kestrova.server (stdio) - Disconnected"),
      std::string::npos)
      << failing;
  const BinaryResult doctor = kestrova({"doctor"});
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_NE(doctor.out.find("  gemini   configured \u2014 FAIL: its MCP listing reports the entry "
                            "failing: \u2717 kestrova: /bin/false -m kestrova.server (stdio) - "
                            "Disconnected"),
            std::string::npos)
      << doctor;
  EXPECT_NE(doctor.out.find("  issue    gemini: its MCP listing reports the entry failing"),
            std::string::npos)
      << doctor;

  const BinaryResult setup = kestrova({"setup", "--no-hooks"});
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_TRUE(setup.ok()) << setup;
  EXPECT_EQ(setup.out.find("does not show kestrova"), std::string::npos) << setup;
  const BinaryResult listed = cli("gemini", {"mcp", "list"});
  EXPECT_NE((listed.out + listed.err)
                .find("kestrova: " + (install_bin() / "kestrova").string() +
                      " -m kestrova.server (stdio) - Connected"),
            std::string::npos)
      << listed;
  const Json healed = json::parse(kestrova({"doctor", "--json"}).out);
  Json row;
  for (const Json& r : healed["clis"])
    if (r["cli"] == "gemini") row = r;
  EXPECT_EQ(row["configured"], true) << row.dump(2);
  EXPECT_FALSE(row.contains("server_problem")) << row.dump(2);
}

// Codex's registration ends in an error row (its config.toml does not load,
// so its own commands fail): setup writes no hooks for Codex and says so,
// and doctor does not count Codex as configured.
TEST_F(RealHostClis, NoCodexHooksWhereItsRegistrationFailed) {
  write_text(user() / ".codex/config.toml", "[mcp_servers.kestrova\n");
  const BinaryResult setup = kestrova({"setup", "--cli", "codex", "--cli", "claude"});
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_EQ(setup.exit_code, 1) << setup;
  EXPECT_NE(setup.out.find("  codex    error \u2014 "), std::string::npos) << setup;
  EXPECT_NE(setup.out.find("  codex-hook skipped \u2014 codex has no Kestrova MCP entry"),
            std::string::npos)
      << setup;
  EXPECT_FALSE(stdfs::exists(user() / ".codex/hooks.json"));
  EXPECT_NE(setup.out.find("  claude   configured"), std::string::npos) << setup;
  EXPECT_NE(read_text(user() / ".claude/settings.json").find("kestrova-claude-hook"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::testing
