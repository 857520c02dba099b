// The review check runner: a finished job's check commands, one after another
// through the shell, each bounded by a time-out, each outcome a record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

using json::Json;

inline constexpr std::size_t kOutputTailChars = 2000;
inline constexpr long long kDefaultCheckTimeoutMs = 600000;

// The outcome of one check command.
struct CheckResult {
  std::string name;                       // the command line as given
  bool passed = false;                    // ran to its end in time with status 0
  std::optional<std::int64_t> exit_code;  // none: timed out or could not start
  std::string output;                     // last 2000 code points of the merged output
  std::int64_t duration_ms = 0;
  bool timed_out = false;

  // {name, passed, exitCode, output, durationMs, timedOut}, in this order.
  Json to_json() const;
};

// Runs every command of `checks` in `cwd` through "/bin/sh -c", in order, each
// within `timeout_ms`; never raises for a check that fails, times out or cannot
// start. `drain` bounds the reading of output after a check's shell ended or
// was killed (a background process holding the pipe cannot hold the run).
std::vector<CheckResult> run_checks(const std::string& cwd, const std::vector<std::string>& checks,
                                    long long timeout_ms = kDefaultCheckTimeoutMs,
                                    std::chrono::milliseconds drain = std::chrono::seconds(10));

// The last 2000 code points of `text`.
std::string output_tail(std::string_view text);

}  // namespace kestrova::dispatch
