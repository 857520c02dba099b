// The runner's seam onto its neighbours: processes and the memory database
// here; the job store, worktrees, policy, usage and adapters in
// runner_services_store.cpp as they join the build.
#include "kestrova/dispatch/runner/runner_services.hpp"

#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/memory/maintenance.hpp"

namespace kestrova::dispatch::svc {

std::optional<std::string> resolve_bin(const std::string& bin_name) {
  return dispatch::resolve_bin(bin_name);
}

std::optional<std::string> process_name(int pid) {
  return dispatch::process_name(pid);
}

std::optional<std::int64_t> process_start_time(int pid) {
  return dispatch::process_start_time(pid);
}

bool same_process(int pid, const std::optional<std::string>& spawned_name,
                  const std::optional<std::int64_t>& start_time) {
  return dispatch::same_process(pid, spawned_name, start_time);
}

bool names_match(const std::optional<std::string>& reported,
                 const std::optional<std::string>& spawned) {
  return dispatch::names_match(reported, spawned);
}

bool kill_tree(int pid) {
  return dispatch::kill_tree(pid);
}

Spawned spawn_background(const std::string& resolved_bin, const std::vector<std::string>& args,
                         const std::string& cwd, const std::filesystem::path& stdout_path,
                         const std::filesystem::path& stderr_path, const EnvMap& env) {
  // The sixth argument stays unset, as it does when the launch code starts a supervisor. The
  // result is then copied into the seam's own Spawned, so the start time stays beside the id for a
  // later same_process check.
  const BackgroundSpawn spawned = dispatch::spawn_background(resolved_bin, args, cwd, stdout_path,
                                                             stderr_path, std::nullopt, env);
  return Spawned{spawned.pid, spawned.spawned_name, spawned.start_time};
}

Json spawn_foreground(const ForegroundRun& run) {
  ForegroundOptions options;
  options.cwd = run.cwd;
  // Keeps the limit at one millisecond or more: 0 or -5 becomes 1, while 600000 passes unchanged.
  options.timeout_ms = std::max<long long>(1, run.timeout_ms);
  options.input_text = run.input;
  options.env = run.env;
  options.on_spawn = run.on_spawn;
  // Polling needs both the callback and the interval; with just one of them set, neither is passed
  // on and the run goes unpolled. The interval is tested for presence, not size, so 0.0 counts as
  // given.
  if (run.poll_callback && run.poll_interval_seconds) {
    options.poll_interval_seconds = run.poll_interval_seconds;
    // The lambda holds its own copy of the callback, so it does not depend on the lifetime of
    // `run`. Each poll turns the returned word, such as "handoff", into the process layer's
    // action.
    options.poll_callback = [callback = run.poll_callback] {
      return poll_action_from_text(callback());
    };
  }
  return dispatch::spawn_foreground(run.resolved_bin, run.args, options).to_json();
}

Json memory_show(const std::string& session_id) {
  return memory::memory_show(session_id);
}

}  // namespace kestrova::dispatch::svc
