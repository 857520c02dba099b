// SSH/SCP bridge to an optional remote durable store: choosing and running the
// OpenSSH client, the reachability probe with its cache, and the redaction of
// remote details from error texts.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::bridge {

// The module's own error kind ("Remote bridge failure.").
class BridgeError : public Error {
 public:
  using Error::Error;
  const char* kind_name() const noexcept override { return "BridgeError"; }
};

// The outcome of every remote fact-store operation.
struct WriteResult {
  bool ok = false;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;
  json::Json results = nullptr;
};

// What one client run gave back.
struct ProcessResult {
  std::vector<std::string> args;
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// The time limits of the remote steps, in seconds. Tests shorten them.
struct RemoteTimeouts {
  double batch_write = 90;
  double legacy_write = 30;
  double consolidate = 120;
  double pull = 120;
  double queue_script = 30;
  double git = 30;
};
RemoteTimeouts& remote_timeouts();

// Each output of one remote run is kept up to this many bytes; the rest is read
// and dropped, so a remote program that prints without end cannot fill memory.
inline constexpr std::size_t kMaxRemoteOutputBytes = 1024u * 1024u;
// The remote job queue's listings and records are read whole up to this size.
inline constexpr std::size_t kMaxQueueOutputBytes = 64u * 1024u * 1024u;

// While it lives, the remote runs of the constructing thread end when `stop`
// is requested: a running ssh or scp is killed with its process group, and no
// further one starts. Such a run fails with OsError. Scopes nest; the inner
// token counts.
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

// Whether the remote runs of this thread are stopped (its StopScope's token).
bool remote_stopped();

// The text remote operations answer while remote sync is not configured.
std::string remote_not_configured_error();

// The OpenSSH program for `tool` ("ssh" or "scp"): KESTROVA_SSH_BIN (trimmed;
// for scp its sibling when that file exists), else the bare name.
std::string resolve_openssh_tool(std::string_view tool);

// Whether `host` can be handed to ssh as its destination: not empty, no
// leading "-" (ssh would read an option) and no white space or control
// character.
bool is_safe_ssh_host(std::string_view host);

// Runs `args` without a shell, stdin from the null device, and decodes both
// outputs (UTF-8 with replacement, universal newlines), each kept up to
// kMaxRemoteOutputBytes. `timeout_seconds` passed: TimeoutError; a program
// that cannot start, or a run stopped by a StopScope: OsError.
ProcessResult run(const std::vector<std::string>& args,
                  std::optional<double> timeout_seconds = std::nullopt);

// Feeds `script` (line ends made LF) to `bash -s` on the configured host, as
// `run` does otherwise, keeping each output up to `max_output` bytes. An
// unsafe host fails with InvalidArgument before anything starts.
ProcessResult ssh_script(std::string_view script, double timeout_seconds = 60,
                         std::size_t max_output = kMaxRemoteOutputBytes);

// The lines that source the remote environment file (KESTROVA_REMOTE_ENV_FILE,
// shell-quoted) when it exists, starting with a line feed so they follow an
// unterminated `cd` line; empty text when the setting is empty.
std::string maybe_source_env();

// The remote store's reachability {status, reason, checked_at, duration,
// cache_age}; probes over SSH when `force` or the cached answer is older than
// the settings' TTL. Callers at once share one probe: while one runs, a call
// waits for its answer, unless it does not `force` one and not
// `join_running`: it then answers from the cache as it stands (status
// "unknown", reason "probe_in_progress" before any probe ended). Never fails
// for remote trouble.
json::Json get_remote_status(bool force = false, bool join_running = true);
// Whether `get_remote_status()` would answer from its cache now (true when
// remote sync is not configured: nothing is probed then).
bool remote_status_cached();
// Marks the calling thread as one that must never wait on the remote (the
// server's serial executor, where every tool would wait behind it): there a
// status asked without `force` answers from the cache as it stands, even one
// past its TTL, and starts no probe. A call routed there while the cache was
// fresh may run after it went stale; the next call routed apart probes.
void forbid_probes_on_this_thread() noexcept;
// Whether `get_remote_status(force)` says "online".
bool check_remote_online(bool force = false);
// The same check under its older name.
bool check_vps_online(bool force = false);

// Removes the host, the remote root, key file names, the SSH directory and
// local paths from `err`; "unknown error" for an empty or missing text.
std::string sanitize_error(const std::optional<std::string>& err);

// `raw` text from the remote without its control characters (C0 but line feed and
// tab, DEL, C1), so that what a remote sends cannot move the cursor, recolour
// or rewrite the terminal that shows it.
std::string terminal_safe(std::string_view raw);

// `seconds` as people read a duration: "30", "0.5".
std::string seconds_text(double seconds);

// A failed result that says only `error`.
WriteResult failed_write(std::string error);
// The failed result of a remote step that exited non-zero: both outputs kept,
// and reported by standard error, else standard output, else `fallback`,
// trimmed and redacted.
WriteResult failed_run(const ProcessResult& p, const std::string& fallback);

namespace detail {
// Forgets the cached probe (tests).
void reset_remote_cache();
// How many callers wait for the probe that runs now (tests).
int probe_callers_waiting();
// The seconds a probe may run beyond the SSH connect time-out before it is
// given up (2 s unless changed for tests).
void set_probe_grace_seconds(double seconds);
}  // namespace detail

}  // namespace kestrova::bridge
