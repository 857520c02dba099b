#include "kestrova/manage/remote_commands.hpp"

#include <stop_token>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"
#include "kestrova/config.hpp"
#include "kestrova/manage/handlers.hpp"
#include "kestrova/manage/interrupt.hpp"

namespace kestrova::manage {

namespace {

// Every value shown here comes from a job record the remote holds.
std::string plain(const Json& v) {
  return bridge::terminal_safe(text::py_str(v));
}

Json member_or(const Json& obj, const char* key, Json fallback) {
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

bool present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && text::truthy(*it);
}

std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A failure of the queue, for one line of the terminal. Over SSH the remote's
// host and paths are masked; a queue without an SSH host lies in the owner's
// own folders, named as configured. Either way the line ends once: a remote
// tool's error output brings its own line end.
std::string sanitized(const std::exception& e) {
  const config::Settings& s = config::settings();
  const bool over_ssh = s.remote_enabled();  // as the queue decides
  std::string message = text::rstrip(e.what());
  if (over_ssh) message = bridge::sanitize_error(message);
  return bridge::terminal_safe(message);
}

int status_of_one(const Context& ctx, const std::string& job_id) {
  Json found;
  try {
    found = ctx.services.queue.get_status(job_id);
  } catch (const std::exception& e) {
    ctx.io.err("Status failed: " + sanitized(e) + "\n");
    return 1;
  }
  if (found.is_null()) {
    ctx.io.err("No such remote job: " + job_id + "\n");
    return 1;
  }
  ctx.io.out(format_job_status(found));
  return 0;
}

}  // namespace

std::string format_job_status(const Json& found) {
  const Json job = member_or(found, "job", Json::object());
  std::string out = "[" + plain(member_or(job, "job_id", nullptr)) +
                    "] status: " + plain(member_or(found, "state", nullptr)) + "\n";
  out += "  created_at: " + plain(member_or(job, "created_at", nullptr)) + "\n";
  out += "  repo_path: " + plain(member_or(job, "repo_path", nullptr)) + "\n";
  out += "  timeout_seconds: " + plain(member_or(job, "timeout_seconds", 900)) + "\n";
  out += "  execution_mode: " + plain(member_or(job, "execution_mode", "worker")) +
         " (delegation_depth: " + plain(member_or(job, "delegation_depth", 0)) + ")\n";
  if (present(job, "claimed_at")) {
    out += "  claimed_at: " + plain(job["claimed_at"]) + " by " +
           plain(member_or(job, "worker_id", nullptr)) + "\n";
  }
  if (present(job, "ended_at")) {
    out += "  ended_at: " + plain(job["ended_at"]) +
           " (exit code: " + plain(member_or(job, "exit_code", nullptr)) + ")\n";
  }
  if (present(job, "branch")) out += "  branch: " + plain(job["branch"]) + "\n";
  if (present(job, "commit_sha")) out += "  commit_sha: " + plain(job["commit_sha"]) + "\n";
  if (present(job, "result")) out += "\nResult:\n" + plain(job["result"]) + "\n";
  return out;
}

std::string format_job_list(const Json& jobs) {
  if (!jobs.is_array() || jobs.empty()) return "No remote jobs found.\n";
  std::string out;
  for (const Json& j : jobs) {
    const std::string agent = present(j, "agent") ? plain(j["agent"]) : "auto";
    out += "[" + plain(member_or(j, "job_id", nullptr)) + "] " +
           plain(member_or(j, "state", nullptr)) +
           " - repo: " + plain(member_or(j, "repo_path", nullptr)) + " agent: " + agent +
           " mode: " + plain(member_or(j, "execution_mode", "worker")) + "\n";
  }
  return out;
}

int worker_command(const Context& ctx) {
  const RemoteQueueService& q = ctx.services.queue;
  if (!q.ensure_remote_dirs || !q.run_worker_once || !q.run_worker_loop) {
    return not_available(ctx.io, "worker");
  }
  const config::Settings& s = config::settings();
  WorkerRequest request;
  const Json& id = ctx.args["worker_id"];
  request.worker_id =
      id.is_string() && !id.get<std::string>().empty() ? id.get<std::string>() : s.worker_id;
  request.poll_seconds = ctx.args["poll_secs"].is_null()
                             ? s.worker_poll_seconds
                             : ctx.args["poll_secs"].get<std::int64_t>();
  request.stale_seconds = ctx.args["stale_secs"].is_null()
                              ? s.worker_claim_stale_seconds
                              : ctx.args["stale_secs"].get<std::int64_t>();
  request.allowed_repos = s.allowed_repos;
  if (s.remote_root.empty()) {
    ctx.io.err("Worker requires KESTROVA_REMOTE_ROOT.\n");
    return 2;
  }
  if (request.allowed_repos.empty()) {
    ctx.io.err("Worker requires a non-empty KESTROVA_WORKER_ALLOWED_REPOS allow-list.\n");
    return 2;
  }
  try {
    q.ensure_remote_dirs();
  } catch (const bridge::UnsafeQueueError& e) {
    // The queue was reached and refused, which "unreachable" would misstate;
    // the folder it names is this machine's own.
    ctx.io.err(bridge::terminal_safe(e.what()) + "\n");
    return 1;
  } catch (const OsError& e) {
    ctx.io.err("Remote unreachable: " + sanitized(e) + "\n");
    return 1;
  } catch (const RuntimeError& e) {
    ctx.io.err("Remote unreachable: " + sanitized(e) + "\n");
    return 1;
  }
  if (ctx.args["allow_orchestrator"].get<bool>()) request.allow_orchestrator = true;
  if (ctx.args["once"].get<bool>()) {
    Json result = q.run_worker_once(request);
    if (result.is_null()) {
      ctx.io.out("No pending jobs.\n");
    } else {
      ctx.io.out("Processed job " + plain(member_or(result, "job_id", nullptr)) +
                 ": status=" + plain(member_or(result, "status", nullptr)) + "\n");
    }
    return 0;
  }
  ctx.io.out("Starting Kestrova worker '" + request.worker_id +
             "' (poll=" + std::to_string(request.poll_seconds) +
             "s, stale=" + std::to_string(request.stale_seconds) + "s)...\n");
  ctx.io.flush();
  // Ctrl+C asks the loop to stop: a pause ends at once, a running job is
  // finished and recorded first instead of being killed half-way.
  std::stop_source stop;
  InterruptWatcher watcher([&stop] { stop.request_stop(); });
  request.stop = stop.get_token();
  q.run_worker_loop(request);
  if (stop.stop_requested()) ctx.io.out("\nWorker stopped.\n");
  return 0;
}

int submit_command(const Context& ctx) {
  if (!ctx.services.queue.submit_job) return not_available(ctx.io, "submit");
  std::optional<std::string> prompt = opt_text(ctx.args["prompt"]);
  std::optional<std::string> task_file = opt_text(ctx.args["task_file"]);
  if ((!prompt || prompt->empty()) && (!task_file || task_file->empty())) {
    ctx.io.err("Error: Either --prompt or --task-file must be provided.\n");
    return 2;
  }
  SubmitRequest request;
  request.prompt = prompt.value_or("");
  if (request.prompt.empty() && task_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*task_file, ec)) {
      ctx.io.err("Error: Task file not found: " + *task_file + "\n");
      return 1;
    }
    std::string body = fs::read_file(*task_file);
    if (!text::is_valid_utf8(body)) throw DecodeError(text::utf8_error_description(body));
    request.prompt = text::replace_all(text::replace_all(body, "\r\n", "\n"), "\r", "\n");
  }
  request.repo_path = ctx.args["repo"].get<std::string>();
  request.task_file = task_file;
  request.agent = opt_text(ctx.args["agent"]);
  request.role = opt_text(ctx.args["role"]);
  request.branch = opt_text(ctx.args["branch"]);
  request.timeout_seconds = ctx.args["timeout_seconds"].get<double>();
  request.commit = ctx.args["commit"].get<bool>();
  request.execution_mode = ctx.args["execution_mode"].get<std::string>();
  std::string job_id;
  try {
    job_id = ctx.services.queue.submit_job(request);
  } catch (const std::exception& e) {
    ctx.io.err("Submit failed: " + sanitized(e) + "\n");
    return 1;
  }
  ctx.io.out(job_id + "\n");
  return 0;
}

int status_command(const Context& ctx) {
  const RemoteQueueService& q = ctx.services.queue;
  if (!q.get_status || !q.list_all_jobs) return not_available(ctx.io, "status");
  const Json& id = ctx.args["job_id"];
  if (id.is_string() && !id.get<std::string>().empty()) {
    return status_of_one(ctx, id.get<std::string>());
  }
  Json jobs;
  try {
    jobs = q.list_all_jobs();
  } catch (const std::exception& e) {
    ctx.io.err("Remote unreachable, can't list jobs: " + sanitized(e) + "\n");
    return 1;
  }
  ctx.io.out(format_job_list(jobs));
  return 0;
}

}  // namespace kestrova::manage
