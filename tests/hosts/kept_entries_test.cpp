// What `kestrova setup` and `doctor` do to and say of the user's own host
// entries, through the built binary against fake host CLIs and real files:
// a repair keeps the user's keys, Claude Code's entry is edited in its own
// file with no value of the user's on a command line, every writer keeps a CRLF file CRLF, the
// entry's home is the one setup runs with, and doctor warns of an entry naming another.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "hosts/host_files.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrova::testing::BinaryOptions;
using kestrova::testing::BinaryResult;
using kestrova::testing::FakeCli;
using kestrova::testing::FakeScript;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

class KeptEntries : public kestrova::testing::HomeTest {
 protected:
  stdfs::path user() { return home().user_home(); }
  std::string exe() { return kestrova::testing::kestrova_binary().string(); }

  // A host CLI whose `mcp list` (and `mcp list --json`) prints `listing`
  // (`after_add`, when given, once an add has worked), and whose every other
  // `mcp` command succeeds after being recorded.
  void host_cli(const std::string& name, const std::string& listing, int add_code = 0,
                const std::optional<std::string>& after_add = std::nullopt) {
    const std::string added = text::shlex_quote((home().root() / (name + "-added")).string());
    FakeScript script;
    script.read_stdin = false;
    script.body = "case \"$1 $2\" in\n  'mcp list') if [ -e " + added + " ]; then printf '%s\\n' " +
                  text::shlex_quote(after_add.value_or(listing)) + "; else printf '%s\\n' " +
                  text::shlex_quote(listing) +
                  "; fi;;\n  'mcp --help') exit 0;;\n  'mcp add-json'|'mcp add') [ " +
                  std::to_string(add_code) + " -eq 0 ] && : > " + added + "; exit " +
                  std::to_string(add_code) + ";;\nesac\nexit 0\n";
    fakes.add(name, script);
  }

  // `kestrova <args>` with the test's environment and `changes` to it.
  BinaryResult kestrova(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& changes = {}) {
    BinaryOptions options;
    options.env = home().env_with(changes);
    return kestrova::testing::run_binary("kestrova", args, options);
  }

  std::vector<FakeCli::Call> calls_of(const std::string& name, const std::string& command) {
    std::vector<FakeCli::Call> out;
    for (const FakeCli::Call& call : fakes.calls(name))
      if (call.args.size() >= 2 && call.args[0] + " " + call.args[1] == command)
        out.push_back(call);
    return out;
  }

  FakeCli fakes;
};

const std::map<std::string, std::optional<std::string>> kDefaultHome = {
    {"KESTROVA_HOME", std::nullopt}};

// A Claude Code whose listing connects once .claude.json names this
// executable, and fails before.
void claude_watching_its_file(FakeCli& fakes, const stdfs::path& file, const std::string& exe) {
  FakeScript script;
  script.read_stdin = false;
  script.body = "case \"$1 $2\" in\n  'mcp list') if grep -qF -- " + text::shlex_quote(exe) + " " +
                text::shlex_quote(file.string()) + "; then echo 'kestrova: " + exe +
                " -m kestrova.server - \u2714 Connected'; else echo 'kestrova: /gone/kestrova -m "
                "kestrova.server - \u2718 Failed to connect'; fi;;\nesac\nexit 0\n";
  fakes.add("claude", script);
}

