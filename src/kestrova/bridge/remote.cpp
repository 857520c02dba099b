#include "kestrova/bridge/remote.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "kestrova/base/numbers.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"

namespace kestrova::bridge {

namespace {

struct RemoteCache {
  std::string status = "unknown";
  json::Json reason = nullptr;
  double checked_at = 0.0;
  double duration = 0.0;
};

// The reachability probe of this process: the cached answer, and the probe
// that may be running, whose answer every caller that waits for one shares.
// States: idle (`running` false) and probing (`running` true, one thread runs
// `ssh ... echo 1` without holding `mu`); each probe that ends counts a round
// and wakes the callers waiting for it.
struct Probe {
  std::mutex mu;
  std::condition_variable_any ended;
  RemoteCache cache;
  bool running = false;
  std::uint64_t rounds = 0;
  RemoteCache last;       // the answer of the last probe that ended
  bool last_cut = false;  // ... which its call's end cut short, so it says nothing
  int waiting = 0;        // callers waiting for the running probe
};

// Never destroyed: a call still probing or waiting when the process ends must
// not find it gone.
Probe& probe_state() {
  static Probe* p = new Probe;
  return *p;
}

json::Json status_map(const RemoteCache& c, double cache_age) {
  json::Json out = json::Json::object();
  out["status"] = c.status;
  out["reason"] = c.reason;
  out["checked_at"] = c.checked_at;
  out["duration"] = c.duration;
  out["cache_age"] = cache_age;
  return out;
}

json::Json not_configured_map() {
  RemoteCache c;
  c.reason = "remote_not_configured";
  return status_map(c, 0.0);
}

double wall_now() {
  return time::epoch_seconds(time::now());
}

bool is_regular_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> ssh_base_args() {
  const config::Settings& s = config::settings();
  return {resolve_openssh_tool("ssh"),
          "-o",
          "BatchMode=yes",
          "-o",
          "ConnectTimeout=" + std::to_string(s.ssh_connect_timeout),
          s.ssh_host};
}

std::string probe_detail(const std::string& err) {
  std::string cleaned = sanitize_error(text::strip(err));
  if (cleaned.empty() || cleaned == "unknown error") return {};
  std::vector<std::string> lines = text::splitlines(cleaned);
  if (lines.empty()) return {};
  return text::prefix(lines.back(), 200);
}

std::atomic<double>& probe_grace() {
  static std::atomic<double> grace{2.0};
  return grace;
}

std::stop_token& current_stop() {
  thread_local std::stop_token stop;
  return stop;
}

[[noreturn]] void throw_stopped() {
  throw OsError("the remote work was stopped because its call ended");
}

// Runs one remote program under the thread's stop token: a stop that comes
// before the start refuses it, one that comes while it runs kills its group.
process::RunResult run_stoppable(const std::vector<std::string>& args,
                                 process::RunOptions options) {
  const std::stop_token stop = current_stop();
  if (stop.stop_requested()) throw_stopped();
  std::atomic<int> pid{-1};
  options.on_spawn = [&pid, &stop](int started) {
    pid.store(started);
    // A stop requested before the pid was known found nothing to kill.
    if (stop.stop_requested()) throw_stopped();
  };
  std::stop_callback on_stop(stop, [&pid] {
    const int started = pid.load();
    if (started <= 1) return;
    try {
      process::kill_group(started, SIGKILL);
    } catch (const OsError&) {
      // Not ours to signal any more: the run ends by itself.
    }
  });
  process::RunResult r = process::run(args, options);
  if (stop.stop_requested()) throw_stopped();
  return r;
}

// One probe: status and reason from the run of `ssh ... echo 1`.
std::pair<std::string, std::string> probe_once() {
  const config::Settings& s = config::settings();
  if (!is_safe_ssh_host(s.ssh_host)) return {"offline", "invalid_ssh_host"};
  std::vector<std::string> args = ssh_base_args();
  args.push_back("echo");
  args.push_back("1");
  ProcessResult r;
  try {
    r = run(args, static_cast<double>(s.ssh_connect_timeout) + probe_grace().load());
  } catch (const LockTimeout&) {
    return {"offline", "timeout"};
  } catch (const OsError&) {
    return {"offline", "os_error"};
  }
  if (r.returncode == 0) return {"online", "ok"};
  std::string reason =
      r.returncode == 255 ? "ssh_auth_or_timeout" : "exit_code_" + std::to_string(r.returncode);
  std::string detail = probe_detail(r.stderr_text);
  if (!detail.empty()) reason += ": " + detail;
  return {"offline", reason};
}

}  // namespace

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(current_stop(), stop)) {}

StopScope::~StopScope() {
  current_stop() = std::move(previous_);
}

