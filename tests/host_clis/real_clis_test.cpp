// `kestrova setup` and `doctor` against the real host CLIs from npm (Claude
// Code, Codex, OpenCode, Gemini CLI at pinned releases in .deps/host-clis, run
// by the tests' own pinned node), judged by each CLI's own commands: in a fresh
// HOME, without credentials, with update checks and telemetry off, in a
// private network namespace where the machine allows one, every command under
// a time-out. Nothing here asks a
// model anything: only listing, config and start-up commands run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

struct PinnedCli {
  const char* name;
  const char* version;  // what `<name> --version` prints first
};
const PinnedCli kClis[] = {
    {"claude", "2.1.353"}, {"codex", "0.177.3"}, {"opencode", "1.19.5"}, {"gemini", "0.72.0"}};

stdfs::path clis_bin() {
  return source_dir() / ".deps" / "host-clis" / "node_modules" / ".bin";
}

// Why the group cannot run here, or "" when it can: only a missing piece
// counts (npm was unreachable when scripts/install-deps fetched it). A CLI that
// is in place but fails to start fails its test.
std::string skip_reason() {
  if (!process::which((test_node_bin() / "node").string()))
    return "the tests' node is not in " + test_node_bin().string() +
           " (scripts/install-deps test fetches it from npm)";
  for (const PinnedCli& cli : kClis)
    if (!process::which((clis_bin() / cli.name).string()))
      return std::string("the pinned host CLIs are not in ") + clis_bin().string() +
             " (scripts/install-deps test fetches them from npm; npm was unreachable)";
  return "";
}

bool has_unshare() {
  static const bool ok = [] {
    if (!stdfs::exists("/usr/bin/unshare")) return false;
    BinaryOptions options;
    options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    options.timeout = std::chrono::seconds(10);
    return run_as("/usr/bin/unshare", "unshare", {"-n", "/bin/true"}, options).ok();
  }();
  return ok;
}

class RealHostClis : public HomeTest {
 protected:
  void SetUp() override {
    const std::string reason = skip_reason();
    if (!reason.empty()) GTEST_SKIP() << "real host CLIs: " << reason;
    prefix_ = home().root() / "prefix";
    BinaryOptions install;
    install.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    install.timeout = std::chrono::seconds(120);
    const BinaryResult r =
        run_as("/usr/bin/cmake", "cmake",
               {"--install", binary_dir().string(), "--prefix", prefix_.string()}, install);
    ASSERT_TRUE(r.ok()) << r;
    write_offline_settings();
  }