// Claude Code's `mcp add` writes the entry anew and its `mcp add-json` takes
// the entry's values (a user's token) as an argument every local user can
// read: a repair edits the user's entry in .claude.json itself, only the
// command, its arguments and the owned variables set, after a backup.
TEST_F(KeptEntries, ClaudeCodeEntryIsMendedInItsFileWithNoValueOnACommandLine) {
  const std::string mine =
      R"({"numStartups": 3, "mcpServers": {"kestrova": {"type": "stdio", "command": "/gone/kestrova",)"
      R"( "args": ["-m", "kestrova.server"], "env": {"KESTROVA_CALLER_CLI": "claude",)"
      R"( "KESTROVA_HOME": "/old/home", "MY_TOKEN": "t0k"}, "timeout": 7200000, "alwaysLoad": true}}})";
  write_text(user() / ".claude.json", mine);
  claude_watching_its_file(fakes, user() / ".claude.json", exe());
  const auto no_token_in_any_call = [&] {
    for (const FakeCli::Call& call : fakes.calls("claude"))
      for (const std::string& arg : call.args) EXPECT_EQ(arg.find("t0k"), std::string::npos) << arg;
  };
  const BinaryResult dry = kestrova(
      {"register", "--name", "claude", "--bin", "claude", "--force", "--dry-run", "--json"},
      kDefaultHome);
  EXPECT_EQ(json::parse(dry.out)["mcp"]["action"], "would_configure") << dry;
  EXPECT_EQ(dry.out.find("t0k"), std::string::npos) << dry;
  EXPECT_EQ(read_text(user() / ".claude.json"), mine);
  // Set up from a shell without KESTROVA_HOME: the entry's home goes.
  const BinaryResult repair = kestrova({"setup", "--cli", "claude", "--no-hooks"}, kDefaultHome);
  ASSERT_TRUE(repair.ok()) << repair;
  EXPECT_NE(repair.out.find("claude   configured"), std::string::npos) << repair;
  Json want = json::parse(mine);
  want["mcpServers"]["kestrova"]["command"] = exe();
  want["mcpServers"]["kestrova"]["env"].erase("KESTROVA_HOME");
  EXPECT_EQ(json::parse(read_text(user() / ".claude.json")), want);
  for (const char* command : {"mcp add-json", "mcp add", "mcp remove"})
    EXPECT_TRUE(calls_of("claude", command).empty()) << command;
  no_token_in_any_call();
  const std::vector<stdfs::path> backups = testing::backups_of(user() / ".claude.json");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), mine);
  // The row says where the copy is.
  EXPECT_NE(repair.out.find("  backup   " + backups[0].string() +
                            " (the file as it was before setup changed it)\n"),
            std::string::npos)
      << repair;

  // A forced run with a home set writes the home, the user's keys again.
  const BinaryResult forced = kestrova({"setup", "--cli", "claude", "--no-hooks", "--force"});
  ASSERT_TRUE(forced.ok()) << forced;
  const Json entry = json::parse(read_text(user() / ".claude.json"))["mcpServers"]["kestrova"];
  EXPECT_EQ(entry["env"]["KESTROVA_HOME"], home().home().string()) << entry;
  EXPECT_EQ(entry["env"]["MY_TOKEN"], "t0k") << entry;
  EXPECT_EQ(entry["timeout"], 7200000) << entry;
  EXPECT_EQ(entry["alwaysLoad"], true) << entry;
  for (const char* command : {"mcp add-json", "mcp add", "mcp remove"})
    EXPECT_TRUE(calls_of("claude", command).empty()) << command;
  no_token_in_any_call();
}

// `kestrova register --force` keeps the user's keys as setup does: Codex's
// table and Claude Code's entry are pointed at this executable in place.
TEST_F(KeptEntries, AForcedRegisterKeepsTheUsersKeys) {
  const std::string toml =
      "[mcp_servers.kestrova]\ncommand = \"/gone/kestrova\"\nargs = [\"-m\", "
      "\"kestrova.server\"]\ntool_timeout_sec = 7200\n\n[mcp_servers.kestrova.env]\n"
      "KESTROVA_CALLER_CLI = \"codex\"\nMY_TOKEN = \"t\"\n";
  write_text(user() / ".codex/config.toml", toml);
  write_text(user() / ".claude.json",
             R"({"mcpServers": {"kestrova": {"command": "/gone/kestrova", "alwaysLoad": true}}})");
  host_cli("codex", R"({"mcpServers": {"kestrova": {}}})");
  host_cli("claude", "kestrova: /gone/kestrova - \u2718 Failed to connect");
  for (const char* name : {"codex", "claude"}) {
    const BinaryResult r =
        kestrova({"register", "--name", name, "--bin", name, "--force", "--json"}, kDefaultHome);
    EXPECT_EQ(json::parse(r.out)["mcp"]["action"], "configured") << r;
  }
  std::string want = toml;
  want.replace(want.find("/gone/kestrova"), 14, exe());
  EXPECT_EQ(read_text(user() / ".codex/config.toml"), want);
  EXPECT_TRUE(calls_of("codex", "mcp add").empty());
  EXPECT_TRUE(calls_of("codex", "mcp remove").empty());
  const Json entry = json::parse(read_text(user() / ".claude.json"))["mcpServers"]["kestrova"];
  EXPECT_EQ(entry["command"], exe()) << entry;
  EXPECT_EQ(entry["alwaysLoad"], true) << entry;
  EXPECT_TRUE(calls_of("claude", "mcp add-json").empty());
  EXPECT_TRUE(calls_of("claude", "mcp add").empty());
}

