// What doctor and setup make of each host's own `mcp list` as the pinned CLIs
// print it (tests/hosts/golden/mcp_list) for a connected, a failing, a
// disabled and an untrusted entry: the reading itself, then the built
// program's rows against host CLIs that replay those listings.
#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/hosts/host_checks.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::FakeCli;
using kestrova::testing::HomeTest;
using kestrova::testing::read_text;
using kestrova::testing::run_binary;
using kestrova::testing::write_text;

stdfs::path golden() {
  return stdfs::path(KESTROVA_SOURCE_DIR) / "tests/hosts/golden/mcp_list";
}

std::string golden_text(const std::string& name) {
  const stdfs::path file = golden() / name;
  return stdfs::exists(file) ? read_text(file) : "";
}

// The captured listing of `cli` in `state`, with the placeholders filled in.
CommandResult captured(const std::string& cli, const std::string& state, const std::string& exe,
                       const std::string& home) {
  auto filled = [&](std::string text) {
    return text::replace_all(text::replace_all(text, "@EXE@", exe), "@HOME@", home);
  };
  return {0, filled(golden_text(cli + "_" + state + ".stdout")),
          filled(golden_text(cli + "_" + state + ".stderr")), false};
}

const char* health_name(EntryHealth health) {
  switch (health) {
    case EntryHealth::ok:
      return "ok";
    case EntryHealth::failing:
      return "failing";
    case EntryHealth::disabled:
      return "disabled";
    case EntryHealth::pending:
      return "pending";
  }
  return "?";
}

// Every captured listing, read as doctor reads it: whether it names the
// entry, and what it says of it.
TEST(ListingStates, EachCapturedListingIsReadAsTheHostMeantIt) {
  const std::string exe = "/opt/kestrova/bin/kestrova";
  struct Case {
    const char* cli;
    const char* state;
    bool listed;
    const char* health;
    const char* line;  // the entry's line that says so
  } cases[] = {
      {"claude", "connected", true, "ok", ""},
      {"claude", "failing", true, "failing",
       "kestrova: /gone/bin/kestrova -m kestrova.server - \u2718 Failed to connect \u2014 ENOENT: "
       "no such file or directory, posix_spawn '/gone/bin/kestrova'"},
      {"claude", "disabled", true, "disabled",
       "kestrova: /opt/kestrova/bin/kestrova -m kestrova.server - \u2298 Disabled for this project "
       "(re-enable via /mcp)"},
      {"claude", "untrusted", true, "pending",
       "kestrova: /opt/kestrova/bin/kestrova -m kestrova.server - \u23f8 Pending approval (run "
       "`claude` here and approve when asked)"},
      {"codex", "connected", true, "ok", ""},
      // Codex starts no server to list it: a dead command lists as any other.
      {"codex", "failing", true, "ok", ""},
      {"codex", "disabled", true, "disabled", ""},
      // A project's entry in a project Codex does not trust is not listed.
      {"codex", "untrusted", false, "ok", ""},
      {"gemini", "connected", true, "ok", ""},
      {"gemini", "failing", true, "failing",
       "\u2717 kestrova: /gone/bin/kestrova -m kestrova.server (stdio) - Disconnected"},
      {"gemini", "disabled", true, "disabled",
       "\u25cb kestrova: /opt/kestrova/bin/kestrova -m kestrova.server (stdio) - Disabled"},
      // Its untrusted folder lists the entry as disabled, after a warning.
      {"gemini", "untrusted", true, "pending", ""},
      {"opencode", "connected", true, "ok", ""},
      {"opencode", "failing", true, "failing", "\u25cf  \u2717 kestrova failed"},
      {"opencode", "disabled", true, "disabled", "\u25cf  \u25cb kestrova disabled"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.cli) + "_" + c.state;
    const CommandResult listed = captured(c.cli, c.state, exe, "/home/u");
    ASSERT_FALSE(listed.stdout_text.empty() && listed.stderr_text.empty()) << name;
    const bool named = json_has_kestrova(listed.stdout_text) ||
                       text_has_kestrova(listed.stdout_text + "\n" + listed.stderr_text);
    EXPECT_EQ(named, c.listed) << name;
    if (!c.listed) continue;
    const ListedHealth health = listed_entry_health(listed);
    EXPECT_STREQ(health_name(health.health), c.health) << name;
    EXPECT_EQ(health.line, c.line) << name;
  }
}

// Host CLIs that replay the captured listings: each `mcp list` prints the
// listing of the state in the file beside the script, an `mcp add` moves it
// to the state named in `after_add`.
class ListedHosts : public HomeTest {
 protected:
  ListedHosts() {
    write_text(server(), "#!/bin/sh\nexit 0\n");
    stdfs::permissions(server(), stdfs::perms::owner_all);
  }

  stdfs::path user() { return home().user_home(); }
  // The command a working entry starts: not this kestrova, so setup may
  // register it again.
  stdfs::path server() { return home().root() / "inst" / "kestrova"; }

