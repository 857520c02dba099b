// Set-up and doctor end to end against fake host CLIs on a private PATH, real
// host files in a temporary home, real SQLite and a real git worktree.
#include "kestrova/hosts/onboarding.hpp"

#include <gtest/gtest.h>

#include "hosts/host_files.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/hosts/codex_trust.hpp"
#include "kestrova/hosts/host_checks.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "kestrova/hosts/jsonc.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/self.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::FakeCli;
using kestrova::testing::FakeScript;
using kestrova::testing::HomeTest;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

class Onboarding : public HomeTest {
 protected:
  Onboarding() {
    dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_SOURCE_DIR) /
                                      "src/kestrova/dispatch/agents/presets");
    stdfs::create_directories(state());
    // The server command the entries name: a real executable, so that the
    // checks of what a host would start find it.
    write_text(exe(), "#!/bin/sh\nexit 0\n");
    stdfs::permissions(exe(), stdfs::perms::owner_all);
    const std::string st = state().string();
    const std::string codex_config = (user() / ".codex/config.toml").string();
    // Each fake keeps its registration in a state file; `mcp add` of codex
    // also writes the server table, as Codex does.
    host("codex",
         "[ -f " + st + "/codex ] && echo '{\"mcpServers\": {\"kestrova\": {}}}' || echo '{}'",
         "mkdir -p " + (user() / ".codex").string() +
             "; printf '[mcp_servers.kestrova]\\ncommand = \"%s\"\\n' \"$9\" > " + codex_config);
    host("claude",
         "echo 'parlowen: old - \xe2\x9c\x93 Connected'; [ -f " + st +
             "/claude ] && echo 'kestrova: k'",
         "");
    host("agy",
         "[ -f " + st + "/agy ] && printf '\\033[32m\xe2\x97\x8f\\033[0m kestrova\\n'; exit 0", "");
    host("grok", "[ -f " + st + "/grok ] && echo '[{\"name\": \"kestrova\"}]' || echo '[]'", "");
    fakes.add("cursor-agent", {});
    fakes.add("opencode", {});
  }
  ~Onboarding() override {
    dispatch::detail::set_presets_dir(std::nullopt);
    set_setup_discovery({});
  }

  void host(const std::string& name, const std::string& list, const std::string& add_extra) {
    FakeScript script;
    // Doctor's question to Codex keeps the input open until it is answered.
    script.read_stdin = false;
    // The app-server answers that it knows no hooks, so nothing is untrusted.
    script.body = "case \"$1 $2\" in\n  'mcp list') " + list + " ;;\n  'mcp add') touch " +
                  (state() / name).string() + "; " + add_extra + " ;;\n  'mcp remove') rm -f " +
                  (state() / name).string() +
                  " ;;\n  'app-server ') while read -r line; do case \"$line\" in *hooks/list*) "
                  "echo '{\"id\":2,\"result\":{\"data\":[]}}';; esac; done;;\nesac\n";
    fakes.add(name, script);
  }

  stdfs::path user() { return home().user_home(); }
  stdfs::path state() { return home().root() / "state"; }
  stdfs::path exe() { return home().root() / "inst" / "kestrova"; }
  Resolver resolver() {
    return [this](const std::string& name) -> std::optional<std::string> {
      const stdfs::path p = fakes.bin_dir() / name;
      if (stdfs::exists(p)) return p.string();
      return std::nullopt;
    };
  }
  DoctorOptions doctor_options() {
    DoctorOptions d;
    d.resolver = resolver();
    d.user_home = user();
    d.policy_file = home().home() / "orchestration.json";
    d.cwd = home().root();
    return d;
  }
  SetupOptions setup_options(bool dry_run = false) {
    SetupOptions o;
    o.dry_run = dry_run;
    o.resolver = resolver();
    o.user_home = user();
    o.policy_file = home().home() / "orchestration.json";
    o.runtime_exe = exe().string();
    return o;
  }
  std::size_t list_calls(const std::string& name) {
    std::size_t n = 0;
    for (const auto& call : fakes.calls(name))
      if (call.args.size() >= 2 && call.args[0] == "mcp" && call.args[1] == "list") ++n;
    return n;
  }

  std::size_t add_calls() {
    std::size_t n = 0;
    for (const char* name : {"codex", "claude", "agy", "grok"})
      for (const auto& call : fakes.calls(name))
        if (call.args.size() >= 2 && call.args[1] == "add") ++n;
    return n;
  }

  FakeCli fakes;
};

// A real run's rows as a dry run would give them.
Json as_dry(Json value) {
  if (value.is_object()) {
    value.erase("backup");
    value.erase("command");
    for (auto& [key, item] : value.items()) {
      if (key == "action" && item == "configured")
        item = "would_configure";
      else
        item = as_dry(item);
    }
  } else if (value.is_array()) {
    for (Json& item : value) item = as_dry(item);
  }
  return value;
}

std::map<std::string, std::string> actions_of(const Json& report) {
  std::map<std::string, std::string> out;
  for (const Json& row : report["actions"])
    out[row["cli"].get<std::string>()] = row["action"].get<std::string>();
  return out;
}

