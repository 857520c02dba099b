// Cancelling a job and reading its result.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/job_files.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"

namespace kestrova::dispatch {

using detail::field;
using detail::text_field;

namespace {

inline constexpr std::string_view kCancellationWarning =
    "agent process tree could not be confirmed dead; worktree retained";
// How long a cancellation waits for a live supervisor that decided the job
// to write the job's end.
constexpr std::chrono::seconds kDecidedEndWait{30};

std::optional<int> pid_field(const Json& meta, std::string_view key) {
  const Json v = field(meta, key);
  if (!v.is_number_integer()) return std::nullopt;
  return static_cast<int>(v.get<long long>());
}

std::optional<std::string> name_field(const Json& meta, std::string_view key) {
  const Json v = field(meta, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> start_time_field(const Json& meta, std::string_view key) {
  const Json v = field(meta, key);
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

// Kills the recorded process tree only while the id still names the process
// we started: a reused id is left alone, even one that runs the same program
// (its start time differs from the recorded one).
bool kill_if_ours(int pid, const std::optional<std::string>& spawned_name,
                  const std::optional<std::int64_t>& start_time) {
  if (!dispatch::same_process(pid, spawned_name, start_time)) return false;
  return dispatch::kill_tree(pid);
}

// A job that is not running any more answers as the store holds it, with
// any end step its finisher left undone finished first (as every reader
// does), so the answer carries the job's whole end.
Json settled_answer(const Json& meta) {
  return dispatch::job_end_unfinished(meta) ? dispatch::reconcile_job(meta) : meta;
}

// The agent ended on its own and its supervisor decided the job: the answer
// is the job's end, not "running". A live supervisor is waiting to write it
// (a bounded wait: a supervisor that hangs leaves the record as it is); one
// that is gone never will, and the job ends as its attempt did.
Json await_decided_end(const std::string& job_id, Json record) {
  const auto until = std::chrono::steady_clock::now() + kDecidedEndWait;
  while (true) {
    if (text_field(record, "status") != "running") return settled_answer(record);
    if (!dispatch::supervisor_lives(record)) return dispatch::reconcile_job(record);
    if (std::chrono::steady_clock::now() >= until) return record;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    record = detail::job_or(job_id, record);
  }
}

// Whether the job's supervisor closed its last attempt as done or failed. A
// recorded exit alone is not that: a live supervisor may still hand the job
// to another agent.
bool attempt_closed(const Json& meta) {
  const Json attempts = field(meta, "attempts");
  if (!attempts.is_array() || attempts.empty() || !attempts.back().is_object()) return false;
  const Json status = attempts.back().value("status", Json());
  return status == "done" || status == "failed";
}

// Whether the job's last attempt is still open: its supervisor started it.
bool attempt_open(const Json& meta) {
  const Json attempts = field(meta, "attempts");
  return attempts.is_array() && !attempts.empty() && attempts.back().is_object() &&
         attempts.back().value("status", Json()) == "running";
}

Json require_job(const std::string& job_id) {
  auto meta = dispatch::get_job(job_id);
  if (!meta) throw InvalidArgument(dispatch::no_such_job(job_id));
  return *meta;
}

}  // namespace

Json cancel_job(const std::string& job_id, const std::optional<std::string>& reason) {
  const Json meta = require_job(job_id);
  const std::string status = text_field(meta, "status");
  if (status != "running" && status != "pending") return settled_answer(meta);
  // A job whose supervisor died during an attempt is ended by the rule every
  // reader applies (as its agent's recorded exit says, else as the
  // supervisor's death), so that the first reader decides nothing of its own.
  // Before its first attempt the record may still name the launch.
  if (status == "running" && attempt_open(meta) && !dispatch::supervisor_lives(meta)) {
    return dispatch::reconcile_job(meta);
  }
  // Said before anything is killed: a supervisor that sees its agent die from
  // here on closes the attempt as cancelled and leaves the status to us.
  const Json marked = dispatch::update_job(job_id, Json{{kCancelRequestedKey, dispatch::utc_now()}},
                                           detail::StatusSet{"running", "pending"});
  // An agent that ended on its own before that has had its outcome recorded,
  // and its supervisor is writing the job's end (status, review, publishing,
  // the job's event): nothing is killed, and the job ends with that outcome.
  if (attempt_closed(marked)) return await_decided_end(job_id, marked);

  bool agent_dead = true;
  if (auto child = pid_field(meta, "childPid")) {
    agent_dead = kill_if_ours(*child, name_field(meta, "childSpawnedName"),
                              start_time_field(meta, kChildPidStartTimeKey));
  } else if (!field(meta, "childPid").is_null()) {
    agent_dead = false;  // a recorded id we cannot read is no proof of anything
  }
  // Only a detached supervisor of this job is ended: the `pid` of an inline job
  // is the server of the session that runs it, which records the end itself.
  if (auto pid = pid_field(meta, "pid"); pid && *pid != static_cast<int>(::getpid()) &&
                                         field(meta, kDetachedSupervisorKey) == Json(true)) {
    kill_if_ours(*pid, name_field(meta, "spawnedName"), start_time_field(meta, kPidStartTimeKey));
  }
  if (!agent_dead) {
    dispatch::update_job(
        job_id, Json{{"worktreeKept", true}, {"cancellationWarning", kCancellationWarning}},
        detail::StatusSet{"running", "pending"});
  }
  Json record = dispatch::modify_job(job_id, [&](Json& current) {
    const std::string now = text_field(current, "status");
    if (now != "running" && now != "pending") return false;
    // An agent that ended on its own just before the cancellation has had its
    // outcome recorded: the job ends with it, so record and attempt agree.
    if (dispatch::attempt_decided(current)) return false;
    current["status"] = "cancelled";
    current["endedAt"] = dispatch::utc_now();
    if (reason) current["cancelReason"] = *reason;
    return true;
  });
  // The attempt was decided meanwhile, and its supervisor (killed above when
  // detached) ends the job with that outcome, or, gone, leaves it to us.
  if (text_field(record, "status") == "running" && dispatch::attempt_decided(record)) {
    return await_decided_end(job_id, record);
  }
  // Its supervisor wrote the job's end meanwhile: the worktree is that end's
  // to judge, and the answer is the job as stored, its end finished.
  if (const std::string now = text_field(record, "status");
      now != "cancelled" && now != "running" && now != "pending") {
    return settled_answer(detail::job_or(job_id, record));
  }
  if (text_field(record, "status") == "cancelled") {
    // A supervisor that was killed cannot close its attempt any more.
    record = close_open_attempt(job_id, "cancelled");
    detail::finalize_memory_if_needed(job_id);
    std::string publisher = text_field(record, "publisherAgent");
    if (publisher.empty()) publisher = "dispatch";
    detail::publish_job_event("job.cancelled", record, publisher);
  }
  // The worktree goes last: judging and removing it runs git several times,
  // and a server told to stop has a short grace in which the job's end must
  // already be on record. The record read again carries what was decided.
  if (agent_dead) {
    detail::cleanup_worktree(job_id);
    record = detail::job_or(job_id, record);
  }
  // What a supervisor killed here (or found gone) was writing goes with it.
  try {
    if (text_field(record, "status") == "cancelled" && !dispatch::supervisor_lives(record)) {
      dispatch::remove_job_leftovers(job_id, pid_field(record, "pid"));
    }
  } catch (const std::exception&) {
    // A record whose process id cannot be read keeps what it has.
  }
  return record;
}

Json job_result(const std::string& job_id) {
  const Json meta = require_job(job_id);
  Json result = nullptr;
  if (std::optional<std::string> text = dispatch::read_job_result(job_id)) {
    result = text::decode_utf8_replace(*text);
  }
  return Json{{"meta", meta}, {"result", result}};
}

std::string describe_empty_result(const Json& meta) {
  const std::string status = text_field(meta, "status");
  if (status == "running" || status == "queued" || status == "pending") {
    return "(no result yet \u2014 job is " + status + ")";
  }
  if (status == "cancelled") return "(no output \u2014 job was cancelled)";
  if (status == "failed") {
    std::string detail;
    if (text::truthy(field(meta, "timedOut"))) {
      detail = "timed out";
    } else {
      const Json code = field(meta, "exitCode");
      detail = "exit code " + (code.is_null() ? std::string("None") : text::py_str(code));
    }
    return "(no output \u2014 job failed: " + detail + ", and stderr was empty)";
  }
  return "(no output \u2014 the agent produced nothing)";
}

}  // namespace kestrova::dispatch
