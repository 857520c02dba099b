// Review checks through the shell, with merged output and a tree kill on time-out.
#include "kestrova/dispatch/completion/checks.hpp"

#include <signal.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

CheckResult run_one(const std::string& cwd, const std::string& command,
                    std::chrono::milliseconds timeout, std::chrono::milliseconds drain) {
  CheckResult r;
  r.name = command;
  const Clock::time_point start = Clock::now();
  process::RunOptions options;
  options.cwd = cwd;
  options.timeout = timeout;
  options.merge_stderr = true;
  options.drain = drain;
  // A check never reads our standard input: in the MCP server that is the
  // client's message stream.
  process::RunResult run;
  int pgid = 0;
  options.on_spawn = [&pgid](int pid) { pgid = pid; };
  try {
    run = process::run({"/bin/sh", "-c", command}, options);
  } catch (const std::exception& e) {
    r.output = output_tail(std::string("Check could not be started: ") + e.what());
    r.duration_ms = elapsed_ms(start);
    return r;
  }
  // Whatever the shell left running in its group goes with it.
  try {
    if (pgid > 1) process::kill_group(pgid, SIGKILL);
  } catch (const std::exception&) {
  }
  r.timed_out = run.timed_out;
  if (!run.timed_out) r.exit_code = run.exit_code;
  r.passed = r.exit_code && *r.exit_code == 0;
  r.output = output_tail(text::universal_newlines(text::decode_utf8_replace(run.out)));
  r.duration_ms = elapsed_ms(start);
  return r;
}

}  // namespace

Json CheckResult::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["passed"] = passed;
  out["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  out["output"] = output;
  out["durationMs"] = duration_ms;
  out["timedOut"] = timed_out;
  return out;
}

std::string output_tail(std::string_view text) {
  const std::size_t n = text::length(text);
  if (n <= kOutputTailChars) return std::string(text);
  return text::slice(text, static_cast<std::ptrdiff_t>(n - kOutputTailChars),
                     static_cast<std::ptrdiff_t>(n));
}

std::vector<CheckResult> run_checks(const std::string& cwd, const std::vector<std::string>& checks,
                                    long long timeout_ms, std::chrono::milliseconds drain) {
  std::vector<CheckResult> results;
  const auto timeout = std::chrono::milliseconds(std::max<long long>(0, timeout_ms));
  for (const std::string& command : checks)
    results.push_back(run_one(cwd, command, timeout, drain));
  return results;
}

}  // namespace kestrova::dispatch