  // `state` is a captured state, or "failing_live": the failing listing of an
  // entry whose command is there (the host cannot start it all the same).
  void replay(const std::string& cli, const std::string& state,
              const std::string& after_add = "connected") {
    write_text((fakes.bin_dir() / cli).string() + ".state", state + "\n");
    const std::string quoted_dir = text::shlex_quote(golden().string());
    kestrova::testing::FakeScript script;
    script.read_stdin = false;
    script.body = "dir=" + quoted_dir + "\nexe=" + text::shlex_quote(server().string()) +
                  "\nhome=" + text::shlex_quote(user().string()) +
                  "\nstate=$(cat \"$0.state\")\ngone=/gone/bin/kestrova\n"
                  "[ \"$state\" = failing_live ] && { state=failing; gone=$exe; }\n"
                  "show() {\n"
                  "  f=$dir/" +
                  cli +
                  "_$state\n"
                  "  [ -f \"$f.stdout\" ] && sed -e \"s#@EXE@#$exe#g\" -e \"s#@HOME@#$home#g\" "
                  "-e \"s#/gone/bin/kestrova#$gone#g\" \"$f.stdout\"\n"
                  "  [ -f \"$f.stderr\" ] && sed -e \"s#@EXE@#$exe#g\" -e \"s#@HOME@#$home#g\" "
                  "-e \"s#/gone/bin/kestrova#$gone#g\" \"$f.stderr\" >&2\n"
                  "  return 0\n}\n"
                  "case \"$1 $2\" in\n"
                  "  'mcp list') show; exit 0;;\n"
                  "  'mcp --help') exit 0;;\n"
                  "  'mcp add') echo " +
                  after_add +
                  " > \"$0.state\"; exit 0;;\n"
                  "  'mcp remove') exit 0;;\n"
                  "esac\n"
                  "[ \"$1\" = --version ] && { echo '" +
                  cli + " 1.0.0'; exit 0; }\nexit 1\n";
    fakes.add(cli, script);
  }

  json::Json doctor_report() {
    const auto run = run_binary("kestrova", {"doctor", "--json"});
    EXPECT_FALSE(run.timed_out) << run;
    return json::parse(run.out);
  }

  static const json::Json& row_of(const json::Json& report, const std::string& cli) {
    for (const json::Json& row : report["clis"])
      if (row["cli"] == cli) return row;
    static const json::Json none;
    ADD_FAILURE() << "no row for " << cli;
    return none;
  }

  static bool has(const json::Json& list, const std::string& text) {
    for (const json::Json& item : list)
      if (item == text) return true;
    return false;
  }

  static std::vector<std::string> about(const json::Json& list, const std::string& cli) {
    std::vector<std::string> out;
    for (const json::Json& item : list)
      if (text::starts_with(item.get<std::string>(), cli + ": ")) out.push_back(item);
    return out;
  }

  FakeCli fakes;
};

// Doctor's row for each host in each state says what the host's own listing
// says: connected is configured, failing is configured with the failure and
// its step, disabled is configured with the step that turns it on, an entry
// waiting for approval is configured with that, and the entry of a project
// Codex does not trust is not configured.
TEST_F(ListedHosts, DoctorsRowsSayWhatEachListingSays) {
  const std::string gone =
      "the registered command /gone/bin/kestrova does not exist or is not "
      "executable";
  struct Expect {
    const char* cli;
    bool configured;
    std::string server_problem;  // "" for none
    bool disabled;
    std::string detail;  // "" for null
  };
  const std::string live = server().string();
  const std::map<std::string, std::vector<Expect>> states = {
      {"connected",
       {{"claude", true, "", false, ""},
        {"codex", true, "", false, ""},
        {"gemini", true, "", false, ""}}},
      {"failing",
       {{"claude", true, gone, false, ""},
        {"codex", true, gone, false, ""},
        {"gemini", true, gone, false, ""}}},
      {"failing_live",
       {{"claude", true,
         "its MCP listing reports the entry failing: kestrova: " + live +
             " -m kestrova.server - \u2718 Failed to connect \u2014 ENOENT: no such file or "
             "directory, posix_spawn '" +
             live + "'",
         false, ""},
        // Codex does not start a server to list it: nothing to say.
        {"codex", true, "", false, ""},
        {"gemini", true,
         "its MCP listing reports the entry failing: \u2717 kestrova: " + live +
             " -m kestrova.server (stdio) - Disconnected",
         false, ""}}},
      {"disabled",
       {{"claude", true, "", true, "disabled in claude; re-enable it with /mcp inside claude"},
        {"codex", true, "", true,
         "disabled in codex; set enabled = true under [mcp_servers.kestrova] in " +
             (user() / ".codex/config.toml").string()},
        {"gemini", true, "", true,
         "disabled in gemini; enable it with /mcp enable kestrova inside gemini"}}},
      {"untrusted",
       {{"claude", true, "", false, approval_pending_detail()},
        {"codex", false, "", false, ""},
        {"gemini", true, "", false, approval_pending_detail()}}},
  };
  for (const auto& [state, expected] : states) {
    for (const Expect& e : expected) replay(e.cli, state);
    const json::Json report = doctor_report();
    for (const Expect& e : expected) {
      const json::Json& row = row_of(report, e.cli);
      const std::string where = state + " " + e.cli + "\n" + row.dump(2);
      EXPECT_EQ(row["configured"], e.configured) << where;
      EXPECT_EQ(row.value("server_problem", ""), e.server_problem) << where;
      EXPECT_EQ(row.value("disabled", false), e.disabled) << where;
      EXPECT_EQ(row["detail"], e.detail.empty() ? json::Json() : json::Json(e.detail)) << where;
      const std::string cli = e.cli;
      if (!e.server_problem.empty()) {
        EXPECT_TRUE(has(report["issues"], cli + ": " + e.server_problem + "; run kestrova setup"))
            << where << report["issues"].dump(2);
      }
      if (e.disabled) {
        EXPECT_EQ(about(report["warnings"], cli),
                  std::vector<std::string>{cli + ": the Kestrova entry is disabled, so " + cli +
                                           " never starts the Kestrova server; " +
                                           enable_step_text(cli, user())})
            << where;
      } else {
        EXPECT_TRUE(about(report["warnings"], cli).empty()) << where << report["warnings"];
      }
    }
  }
  // The text report gives a failing host the FAIL of its row.
  replay("gemini", "failing");
  const auto text_report = run_binary("kestrova", {"doctor"});
  EXPECT_NE(text_report.out.find("  gemini   configured \u2014 FAIL: " + gone), std::string::npos)
      << text_report;
}