  // What a user of a fresh machine would set to keep these CLIs quiet:
  // no update checks, no telemetry, Gemini's folder trust off for the test's
  // own folder (the user's choice, never written by setup).
  void write_offline_settings() {
    write_text(user() / ".gemini" / "settings.json",
               R"({"general": {"disableAutoUpdate": true, "disableUpdateNag": true},
  "privacy": {"usageStatisticsEnabled": false}, "telemetry": {"enabled": false},
  "security": {"folderTrust": {"enabled": false}}})");
  }

  stdfs::path user() { return home().user_home(); }
  stdfs::path install_bin() { return prefix_ / "bin"; }

  std::map<std::string, std::string> cli_env(bool install_on_path) {
    std::map<std::string, std::string> env = home().env();
    // The CLIs' `#!/usr/bin/env node` finds the tests' own node first.
    std::string path =
        clis_bin().string() + ":" + test_node_bin().string() + ":/usr/local/bin:/usr/bin:/bin";
    if (install_on_path) path = install_bin().string() + ":" + path;
    env["PATH"] = path;
    env["HOME"] = user().string();
    for (const char* name :
         {"DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "OPENCODE_DISABLE_AUTOUPDATE",
          "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_LSP_DOWNLOAD", "NO_UPDATE_NOTIFIER",
          "GEMINI_CLI_NO_RELAUNCH"})
      env[name] = "1";
    env["GEMINI_TELEMETRY_ENABLED"] = "false";
    env["NO_COLOR"] = "1";
    return env;
  }

  // Runs `program` with `args` in the private network namespace (when the
  // machine has one), in the user's home folder, under a time-out.
  BinaryResult run(const stdfs::path& program, const std::vector<std::string>& args,
                   bool install_on_path = false, std::optional<std::string> input = {}) {
    BinaryOptions options;
    options.env = cli_env(install_on_path);
    options.cwd = user();
    options.timeout = std::chrono::seconds(90);
    options.input = std::move(input);
    if (!has_unshare()) return run_as(program, program.filename().string(), args, options);
    std::vector<std::string> all{"-n", program.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_as("/usr/bin/unshare", "unshare", all, options);
  }
  BinaryResult cli(const std::string& name, const std::vector<std::string>& args) {
    return run(clis_bin() / name, args);
  }
  BinaryResult kestrova(const std::vector<std::string>& args, bool install_on_path = false) {
    return run(install_bin() / "kestrova", args, install_on_path);
  }

  // The product's hook lines in Claude Code's settings and Codex's hooks file.
  std::vector<std::string> hook_lines() {
    std::vector<std::string> out;
    for (const stdfs::path& file :
         {user() / ".claude/settings.json", user() / ".codex/hooks.json"}) {
      const Json doc = json::parse(read_text(file));
      for (const auto& [event, blocks] : doc["hooks"].items())
        for (const Json& block : blocks)
          for (const Json& item : block["hooks"]) {
            const std::string command = item["command"].get<std::string>();
            if (command.find("kestrova") != std::string::npos) out.push_back(command);
          }
    }
    return out;
  }

  // Runs a hook line the way a host does, through its shell, with an empty
  // event on standard input and the host's PATH.
  BinaryResult run_hook_line(const std::string& line, bool install_on_path) {
    return run("/bin/sh", {"-c", line}, install_on_path, std::string("{}"));
  }

  std::map<std::string, std::string> host_files() {
    std::map<std::string, std::string> out;
    for (const char* rel : {".claude/settings.json", ".codex/config.toml", ".codex/hooks.json",
                            ".config/opencode/opencode.jsonc", ".gemini/settings.json"})
      if (stdfs::exists(user() / rel)) out[rel] = read_text(user() / rel);
    return out;
  }

  // Each CLI's own verdict on the kestrova entry, checked and shown.
  void expect_hosts_accept(const stdfs::path& exe) {
    const std::string server = exe.string() + " -m kestrova.server";
    const BinaryResult claude = cli("claude", {"mcp", "list"});
    std::cout << "claude mcp list:\n" << claude.out;
    EXPECT_TRUE(claude.ok()) << claude;
    EXPECT_NE(claude.out.find("kestrova: " + server + " - \u2714 Connected"), std::string::npos)
        << claude;

    const BinaryResult codex = cli("codex", {"mcp", "get", "kestrova", "--json"});
    std::cout << "codex mcp get kestrova --json:\n" << codex.out;
    ASSERT_TRUE(codex.ok()) << codex;
    const Json entry = json::parse(codex.out);
    EXPECT_EQ(entry["transport"]["command"], exe.string());
    EXPECT_EQ(entry["transport"]["args"], Json::array({"-m", "kestrova.server"}));
    EXPECT_EQ(entry["tool_timeout_sec"], 3600.0);
    EXPECT_EQ(entry["enabled"], true);
    const BinaryResult strict =
        cli("codex", {"app-server", "--strict-config", "--print-startup-config"});
    std::cout << "codex app-server --strict-config --print-startup-config:\n" << strict.out;
    EXPECT_TRUE(strict.ok()) << strict;

    const BinaryResult opencode = cli("opencode", {"mcp", "list"});
    std::cout << "opencode mcp list:\n" << opencode.out;
    EXPECT_TRUE(opencode.ok()) << opencode;
    const std::size_t line = opencode.out.find("kestrova");
    ASSERT_NE(line, std::string::npos) << opencode;
    const std::string rest = opencode.out.substr(line, opencode.out.find('\n', line) - line);
    EXPECT_NE(rest.find("connected"), std::string::npos) << opencode;

    const BinaryResult gemini = cli("gemini", {"mcp", "list"});
    std::cout << "gemini mcp list:\n" << gemini.out << gemini.err;
    EXPECT_TRUE(gemini.ok()) << gemini;
    EXPECT_NE((gemini.out + gemini.err).find("kestrova: " + server + " (stdio) - Connected"),
              std::string::npos)
        << gemini;
  }

  stdfs::path prefix_;
};