// An entry the repair cannot edit safely (its variables are no object)
// leaves the file as it was, and the row names the file and what to add.
TEST_F(KeptEntries, AClaudeEntryThatCannotBeEditedIsLeftAndNamed) {
  const std::string mine =
      R"({"mcpServers": {"kestrova": {"command": "/gone/kestrova", "env": "MY_TOKEN=t0k"}}})";
  write_text(user() / ".claude.json", mine);
  claude_watching_its_file(fakes, user() / ".claude.json", exe());
  const BinaryResult repair = kestrova({"setup", "--cli", "claude", "--no-hooks"});
  EXPECT_EQ(repair.exit_code, 1) << repair;
  EXPECT_NE(repair.out.find("the kestrova entry's env in " + (user() / ".claude.json").string() +
                            " is not an object; nothing was written"),
            std::string::npos)
      << repair;
  EXPECT_NE(repair.out.find("Add to the \"mcpServers\" object in"), std::string::npos) << repair;
  EXPECT_EQ(read_text(user() / ".claude.json"), mine);
  EXPECT_TRUE(testing::backups_of(user() / ".claude.json").empty());
  EXPECT_EQ(repair.out.find("t0k"), std::string::npos) << repair;
}

// Every writer of every host file keeps a file written with CRLF line ends
// CRLF: Codex's entry repoint, variable list, time-out and approval, the
// hooks of Codex and Claude Code, Claude Code's approval, Cursor's entry and
// approval, OpenCode's entry and approval.
TEST_F(KeptEntries, EveryWriterKeepsACrlfFileCrlf) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {".codex/config.toml",
       "# mine\r\n[mcp_servers.kestrova]\r\ncommand = \"/gone/kestrova\"\r\nargs = [\"-m\", "
       "\"kestrova.server\"]\r\n\r\n[mcp_servers.kestrova.env]\r\nKESTROVA_CALLER_CLI = "
       "\"codex\"\r\nKESTROVA_HOME = \"/old/home\"\r\n"},
      {".codex/hooks.json", "{\r\n  \"hooks\": {}\r\n}\r\n"},
      {".claude/settings.json", "{\r\n  \"model\": \"opus\"\r\n}\r\n"},
      {".cursor/mcp.json", "{\r\n  \"mcpServers\": {}\r\n}\r\n"},
      {".cursor/cli-config.json", "{\r\n  \"version\": 1\r\n}\r\n"},
      {".config/opencode/opencode.jsonc",
       "{\r\n  \"$schema\": \"https://opencode.ai/config.json\"\r\n}\r\n"},
  };
  for (const auto& [rel, text] : files) write_text(user() / rel, text);
  host_cli("codex", R"({"mcpServers": {"kestrova": {}}})");
  host_cli("claude", "kestrova: " + exe() + " -m kestrova.server - \u2714 Connected");
  fakes.add("cursor-agent", {});
  fakes.add("opencode", {});
  const BinaryResult setup = kestrova(
      {"setup", "--cli", "codex", "--cli", "claude", "--cli", "cursor", "--cli", "opencode"},
      kDefaultHome);
  ASSERT_TRUE(setup.ok()) << setup;
  for (const auto& [rel, before] : files) {
    const std::string after = read_text(user() / rel);
    EXPECT_NE(after, before) << rel;
    for (std::size_t at = after.find('\n'); at != std::string::npos; at = after.find('\n', at + 1))
      EXPECT_TRUE(at > 0 && after[at - 1] == '\r') << rel << " at " << at << ":\n" << after;
    EXPECT_EQ(testing::backups_of(user() / rel).size(), 1u) << rel;
  }
  const std::string codex = read_text(user() / ".codex/config.toml");
  for (const char* want : {"command = \"", "tool_timeout_sec = 3600\r\n",
                           "env_vars = [\"KESTROVA_SSH_HOST\"", "approval_mode = \"approve\"\r\n"})
    EXPECT_NE(codex.find(want), std::string::npos) << want << "\n" << codex;
  EXPECT_NE(codex.find("command = \"" + exe() + "\"\r\n"), std::string::npos) << codex;
  // Set up without KESTROVA_HOME: the old home is gone from the entry.
  EXPECT_EQ(codex.find("KESTROVA_HOME"), std::string::npos) << codex;
  EXPECT_TRUE(text::starts_with(codex, "# mine\r\n[mcp_servers.kestrova]\r\n")) << codex;
}