TEST_F(Onboarding, SetupRegistersEveryHostThenFindsEverythingInPlace) {
  const Json report = setup(setup_options());
  EXPECT_EQ(report["ok"], true) << report.dump(2);
  const std::map<std::string, std::string> want = {
      {"codex", "configured"},      {"claude", "configured"},     {"agy", "configured"},
      {"grok", "configured"},       {"cursor", "configured"},     {"opencode", "configured"},
      {"codex-hook", "configured"}, {"claude-hook", "configured"}};
  EXPECT_EQ(actions_of(report), want);
  const Json& codex = report["actions"][0];
  EXPECT_EQ(codex["env_vars"]["action"], "configured");
  EXPECT_EQ(codex["checkpoint_approval"]["action"], "configured");
  EXPECT_EQ(report["actions"][1]["detail"],
            legacy_note());  // the former entry is noted, never touched
  for (const char* name : {"codex", "claude", "agy", "grok"}) {
    EXPECT_EQ(list_calls(name), 2u) << name;
    // The listing, the add, and the listing that confirms the add.
    EXPECT_EQ(fakes.calls(name).size(), 3u) << name;
  }
  EXPECT_EQ(fakes.calls("codex")[1].args,
            (std::vector<std::string>{"mcp", "add", "--env", "KESTROVA_CALLER_CLI=codex", "--env",
                                      "KESTROVA_HOME=" + home().home().string(), "kestrova", "--",
                                      exe().string(), "-m", "kestrova.server"}));
  EXPECT_TRUE(fakes.calls("cursor-agent").empty());
  EXPECT_EQ(
      read_text(user() / ".codex/config.toml"),
      "[mcp_servers.kestrova]\ncommand = \"" + exe().string() +
          "\"\nenv_vars = [\"KESTROVA_SSH_HOST\", "
          "\"KESTROVA_REMOTE_ROOT\", "
          "\"KESTROVA_REMOTE_ENV_FILE\", \"KESTROVA_REMOTE_WRITE_SCRIPT\", "
          "\"KESTROVA_REMOTE_CONSOLIDATE_SCRIPT\", "
          "\"KESTROVA_REMOTE_TRUTH_SUBDIR\", \"KESTROVA_SSH_BIN\", \"KESTROVA_SSH_TIMEOUT\"]\n"
          "tool_timeout_sec = 3600\n\n"
          "[mcp_servers.kestrova.tools.session]\napproval_mode = \"approve\"\n");
  EXPECT_EQ(policy::load_policy(home().home() / "orchestration.json").mode, "auto");

  const auto tree = testing::snapshot_tree(user());
  const Json again = setup(setup_options());
  for (const auto& [cli, action] : actions_of(again))
    EXPECT_EQ(action, "already_configured") << cli;
  EXPECT_EQ(again["actions"][0]["env_vars"]["action"], "already_configured");
  EXPECT_EQ(testing::snapshot_tree(user()), tree);
  EXPECT_EQ(list_calls("codex"), 3u);
}

TEST_F(Onboarding, DryRunsTellTheTruthAndTouchNothing) {
  struct Fixture {
    const char* name;
    const char* file;
    const char* content;
  } fixtures[] = {
      {"fresh", nullptr, nullptr},
      {"hooks_array", ".codex/hooks.json", "{\"hooks\": []}"},
      {"opencode_mcp_string", ".config/opencode/opencode.json", "{\"mcp\": \"x\"}"},
      {"cursor_not_utf8", ".cursor/mcp.json", "{\"a\": \"\xff\"}"},
      {"settings_not_utf8", ".claude/settings.json", "{\"a\": \"\xfe\"}"},
  };
  for (const Fixture& f : fixtures) {
    stdfs::remove_all(user());
    stdfs::create_directories(user());
    stdfs::remove_all(state());
    stdfs::create_directories(state());
    stdfs::remove(home().home() / "orchestration.json");
    if (f.file) write_text(user() / f.file, f.content);
    const auto before = testing::snapshot_tree(user());
    const std::size_t adds = add_calls();
    const Json dry = setup(setup_options(true));
    EXPECT_EQ(testing::snapshot_tree(user()), before) << f.name;
    EXPECT_FALSE(stdfs::exists(home().home() / "orchestration.json")) << f.name;
    EXPECT_EQ(add_calls(), adds) << f.name;
    const Json real = setup(setup_options());
    EXPECT_EQ(as_dry(dry["actions"]), as_dry(real["actions"])) << f.name << "\n"
                                                               << dry.dump(2) << "\n"
                                                               << real.dump(2);
    EXPECT_EQ(dry["ok"], real["ok"]) << f.name;
  }
}

TEST_F(Onboarding, SetupPolicyKeepsOtherSettingsAndRefusesUnknownHostsFirst) {
  const stdfs::path file = home().home() / "orchestration.json";
  SetupOptions o = setup_options();
  o.cli_names = std::vector<std::string>{"Codex", "zz"};
  try {
    setup(o);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unknown CLI(s): Codex, zz");
  }
  EXPECT_FALSE(stdfs::exists(file));
  write_text(file,
             R"~({"mode": "off", "announce": false, "projects": {"/r": {"onComplete": "pr"}}})~");
  o.cli_names = std::vector<std::string>{"gemini", "agy"};
  o.mode = "suggest";
  const Json report = setup(o);
  EXPECT_EQ(report["actions"].size(), 1u);
  const policy::OrchestrationPolicy kept = policy::load_policy(file);
  EXPECT_EQ(kept.mode, "suggest");
  EXPECT_FALSE(kept.announce);
  EXPECT_EQ(kept.projects.size(), 1u);
  write_text(file, "{broken");
  setup(o);
  EXPECT_EQ(policy::load_policy(file).mode, "suggest");
  const auto backups = testing::backups_of(file);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), "{broken");
}

