// The host CLIs the product registers with, the one runner that starts their
// commands, the probe cache that runs each read-only probe once per run, and
// the small pool that overlaps their start-up waits.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/dispatch/jobs/proc.hpp"

namespace kestrova::hosts {

struct CliSpec {
  std::string name;
  std::string bin;
  std::optional<std::vector<std::string>> list_args;
  std::optional<std::string> add_style;  // the host's name, "cursor-json", "opencode-json"
  std::optional<std::vector<std::string>> remove_args;
};

// codex, claude, agy, grok, cursor, opencode, in this order.
const std::vector<CliSpec>& cli_specs();
// The row of `name`, exactly; none for any other name.
const CliSpec* find_cli_spec(const std::string& name);

struct CommandResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};

// Runs `resolved_bin` with `args`; reports start failures and time-outs in the result.
using CommandRunner = std::function<CommandResult(const std::string& resolved_bin,
                                                  const std::vector<std::string>& args)>;
// The path to start for an executable name, or none.
using Resolver = std::function<std::optional<std::string>(const std::string& name)>;

inline constexpr int PROBE_WORKERS = 4;

// The plain runner: no shell, stdin from the null device, both outputs whole
// (UTF-8 with replacement, universal line ends), at most `timeout`.
CommandResult run_command(const std::string& resolved_bin, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
// `run_command` with the default time-out, as a runner value.
CommandRunner default_runner();
// The executable lookup on PATH.
Resolver default_resolver();

// The Windows shim line for a .cmd/.bat `resolved_bin`: every argument double
// quoted for cmd.exe. None when an argument holds %, !, ", CR or LF, which
// cmd.exe would expand or split whatever the quoting.
std::optional<std::string> shim_command_line(
    const std::string& resolved_bin, const std::vector<std::string>& args,
    const std::optional<std::string>& comspec = std::nullopt);

// A runner that keeps the answers, failed ones included, of the read-only
// probes ("--version", "--help", "mcp --help", "mcp list", "mcp list --json")
// per executable and forgets an executable's probes after any other command
// on it.
class ProbeCache {
 public:
  explicit ProbeCache(CommandRunner runner);
  CommandResult operator()(const std::string& resolved_bin, const std::vector<std::string>& args);
  // Forgets the probes of `resolved_bin`, as after a command that changes it.
  void forget(const std::string& resolved_bin);

 private:
  CommandRunner runner_;
  std::mutex lock_;
  std::map<std::pair<std::string, std::vector<std::string>>, CommandResult> results_;
};

// `runner` itself when it already is a probe cache, else a new cache around it.
CommandRunner with_probe_cache(const CommandRunner& runner);
// Makes a probe cache `runner` forget `resolved_bin`'s probes (its file was
// changed without a command of its own); any other runner keeps none.
void forget_probes(const CommandRunner& runner, const std::string& resolved_bin);

// `fn` over `items`, results in input order; two or more items run on a pool
// of min(PROBE_WORKERS, n) threads. A failure of `fn` reaches the caller.
template <class T, class Fn>
auto run_parallel(Fn fn, const std::vector<T>& items) -> std::vector<decltype(fn(items.front()))>;

namespace detail {
void run_indexed(std::size_t count, const std::function<void(std::size_t)>& body);
}

template <class T, class Fn>
auto run_parallel(Fn fn, const std::vector<T>& items) -> std::vector<decltype(fn(items.front()))> {
  using R = decltype(fn(items.front()));
  std::vector<std::optional<R>> slots(items.size());
  detail::run_indexed(items.size(), [&](std::size_t i) { slots[i].emplace(fn(items[i])); });
  std::vector<R> out;
  out.reserve(items.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace kestrova::hosts