// A repair and a forced run change only what Kestrova owns in Cursor's,
// OpenCode's and Gemini's files: the user's other keys, variables, comments
// and a longer time-out stay; the home becomes the one setup runs with.
TEST_F(KeptEntries, FileHostsKeepTheUsersKeysAndTakeSetupsHome) {
  struct Row {
    const char* host;
    const char* rel;
    std::string before;
    std::function<void(const std::string& after)> expect;
  };
  const std::vector<Row> rows = {
      {"cursor", ".cursor/mcp.json",
       R"({"mcpServers": {"kestrova": {"command": "/gone/kestrova", "args": [],)"
       R"( "env": {"KESTROVA_CALLER_CLI": "cursor", "KESTROVA_HOME": "/old/home", "MY_TOKEN": "t"},)"
       R"( "timeout": 7200000, "autoApprove": ["session"]}, "other": {"command": "x"}}})",
       [&](const std::string& after) {
         EXPECT_EQ(json::parse(after),
                   json::parse(R"({"mcpServers": {"kestrova": {"command": ")" + exe() +
                               R"(", "args": ["-m", "kestrova.server"], "env": {)"
                               R"("KESTROVA_CALLER_CLI": "cursor", "MY_TOKEN": "t"},)"
                               R"( "timeout": 7200000, "autoApprove": ["session"]},)"
                               R"( "other": {"command": "x"}}})"));
       }},
      {"opencode", ".config/opencode/opencode.jsonc",
       "{\n  // mine\n  \"mcp\": {\n    \"kestrova\": {\n      \"type\": \"local\",\n"
       "      \"command\": [\"/gone/kestrova\", \"-m\", \"kestrova.server\"],\n"
       "      // keep me\n      \"timeout\": 20000,\n      \"enabled\": true,\n"
       "      \"environment\": {\n        \"KESTROVA_CALLER_CLI\": \"opencode\",\n"
       "        \"MY_TOKEN\": \"t\",\n        \"KESTROVA_HOME\": \"/old/home\"\n      }\n"
       "    },\n  },\n}\n",
       [&](const std::string& after) {
         for (const std::string& kept :
              {std::string("  // mine\n"),
               std::string("      // keep me\n      \"timeout\": 20000,\n"),
               std::string("        \"MY_TOKEN\": \"t\"\n"), std::string("    },\n  },\n"),
               "\"" + exe() + "\""})
           EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
         EXPECT_EQ(after.find("KESTROVA_HOME"), std::string::npos) << after;
         EXPECT_EQ(after.find("/gone/kestrova"), std::string::npos) << after;
       }},
      {"gemini", ".gemini/settings.json",
       R"({"general": {"disableAutoUpdate": true}, "mcpServers": {"kestrova": {"command": "/gone/kestrova",)"
       R"( "args": ["-m", "kestrova.server"], "env": {"KESTROVA_CALLER_CLI": "gemini",)"
       R"( "KESTROVA_HOME": "/old/home", "MY_TOKEN": "t"}, "timeout": 60000, "trust": true,)"
       R"( "includeTools": ["session"]}}})",
       [&](const std::string& after) {
         // A time-out below the job wait's is raised; nothing else changes.
         EXPECT_EQ(
             json::parse(after),
             json::parse(R"({"general": {"disableAutoUpdate": true}, "mcpServers": {)"
                         R"("kestrova": {"command": ")" +
                         exe() +
                         R"(", "args": ["-m", "kestrova.server"], "env": {)"
                         R"("KESTROVA_CALLER_CLI": "gemini", "MY_TOKEN": "t"},)"
                         R"( "timeout": 3600000, "trust": true, "includeTools": ["session"]}}})"));
       }},
  };
  for (const Row& row : rows) write_text(user() / row.rel, row.before);
  fakes.add("cursor-agent", {});
  fakes.add("opencode", {});
  host_cli("gemini", "\u2713 kestrova: /gone/kestrova -m kestrova.server (stdio) - Connected");
  const BinaryResult repair = kestrova({"setup", "--mode", "auto"}, kDefaultHome);
  std::cout << repair.out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    row.expect(read_text(user() / row.rel));
    const std::vector<stdfs::path> backups = testing::backups_of(user() / row.rel);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_text(backups[0]), row.before);
  }
  // A forced run with the same home changes no byte.
  std::map<std::string, std::string> after;
  for (const Row& row : rows) after[row.host] = read_text(user() / row.rel);
  const BinaryResult forced = kestrova({"setup", "--force"}, kDefaultHome);
  for (const Row& row : rows) EXPECT_EQ(read_text(user() / row.rel), after[row.host]) << row.host;
  EXPECT_TRUE(calls_of("gemini", "mcp add").empty());
  EXPECT_TRUE(calls_of("gemini", "mcp remove").empty());
}

