// The remote worker: one claimed job at a time, checked, run through the task
// runner in an allowed checkout, optionally committed, and recorded as done.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/memory/validate.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::bridge {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

constexpr int kCompletionTries = 3;

Json refusal_map(const std::string& id, const std::string& message) {
  Json out = Json::object();
  out["job_id"] = id;
  out["status"] = "failed";
  out["error"] = message;
  return out;
}

Completion failed_completion(const WorkerOptions& o, const std::string& message) {
  Completion c;
  c.status = "failed";
  c.worker_id = o.worker_id;
  c.exit_code = -1;
  c.result = message;
  c.stderr_text = message;
  return c;
}

Json refuse(const RemoteQueue& q, const std::string& id, const WorkerOptions& o,
            const std::string& message) {
  q.complete_job(id, failed_completion(o, message));
  return refusal_map(id, message);
}

std::string quoted(const Json& value) {
  return value.is_string() ? text::repr(value.get<std::string>()) : text::py_repr(value);
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::repr(items[i]);
  }
  return out + "]";
}

bool null_or_text(const Json& v) {
  return v.is_null() || v.is_string();
}

bool non_empty_text(const Json& v) {
  return v.is_string() && !v.get<std::string>().empty();
}

// Agent output as the done record keeps it: secrets masked, then cut.
std::string stored_excerpt(const std::string& text, std::size_t limit) {
  return excerpt(memory::redact_memory_text(Json(text)), limit);
}

// The end of a job's log, however long the run wrote: the record keeps its
// last 4000 characters, and this holds them in their widest form with the
// text around them that their redaction may look at.
std::string read_log(const stdfs::path& path) {
  constexpr std::uint64_t kLogTailBytes = 64 * 1024;
  if (!fs::is_real_file(path)) return {};
  return text::decode_utf8_replace(
      fs::read_file_tail(path, kLogTailBytes, O_NOFOLLOW).value_or(""));
}

// --- the outbox of completions that could not be delivered after a run ---

stdfs::path outbox_dir() {
  return config::settings().home / "remote-outbox";
}

Json completion_json(const RemoteQueue& q, const std::string& id, const Completion& c) {
  Json out = Json::object();
  out["remote_root"] = q.remote_root();
  out["ssh"] = q.is_ssh();
  out["job_id"] = id;
  out["status"] = c.status;
  out["worker_id"] = c.worker_id;
  out["exit_code"] = c.exit_code;
  out["timed_out"] = c.timed_out;
  out["result"] = c.result;
  out["stdout"] = c.stdout_text;
  out["stderr"] = c.stderr_text;
  out["commit_sha"] = c.commit_sha ? Json(*c.commit_sha) : Json(nullptr);
  out["branch"] = c.branch ? Json(*c.branch) : Json(nullptr);
  return out;
}

Completion completion_of(const Json& j) {
  Completion c;
  c.status = j.value("status", "");
  c.worker_id = j.value("worker_id", "");
  c.exit_code = j.value("exit_code", 0LL);
  c.timed_out = j.value("timed_out", false);
  c.result = j.value("result", "");
  c.stdout_text = j.value("stdout", "");
  c.stderr_text = j.value("stderr", "");
  if (j.value("commit_sha", Json()).is_string()) c.commit_sha = j["commit_sha"].get<std::string>();
  if (j.value("branch", Json()).is_string()) c.branch = j["branch"].get<std::string>();
  return c;
}

// Sends the kept completions of this queue; what still fails stays for the
// next pass.
void deliver_outbox(const RemoteQueue& q) {
  std::error_code ec;
  std::vector<stdfs::path> files;
  for (stdfs::directory_iterator it(outbox_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (text::ends_with(it->path().filename().string(), ".json")) files.push_back(it->path());
  }
  for (const stdfs::path& file : files) {
    std::optional<Json> kept = json::try_parse(fsutil::read_state_file(file).value_or(""));
    if (!kept || !kept->is_object() || kept->value("remote_root", "") != q.remote_root() ||
        kept->value("ssh", false) != q.is_ssh()) {
      continue;
    }
    try {
      q.complete_job(kept->value("job_id", ""), completion_of(*kept));
    } catch (const std::exception&) {
      continue;  // still unreachable: kept for the next pass
    }
    stdfs::remove(file, ec);
  }
}

// A finished run is never run again: its completion is tried a few times and
// otherwise kept to be delivered by a later pass.
void complete_after_run(const RemoteQueue& q, const std::string& id, const Completion& c) {
  for (int attempt = 1; attempt <= kCompletionTries; ++attempt) {
    try {
      q.complete_job(id, c);
      return;
    } catch (const std::exception&) {
      if (attempt == kCompletionTries) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(detail::completion_retry_pause()));
    }
  }
  fs::make_private_dirs(outbox_dir());
  storage::atomic_private_write(outbox_dir() / (id + ".json"),
                                job_file_text(completion_json(q, id, c)));
}

