// One attempt of a job: closing its entry, the text of result.md, and the
// environments of the supervisor and the agent.
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/dispatch/agents/auth.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"
#include "kestrova/env.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch::detail {

Json field(const Json& meta, std::string_view key) {
  if (!meta.is_object()) return nullptr;
  auto it = meta.find(std::string(key));
  return it == meta.end() ? Json(nullptr) : *it;
}

std::string text_field(const Json& meta, std::string_view key, std::string_view fallback) {
  const Json v = field(meta, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool has_value(const Json& meta, std::string_view key) {
  return text::truthy(field(meta, key));
}

Json job_or(const std::string& job_id, const Json& fallback) {
  auto job = dispatch::get_job(job_id);
  return job ? *job : fallback;
}

std::pair<Json, bool> transition(const std::string& job_id, const Json& patch,
                                 const detail::StatusSet& expected) {
  // The same read-check-merge as update_job, but the caller learns whether it
  // was this write that moved the job: an unchanged record whose status
  // happens to equal the target must not be announced a second time.
  dispatch::job_paths(job_id);  // a malformed id fails before any lock file is made
  storage::FileLock lock = dispatch::job_lock(job_id);
  auto meta = dispatch::get_job(job_id);
  if (!meta) throw InvalidArgument("No such job: " + job_id);
  const std::string status = text_field(*meta, "status");
  if (std::find(expected.begin(), expected.end(), status) == expected.end()) {
    lock.release();
    return {*meta, false};
  }
  for (const auto& [key, value] : patch.items()) (*meta)[key] = value;
  dispatch::write_meta(job_id, *meta);
  lock.release();
  return {*meta, true};
}

std::vector<std::string> dedupe(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

std::optional<std::string> opt_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

Json opt_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool cancel_under_way(const Json& meta) {
  return text_field(meta, "status") == "cancelled" || meta.contains(kCancelRequestedKey);
}

Json finish_attempt(const std::string& job_id, int attempt_number, const Json& result,
                    const std::string& status) {
  // Decided under the job's lock: a cancellation that has begun turns the
  // attempt's end into "cancelled" whatever the agent's exit looked like, and
  // its own status change then finds the attempt already closed the same way.
  const Json written = dispatch::modify_job(job_id, [&](Json& meta) {
    const std::string now = text_field(meta, "status");
    if (now != "running" && now != "cancelled") return false;
    auto attempts = meta.find("attempts");
    if (attempts == meta.end() || !attempts->is_array() || attempts->empty()) return false;
    Json& entry = attempts->back();
    if (!entry.is_object() || field(entry, "number") != Json(attempt_number)) return false;
    entry["status"] = cancel_under_way(meta) ? "cancelled" : status;
    entry["exitCode"] = field(result, "exitCode");
    entry["timedOut"] = text::truthy(field(result, "timedOut"));
    entry["endedAt"] = dispatch::utc_now();
    return true;
  });
  const Json attempts = field(written, "attempts");
  if (attempts.is_array() && !attempts.empty()) {
    dispatch::release_worktree_lease(job_id, text::py_str(field(attempts.back(), "agent")),
                                     attempt_number);
  }
  return job_or(job_id, written);
}

Json record_agent_exit(const std::string& job_id, int attempt_number, const Json& result,
                       bool exited) {
  return dispatch::modify_job(job_id, [&](Json& meta) {
    const std::string now = text_field(meta, "status");
    if (now != "running" && now != "cancelled") return false;
    meta["childPid"] = nullptr;
    meta["childSpawnedName"] = nullptr;
    meta[kChildPidStartTimeKey] = nullptr;
    // Once a cancellation has begun, the agent's death is the cancellation's
    // to close: an exit recorded then would make the cancellation wait for an
    // end that the supervisor leaves to it.
    auto attempts = meta.find("attempts");
    if (!exited || cancel_under_way(meta) || attempts == meta.end() || !attempts->is_array() ||
        attempts->empty()) {
      return true;
    }
    Json& entry = attempts->back();
    if (entry.is_object() && field(entry, "number") == Json(attempt_number) &&
        field(entry, "status") == Json("running")) {
      entry[kAgentExitKey] = Json{{"exitCode", field(result, "exitCode")},
                                  {"timedOut", text::truthy(field(result, "timedOut"))}};
    }
    return true;
  });
}

std::string attempt_status(const Json& meta, int attempt_number) {
  const Json attempts = field(meta, "attempts");
  if (!attempts.is_array()) return "";
  for (const Json& entry : attempts) {
    if (field(entry, "number") == Json(attempt_number)) return text_field(entry, "status");
  }
  return "";
}

namespace {

std::string failure_reason(const Json& result) {
  if (text::truthy(field(result, "timedOut"))) return "timed out";
  const Json code = field(result, "exitCode");
  return "exit code " + (code.is_null() ? std::string("None") : text::py_str(code));
}

bool run_failed(const Json& result) {
  if (text::truthy(field(result, "timedOut"))) return true;
  const Json code = field(result, "exitCode");
  return !(code.is_number_integer() && code.get<long long>() == 0);
}

}  // namespace

std::string compose_result(const Json& result, const std::string& login_hint) {
  const std::string out = text_field(result, "stdout");
  if (!run_failed(result)) return out;
  std::vector<std::string> lines{"[dispatch] Agent failed (" + failure_reason(result) + ")."};
  std::string err = text::strip(text_field(result, "stderr"));
  const bool out_blank = text::strip(out).empty();
  if (!err.empty()) {
    if (text::length(err) > kStderrTailChars) {
      err = "\u2026(stderr truncated)\u2026\n" +
            text::slice(err, -static_cast<std::ptrdiff_t>(kStderrTailChars), PTRDIFF_MAX);
    }
    lines.emplace_back("stderr:");
    lines.push_back(err);
  } else if (out_blank) {
    lines.emplace_back("stderr was empty; see supervisor.log in the job directory.");
  }
  if (!login_hint.empty() && looks_like_auth_error(out + "\n" + err)) {
    lines.push_back("This looks like a login problem. Log the agent in and retry: " + login_hint);
  }
  const std::string diagnostic = text::join(lines, "\n");
  if (out_blank) return diagnostic + "\n";
  return text::rstrip(out) + "\n\n" + diagnostic + "\n";
}

EnvMap supervisor_child_env() {
  return env::process_environment();
}

EnvMap agent_env(const Json& meta, EnvMap base) {
  const std::string kTaskEnv = coordination::kTaskEnv;
  base.erase(kTaskEnv);
  const Json task = field(meta, "actionTaskId");
  if (task.is_string() && !task.get<std::string>().empty())
    base[kTaskEnv] = task.get<std::string>();
  env::drop_env(base, "KESTROVA_WORKER");
  const Json mode = field(meta, "executionMode");
  if (!mode.is_string() || mode.get<std::string>() == "worker") base["KESTROVA_WORKER"] = "1";
  return base;
}

std::string classify_run(const Json& result, bool preemptive_active) {
  const bool timed_out = text::truthy(field(result, "timedOut"));
  const bool threshold = field(result, "preemptiveThreshold") == Json(true);
  const Json code = field(result, "exitCode");
  if (!timed_out && code.is_number_integer() && code.get<long long>() == 0 && !threshold) {
    return "done";
  }
  if (timed_out) return "failed";
  if (threshold && preemptive_active) return "preemptive";
  return "reactive";
}

}  // namespace kestrova::dispatch::detail