// Gemini's failing entry is pointed at this executable in its own file; when
// its listing still shows the entry failing after that, the row is an error
// that says so, with the user's keys kept all the same.
TEST_F(KeptEntries, AGeminiEntryStillFailingAfterItsRepairIsAnError) {
  const std::string before =
      R"({"mcpServers": {"kestrova": {"command": "/gone/kestrova", "args": ["-m", "kestrova.server"],)"
      R"( "timeout": 7200000, "trust": true}}})";
  const stdfs::path file = user() / ".gemini/settings.json";
  write_text(file, before);
  const std::string failing =
      "\u2717 kestrova: /gone/kestrova -m kestrova.server (stdio) - Disconnected";
  host_cli("gemini", failing);
  const BinaryResult repair = kestrova({"setup", "--no-hooks"});
  EXPECT_EQ(repair.exit_code, 1) << repair;
  EXPECT_NE(repair.out.find("mcp=error (the kestrova entry in " + file.string() + " now starts " +
                            exe() + " but `gemini mcp list` reports it failing: " + failing +
                            "; run kestrova --selftest to see what fails)"),
            std::string::npos)
      << repair;
  const Json entry = json::parse(read_text(file))["mcpServers"]["kestrova"];
  EXPECT_EQ(entry["command"], exe()) << entry;
  EXPECT_EQ(entry["timeout"], 7200000) << entry;
  EXPECT_EQ(entry["trust"], true) << entry;
  EXPECT_TRUE(calls_of("gemini", "mcp add").empty());

  // A Gemini that reads its file afresh connects once the entry is repointed:
  // the listing from before the write is not the answer.
  write_text(file, before);
  FakeScript reads_file;
  reads_file.read_stdin = false;
  reads_file.body =
      "case \"$1 $2\" in\n  'mcp list') if grep -q /gone/ " + text::shlex_quote(file.string()) +
      "; then printf '%s\\n' " + text::shlex_quote(failing) + "; else printf '%s\\n' " +
      text::shlex_quote("\u2713 kestrova: " + exe() + " -m kestrova.server (stdio) - Connected") +
      "; fi;;\nesac\nexit 0\n";
  fakes.add("gemini", reads_file);
  const BinaryResult repaired = kestrova({"setup", "--no-hooks"});
  EXPECT_TRUE(repaired.ok()) << repaired;
  EXPECT_NE(repaired.out.find("mcp=configured"), std::string::npos) << repaired;
  EXPECT_EQ(json::parse(read_text(file))["mcpServers"]["kestrova"]["trust"], true);
}

// Doctor warns of every configured host whose entry names a home other than
// the one doctor reads, and of none whose entry names that home (by another
// spelling too) or no home at all.
TEST_F(KeptEntries, DoctorWarnsOfAnEntryNamingAnotherHome) {
  const std::string old_home = "/old/home";
  const std::string mine = home().home().string();
  const auto entry = [&](const std::string& cli, const std::string& home_value) {
    Json env = Json{{"KESTROVA_CALLER_CLI", cli}};
    if (!home_value.empty()) env["KESTROVA_HOME"] = home_value;
    return Json{{"command", exe()}, {"args", Json::array({"-m", "kestrova.server"})}, {"env", env}};
  };
  const auto servers = [&](const std::string& cli, const std::string& home_value) {
    return json::dump(Json{{"mcpServers", {{"kestrova", entry(cli, home_value)}}}});
  };
  write_text(user() / ".claude.json", servers("claude", old_home));
  write_text(user() / ".cursor/mcp.json", servers("cursor", mine + "/"));
  write_text(user() / ".gemini/settings.json", servers("gemini", old_home));
  write_text(user() / ".config/opencode/opencode.jsonc",
             "{\"mcp\": {\"kestrova\": {\"type\": \"local\", \"command\": [\"" + exe() +
                 "\", \"-m\", \"kestrova.server\"], // mine\n \"environment\": "
                 "{\"KESTROVA_HOME\": \"/old/home\"}}}}\n");
  write_text(user() / ".codex/config.toml", "[mcp_servers.kestrova]\ncommand = \"" + exe() +
                                                "\"\n\n[mcp_servers.kestrova.env]\n"
                                                "KESTROVA_CALLER_CLI = \"codex\"\n");
  host_cli("claude", "kestrova: " + exe() + " - \u2714 Connected");
  host_cli("codex", R"({"mcpServers": {"kestrova": {}}})");
  host_cli("gemini", "\u2713 kestrova: " + exe() + " (stdio) - Connected");
  fakes.add("cursor-agent", {});
  fakes.add("opencode", {});
  const BinaryResult doctor = kestrova({"doctor", "--json"});
  const Json report = json::parse(doctor.out);
  std::vector<std::string> warned;
  for (const Json& warning : report["warnings"]) {
    const std::string text = warning.get<std::string>();
    if (text.find("KESTROVA_HOME=") == std::string::npos) continue;
    warned.push_back(text.substr(0, text.find(':')));
    EXPECT_NE(text.find(": its kestrova entry runs the server with KESTROVA_HOME=/old/home, but "
                        "this doctor reads the home " +
                        mine + ": "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("run kestrova setup --force"), std::string::npos) << text;
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"claude", "opencode", "gemini"}))
      << report["warnings"];
}