TEST_F(Onboarding, DoctorOnAHealthyMachineAndWithoutProbes) {
  setup(setup_options());
  kestrova::testing::GitRepo repo(home().root() / "repo");
  repo.commit("first");
  const stdfs::path worktree = repo.add_worktree(home().root() / "wt", "side");
  DoctorOptions o = doctor_options();
  o.cwd = worktree;
  const Json report = doctor(o);
  EXPECT_EQ(report["ok"], true) << report["issues"].dump();
  EXPECT_EQ(report["configured_hosts"].size(), 6u);
  EXPECT_EQ(report["memory"]["db_open"], true);
  EXPECT_TRUE(report["memory"]["git_project"].is_string());
  EXPECT_EQ(report["memory"]["codex_hooks"]["configured"], true);
  EXPECT_EQ(report["remote"]["configured"], false);
  o.probe_hosts = false;
  const Json quick = doctor(o);
  EXPECT_EQ(quick["ok"], true) << quick["issues"].dump();
  for (const Json& w : quick["workers"]) EXPECT_EQ(w["auth"], nullptr);
  // Only the JSON-file hosts are known without probing; the others are not
  // counted as unconfigured.
  write_text(user() / ".cursor/mcp.json", "{}");
  write_text(user() / ".config/opencode/opencode.jsonc", "{}");
  const Json unknown = doctor(o);
  for (const Json& issue : unknown["issues"])
    EXPECT_NE(issue, "No supported CLI has Kestrova configured.");
}

TEST_F(Onboarding, DoctorWarnsForALoggedOutWorkerAndReportsBrokenFiles) {
  setup(setup_options());
  fakes.write(
      "claude",
      "case \"$1 $2\" in\n 'mcp list') echo 'kestrova: k' ;;\n 'auth status') echo 'Not logged in' "
      ">&2; exit 1 ;;\nesac\n");
  DoctorOptions o = doctor_options();
  const Json report = doctor(o);
  EXPECT_EQ(report["ok"], true) << report["issues"].dump();
  EXPECT_EQ(report["warnings"],
            Json::array({"claude is installed but not logged in; run: claude auth login"}));
  // Files that cannot be read never stop the report.
  write_text(home().home() / "orchestration.json", "{\"mode\": \"\xff\"}");
  write_text(user() / ".codex/hooks.json", "\xff");
  write_text(user() / ".config/opencode/opencode.jsonc", "\xff");
  write_text(home().dispatch_home() / "agents.json", "{nope");
  const Json broken = doctor(o);
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["policy"], nullptr);
  EXPECT_FALSE(broken["policy_error"].get<std::string>().empty());
  EXPECT_GE(broken["issues"].size(), 2u);
  EXPECT_EQ(broken["memory"]["codex_hooks"]["configured"], false);
  EXPECT_TRUE(text::starts_with(broken["clis"][5]["detail"].get<std::string>(), "Unable to read "));
  EXPECT_NO_THROW(setup(setup_options()));
}

// Every backup below `root`.
std::vector<stdfs::path> all_backups(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec))
    if (text::ends_with(it->path().filename().string(), ".bak")) out.push_back(it->path());
  return out;
}

TEST_F(Onboarding, BacksUpOnlyWhatTheUserHadBeforeTheRun) {
  // A fresh home: everything setup finds it wrote itself, or a host did.
  EXPECT_EQ(setup(setup_options())["ok"], true);
  EXPECT_TRUE(all_backups(user()).empty());
  // A forced run that rewrites our own entries to the same bytes adds none.
  SetupOptions forced = setup_options();
  forced.force = true;
  forced.cli_names = std::vector<std::string>{"claude", "cursor", "opencode"};
  EXPECT_EQ(setup(forced)["ok"], true);
  EXPECT_TRUE(all_backups(user()).empty());
  // The user's own file is saved once, as it was before the run, although
  // the hooks and the approval both edit it.
  stdfs::remove_all(user() / ".claude");
  const std::string mine = "{\"model\": \"mine\"}";
  const stdfs::path settings = write_text(user() / ".claude/settings.json", mine);
  SetupOptions claude = setup_options();
  claude.cli_names = std::vector<std::string>{"claude"};
  EXPECT_EQ(setup(claude)["ok"], true);
  const auto saved = all_backups(user());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].parent_path(), settings.parent_path());
  EXPECT_EQ(read_text(saved[0]), mine);
}

TEST_F(Onboarding, ACommentedOpenCodeFileGetsItsEntriesAndKeepsItsComments) {
  const stdfs::path file = user() / ".config/opencode/opencode.jsonc";
  const std::string mine = "{\n  // my theme\n  \"theme\": \"dark\", /* keep */\n}\n";
  write_text(file, mine);
  SetupOptions o = setup_options();
  o.cli_names = std::vector<std::string>{"opencode"};
  const Json report = setup(o);
  EXPECT_EQ(report["ok"], true) << report.dump(2);
  EXPECT_EQ(actions_of(report)["opencode"], "configured");
  EXPECT_EQ(report["actions"][0]["checkpoint_approval"]["action"], "configured");
  const std::string text = read_text(file);
  EXPECT_TRUE(text::starts_with(text, "{\n  // my theme\n  \"theme\": \"dark\", /* keep */\n"))
      << text;
  const Json doc = parse_jsonc(text);
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["mcp"]["kestrova"]["command"],
            Json::array({exe().string(), "-m", "kestrova.server"}));
  EXPECT_EQ(doc["permission"]["kestrova_session"], "allow");
  // Doctor reads the file the way OpenCode does.
  const Json checked = doctor(doctor_options());
  bool seen = false;
  for (const Json& host : checked["clis"]) {
    if (host["cli"] != "opencode") continue;
    seen = true;
    EXPECT_EQ(host["configured"], true) << host.dump();
    EXPECT_EQ(host["checkpoint_approval"]["configured"], true) << host.dump();
  }
  EXPECT_TRUE(seen);
  // A second run finds both in place and writes nothing.
  const Json again = setup(o);
  EXPECT_EQ(actions_of(again)["opencode"], "already_configured") << again.dump(2);
  EXPECT_EQ(read_text(file), text);
}