// A plain setup registers a failing entry again; an add after which the host
// still reports it failing is an error row that says so, not "configured";
// a disabled entry is left as the user set it, and the row says how to turn
// it on.
TEST_F(ListedHosts, SetupRepairsAFailingEntryAndSaysWhatItCannotChange) {
  replay("claude", "failing_live");
  auto setup = run_binary("kestrova", {"setup", "--cli", "claude", "--no-hooks"});
  EXPECT_EQ(setup.exit_code, 0) << setup;
  EXPECT_NE(setup.out.find("  claude   configured\n"), std::string::npos) << setup;
  std::vector<std::string> commands;
  for (const auto& call : fakes.calls("claude"))
    if (call.args.size() > 1 && call.args[1] != "list") commands.push_back(call.args[1]);
  EXPECT_EQ(commands, (std::vector<std::string>{"remove", "add"}));

  replay("claude", "failing_live", "failing_live");
  setup = run_binary("kestrova", {"setup", "--cli", "claude", "--no-hooks"});
  EXPECT_EQ(setup.exit_code, 1) << setup;
  const std::string live = server().string();
  EXPECT_NE(setup.out.find("  claude   error \u2014 `claude mcp add` registered kestrova but "
                           "`claude mcp list` reports it failing: kestrova: " +
                           live + " -m kestrova.server - \u2718 Failed to connect"),
            std::string::npos)
      << setup;

  replay("claude", "disabled");
  replay("codex", "disabled");
  const std::size_t calls_before = fakes.calls("claude").size();
  setup = run_binary("kestrova", {"setup", "--cli", "claude", "--cli", "codex", "--no-hooks"});
  EXPECT_NE(setup.out.find("  claude   already_configured \u2014 disabled in claude; re-enable it "
                           "with /mcp inside claude\n"),
            std::string::npos)
      << setup;
  const auto calls = fakes.calls("claude");
  for (std::size_t i = calls_before; i < calls.size(); ++i)
    EXPECT_NE(calls[i].args.size() > 1 ? calls[i].args[1] : "", "add");

  // OpenCode says so in its own file.
  fakes.add("opencode", {});
  const stdfs::path opencode = user() / ".config/opencode/opencode.jsonc";
  const std::string disabled = "{\"mcp\": {\"kestrova\": {\"type\": \"local\", \"command\": [" +
                               json::dump(json::Json(server().string())) +
                               ", \"-m\", \"kestrova.server\"], \"enabled\": false}}}\n";
  write_text(opencode, disabled);
  setup = run_binary("kestrova", {"setup", "--cli", "opencode"});
  EXPECT_NE(setup.out.find("  opencode already_configured \u2014 disabled in opencode; set "
                           "\"enabled\": true in its kestrova entry in " +
                           opencode.string() + "\n"),
            std::string::npos)
      << setup;
  // The user's choice stays (the approval of the session tool is added).
  EXPECT_EQ(json::parse(read_text(opencode))["mcp"]["kestrova"]["enabled"], false);
}

}  // namespace
}  // namespace kestrova::hosts