// Host files are read within a bound that fits a configuration file: a
// sparse 1 GiB hooks file, settings file or config.toml is refused before it
// is read, named in doctor's and setup's rows and left as it is, while a
// 6.8 MB ~/.claude.json with long histories is still repaired in place.
TEST_F(KeptEntries, HostFilesAreReadWithinABoundThatFitsAConfigurationFile) {
  std::string history = R"({"numStartups": 9, "projects": {)";
  for (int i = 0; i < 4000; ++i)
    history += (i ? ", " : "") + std::string("\"/p/") + std::to_string(i) +
               R"(": {"history": [{"display": ")" + std::string(1600, 'x') + R"("}]})";
  const std::string mine =
      history + R"(}, "mcpServers": {"kestrova": {"command": "/gone/kestrova", "env": {}}}})";
  ASSERT_GT(mine.size(), 6u << 20);
  write_text(user() / ".claude.json", mine);
  claude_watching_its_file(fakes, user() / ".claude.json", exe());
  const BinaryResult repaired = kestrova({"setup", "--cli", "claude", "--no-hooks"});
  EXPECT_TRUE(repaired.ok()) << repaired;
  // Only the entry changed: the histories are as they were, byte for byte.
  const std::string now = read_text(user() / ".claude.json");
  EXPECT_EQ(now.compare(0, history.size(), history), 0);
  EXPECT_NE(now.find(R"("command": ")" + exe() + "\""), std::string::npos);

  const auto sparse = [](const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    { std::ofstream(path) << "{"; }
    stdfs::resize_file(path, std::uintmax_t{1} << 30);
  };
  const stdfs::path hooks = user() / ".codex" / "hooks.json";
  const stdfs::path settings = user() / ".claude" / "settings.json";
  const stdfs::path toml = user() / ".codex" / "config.toml";
  for (const stdfs::path& path : {hooks, settings, toml}) sparse(path);
  host_cli("codex", R"({"mcpServers": {"kestrova": {}}})");
  const std::string too_large =
      ": it holds more than 64 MiB, more than a configuration file holds, so Kestrova does not "
      "read it; make it smaller or move it away, then run kestrova setup";
  const BinaryResult doctor = kestrova({"doctor"});
  const BinaryResult setup = kestrova({"setup", "--cli", "codex", "--cli", "claude"});
  EXPECT_EQ(setup.exit_code, 1) << setup;
  for (const stdfs::path& path : {hooks, settings}) {
    EXPECT_NE(doctor.out.find("Unable to read " + path.string() + too_large), std::string::npos)
        << path << "\n"
        << doctor;
    EXPECT_NE(setup.out.find("Unable to read " + path.string() + too_large), std::string::npos)
        << path << "\n"
        << setup;
  }
  EXPECT_NE(setup.out.find("Unable to read " + toml.string() + too_large), std::string::npos)
      << setup;
  for (const stdfs::path& path : {hooks, settings, toml}) {
    EXPECT_EQ(stdfs::file_size(path), std::uintmax_t{1} << 30) << path;
    EXPECT_TRUE(testing::backups_of(path).empty()) << path;
  }
}

}  // namespace
}  // namespace kestrova::hosts