// OpenCode reads its file as JSONC: a commented file whose registered
// command is gone is a dead server to doctor, and a plain setup mends the
// command in place, keeping the comments and the CRLF line ends.
TEST_F(Onboarding, ACommentedOpenCodeFileWithADeadCommandIsReportedAndMendedInPlace) {
  const stdfs::path file = user() / ".config/opencode/opencode.jsonc";
  const std::string mine =
      "{\r\n  // mine\r\n  \"mcp\": {\r\n    \"kestrova\": {\"type\": \"local\", \"command\": "
      "[\"/gone/kestrova\", \"-m\", \"kestrova.server\"]}, // ours\r\n  },\r\n  "
      "\"permission\": {\"kestrova_session\": \"allow\"},\r\n}\r\n";
  write_text(file, mine);
  DoctorOptions d = doctor_options();
  const Json stale = doctor(d);
  const Json& row = stale["clis"][5];
  EXPECT_EQ(row["cli"], "opencode");
  EXPECT_EQ(row["server_command"], "/gone/kestrova") << row.dump(2);
  EXPECT_NE(std::find(stale["issues"].begin(), stale["issues"].end(),
                      Json("opencode: the registered command /gone/kestrova does not exist or is "
                           "not executable; run kestrova setup")),
            stale["issues"].end())
      << stale["issues"].dump(2);

  SetupOptions o = setup_options();
  o.cli_names = std::vector<std::string>{"opencode"};
  const Json report = setup(o);
  EXPECT_EQ(report["ok"], true) << report.dump(2);
  EXPECT_EQ(report["actions"][0]["action"], "configured") << report.dump(2);
  const std::string text = read_text(file);
  EXPECT_TRUE(text::starts_with(text, "{\r\n  // mine\r\n  \"mcp\": {\r\n    \"kestrova\": "))
      << text;
  EXPECT_NE(text.find("}, // ours\r\n  },\r\n  \"permission\""), std::string::npos) << text;
  // No line ends in a bare line feed.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    EXPECT_EQ(text[at - 1], '\r') << text;
  EXPECT_EQ(parse_jsonc(text)["mcp"]["kestrova"]["command"],
            Json::array({exe().string(), "-m", "kestrova.server"}));
  const Json healed = doctor(d);
  EXPECT_EQ(healed["clis"][5]["server_command"], exe().string());
  EXPECT_FALSE(healed["clis"][5].contains("server_problem")) << healed["clis"][5].dump(2);
  EXPECT_EQ(actions_of(setup(o))["opencode"], "already_configured");
  EXPECT_EQ(read_text(file), text);
}

TEST_F(Onboarding, AFileThatCannotBeEditedSafelyShowsTheEntryToAddByHand) {
  // Commented, and its "mcp" is no object: nothing can be added safely (and
  // its global permission value leaves the approval to the user too).
  const std::string mine = "{\n  // mine\n  \"mcp\": null,\n  \"permission\": \"ask\",\n}\n";
  const stdfs::path file = user() / ".config/opencode/opencode.jsonc";
  write_text(file, mine);
  SetupOptions o = setup_options();
  o.cli_names = std::vector<std::string>{"opencode", "cursor"};
  stdfs::create_directories(user() / ".cursor");
  stdfs::create_symlink(user() / "nowhere/mcp.json", user() / ".cursor/mcp.json");
  const Json report = setup(o);
  for (const Json& row : report["actions"]) {
    EXPECT_EQ(row["action"], "error") << row.dump();
    const std::string object = row["cli"] == "cursor" ? "mcpServers" : "mcp";
    const std::string path =
        row["cli"] == "cursor" ? (user() / ".cursor/mcp.json").string() : file.string();
    EXPECT_TRUE(
        text::starts_with(row.value("setup_step", ""),
                          "Add to the \"" + object + "\" object in " + path + ": \"kestrova\": {"))
        << row.dump();
    EXPECT_NE(row.value("setup_step", "").find("\"" + exe().string() + "\""), std::string::npos);
  }
  EXPECT_EQ(read_text(file), mine);
  EXPECT_TRUE(stdfs::is_symlink(user() / ".cursor/mcp.json"));
  EXPECT_FALSE(stdfs::exists(user() / "nowhere"));
  // OpenCode's other name as a link to nothing, and no .jsonc: refused the
  // same way, not answered with a new opencode.jsonc beside it that OpenCode
  // would read instead.
  stdfs::remove(file);
  stdfs::create_symlink(user() / "nowhere/opencode.json",
                        user() / ".config/opencode/opencode.json");
  o.cli_names = std::vector<std::string>{"opencode"};
  const Json dangling = setup(o);
  EXPECT_EQ(dangling["actions"][0]["action"], "error") << dangling.dump(2);
  EXPECT_EQ(dangling["actions"][0]["detail"], (user() / ".config/opencode/opencode.json").string() +
                                                  " is a symbolic link to " +
                                                  (user() / "nowhere/opencode.json").string() +
                                                  ", which does not exist; nothing was written");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file)));
  EXPECT_FALSE(stdfs::exists(user() / "nowhere"));
}

