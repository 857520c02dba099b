#include "kestrova/hosts/cli_table.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::hosts {

namespace {

// Wraps the shared cache so that a runner value can be recognised as one.
struct CacheHandle {
  std::shared_ptr<ProbeCache> cache;
  CommandResult operator()(const std::string& bin, const std::vector<std::string>& args) const {
    return (*cache)(bin, args);
  }
};

bool is_read_only_probe(const std::vector<std::string>& args) {
  static const std::vector<std::vector<std::string>> probes = {
      {"--version"}, {"--help"}, {"mcp", "--help"}, {"mcp", "list"}, {"mcp", "list", "--json"}};
  return std::find(probes.begin(), probes.end(), args) != probes.end();
}

std::string decoded(const std::string& bytes) {
  return text::universal_newlines(text::decode_utf8_replace(bytes));
}

std::string bracket_list(const std::vector<std::string>& argv) {
  std::vector<std::string> quoted;
  for (const std::string& arg : argv) quoted.push_back(text::repr(arg));
  return "[" + text::join(quoted, ", ") + "]";
}

}  // namespace

const std::vector<CliSpec>& cli_specs() {
  using Args = std::vector<std::string>;
  static const std::vector<CliSpec> table = {
      {"codex", "codex", Args{"mcp", "list", "--json"}, "codex", Args{"mcp", "remove", "kestrova"}},
      {"claude", "claude", Args{"mcp", "list"}, "claude",
       Args{"mcp", "remove", "--scope", "user", "kestrova"}},
      {"agy", "agy", Args{"mcp", "list"}, "agy", Args{"mcp", "remove", "kestrova"}},
      {"grok", "grok", Args{"mcp", "list", "--json"}, "grok", Args{"mcp", "remove", "kestrova"}},
      {"cursor", "cursor-agent", Args{"mcp", "list"}, "cursor-json", std::nullopt},
      {"opencode", "opencode", std::nullopt, "opencode-json", std::nullopt},
  };
  return table;
}

const CliSpec* find_cli_spec(const std::string& name) {
  for (const CliSpec& host_cli : cli_specs())
    if (host_cli.name == name) return &host_cli;
  return nullptr;
}

std::optional<std::string> shim_command_line(const std::string& resolved_bin,
                                             const std::vector<std::string>& args,
                                             const std::optional<std::string>& comspec) {
  std::vector<std::string> all{resolved_bin};
  all.insert(all.end(), args.begin(), args.end());
  std::string inner;
  for (const std::string& arg : all) {
    if (arg.find_first_of("%!\"\r\n") != std::string::npos) return std::nullopt;
    if (!inner.empty()) inner += " ";
    inner += "\"" + arg + "\"";
  }
  const std::string interpreter = comspec && !comspec->empty() ? *comspec : "cmd.exe";
  return dispatch::windows_cmdline({interpreter}) + " /d /s /c \"" + inner + "\"";
}

CommandResult run_command(const std::string& resolved_bin, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
  const dispatch::LaunchSpec launch = dispatch::spawn_spec(resolved_bin, args);
  const dispatch::PopenArgs popen = dispatch::popen_args(launch);
  std::vector<std::string> argv = popen.argv;
  std::string shown = bracket_list(argv);
  if (popen.cmdline) {
    // Only a Windows build reaches this: a shim runs through cmd.exe, whose
    // expansion no quoting stops, so arguments it would rewrite are refused.
    const auto line = shim_command_line(resolved_bin, args);
    if (!line)
      return {1, "", "Refusing to run " + resolved_bin + ": an argument holds %, !, \", CR or LF",
              false};
    shown = *line;
  }
  process::RunOptions options;
  options.timeout = timeout;
  try {
    const process::RunResult run = process::run(argv, options);
    if (run.timed_out) {
      const double seconds = static_cast<double>(timeout.count()) / 1000.0;
      const std::string amount = timeout.count() % 1000 == 0
                                     ? std::to_string(timeout.count() / 1000)
                                     : text::py_str(json::Json(seconds));
      return {1, "", "Command '" + shown + "' timed out after " + amount + " seconds", true};
    }
    return {run.exit_code, decoded(run.out), decoded(run.err), false};
  } catch (const OsError& e) {
    return {1, "", e.what(), false};
  }
}

CommandRunner default_runner() {
  return [](const std::string& bin, const std::vector<std::string>& args) {
    return run_command(bin, args);
  };
}

Resolver default_resolver() {
  return [](const std::string& name) { return dispatch::resolve_bin(name); };
}

ProbeCache::ProbeCache(CommandRunner runner) : runner_(std::move(runner)) {}

CommandResult ProbeCache::operator()(const std::string& resolved_bin,
                                     const std::vector<std::string>& args) {
  auto key = std::make_pair(resolved_bin, args);
  if (!is_read_only_probe(args)) {
    CommandResult result = runner_(resolved_bin, args);
    forget(resolved_bin);
    return result;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = results_.find(key);
    if (found != results_.end()) return found->second;
  }
  // A failed or timed-out probe is kept too: asking a CLI that did not answer
  // again within the same run only costs its start-up (or its time-out) again.
  CommandResult result = runner_(resolved_bin, args);
  std::lock_guard<std::mutex> hold(lock_);
  results_[key] = result;
  return result;
}

void ProbeCache::forget(const std::string& resolved_bin) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = results_.begin(); it != results_.end();) {
    if (it->first.first == resolved_bin)
      it = results_.erase(it);
    else
      ++it;
  }
}

void forget_probes(const CommandRunner& runner, const std::string& resolved_bin) {
  if (const CacheHandle* handle = runner.target<CacheHandle>()) handle->cache->forget(resolved_bin);
}

CommandRunner with_probe_cache(const CommandRunner& runner) {
  if (runner.target<CacheHandle>()) return runner;
  return CacheHandle{std::make_shared<ProbeCache>(runner)};
}

namespace detail {

void run_indexed(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count < 2) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  const std::size_t workers = std::min<std::size_t>(PROBE_WORKERS, count);
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::thread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        try {
          body(i);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace kestrova::hosts
