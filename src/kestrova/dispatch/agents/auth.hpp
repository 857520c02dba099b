// Spot a worker CLI that is installed but not logged in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/dispatch/agents/adapters.hpp"

namespace kestrova::dispatch {

// What one probe run produced.
struct ProbeResult {
  std::vector<std::string> args;
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs `resolved_bin` with `args` and returns what it did.
using ProbeRunner = std::function<ProbeResult(const std::string& resolved_bin,
                                              const std::vector<std::string>& args)>;

// Whether `text` reads like an authentication failure (none reads as empty).
bool looks_like_auth_error(const std::optional<std::string>& text);
// "ok" (exit 0), "logged_out" (non-zero with authentication wording),
// "unknown" (non-zero without), or none when the adapter has no probe command.
std::optional<std::string> check_login(const AdapterConfig& adapter,
                                       const std::string& resolved_bin, const ProbeRunner& runner);
// The probe runner of routing: 15 s, outputs decoded with replacement; a
// probe that cannot start or runs out of time gives exit 1 with the error as stderr.
ProbeResult run_auth_check(const std::string& resolved_bin, const std::vector<std::string>& args);
// check_login through run_auth_check, remembered for 60 s per (agent, path).
std::optional<std::string> cached_login_state(const AdapterConfig& adapter,
                                              const std::string& resolved_bin);

namespace detail {
// The monotonic clock of the login cache, in seconds (tests); empty restores it.
void set_login_clock(std::function<double()> clock);
// The probe runner of cached_login_state (tests); empty restores run_auth_check.
void set_login_runner(ProbeRunner runner);
// Forgets every cached login state (tests).
void clear_login_cache();
// The probe time-out in seconds (15 unless changed for tests).
void set_probe_timeout(double seconds);
}  // namespace detail

}  // namespace kestrova::dispatch