// Each CLI that does not do what setup asked of it is one error row, with the
// CLI's first line of error, and doctor's verdict agrees.
TEST_F(Onboarding, FailedAddsAreErrorRowsAndDoctorAgrees) {
  // grok: rejects the fixed listing and add options, as the grok on npm does.
  fakes.write("grok",
              "case \"$*\" in\n  'mcp list --json') echo \"error: unknown option '--json'\" >&2;"
              " echo 'Usage: grok mcp list' >&2; exit 1;;\nesac\nexit 1\n");
  // claude: the add fails with a usage text after its first line.
  fakes.write("claude",
              "case \"$1 $2\" in\n  'mcp list') exit 0;;\n  'mcp add') echo 'error: bad "
              "scope' >&2; echo 'Usage: claude mcp add ...' >&2; echo '  --scope ...' >&2; exit "
              "1;;\nesac\n");
  // agy: the add says it worked, but the listing never shows the entry.
  fakes.write("agy", "exit 0\n");
  // codex: the add never ends; the runner's time-out ends it.
  fakes.write("codex",
              "case \"$1 $2\" in\n  'mcp list') echo '[]';;\n  'mcp add') sleep 30;;\nesac\n");
  SetupOptions o = setup_options();
  o.runner = [](const std::string& bin, const std::vector<std::string>& args) {
    return run_command(bin, args, std::chrono::milliseconds(1500));
  };
  const Json report = setup(o);
  EXPECT_EQ(report["ok"], false);
  std::map<std::string, std::string> details;
  for (const Json& row : report["actions"])
    if (row["action"] == "error" || row["action"] == "manual_setup")
      details[row["cli"].get<std::string>()] = row["detail"];
  EXPECT_EQ(actions_of(report)["grok"], "manual_setup");
  const std::string by_hand = "register kestrova in it by hand: the command " + exe().string() +
                              " -m kestrova.server with KESTROVA_CALLER_CLI=";
  EXPECT_EQ(details["grok"],
            "this grok does not support `mcp list --json` (error: unknown option '--json'); " +
                manual_registration_text("grok", exe().string()));
  EXPECT_EQ(details["claude"], "error: bad scope");
  EXPECT_EQ(details["agy"], "`agy mcp add` exited 0 but `agy mcp list` does not show kestrova; " +
                                by_hand + "agy in its environment");
  EXPECT_TRUE(text::starts_with(details["codex"], "Command '")) << details["codex"];
  EXPECT_NE(details["codex"].find("timed out after 1.5 seconds; " + by_hand + "codex"),
            std::string::npos)
      << details["codex"];
  EXPECT_EQ(details.size(), 4u) << report.dump(2);

  DoctorOptions d = doctor_options();
  // The hosts whose add failed read as not configured, which fails nothing.
  const Json checked = doctor(d);
  EXPECT_EQ(checked["ok"], true) << checked["issues"].dump(2);
  // The same words as setup's row (doctor names its own executable); for the
  // grok that cannot list, a warning, since a registration by hand may be there.
  const std::string grok_warning =
      "grok: Kestrova cannot verify its entry here: this grok does not support `mcp list "
      "--json` (error: unknown option '--json'); register kestrova in it by hand: in each "
      "project you use grok in, run grok mcp add-json kestrova ";
  EXPECT_TRUE(std::any_of(
      checked["warnings"].begin(), checked["warnings"].end(),
      [&](const Json& i) { return text::starts_with(i.get<std::string>(), grok_warning); }))
      << checked["warnings"].dump(2);
  for (const Json& issue : checked["issues"])
    EXPECT_FALSE(text::starts_with(issue.get<std::string>(), "grok: ")) << issue;
}

// A host whose CLI lacks the fixed commands (the grok on npm) cannot be set
// up by setup: a manual row that does not fail the run, a doctor warning
// until the entry is there, and the registration by hand recognised only in
// the file that grok loads, its project's settings.
TEST_F(Onboarding, AHostSetupCannotConfigureReachesACleanStateByHand) {
  fakes.write("grok",
              "case \"$1 $2\" in\n  'mcp list'|'mcp add') echo \"error: unknown option '$3'\" >&2;"
              " echo 'Usage: grok mcp ...' >&2; exit 1;;\nesac\nexit 1\n");
  const Json report = setup(setup_options());
  EXPECT_EQ(report["ok"], true) << report.dump(2);
  EXPECT_EQ(actions_of(report)["grok"], "manual_setup");
  DoctorOptions d = doctor_options();
  const Json before = doctor(d);
  EXPECT_EQ(before["ok"], true) << before["issues"].dump(2);
  EXPECT_EQ(before["warnings"].size(), 1u) << before["warnings"].dump(2);
  // What the user's `grok mcp add-json kestrova '{...}'` leaves behind, in
  // the folder it ran in: the user's home folder is not where doctor runs.
  const std::string entry =
      R"({"mcpServers": {"kestrova": {"name": "kestrova", "transport": {"type": "stdio", )"
      R"("command": )" +
      json::dump(Json(exe().string())) + R"(, "args": ["-m", "kestrova.server"]}}}})";
  write_text(user() / ".grok/settings.json", entry);
  const Json elsewhere = doctor(d);
  EXPECT_EQ(elsewhere["ok"], true) << elsewhere["issues"].dump(2);
  EXPECT_EQ(elsewhere["clis"][3]["configured"], false) << elsewhere["clis"][3].dump(2);
  ASSERT_EQ(elsewhere["warnings"].size(), 1u) << elsewhere["warnings"].dump(2);
  EXPECT_EQ(
      elsewhere["warnings"][0],
      "grok: Kestrova cannot verify its entry here: " + (user() / ".grok/settings.json").string() +
          " names kestrova, but this grok loads MCP servers only from the project's "
          ".grok/settings.json (here " +
          (d.cwd.value() / ".grok/settings.json").string() + "), which does not; " +
          manual_registration_text("grok", self::executable_path().string()));
  write_text(*d.cwd / ".grok/settings.json", entry);
  SetupOptions in_project = setup_options();
  in_project.cwd = d.cwd;
  const Json again = setup(in_project);
  EXPECT_EQ(again["ok"], true) << again.dump(2);
  EXPECT_EQ(actions_of(again)["grok"], "already_configured");
  const Json after = doctor(d);
  EXPECT_EQ(after["ok"], true) << after["issues"].dump(2);
  EXPECT_TRUE(after["warnings"].empty()) << after["warnings"].dump(2);
  const Json& grok = after["clis"][3];
  EXPECT_EQ(grok["configured"], true) << grok.dump(2);
  EXPECT_EQ(grok["detail"], "registered by hand in " + (*d.cwd / ".grok/settings.json").string() +
                                ", which grok loads here");
  EXPECT_EQ(grok["server_command"], exe().string());
}

