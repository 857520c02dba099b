// The end of a job as its record holds it: the final write, the end steps
// recorded one by one, the process that finishes them and the one rule by
// which every reader judges whether a recorded process still lives. The
// order of the whole end is told at the top of job_end.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

using json::Json;

// ---- the end of a job ------------------------------------------------------
//
// After its final status a done or failed job has several end steps, each
// recorded in `endSteps` (step name -> "done", or "unfinished" for a step that
// can no longer be finished) by the one process that finishes the end: the
// job's supervisor, or, once that is gone, the first reader that took the end
// over (recorded in `endOwner`). A record without `endSteps` has no end
// steps to finish (an earlier build wrote it, or a cancellation ended it).

// The end steps in the order they run.
inline constexpr std::string_view kJobEndSteps[] = {"checks",   "pullRequest", "memory",
                                                    "worktree", "event",       "sink"};
inline constexpr const char* kEndStepsKey = "endSteps";
// On a running attempt: {exitCode, timedOut} of its agent, written by the
// supervisor before anything else once the agent has exited, so that a reader
// that finishes the job's end ends it as the agent did.
inline constexpr const char* kAgentExitKey = "agentExit";
// Why a job whose supervisor died before it recorded the agent's exit failed,
// as its readers say it.
inline constexpr const char* kSupervisorStoppedReason =
    "the supervisor stopped before it recorded the agent's exit";
// Whether `meta` failed that way: recovered as an orphan whose supervisor
// died while the job ran.
bool stopped_before_agent_exit(const Json& meta);
// The id the job's terminal event is published under, chosen with the final
// status, so that whoever publishes it publishes it once.
inline constexpr const char* kEndEventIdKey = "endEventId";
// {pid, spawnedName, pidStartTime} of the reader that took the end over.
inline constexpr const char* kEndOwnerKey = "endOwner";
inline constexpr const char* kEndStepDone = "done";
inline constexpr const char* kEndStepUnfinished = "unfinished";
// Whether step `step` of `meta`'s end is still to be done: not recorded, or
// recorded unfinished where a later try may succeed (the event and the sink,
// which an unwritable bus stops). Checks recorded unfinished stay so: a
// reader never runs them.
bool job_end_step_due(const Json& meta, std::string_view step);

// Whether the last attempt of `meta` ended "done" or "failed": its supervisor
// decided the job's outcome.
bool attempt_decided(const Json& meta);
// Whether `meta` is a done or failed job whose end has a step not yet recorded.
bool job_end_unfinished(const Json& meta);
// Whether `step` of the end of `meta` is recorded (done or unfinished).
bool job_end_step_recorded(const Json& meta, std::string_view step);
// Whether the process that finishes what `meta` leaves to do lives: for a
// running job its supervisor; for an unfinished end the reader that took it
// over, else its supervisor. This process counts only while one of its
// threads holds the end (or, for a running job, supervises it).
bool job_finisher_lives(const std::string& job_id, const Json& meta);
// The one liveness rule every reader of a job applies: whether the process
// that `who` names as a record keeps it (`pid`, `spawnedName`,
// `pidStartTime`) still runs: the id names a live process of that name and,
// when recorded, that start time, so a reused id is never taken for it. An id
// that is not a process id fails as `reconcile_job` says.
bool recorded_process_lives(const Json& who);
// A process as a record names it: its id (read as int() reads it; an id
// below 1 is none, one that is no process id fails as `reconcile_job` says),
// its image name and its kernel start time, each none when not recorded.
struct RecordedProcess {
  std::optional<int> pid;
  std::optional<std::string> name;
  std::optional<std::int64_t> start;
};
RecordedProcess recorded_process(const Json& record, const char* pid_key, const char* name_key,
                                 const char* start_key);
// Whether the supervisor `meta` records still runs the job: this process (the
// job runs inline here), or `recorded_process_lives(meta)`.
bool supervisor_lives(const Json& meta);

// While alive, this process finishes the end of one job; no other thread of
// it takes that end over. Empty when nothing was claimed.
class JobEndHold {
 public:
  JobEndHold() = default;
  explicit JobEndHold(std::string job_id) : job_id_(std::move(job_id)) {}
  JobEndHold(JobEndHold&& other) noexcept : job_id_(std::move(other.job_id_)) {
    other.job_id_.clear();
  }
  JobEndHold& operator=(JobEndHold&& other) noexcept;
  JobEndHold(const JobEndHold&) = delete;
  JobEndHold& operator=(const JobEndHold&) = delete;
  ~JobEndHold();
  explicit operator bool() const noexcept { return !job_id_.empty(); }

 private:
  std::string job_id_;
};

// The record as stored and, when this call made this process the finisher
// of the job's end, the hold on it.
struct JobEndClaim {
  Json record;
  JobEndHold hold;
};
// The supervisor's final write: merges `final_patch` (status, exit facts,
// end time) with every end step still to do, only while the job is running.
JobEndClaim begin_job_end(const std::string& job_id, const Json& final_patch);
// Takes over what a finisher that is gone left: a running job whose last
// attempt decided its outcome gets the final write from that attempt; a job
// with an unfinished end gets this process as `endOwner`. Nothing changes
// (and no hold is given) while the finisher lives or there is nothing to do.
JobEndClaim claim_job_end(const std::string& job_id);
// Records end step `step` as `state` (after `change`, when given, edits the
// record), only while this process finishes the job's end; returns the
// record as stored and whether it was written.
std::pair<Json, bool> record_job_end_step(const std::string& job_id, std::string_view step,
                                          std::string_view state,
                                          const std::function<void(Json&)>& change = {});

// The task runner's finishing of an end that `claim_job_end` handed to this
// process (the hold is kept meanwhile); returns the record as it then stands.
using JobEndHook = std::function<Json(const std::string& job_id)>;
void set_job_end_hook(JobEndHook hook);

}  // namespace kestrova::dispatch