TEST_F(RealHostClis, PinnedReleasesAreInstalled) {
  for (const PinnedCli& pinned : kClis) {
    const BinaryResult r = cli(pinned.name, {"--version"});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_NE(r.out.find(pinned.version), std::string::npos) << r;
  }
}

TEST_F(RealHostClis, EachCliAcceptsSetupAndAMovedInstallIsReportedAndRepaired) {
  const BinaryResult setup = kestrova({"setup"});
  std::cout << "kestrova setup (install folder off PATH):\n" << setup.out;
  ASSERT_TRUE(setup.ok()) << setup;
  for (const char* row :
       {"codex    configured", "claude   configured", "opencode configured", "gemini   configured"})
    EXPECT_NE(setup.out.find(row), std::string::npos) << row << "\n" << setup;
  // Gemini is the retired name of an agent: the roster stays without it.
  EXPECT_NE(setup.out.find("roster=skipped"), std::string::npos) << setup;
  expect_hosts_accept(install_bin() / "kestrova");

  // The install folder is not on PATH: the hooks name the installed links by
  // path, and a host's shell starts them.
  const std::vector<std::string> lines = hook_lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    std::cout << "hook line: " << line << "\n";
    EXPECT_TRUE(text::starts_with(line, install_bin().string() + "/kestrova-")) << line;
    const BinaryResult hook = run_hook_line(line, false);
    EXPECT_EQ(hook.exit_code, 0) << hook;
  }

  // A second plain run changes no byte of any host file.
  const auto before = host_files();
  const BinaryResult again = kestrova({"setup"});
  EXPECT_TRUE(again.ok()) << again;
  EXPECT_EQ(host_files(), before);

  // The install moves: every registered command and hook is stale.
  const stdfs::path moved = home().root() / "moved";
  stdfs::rename(prefix_, moved);
  prefix_ = moved;
  const BinaryResult stale = kestrova({"doctor", "--json"});
  EXPECT_EQ(stale.exit_code, 1) << stale;
  const std::string issues = json::dump(json::parse(stale.out)["issues"]);
  std::cout << "doctor after the move: " << issues << "\n";
  for (const char* host : {"claude", "codex", "opencode"})
    EXPECT_NE(issues.find(std::string(host) + ": the registered command " +
                          (home().root() / "prefix/bin/kestrova").string()),
              std::string::npos)
        << host << "\n"
        << issues;
  EXPECT_NE(issues.find("would not start"), std::string::npos) << issues;

  const BinaryResult repair = kestrova({"setup"});
  std::cout << "kestrova setup after the move:\n" << repair.out;
  ASSERT_TRUE(repair.ok()) << repair;
  expect_hosts_accept(install_bin() / "kestrova");
  for (const std::string& line : hook_lines())
    EXPECT_TRUE(text::starts_with(line, install_bin().string() + "/kestrova-")) << line;
  const BinaryResult healed = kestrova({"doctor", "--json"});
  const std::string left = json::dump(json::parse(healed.out)["issues"]);
  EXPECT_EQ(left.find("registered command"), std::string::npos) << left;
  EXPECT_EQ(left.find("would not start"), std::string::npos) << left;
  // Doctor asks Codex itself whether it trusts the hooks; setup never does.
  EXPECT_NE(left.find("Codex has not trusted the Kestrova hooks"), std::string::npos) << left;
}

TEST_F(RealHostClis, OnPathTheHooksAreTheBareNames) {
  const BinaryResult setup = kestrova({"setup", "--cli", "claude", "--cli", "codex"}, true);
  ASSERT_TRUE(setup.ok()) << setup;
  const std::vector<std::string> lines = hook_lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    std::cout << "hook line (install folder on PATH): " << line << "\n";
    EXPECT_TRUE(line == "kestrova-claude-hook" || line == "kestrova-codex-hook") << line;
    const BinaryResult hook = run_hook_line(line, true);
    EXPECT_EQ(hook.exit_code, 0) << hook;
  }
}

}  // namespace
}  // namespace kestrova::testing