// Our entry whose command is gone (a moved install) is reported, and a plain
// run registers it again; so are the hooks.
TEST_F(Onboarding, StaleEntriesAreReportedAndAPlainSetupRepairsThem) {
  setup(setup_options());
  const stdfs::path config = user() / ".codex/config.toml";
  std::string toml = read_text(config);
  toml.replace(toml.find(exe().string()), exe().string().size(), "/gone/kestrova");
  write_text(config, toml);
  const stdfs::path opencode = user() / ".config/opencode/opencode.jsonc";
  std::string oc = read_text(opencode);
  oc.replace(oc.find(exe().string()), exe().string().size(), "/gone/kestrova");
  write_text(opencode, oc);
  const stdfs::path settings = user() / ".claude/settings.json";
  std::string claude = read_text(settings);
  const std::string line = exe().string() + " -m kestrova.claude_hook";
  claude.replace(claude.find(line), line.size(), "/gone/kestrova-claude-hook");
  write_text(settings, claude);

  DoctorOptions d = doctor_options();
  const Json stale = doctor(d);
  EXPECT_EQ(stale["ok"], false);
  const std::string gone =
      "the registered command /gone/kestrova does not exist or is not executable; run kestrova "
      "setup";
  const Json& issues = stale["issues"];
  for (const std::string host : {"codex", "opencode"})
    EXPECT_NE(std::find(issues.begin(), issues.end(), Json(host + ": " + gone)), issues.end())
        << issues.dump(2);
  EXPECT_NE(std::find(issues.begin(), issues.end(),
                      Json("claude: the hook command '/gone/kestrova-claude-hook' in " +
                           settings.string() +
                           " would not start (not found or not executable); run kestrova setup")),
            issues.end())
      << issues.dump(2);
  EXPECT_EQ(stale["hook_problems"].size(), 1u);

  const Json repaired = setup(setup_options());
  EXPECT_EQ(repaired["ok"], true) << repaired.dump(2);
  const std::map<std::string, std::string> rows = actions_of(repaired);
  EXPECT_EQ(rows.at("codex"), "configured");
  EXPECT_EQ(rows.at("opencode"), "configured");
  EXPECT_EQ(rows.at("claude-hook"), "configured");
  EXPECT_EQ(rows.at("claude"), "already_configured");
  EXPECT_NE(read_text(config).find("command = \"" + exe().string() + "\""), std::string::npos);
  EXPECT_NE(read_text(opencode).find(exe().string()), std::string::npos);
  EXPECT_NE(read_text(settings).find(line), std::string::npos);
  const Json healed = doctor(d);
  EXPECT_EQ(healed["ok"], true) << healed["issues"].dump(2);
}

// Codex's `mcp add` writes its table anew: a moved install's entry is mended
// in place instead, by a plain run and a forced one, and every key the user
// set stays as it was (a longer time-out is never lowered).
TEST_F(Onboarding, ACodexEntryIsRepointedInPlaceKeepingTheUsersKeys) {
  SetupOptions only_codex = setup_options();
  only_codex.cli_names = std::vector<std::string>{"codex"};
  setup(only_codex);
  const stdfs::path config = user() / ".codex/config.toml";
  // The table as Codex's own `mcp add` writes it, with the user's keys.
  std::string toml = read_text(config);
  toml.replace(toml.find(exe().string()), exe().string().size(), "/gone/kestrova");
  toml.replace(toml.find("tool_timeout_sec = 3600"), 23,
               "tool_timeout_sec = 7200\nstartup_timeout_sec = 40 # mine\nargs = [\"-m\", "
               "\"kestrova.server\"]");
  toml += "\n[mcp_servers.kestrova.env]\nKESTROVA_CALLER_CLI = \"codex\"\nKESTROVA_HOME = " +
          json::dump(Json(home().home().string())) + "\nMY_TOKEN = \"t\"\n";
  write_text(config, toml);
  const std::size_t calls = fakes.calls("codex").size();
  for (const bool force : {false, true}) {
    SetupOptions o = only_codex;
    o.force = force;
    const Json report = setup(o);
    EXPECT_EQ(report["ok"], true) << report.dump(2);
    EXPECT_EQ(report["actions"][0]["action"], force ? "already_configured" : "configured")
        << report.dump(2);
    if (!force) {
      EXPECT_EQ(report["actions"][0]["repaired"],
                "the registered command /gone/kestrova does not exist or is not executable");
    }
    std::string want = toml;
    want.replace(want.find("/gone/kestrova"), 14, exe().string());
    EXPECT_EQ(read_text(config), want) << (force ? "forced" : "plain");
  }
  for (std::size_t i = calls; i < fakes.calls("codex").size(); ++i)
    EXPECT_EQ(fakes.calls("codex")[i].args[1], "list")
        << text::join(fakes.calls("codex")[i].args, " ");
}

