// Login probes of agent CLIs and the minute-long cache routing asks.
#include "kestrova/dispatch/agents/auth.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "kestrova/base/process.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch {

namespace {

constexpr double kLoginCacheSeconds = 60;

const regex::Regex& auth_error() {
  static const regex::Regex re(
      "(?i)(?:not logged in|not signed in|please (?:log|sign) ?in|login required|"
      "unauthori[sz]ed|invalid api key|authentication (?:failed|required|error)|"
      "\"loggedIn\":\\s*false|\\b(?:http|status|error)[ :]*401\\b)");
  return re;
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct LoginCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::pair<double, std::optional<std::string>>> map;
  std::function<double()> clock;
  ProbeRunner runner;
  double probe_timeout = 15;
};

LoginCache& login_cache() {
  static LoginCache c;
  return c;
}

}  // namespace

bool looks_like_auth_error(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  return auth_error().search(*text).has_value();
}

std::optional<std::string> check_login(const AdapterConfig& adapter,
                                       const std::string& resolved_bin, const ProbeRunner& runner) {
  if (!adapter.authCheckArgs || adapter.authCheckArgs->empty()) return std::nullopt;
  ProbeResult r = runner(resolved_bin, *adapter.authCheckArgs);
  if (r.returncode == 0) return std::string("ok");
  if (looks_like_auth_error(r.stdout_text + "\n" + r.stderr_text)) return std::string("logged_out");
  return std::string("unknown");
}

ProbeResult run_auth_check(const std::string& resolved_bin, const std::vector<std::string>& args) {
  std::vector<std::string> argv{resolved_bin};
  argv.insert(argv.end(), args.begin(), args.end());
  double timeout;
  {
    std::lock_guard<std::mutex> guard(login_cache().mutex);
    timeout = login_cache().probe_timeout;
  }
  try {
    process::RunOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    process::RunResult run = process::run(argv, options);
    if (run.timed_out) {
      return {args, 1, "",
              "Command '" + resolved_bin + "' timed out after " +
                  std::to_string(static_cast<long long>(timeout)) + " seconds"};
    }
    return {argv, run.exit_code, text::decode_utf8_replace(run.out),
            text::decode_utf8_replace(run.err)};
  } catch (const OsError& e) {
    return {args, 1, "", e.what()};
  }
}

std::optional<std::string> cached_login_state(const AdapterConfig& adapter,
                                              const std::string& resolved_bin) {
  LoginCache& c = login_cache();
  std::pair<std::string, std::string> key{adapter.name, resolved_bin};
  double now;
  ProbeRunner runner;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    now = c.clock ? c.clock() : steady_seconds();
    auto it = c.map.find(key);
    if (it != c.map.end() && now - it->second.first < kLoginCacheSeconds) return it->second.second;
    runner = c.runner ? c.runner : ProbeRunner(run_auth_check);
  }
  // No lock across the probe: two overlapping probes may both run; the last store wins.
  std::optional<std::string> state = check_login(adapter, resolved_bin, runner);
  std::lock_guard<std::mutex> guard(c.mutex);
  c.map[key] = {now, state};
  return state;
}

namespace detail {

void set_login_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> guard(login_cache().mutex);
  login_cache().clock = std::move(clock);
}

void set_login_runner(ProbeRunner runner) {
  std::lock_guard<std::mutex> guard(login_cache().mutex);
  login_cache().runner = std::move(runner);
}

void clear_login_cache() {
  std::lock_guard<std::mutex> guard(login_cache().mutex);
  login_cache().map.clear();
}

void set_probe_timeout(double seconds) {
  std::lock_guard<std::mutex> guard(login_cache().mutex);
  login_cache().probe_timeout = seconds;
}

}  // namespace detail

}  // namespace kestrova::dispatch