// The lock that keeps two workers of this machine out of one checkout.
std::string checkout_lock_name(const std::string& resolved) {
  return "remote-checkout-" + hash::sha256_hex(resolved).substr(0, 32);
}

struct Busy {};

// Steps 16 to 18 after the run: the outcome, the commit and the completion.
Json finish_run(const RemoteQueue& q, const std::string& id, const WorkerOptions& o,
                const JobMetadata& meta, const std::string& repo, const Json& ran,
                const std::optional<std::string>& handoff) {
  std::string local_id = ran["job"]["id"].get<std::string>();
  Json outcome = dispatch::job_result(local_id);
  const Json& m = outcome["meta"];
  std::string status =
      m.value("status", Json("done")).is_string() ? m.value("status", "done") : std::string("done");
  long long exit_code =
      m.value("exitCode", Json(0)).is_number_integer() ? m["exitCode"].get<long long>() : 0;
  bool timed_out = m.value("timedOut", Json(false)) == true;
  const Json& result_text = outcome["result"];
  std::string result =
      stored_excerpt(result_text.is_string() ? result_text.get<std::string>() : "", 8000);
  dispatch::JobPaths paths = dispatch::job_paths(m.value("id", local_id));
  Completion c;
  c.status = status;
  c.worker_id = o.worker_id;
  c.exit_code = exit_code;
  c.timed_out = timed_out;
  c.result = result;
  c.stdout_text = stored_excerpt(read_log(paths.stdout_log), 4000);
  c.stderr_text = stored_excerpt(read_log(paths.stderr_log), 4000);
  c.branch = handoff;
  if (meta.commit && status == "done" && exit_code == 0 && !timed_out) {
    auto [sha, branch] = commit_git_handoff(repo, id);
    c.commit_sha = sha;
    c.branch = branch;
  }
  complete_after_run(q, id, c);
  Json out = Json::object();
  out["job_id"] = id;
  out["status"] = status;
  out["result"] = result;
  if (c.commit_sha) {
    out["commit_sha"] = *c.commit_sha;
    out["branch"] = *c.branch;
  }
  return out;
}