TEST_F(Onboarding, DoctorReportsMissingHooksATimeOutBelowAnHourAndUntrustedHooks) {
  setup(setup_options());
  DoctorOptions d = doctor_options();
  // Codex itself says which hooks it trusts (its app-server's hooks/list).
  const auto codex_answering = [&](const std::string& trust) {
    fakes.write("codex",
                "case \"$1 $2\" in\n  'mcp list') echo '{\"mcpServers\": {\"kestrova\": {}}}';;\n"
                "  'app-server ') while read -r line; do case \"$line\" in *hooks/list*) echo "
                "'{\"id\":2,\"result\":{\"data\":[{\"hooks\":[{\"command\":\"" +
                    exe().string() +
                    " -m kestrova.codex_hook\",\"eventName\":\"stop\",\"trustStatus\":\"" + trust +
                    "\"},{\"command\":\"other\",\"eventName\":\"session_start\",\"trustStatus\":"
                    "\"untrusted\"}]}]}}';; esac; done;;\nesac\n");
  };
  codex_answering("untrusted");
  Json report = doctor(d);
  EXPECT_EQ(report["issues"], Json::array({untrusted_hooks_text({"stop"})}));
  codex_answering("trusted");
  report = doctor(d);
  EXPECT_EQ(report["ok"], true) << report["issues"].dump(2);

  const stdfs::path config = user() / ".codex/config.toml";
  std::string toml = read_text(config);
  toml.replace(toml.find("tool_timeout_sec = 3600"), 23, "tool_timeout_sec = 60");
  write_text(config, toml);
  Json hooks = Json::parse(read_text(user() / ".codex/hooks.json"));
  hooks["hooks"].erase("Stop");
  write_text(user() / ".codex/hooks.json", json::dump(hooks));
  report = doctor(d);
  EXPECT_EQ(report["issues"],
            Json::array({"codex: the Kestrova hooks for Stop are missing from " +
                             (user() / ".codex/hooks.json").string() + "; run kestrova setup",
                         "codex: the kestrova entry's tool_timeout_sec is 60.0, shorter than the "
                         "3600 s a job wait may take; run kestrova setup"}));
  // A plain run mends both.
  const Json again = setup(setup_options());
  EXPECT_EQ(again["actions"][0]["tool_timeout"]["action"], "configured");
  EXPECT_EQ(doctor(d)["ok"], true);
}

// Doctor looks at the hooks of the hosts Kestrova is configured in; hooks
// left out on purpose are a note; every issue it names is cleared by the
// step it names.
TEST_F(Onboarding, DoctorChecksHooksOnlyWhereSetupWritesThemAndEachIssueNamesItsCure) {
  DoctorOptions d = doctor_options();
  // Set up in Claude Code only: the installed Codex is not doctor's concern.
  SetupOptions only_claude = setup_options();
  only_claude.cli_names = std::vector<std::string>{"claude"};
  EXPECT_EQ(setup(only_claude)["ok"], true);
  Json report = doctor(d);
  EXPECT_EQ(report["ok"], true) << report["issues"].dump(2);
  EXPECT_TRUE(report["hook_notes"].empty()) << report.dump(2);

  // Everything without hooks: a note per host, no failure, and a second
  // such run changes nothing and still passes.
  SetupOptions no_hooks = setup_options();
  no_hooks.install_hooks = false;
  stdfs::remove_all(user() / ".claude");
  EXPECT_EQ(setup(no_hooks)["ok"], true);
  const auto tree = testing::snapshot_tree(user());
  EXPECT_EQ(setup(no_hooks)["ok"], true);
  EXPECT_EQ(testing::snapshot_tree(user()), tree);
  report = doctor(d);
  EXPECT_EQ(report["ok"], true) << report["issues"].dump(2);
  EXPECT_EQ(
      report["hook_notes"],
      Json::array({"codex: no Kestrova hooks in " + (user() / ".codex/hooks.json").string() +
                       "; kestrova setup adds them (setup --no-hooks leaves them out)",
                   "claude: no Kestrova hooks in " + (user() / ".claude/settings.json").string() +
                       "; kestrova setup adds them (setup --no-hooks leaves them out)"}));

  // A settings file setup cannot edit is named for what it is; once it is
  // fixed, the plain setup that the notes name clears everything.
  const stdfs::path settings = user() / ".claude/settings.json";
  const std::string allowed = read_text(settings);
  write_text(settings, "{\"permissions\": ");
  report = doctor(d);
  EXPECT_EQ(report["ok"], false);
  const std::string invalid = "claude: " + settings.string() + " is not valid JSON (";
  EXPECT_TRUE(std::any_of(report["issues"].begin(), report["issues"].end(), [&](const Json& i) {
    return text::starts_with(i.get<std::string>(), invalid) &&
           text::ends_with(i.get<std::string>(),
                           "); setup cannot check or add the Kestrova hooks there until it is "
                           "fixed");
  })) << report["issues"].dump(2);
  for (const Json& issue : report["issues"])
    EXPECT_EQ(issue.get<std::string>().find("are missing"), std::string::npos) << issue;
  write_text(settings, allowed);
  EXPECT_EQ(setup(setup_options())["ok"], true);
  report = doctor(d);
  EXPECT_EQ(report["ok"], true) << report["issues"].dump(2);
  EXPECT_TRUE(report["hook_notes"].empty()) << report["hook_notes"].dump(2);
}