bool remote_stopped() {
  return current_stop().stop_requested();
}

RemoteTimeouts& remote_timeouts() {
  static RemoteTimeouts t;
  return t;
}

std::string remote_not_configured_error() {
  return "Remote sync is not configured. Set KESTROVA_SSH_HOST and KESTROVA_REMOTE_ROOT (see "
         ".env.example).";
}

std::string resolve_openssh_tool(std::string_view tool) {
  std::string configured = text::strip(config::settings().ssh_bin);
  if (!configured.empty()) {
    if (tool == "ssh") return configured;
    std::filesystem::path p(configured);
    std::filesystem::path sibling = p.parent_path() / (std::string(tool) + p.extension().string());
    if (is_regular_file(sibling.string())) return sibling.string();
  }
  return std::string(tool);
}

bool is_safe_ssh_host(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char32_t cp : text::to_code_points(host)) {
    if (text::is_space(cp) || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return false;
  }
  return true;
}

ProcessResult run(const std::vector<std::string>& args, std::optional<double> timeout_seconds) {
  process::RunOptions options;
  options.max_output = kMaxRemoteOutputBytes;
  if (timeout_seconds) {
    options.timeout =
        std::chrono::milliseconds(static_cast<long long>(std::llround(*timeout_seconds * 1000.0)));
  }
  process::RunResult r = run_stoppable(args, options);
  if (r.timed_out)
    throw LockTimeout("Command timed out after " + seconds_text(*timeout_seconds) + " s");
  ProcessResult out;
  out.args = args;
  out.returncode = r.exit_code;
  out.stdout_text = text::universal_newlines(text::decode_utf8_replace(r.out));
  out.stderr_text = text::universal_newlines(text::decode_utf8_replace(r.err));
  return out;
}

ProcessResult ssh_script(std::string_view script, double timeout_seconds, std::size_t max_output) {
  const config::Settings& s = config::settings();
  if (!is_safe_ssh_host(s.ssh_host)) {
    throw InvalidArgument(
        "KESTROVA_SSH_HOST must not begin with '-' or contain white space or "
        "control characters");
  }
  std::vector<std::string> args = ssh_base_args();
  args.push_back("bash");
  args.push_back("-s");
  process::RunOptions options;
  options.input = text::universal_newlines(script);
  options.max_output = max_output;
  options.timeout =
      std::chrono::milliseconds(static_cast<long long>(std::llround(timeout_seconds * 1000.0)));
  process::RunResult r = run_stoppable(args, options);
  if (r.timed_out)
    throw LockTimeout("Command timed out after " + seconds_text(timeout_seconds) + " s");
  ProcessResult out;
  out.args = args;
  out.returncode = r.exit_code;
  out.stdout_text = text::decode_utf8_replace(r.out);
  out.stderr_text = text::decode_utf8_replace(r.err);
  return out;
}

std::string maybe_source_env() {
  const std::string& file = config::settings().remote_env_file;
  if (file.empty()) return {};
  std::string q = text::shlex_quote(file);
  return "\nif [ -f " + q + " ]; then\n  set -a\n  # shellcheck disable=SC1090\n  source " + q +
         "\n  set +a\nfi\n";
}

namespace {

RemoteCache finished(std::string status, std::string reason, double start) {
  RemoteCache c;
  c.status = std::move(status);
  c.reason = std::move(reason);
  c.checked_at = wall_now();
  c.duration = std::round((c.checked_at - start) * 1000.0) / 1000.0;
  return c;
}

bool cache_fresh(const RemoteCache& cache, double now) {
  return cache.checked_at > 0 &&
         now - cache.checked_at < config::settings().remote_cache_ttl_seconds;
}

// Runs one probe as the probing thread (`hold` locked on entry and on
// return, let go while ssh runs) and hands its answer to every waiting caller.
RemoteCache run_probe(Probe& p, std::unique_lock<std::mutex>& hold) {
  p.running = true;
  hold.unlock();
  // However the probe ends, it ends for the callers waiting for it: one that
  // failed with an error says nothing, and they probe again.
  struct Ended {
    Probe& p;
    std::unique_lock<std::mutex>& hold;
    bool cut = true;
    ~Ended() {
      if (!hold.owns_lock()) hold.lock();
      p.last_cut = cut;
      p.running = false;
      ++p.rounds;
      p.ended.notify_all();
    }
  } ended{p, hold};
  const double start = wall_now();
  auto [status, reason] = probe_once();
  RemoteCache probed = finished(status, reason, start);
  // A probe cut short by its call's end says nothing of the remote: the
  // calls after it must not read it from the cache.
  ended.cut = current_stop().stop_requested();
  hold.lock();
  if (!ended.cut) p.cache = probed;
  p.last = probed;
  return probed;
}

}  // namespace

