// The end of a job as its record holds it, in one place. The end runs in
// this order, whoever finishes it:
//   1. the agent's exit, recorded on the running attempt by its supervisor
//      before any other write (`kAgentExitKey`, runner_supervise.cpp);
//   2. the final write: the status and exit facts with every end step still
//      to do (`begin_job_end`), by the supervisor; once the supervisor is
//      gone (`job_finisher_lives`, by the one liveness rule
//      `recorded_process_lives`, here, which reconciliation and cancellation
//      call too), the first reader takes the end over (`claim_job_end`) and
//      writes it from the attempt;
//   3. the end steps, in `kJobEndSteps` order (checks, pullRequest, memory,
//      worktree, event, sink), each recorded by `record_job_end_step` as the
//      finisher does it (runner/job_end_steps.cpp);
//   4. a supervisor that died before step 1 leaves the job to orphan
//      recovery, the same for every reader (store_reconcile.cpp);
//   5. what killed writers left in the job's folder is removed once the job
//      is found ended without its processes (job_leftovers.cpp).
#include "kestrova/dispatch/jobs/job_end.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

namespace {

std::string status_of(const Json& meta) {
  auto it = meta.find("status");
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json opt_name(const std::optional<std::string>& name) {
  return name ? Json(*name) : Json(nullptr);
}

// A process id in the range the system takes. Every id below 1 names no
// process; one above the range is refused rather than cut down to another
// process's id.
int pid_in_range(long double value) {
  if (value < 1) return 0;
  if (value > static_cast<long double>(std::numeric_limits<int>::max())) {
    throw InvalidArgument("signed integer is greater than maximum");
  }
  return static_cast<int>(value);
}

// The recorded process id as an integer, as int() reads it; none when absent.
std::optional<int> pid_of(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return std::nullopt;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) return pid_in_range(static_cast<long double>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return pid_in_range(static_cast<long double>(v.get<long long>()));
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw InvalidArgument("cannot convert float to integer");
    return pid_in_range(std::trunc(static_cast<long double>(d)));
  }
  if (v.is_string()) {
    auto n = numbers::try_parse_int(v.get<std::string>());
    if (!n) {
      throw InvalidArgument("invalid literal for int() with base 10: " +
                            text::repr(v.get<std::string>()));
    }
    return pid_in_range(static_cast<long double>(*n));
  }
  throw InvalidArgument("int() argument must be a string, a bytes-like object or a real number");
}

std::optional<std::string> name_of(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> start_time_of(const Json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// ---- the end of a job ----

// The jobs whose end a thread of this process is finishing. Never freed: a
// hold may end on any thread while the process exits.
std::mutex held_mu;
std::set<std::string>& held_ends() {
  static auto* held = new std::set<std::string>();
  return *held;
}

bool held_here(const std::string& job_id) {
  std::lock_guard lock(held_mu);
  return held_ends().count(job_id) != 0;
}

JobEndHold take_hold(const std::string& job_id) {
  std::lock_guard lock(held_mu);
  if (!held_ends().insert(job_id).second) return JobEndHold();
  return JobEndHold(job_id);
}

// A process as a record names it: id, image name, kernel start time.
struct Identity {
  std::optional<int> pid;
  std::optional<std::string> name;
  std::optional<std::int64_t> start;
};

Identity identity_in(const Json& map) {
  Identity who;
  if (!map.is_object()) return who;
  auto pid = map.find("pid");
  if (pid != map.end() && pid->is_number_integer()) who.pid = pid->get<int>();
  auto name = map.find("spawnedName");
  if (name != map.end() && name->is_string()) who.name = name->get<std::string>();
  auto start = map.find(kPidStartTimeKey);
  if (start != map.end() && start->is_number_integer()) who.start = start->get<std::int64_t>();
  return who;
}

// The reader that took the end over, else the job's supervisor.
Identity finisher_of(const Json& meta) {
  auto owner = meta.find(kEndOwnerKey);
  return identity_in(owner != meta.end() && owner->is_object() ? *owner : meta);
}

bool is_this_process(const Identity& who) {
  const int self = static_cast<int>(::getpid());
  if (who.pid != self) return false;
  // An earlier process that had our id is not us.
  return !who.start || who.start == process_start_time(self);
}

Json own_identity() {
  const int self = static_cast<int>(::getpid());
  const auto start = process_start_time(self);
  Json who = Json::object();
  who["pid"] = self;
  who["spawnedName"] = opt_name(process_name(self));
  who[kPidStartTimeKey] = start ? Json(*start) : Json(nullptr);
  return who;
}

Json last_attempt(const Json& meta) {
  auto attempts = meta.find("attempts");
  if (attempts == meta.end() || !attempts->is_array() || attempts->empty()) return Json();
  return attempts->back();
}

// The recorded exit of an attempt whose close its supervisor did not live
// to write; none when the attempt is closed or its exit was not recorded.
const Json* recorded_exit(const Json& attempt) {
  if (!attempt.is_object() || attempt.value("status", Json()) != "running") return nullptr;
  auto exit = attempt.find(kAgentExitKey);
  return exit != attempt.end() && exit->is_object() ? &*exit : nullptr;
}

// The close the supervisor would have written for an attempt whose agent's
// exit it recorded: done for a clean exit, failed for any other, and the
// worktree released as at every attempt's end.
void close_from_recorded_exit(Json& next) {
  auto attempts = next.find("attempts");
  if (attempts == next.end() || !attempts->is_array() || attempts->empty()) return;
  Json& last = attempts->back();
  const Json* exit = recorded_exit(last);
  if (!exit) return;
  const Json code = exit->value("exitCode", Json());
  const bool timed_out = text::truthy(exit->value("timedOut", Json()));
  const bool clean = !timed_out && code.is_number_integer() && code.get<long long>() == 0;
  last["status"] = clean ? "done" : "failed";
  last["exitCode"] = code;
  last["timedOut"] = timed_out;
  last["endedAt"] = utc_now();
  auto lease = next.find("worktreeLease");
  if (lease != next.end() && lease->is_object() && lease->value("state", Json()) == "running" &&
      lease->value("attempt", Json()) == last.value("number", Json())) {
    (*lease)["state"] = "released";
    (*lease)["releasedAt"] = utc_now();
  }
}

// The final write that the supervisor would have made for the attempt that
// decided the job.
void settle_from_attempt(Json& next) {
  close_from_recorded_exit(next);
  const Json last = last_attempt(next);
  const Json code = last.value("exitCode", Json());
  next["status"] = last.value("status", Json());
  next["exitCode"] = code.is_null() ? Json(-1) : code;
  next["timedOut"] = text::truthy(last.value("timedOut", Json()));
  next["endedAt"] = utc_now();
}

void open_end_steps(Json& next) {
  next[kEndStepsKey] = Json::object();
  next[kEndEventIdKey] = ids::random_hex(32);
}

}  // namespace

JobEndHold& JobEndHold::operator=(JobEndHold&& other) noexcept {
  if (this != &other) {
    JobEndHold gone(std::move(*this));
    job_id_ = std::move(other.job_id_);
    other.job_id_.clear();
  }
  return *this;
}

JobEndHold::~JobEndHold() {
  if (job_id_.empty()) return;
  std::lock_guard lock(held_mu);
  held_ends().erase(job_id_);
}

bool attempt_decided(const Json& meta) {
  const Json last = last_attempt(meta);
  if (!last.is_object()) return false;
  if (recorded_exit(last)) return true;
  const Json status = last.value("status", Json());
  return status == "done" || status == "failed";
}

bool job_end_step_recorded(const Json& meta, std::string_view step) {
  auto steps = meta.find(kEndStepsKey);
  return steps != meta.end() && steps->is_object() && steps->contains(std::string(step));
}

bool job_end_step_due(const Json& meta, std::string_view step) {
  auto steps = meta.find(kEndStepsKey);
  if (steps == meta.end() || !steps->is_object()) return true;
  auto state = steps->find(std::string(step));
  if (state == steps->end()) return true;
  const bool retried = step == "event" || step == "sink";
  return retried && *state == kEndStepUnfinished;
}

bool job_end_unfinished(const Json& meta) {
  if (!meta.is_object()) return false;
  const std::string status = status_of(meta);
  if (status != "done" && status != "failed") return false;
  auto steps = meta.find(kEndStepsKey);
  if (steps == meta.end() || !steps->is_object()) return false;
  for (std::string_view step : kJobEndSteps) {
    if (job_end_step_due(meta, step)) return true;
  }
  return false;
}

bool job_finisher_lives(const std::string& job_id, const Json& meta) {
  const Identity who = finisher_of(meta);
  if (!who.pid) return false;
  if (is_this_process(who)) return status_of(meta) == "running" || held_here(job_id);
  if (*who.pid == static_cast<int>(::getpid())) return false;
  auto owner = meta.find(kEndOwnerKey);
  return recorded_process_lives(owner != meta.end() && owner->is_object() ? *owner : meta);
}

JobEndClaim begin_job_end(const std::string& job_id, const Json& final_patch) {
  JobEndHold hold;
  Json stored = with_job(job_id, [&](const Json& meta) -> std::optional<Json> {
    if (status_of(meta) != "running") return std::nullopt;
    hold = take_hold(job_id);
    if (!hold) return std::nullopt;
    Json next = meta;
    for (auto it = final_patch.begin(); it != final_patch.end(); ++it) next[it.key()] = it.value();
    open_end_steps(next);
    return next;
  });
  return JobEndClaim{std::move(stored), std::move(hold)};
}

JobEndClaim claim_job_end(const std::string& job_id) {
  JobEndHold hold;
  Json stored = with_job(job_id, [&](const Json& meta) -> std::optional<Json> {
    const bool decided = status_of(meta) == "running" && attempt_decided(meta);
    if (!decided && !job_end_unfinished(meta)) return std::nullopt;
    if (job_finisher_lives(job_id, meta)) return std::nullopt;
    hold = take_hold(job_id);
    if (!hold) return std::nullopt;
    Json next = meta;
    if (decided) {
      settle_from_attempt(next);
      open_end_steps(next);
    }
    next[kEndOwnerKey] = own_identity();
    return next;
  });
  return JobEndClaim{std::move(stored), std::move(hold)};
}

std::pair<Json, bool> record_job_end_step(const std::string& job_id, std::string_view step,
                                          std::string_view state,
                                          const std::function<void(Json&)>& change) {
  bool written = false;
  Json stored = with_job(job_id, [&](const Json& meta) -> std::optional<Json> {
    if (!is_this_process(finisher_of(meta)) || !held_here(job_id)) return std::nullopt;
    Json next = meta;
    if (change) change(next);
    Json steps = next.value(kEndStepsKey, Json::object());
    if (!steps.is_object()) steps = Json::object();
    steps[std::string(step)] = std::string(state);
    next[kEndStepsKey] = std::move(steps);
    written = true;
    return next;
  });
  return {std::move(stored), written};
}

RecordedProcess recorded_process(const Json& record, const char* pid_key, const char* name_key,
                                 const char* start_key) {
  if (!record.is_object()) return {};
  return RecordedProcess{pid_of(record, pid_key), name_of(record, name_key),
                         start_time_of(record, start_key)};
}

bool recorded_process_lives(const Json& who) {
  const RecordedProcess p = recorded_process(who, "pid", "spawnedName", kPidStartTimeKey);
  return same_process(p.pid, p.name, p.start);
}

bool supervisor_lives(const Json& meta) {
  const std::optional<int> pid = meta.is_object() ? pid_of(meta, "pid") : std::nullopt;
  if (pid && *pid == static_cast<int>(::getpid())) return true;
  return recorded_process_lives(meta);
}

}  // namespace kestrova::dispatch