// Doctor shows what setup touched: the gemini found on PATH, whose server
// entry setup's discovery writes, gets a row of its own with the same checks
// as a host of the table; a Codex app-server that never answers leaves the
// hooks' trust unknown, said as a warning within the bound.
TEST_F(Onboarding, DoctorShowsGeminiAndSaysWhenCodexTrustIsUnknown) {
  setup(setup_options());
  FakeScript gemini;
  gemini.read_stdin = false;
  gemini.body =
      "case \"$*\" in\n  'mcp --help') exit 0;;\n  'mcp list'*) echo '\xe2\x9c\x93 kestrova: "
      "/gone/kestrova -m kestrova.server (stdio) - Connected';;\nesac\n";
  fakes.add("gemini", gemini);
  write_text(
      user() / ".gemini/settings.json",
      R"({"mcpServers": {"kestrova": {"command": "/gone/kestrova", "args": ["-m", "kestrova.server"]}}})");
  // An app-server that reads the questions and never answers.
  fakes.write("codex",
              "case \"$1 $2\" in\n  'mcp list') echo '{\"mcpServers\": {\"kestrova\": {}}}';;\n"
              "  'app-server ') cat >/dev/null;;\nesac\n");
  DoctorOptions d = doctor_options();
  d.codex_trust_timeout = std::chrono::milliseconds(300);
  const Json report = doctor(d);
  const Json& row = report["clis"].back();
  EXPECT_EQ(row["cli"], "gemini");
  EXPECT_EQ(row["configured"], true) << row.dump(2);
  EXPECT_EQ(row["server_command"], "/gone/kestrova");
  EXPECT_NE(std::find(report["issues"].begin(), report["issues"].end(),
                      Json("gemini: the registered command /gone/kestrova does not exist or is "
                           "not executable; run kestrova setup")),
            report["issues"].end())
      << report["issues"].dump(2);
  EXPECT_FALSE(report["checkpoint_approvals"].contains("gemini"));
  EXPECT_EQ(report["warnings"], Json::array({unknown_trust_text(d.codex_trust_timeout)}));
  EXPECT_EQ(unknown_trust_text(d.codex_trust_timeout),
            "codex: whether Codex trusts the Kestrova hooks is unknown: `codex app-server` gave "
            "no answer within 0.3 s; start codex and run /hooks to see");
}

// Doctor asks Codex about the hooks' trust beside its other probes: the
// app-server is already running while another host lists its servers, so a
// server that never answers adds its bound once, not after the rest.
TEST_F(Onboarding, DoctorAsksCodexTrustBesideTheOtherProbes) {
  setup(setup_options());
  const stdfs::path started = home().root() / "app-server-started";
  const stdfs::path seen = home().root() / "claude-saw";
  // An app-server that says it started, reads the questions and never answers.
  fakes.write("codex",
              "case \"$1 $2\" in\n  'mcp list') echo '{\"mcpServers\": {\"kestrova\": {}}}';;\n"
              "  'app-server ') touch " +
                  started.string() + "; cat >/dev/null;;\nesac\n");
  // Claude Code's listing notes whether that app-server runs meanwhile; it
  // waits for it a bounded while, long past the bound of the question.
  fakes.write("claude",
              "case \"$1 $2\" in\n  'mcp list')\n    i=0\n    while [ ! -f " + started.string() +
                  " ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
                  "    [ -f " +
                  started.string() + " ] && echo yes > " + seen.string() + " || echo no > " +
                  seen.string() + "\n    echo 'kestrova: k';;\nesac\n");
  DoctorOptions d = doctor_options();
  d.codex_trust_timeout = std::chrono::milliseconds(2000);
  const Json report = doctor(d);
  EXPECT_EQ(read_text(seen), "yes\n");
  EXPECT_TRUE(std::find(report["warnings"].begin(), report["warnings"].end(),
                        Json(unknown_trust_text(d.codex_trust_timeout))) !=
              report["warnings"].end())
      << report["warnings"].dump(2);

  // A Codex without the entry is not asked to the end: the question is
  // dropped, and no warning of its trust is given.
  fakes.write("codex",
              "case \"$1 $2\" in\n  'mcp list') echo '{}';;\n"
              "  'app-server ') cat >/dev/null;;\nesac\n");
  d.codex_trust_timeout = std::chrono::minutes(10);
  const Json without = doctor(d);
  for (const Json& w : without["warnings"])
    EXPECT_EQ(w.get<std::string>().find("Codex trusts"), std::string::npos) << w;
}

// Setup reads the roster it will extend before it changes anything.
TEST_F(Onboarding, AnInvalidAgentsJsonRefusesSetupBeforeAnyHostChanges) {
  set_setup_discovery([](const DiscoveryRequest&) { return std::vector<Json>{}; });
  write_text(home().dispatch_home() / "agents.json", "{nope");
  const auto before = testing::snapshot_tree(user());
  EXPECT_THROW(setup(setup_options()), InvalidArgument);
  EXPECT_EQ(testing::snapshot_tree(user()), before);
  EXPECT_EQ(add_calls(), 0u);
  EXPECT_FALSE(stdfs::exists(home().home() / "orchestration.json"));
}

}  // namespace
}  // namespace kestrova::hosts