namespace {

thread_local bool probes_forbidden = false;

}  // namespace

void forbid_probes_on_this_thread() noexcept {
  probes_forbidden = true;
}

json::Json get_remote_status(bool force, bool join_running) {
  if (!config::settings().remote_enabled()) return not_configured_map();
  Probe& p = probe_state();
  std::unique_lock<std::mutex> hold(p.mu);
  const double now = wall_now();
  if (!force && cache_fresh(p.cache, now)) return status_map(p.cache, now - p.cache.checked_at);
  const bool from_cache =
      !force && ((p.running && !join_running) || (probes_forbidden && p.cache.checked_at > 0));
  if (from_cache) {
    if (p.cache.checked_at > 0) return status_map(p.cache, now - p.cache.checked_at);
    RemoteCache none;
    none.reason = "probe_in_progress";
    return status_map(none, 0.0);
  }
  const std::stop_token stop = current_stop();
  while (p.running) {
    const std::uint64_t round = p.rounds;
    const double start = wall_now();
    ++p.waiting;
    p.ended.wait(hold, stop, [&] { return p.rounds != round; });
    --p.waiting;
    // A caller whose own call ended stops waiting, as its own probe would
    // have been stopped.
    if (p.rounds == round) return status_map(finished("offline", "os_error", start), 0.0);
    if (!p.last_cut) return status_map(p.last, 0.0);
  }
  return status_map(run_probe(p, hold), 0.0);
}

bool remote_status_cached() {
  if (!config::settings().remote_enabled()) return true;
  Probe& p = probe_state();
  std::lock_guard<std::mutex> hold(p.mu);
  return cache_fresh(p.cache, wall_now());
}

bool check_remote_online(bool force) {
  return get_remote_status(force).value("status", "") == "online";
}

bool check_vps_online(bool force) {
  return check_remote_online(force);
}

std::string sanitize_error(const std::optional<std::string>& err) {
  if (!err || err->empty()) return "unknown error";
  const config::Settings& s = config::settings();
  std::string out = *err;
  if (!s.ssh_host.empty()) out = text::replace_all(out, s.ssh_host, "[SSH_HOST]");
  if (!s.remote_root.empty()) out = text::replace_all(out, s.remote_root, "[REMOTE_ROOT]");
  static const regex::Regex key_file("id_(?:rsa|dsa|ecdsa|ed25519)(?:\\.pub)?",
                                     regex::Flags{.ignore_case = true});
  static const regex::Regex ssh_dir("\\.ssh\\b");
  static const regex::Regex home_tilde("~[/\\\\][^\\s'\"]*");
  static const regex::Regex windows_path("[A-Za-z]:\\\\[^\\s'\"]+");
  static const regex::Regex posix_path("/[^\\s'\"]+");
  out = key_file.replace_with(out, [](const regex::Match&) { return std::string("[KEY_FILE]"); });
  out = ssh_dir.replace_with(out, [](const regex::Match&) { return std::string("[SSH_DIR]"); });
  for (const regex::Regex* re : {&home_tilde, &windows_path, &posix_path}) {
    out = re->replace_with(out, [](const regex::Match&) { return std::string("[PATH]"); });
  }
  return out;
}

std::string terminal_safe(std::string_view raw) {
  std::vector<char32_t> kept;
  for (char32_t cp : text::to_code_points(raw)) {
    const bool control = (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7f && cp < 0xa0);
    if (!control) kept.push_back(cp);
  }
  return text::from_code_points(kept);
}

std::string seconds_text(double seconds) {
  return numbers::format_general(seconds, 15);
}

WriteResult failed_write(std::string error) {
  WriteResult r;
  r.error = std::move(error);
  return r;
}

WriteResult failed_run(const ProcessResult& p, const std::string& fallback) {
  const std::string& chosen = !p.stderr_text.empty()   ? p.stderr_text
                              : !p.stdout_text.empty() ? p.stdout_text
                                                       : fallback;
  WriteResult r = failed_write(terminal_safe(sanitize_error(text::strip(chosen))));
  r.stdout_text = p.stdout_text;
  r.stderr_text = p.stderr_text;
  return r;
}

namespace detail {
void reset_remote_cache() {
  Probe& p = probe_state();
  std::lock_guard<std::mutex> hold(p.mu);
  p.cache = RemoteCache{};
}
int probe_callers_waiting() {
  Probe& p = probe_state();
  std::lock_guard<std::mutex> hold(p.mu);
  return p.waiting;
}
void set_probe_grace_seconds(double seconds) {
  probe_grace().store(seconds);
}
}  // namespace detail

}  // namespace kestrova::bridge