// Steps 15 to 18: the run itself, the commit and the completion.
Json run_job(const RemoteQueue& q, const std::string& id, const WorkerOptions& o,
             const JobMetadata& meta, const std::string& repo, const std::string& prompt,
             const Json& agent, const Json& role, const std::optional<std::string>& handoff) {
  dispatch::TaskRequest req;
  req.prompt = prompt;
  req.cwd = repo;
  req.write = true;
  req.background = false;
  req.execution_mode = meta.execution_mode;
  req.timeout_seconds = meta.timeout_seconds;
  if (non_empty_text(role)) {
    req.role = role.get<std::string>();
  } else {
    req.agent = non_empty_text(agent) ? agent.get<std::string>() : "auto";
  }
  Json ran = dispatch::run_task(req);
  // The agent has run: whatever fails from here on, the outcome goes through
  // the retried and kept delivery, so the claim is never left to go stale and
  // the job is never run a second time.
  try {
    return finish_run(q, id, o, meta, repo, ran, handoff);
  } catch (const std::exception& e) {
    const std::string message = "Execution error: " + sanitize_error(e.what());
    complete_after_run(q, id, failed_completion(o, message));
    return refusal_map(id, message);
  }
}
// Steps 4 to 19 for one claimed record; Busy when another worker of this
// machine works in the job's checkout.
std::variant<Json, Busy> handle(const RemoteQueue& q, const std::string& id, const Json& record,
                                const WorkerOptions& o) {
  JobMetadata meta;
  try {
    meta = validate_remote_job_metadata(record);
  } catch (const InvalidArgument& e) {
    return refuse(q, id, o, "Invalid remote job: " + sanitize_error(e.what()));
  }
  Json allow = o.allow_orchestrator.is_null() ? Json(config::settings().worker_allow_orchestrator)
                                              : o.allow_orchestrator;
  if (!allow.is_boolean()) {
    return refuse(q, id, o, "Invalid worker setting: allow_orchestrator must be a boolean.");
  }
  Json repo_path = record.value("repo_path", Json(""));
  if (!validate_repo_path(repo_path, o.allowed_repos)) {
    return refuse(q, id, o,
                  redact("Security error: repo_path " + quoted(repo_path) +
                         " is not in worker allow-list " + list_form(o.allowed_repos) + "."));
  }
  std::optional<stdfs::path> resolved = fs::resolved(repo_path.get<std::string>());
  if (!resolved) throw RuntimeError("repo_path cannot be resolved");
  const std::string repo = resolved->string();
  struct stat st;
  if (::stat(repo.c_str(), &st) != 0) {
    return refuse(
        q, id, o,
        redact("Error: repo_path " + text::repr(repo) + " does not exist on worker machine."));
  }
  std::optional<storage::FileLock> checkout;
  try {
    checkout.emplace(storage::file_lock(checkout_lock_name(repo), 0.05));
  } catch (const LockTimeout&) {
    q.release_claim(id, o.worker_id);
    return Busy{};
  }
  if (meta.execution_mode == "orchestrator" && !allow.get<bool>()) {
    return refuse(q, id, o,
                  "Security error: orchestrator execution is disabled on this worker. Set "
                  "KESTROVA_WORKER_ALLOW_ORCHESTRATOR=true or pass --allow-orchestrator to "
                  "enable it.");
  }
  Json branch = record.value("branch", Json());
  if (!null_or_text(branch)) {
    return refuse(q, id, o, "Invalid remote job: branch must be a string or null.");
  }
  if (non_empty_text(branch) && !meta.commit) {
    ProcessResult r = run({"git", "-C", repo, "branch", "--show-current"}, remote_timeouts().git);
    std::string current = text::strip(r.stdout_text);
    if (r.returncode != 0 || current != branch.get<std::string>()) {
      return refuse(q, id, o,
                    "Branch mismatch: requested " + text::repr(branch.get<std::string>()) +
                        ", but the worker checkout is on " +
                        text::repr(current.empty() ? "an unknown branch" : current) + ".");
    }
  }
  Json prompt = record.value("prompt", Json(""));
  if (!prompt.is_string() || text::strip(prompt.get<std::string>()).empty()) {
    return refuse(q, id, o, "Invalid remote job: prompt is empty.");
  }
  Json agent = record.value("agent", Json());
  Json role = record.value("role", Json());
  if (!null_or_text(agent) || !null_or_text(role)) {
    return refuse(q, id, o, "Invalid remote job: agent and role must be strings or null.");
  }
  if (!non_empty_text(agent) && !non_empty_text(role) && meta.execution_mode == "orchestrator") {
    return refuse(q, id, o,
                  "Invalid remote job: orchestrator execution requires an explicit agent or role.");
  }
  std::optional<std::string> handoff;
  if (meta.commit) {
    try {
      handoff = prepare_git_handoff(repo, branch);
    } catch (const OsError& e) {
      return refuse(q, id, o, redact(e.what()));
    } catch (const RuntimeError& e) {
      return refuse(q, id, o, redact(e.what()));
    }
  }
  try {
    return run_job(q, id, o, meta, repo, prompt.get<std::string>(), agent, role, handoff);
  } catch (const std::exception& e) {
    return refuse(q, id, o, "Execution error: " + sanitize_error(e.what()));
  }
}

}  // namespace

namespace detail {
double& completion_retry_pause() {
  static double seconds = 2.0;
  return seconds;
}
}  // namespace detail

std::optional<Json> run_worker_once(const RemoteQueue& queue, const WorkerOptions& options) {
  queue.check_local_permissions();
  deliver_outbox(queue);
  queue.requeue_stale_claims(options.stale_seconds);
  for (const std::string& id : queue.list_pending_job_ids()) {
    std::optional<Json> record = queue.claim_job(id, options.worker_id);
    if (!record) continue;
    std::variant<Json, Busy> outcome = handle(queue, id, *record, options);
    if (Json* done = std::get_if<Json>(&outcome)) return *done;
  }
  return std::nullopt;
}

int run_worker_loop(const RemoteQueue& queue, const WorkerOptions& options, std::stop_token stop) {
  queue.ensure_remote_dirs();
  // Nothing is ever notified on `woken` but the stop request itself, so the
  // pause ends either when it is over or as soon as a stop is asked for.
  std::mutex pausing;
  std::condition_variable_any woken;
  int passes = 0;
  for (;;) {
    try {
      run_worker_once(queue, options);
    } catch (const std::exception& e) {
      std::cout << "Worker iteration error: " << terminal_safe(sanitize_error(e.what()))
                << std::endl;
    }
    ++passes;
    std::unique_lock<std::mutex> lock(pausing);
    woken.wait_for(lock, stop, std::chrono::seconds(options.poll_seconds), [] { return false; });
    if (stop.stop_requested()) return passes;
  }
}

}  // namespace kestrova::bridge
