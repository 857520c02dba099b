// The fixture of the real host CLI tests: the pinned CLIs from npm (Claude
// Code, Codex, OpenCode, Gemini CLI in .deps/host-clis, run by the tests' own
// pinned node) in a fresh HOME, without credentials, with update checks and
// telemetry off, in a private network namespace where the machine allows one,
// every command under a time-out, and the installed copy of kestrova.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"
#include "support/install.hpp"

namespace kestrova::testing {

using json::Json;

struct PinnedCli {
  const char* name;
  const char* version;  // what `<name> --version` prints first
};
inline constexpr PinnedCli kClis[] = {
    {"claude", "2.1.353"}, {"codex", "0.177.3"}, {"opencode", "1.19.5"}, {"gemini", "0.72.0"}};

inline stdfs::path clis_bin() {
  return source_dir() / ".deps" / "host-clis" / "node_modules" / ".bin";
}

// Why the group cannot run here, or "" when it can: only a missing piece
// counts (npm was unreachable when scripts/install-deps fetched it). A CLI that
// is in place but fails to start fails its test.
inline std::string skip_reason() {
  if (!process::which((test_node_bin() / "node").string()))
    return "the tests' node is not in " + test_node_bin().string() +
           " (scripts/install-deps test fetches it from npm)";
  for (const PinnedCli& cli : kClis)
    if (!process::which((clis_bin() / cli.name).string()))
      return std::string("the pinned host CLIs are not in ") + clis_bin().string() +
             " (scripts/install-deps test fetches them from npm; npm was unreachable)";
  return "";
}

inline bool has_unshare() {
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
    InstallOptions install;
    install.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    install.timeout = std::chrono::seconds(120);
    const process::RunResult r = install_build(prefix_, install).run;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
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
    if (default_home_) env.erase("KESTROVA_HOME");
    // The CLIs' `#!/usr/bin/env node` finds the tests' own node first.
    std::string path =
        clis_bin().string() + ":" + test_node_bin().string() + ":/usr/local/bin:/usr/bin:/bin";
    if (install_on_path) path = install_bin().string() + ":" + path;
    if (!extra_bin_.empty()) path = extra_bin_.string() + ":" + path;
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
                   bool install_on_path = false, std::optional<std::string> input = {},
                   const std::optional<stdfs::path>& cwd = std::nullopt) {
    BinaryOptions options;
    options.env = cli_env(install_on_path);
    options.cwd = cwd.value_or(user());
    options.timeout = std::chrono::seconds(90);
    options.input = std::move(input);
    // Inside the test's own private network namespace (the sessions with the
    // fake model) the commands share it; a further one would cut them off.
    if (in_private_network_ || !has_unshare())
      return run_as(program, program.filename().string(), args, options);
    std::vector<std::string> all{"-n", program.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_as("/usr/bin/unshare", "unshare", all, options);
  }
  BinaryResult cli(const std::string& name, const std::vector<std::string>& args,
                   const std::optional<stdfs::path>& cwd = std::nullopt) {
    return run(clis_bin() / name, args, false, {}, cwd);
  }
  BinaryResult kestrova(const std::vector<std::string>& args, bool install_on_path = false,
                        const std::optional<stdfs::path>& cwd = std::nullopt) {
    return run(install_bin() / "kestrova", args, install_on_path, {}, cwd);
  }

  // `kestrova <args>` under strace, which sees the arguments of every program
  // started below it; the test fails where one holds `secret`. Where the
  // machine allows no tracing, a plain run, and the note says so.
  BinaryResult traced_setup(const std::vector<std::string>& args, const std::string& secret) {
    const stdfs::path log = home().root() / "execve.log";
    if (!stdfs::exists("/usr/bin/strace") ||
        !run("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}).ok()) {
      std::cout << "note: no strace here, so the children's arguments were not seen\n";
      return kestrova(args);
    }
    // LeakSanitizer cannot run under a tracer; the run's other checks stay.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    std::vector<std::string> all{
        "-f",      "-qq", "-e",         "trace=execve", "-s",
        "1000000", "-o",  log.string(), "-E",           "ASAN_OPTIONS=" + asan_options};
    all.push_back((install_bin() / "kestrova").string());
    all.insert(all.end(), args.begin(), args.end());
    const BinaryResult out = run("/usr/bin/strace", all);
    const std::string calls = read_text(log);
    EXPECT_NE(calls.find("execve("), std::string::npos) << calls;
    for (const std::string& line : text::split(calls, "\n")) {
      if (line.find("execve(") != std::string::npos) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
    return out;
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
  stdfs::path extra_bin_;      // a folder of stand-ins put first on PATH, when set
  bool default_home_ = false;  // run as from a shell without KESTROVA_HOME
  bool in_private_network_ = false;
};

}  // namespace kestrova::testing
