// The services of other faces and layers that the management commands call,
// filled in at start-up. An empty slot is a service this build does not hold:
// its command answers "<command>: not available in this build" with status 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/agent_registration.hpp"

namespace kestrova::manage {

using json::Json;

// The arguments of one set-up run over the host CLIs.
struct SetupRequest {
  std::string mode;                                   // "auto", "suggest" or "off"
  std::optional<std::vector<std::string>> cli_names;  // none: every known host
  bool dry_run = false;
  bool force = false;
  bool install_hooks = true;
  std::optional<bool> discover;  // none: discover when no host was named
};

// One agent CLI to add to the user roster.
using RegisterRequest = hosts::RegisterRequest;

// The resume flow's options; `ask` is empty when no question may be asked.
struct ResumeRequest {
  std::optional<std::string> to;
  std::optional<std::string> cwd;
  bool print_prompt = false;
  std::function<std::optional<std::string>(std::string_view prompt)> ask;
  std::function<void(std::string_view line)> out;  // writes one line (line end added)
};

// One job for the remote queue, as `submit` hands it over.
struct SubmitRequest {
  std::string repo_path;
  std::string prompt;
  std::optional<std::string> task_file;
  std::optional<std::string> agent;
  std::optional<std::string> branch;
  std::optional<std::string> role;
  std::string execution_mode = "worker";
  double timeout_seconds = 900.0;
  bool commit = false;
};

// One worker step or loop.
struct WorkerRequest {
  std::string worker_id;
  std::vector<std::string> allowed_repos;
  std::int64_t poll_seconds = 30;
  std::int64_t stale_seconds = 300;
  std::optional<bool> allow_orchestrator;  // none: the worker's own setting
  // Requested once the user pressed Ctrl+C; the loop returns after the pass
  // it is in, or at once when it is pausing.
  std::stop_token stop;
};

// The remote queue under the settings' remote root (and SSH host). Errors are
// the queue's own (runtime, OS and time-out errors).
struct RemoteQueueService {
  std::function<void()> ensure_remote_dirs;
  std::function<std::string(const SubmitRequest&)> submit_job;
  std::function<Json(const std::string& job_id)> get_status;  // null, or {state, job}
  std::function<Json()> list_all_jobs;
  std::function<Json(const WorkerRequest&)> run_worker_once;  // null, or {job_id, status, ...}
  std::function<void(const WorkerRequest&)> run_worker_loop;  // returns once stopped
};

// The read-only dashboard server, bound to 127.0.0.1 while it lives.
class DashboardServer {
 public:
  virtual ~DashboardServer() = default;
  // The port actually bound.
  virtual int port() const = 0;
  // Answers requests until `shutdown` is called (from any thread).
  virtual void serve_forever() = 0;
  virtual void shutdown() = 0;
};

struct Services {
  // Host registration, set-up and doctor: the setup and doctor reports.
  std::function<Json(const SetupRequest&)> setup;
  std::function<Json(bool probe_hosts)> doctor;
  // Whether this process runs as the installed program (none: it does).
  std::function<bool()> is_frozen_binary;
  // The agent roster: the register report and the roster rows.
  std::function<Json(const RegisterRequest&)> register_agent;
  std::function<Json(bool probe_hosts)> describe_agents;
  // The resume flow; returns the exit status.
  std::function<int(const ResumeRequest&)> resume;
  RemoteQueueService queue;
  // The fleet snapshot and the dashboard; creating the server builds one
  // snapshot first, so it fails as the snapshot does before binding.
  std::function<Json(const std::string& owner, std::int64_t limit)> build_fleet_snapshot;
  std::function<std::unique_ptr<DashboardServer>(const std::string& owner, std::int64_t port,
                                                 std::int64_t limit)>
      create_dashboard;
};

// The services of this process (all empty until start-up fills them).
const Services& services();
void set_services(Services services);

}  // namespace kestrova::manage
