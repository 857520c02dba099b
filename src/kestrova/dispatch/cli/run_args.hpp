// The grammar of `kestrova-dispatch run`: which word names the agent, which
// words form the task, and what each option sets.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/dispatch/runner/runner.hpp"

namespace kestrova::dispatch::cli {

// The three usage lines of `run`, without a final line feed.
inline constexpr const char* kRunUsage =
    "usage: dispatch run <agent|auto> \"task...\" [options]\n"
    "   or: dispatch run --role <name> \"task...\" [options]   (no agent: the role picks one)\n"
    "options: [--background] [--write] [--model <m>] [--effort <level>] [--worktree] "
    "[--cwd <path>] [--check <command>]... [--capability <name>]... [--exclude-agent <name>]... "
    "[--memory-project <key>] [--memory-mode <auto|explicit|off>] [--on-limit <stop|handoff>]";

// A request to end the process at once: `message` and a line feed on standard
// error, status 1. Deliberately not one of the error kinds `main` reports.
class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The options of one `run`, every key present; values exactly as typed.
struct RunOptions {
  std::optional<std::string> agent;  // none exactly when --role was given
  std::optional<std::string> role;
  std::string prompt;  // never empty
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool write = false;
  bool background = false;
  std::optional<std::string> cwd;
  bool worktree = false;
  std::vector<std::string> checks;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> exclude_agents;
  std::optional<std::string> memory_project;
  std::string memory_mode = std::string(kDefaultMemoryMode);
  std::string on_limit = "stop";

  // The task runner's request with every key handed over under its own name
  // and every other parameter at its default.
  TaskRequest to_request() const;
};

// Parses the words after `run`. Checks only the grammar and the on-limit mode;
// every error is an ExitRequest whose message ends with the usage text.
RunOptions parse_run_args(const std::vector<std::string>& argv);

}  // namespace kestrova::dispatch::cli
