// Job reconciliation and orphan recovery: a record is repaired when it is read,
// never by a sweep of its own.
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch {

namespace {

std::mutex hook_mu;
FinalizeMemoryHook finalize_hook;
FinalizeMemoryHook worktree_hook;
JobEndHook end_hook;

FinalizeMemoryHook current_hook() {
  std::lock_guard lock(hook_mu);
  return finalize_hook;
}

FinalizeMemoryHook current_worktree_hook() {
  std::lock_guard lock(hook_mu);
  return worktree_hook;
}

JobEndHook current_end_hook() {
  std::lock_guard lock(hook_mu);
  return end_hook;
}

using detail::is_set;

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return text::py_str(v);
}

std::string status_of(const Json& meta) {
  auto it = meta.find("status");
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string job_id_of(const Json& meta) {
  auto it = meta.find("id");
  if (it == meta.end()) throw NotFound("'id'");
  return text_of(*it);
}

Json or_default(const Json& meta, const char* key, const Json& fallback) {
  auto it = meta.find(key);
  return it == meta.end() ? fallback : *it;
}

bool recovered_failure(const Json& meta) {
  return status_of(meta) == "failed" && is_set(meta, "orphanRecovered");
}

void publish_recovery_event(const Json& meta) {
  std::string id = job_id_of(meta);
  Json payload = Json::object();
  payload["job_id"] = meta.at("id");
  payload["status"] = or_default(meta, "status", nullptr);
  payload["agent"] = or_default(meta, "agent", nullptr);
  payload["execution_mode"] = or_default(meta, "executionMode", "worker");
  payload["exit_code"] = or_default(meta, "exitCode", nullptr);
  payload["timed_out"] = or_default(meta, "timedOut", nullptr);
  payload["model"] = or_default(meta, "model", nullptr);
  payload["write"] = or_default(meta, "write", nullptr);
  payload["recovery_reason"] = or_default(meta, "recoveryReason", "process_dead");
  std::string agent =
      is_set(meta, "publisherAgent") ? text_of(meta.at("publisherAgent")) : std::string("dispatch");
  bus::Event event(bus::EventType::JOB_FAILED, agent, payload, meta.at("id"));
  // The id chosen with the failure, so that every reader publishes the one
  // event the record names; a record of an earlier build has none.
  auto chosen = meta.find(kEndEventIdKey);
  event.event_id =
      chosen != meta.end() && chosen->is_string() && !chosen->get<std::string>().empty()
          ? chosen->get<std::string>()
          : "dispatch-orphan-recovery:" + id + ":failed";
  bus::publish_event_once(std::move(event));
}

// The attempt the dead supervisor left open ends as the job did, and the
// job's worktree is decided as at any other end: no record stays half-open.
// The process a job ended without records, for the removal of what it left:
// its supervisor, once the liveness rule finds it gone.
std::optional<int> gone_process_of(const Json& meta) {
  try {
    if (supervisor_lives(meta)) return std::nullopt;
    return recorded_process(meta, "pid", "spawnedName", kPidStartTimeKey).pid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json close_orphaned_work(const std::string& id, Json current) {
  current = close_open_attempt(id, "failed");
  if (is_set(current, "worktreePath") && !current.value("worktreeKept", Json()).is_boolean()) {
    if (FinalizeMemoryHook hook = current_worktree_hook()) {
      hook(id);
      if (auto reread = get_job(id)) current = *reread;
    }
  }
  return current;
}

Json finish_orphan_recovery(const Json& meta) {
  std::string id = job_id_of(meta);
  Json current = close_orphaned_work(id, meta);
  if (!is_set(current, "recoveryPublished")) {
    bool published = false;
    try {
      publish_recovery_event(current);
      published = true;
    } catch (const std::exception&) {
      // The event is retried by the next reconciliation; the failure itself
      // is already stored.
    }
    if (published) {
      current =
          update_job(id, Json{{"recoveryPublished", true}}, std::vector<std::string>{"failed"});
    }
  }
  if (is_set(current, "memorySessionId") && !is_set(current, "memoryFinalized")) {
    if (FinalizeMemoryHook hook = current_hook()) {
      hook(id);
      if (auto reread = get_job(id)) current = *reread;
    }
  }
  remove_job_leftovers(id, gone_process_of(current));
  return current;
}

Json orphan_patch(const char* reason) {
  Json patch = Json::object();
  patch["status"] = "failed";
  patch["endedAt"] = utc_now();
  patch["orphanRecovered"] = true;
  patch["recoveryReason"] = reason;
  patch[kEndEventIdKey] = ids::random_hex(32);
  return patch;
}

Json after_guarded_change(const Json& stored) {
  return recovered_failure(stored) ? finish_orphan_recovery(stored) : stored;
}

// A job whose finisher is gone is finished here: a running job whose last
// attempt decided its outcome ends with that outcome, whoever reads it first,
// and the end steps nobody recorded are done now, once. While the finisher
// lives (or another reader took the end over) the record is left as it is.
Json finish_job_end(const Json& meta) {
  std::string id = job_id_of(meta);
  if (job_finisher_lives(id, meta)) return meta;
  JobEndClaim claim = claim_job_end(id);
  if (!claim.hold) return claim.record;
  Json ended = claim.record;
  if (JobEndHook hook = current_end_hook()) ended = hook(id);
  remove_job_leftovers(id, gone_process_of(ended));
  return ended;
}

Json reconcile_stale_pending(const Json& meta) {
  auto pid = meta.find("pid");
  if (pid != meta.end() && !pid->is_null()) return meta;
  auto it = meta.find("startedAt");
  std::string started = it == meta.end() ? std::string("None") : text_of(*it);
  auto parsed = time::try_parse_iso(started);
  if (!parsed) return meta;
  double elapsed = time::epoch_seconds(time::now()) - time::epoch_seconds(parsed->instant);
  if (elapsed < PENDING_GRACE_SECONDS) return meta;
  Json stored = update_job(job_id_of(meta), orphan_patch("never_started"),
                           std::vector<std::string>{"pending"});
  return after_guarded_change(stored);
}

}  // namespace

void set_finalize_dispatch_memory_hook(FinalizeMemoryHook hook) {
  std::lock_guard lock(hook_mu);
  finalize_hook = std::move(hook);
}

void set_orphan_worktree_hook(FinalizeMemoryHook hook) {
  std::lock_guard lock(hook_mu);
  worktree_hook = std::move(hook);
}

void set_job_end_hook(JobEndHook hook) {
  std::lock_guard lock(hook_mu);
  end_hook = std::move(hook);
}

bool reconcile_may_change(const Json& meta) {
  if (!meta.is_object()) return false;
  std::string status = status_of(meta);
  if (status == "pending" || status == "running") return true;
  if (job_end_unfinished(meta)) return true;
  if (!recovered_failure(meta)) return false;
  // A recovery stays open until its last attempt is closed, its worktree
  // decided, its event out and its memory finalised; one without an id fails
  // every time it is reconciled.
  auto attempts = meta.find("attempts");
  const bool attempt_open = attempts != meta.end() && attempts->is_array() && !attempts->empty() &&
                            attempts->back().is_object() &&
                            attempts->back().value("status", Json()) == "running";
  const bool worktree_open =
      is_set(meta, "worktreePath") && !meta.value("worktreeKept", Json()).is_boolean();
  return !meta.contains("id") || attempt_open || worktree_open ||
         !is_set(meta, "recoveryPublished") ||
         (is_set(meta, "memorySessionId") && !is_set(meta, "memoryFinalized"));
}

namespace {

Json reconcile_now(const Json& meta) {
  if (!meta.is_object()) return meta;
  std::string status = status_of(meta);
  if (job_end_unfinished(meta)) return finish_job_end(meta);
  if (recovered_failure(meta)) return finish_orphan_recovery(meta);
  if (status == "pending") return reconcile_stale_pending(meta);
  if (status != "running") return meta;

  if (recorded_process_lives(meta)) return meta;
  const RecordedProcess child =
      recorded_process(meta, "childPid", "childSpawnedName", kChildPidStartTimeKey);
  if (child.pid && same_process(child.pid, child.name, child.start)) kill_tree(child.pid);
  std::string id = job_id_of(meta);
  std::optional<Json> reread = get_job(id);
  if (!reread) return meta;
  if (status_of(*reread) != "running") {
    return job_end_unfinished(*reread) ? finish_job_end(*reread) : *reread;
  }
  // The agent's exit was recorded: the job ends as its attempt did, not as
  // an orphan, whether a listing or a cancellation finds it first.
  if (attempt_decided(*reread)) return finish_job_end(*reread);
  Json stored = update_job(id, orphan_patch("process_dead"), std::vector<std::string>{"running"});
  return after_guarded_change(stored);
}

}  // namespace

Json reconcile_job(const Json& meta) {
  try {
    return reconcile_now(meta);
  } catch (const OsError& e) {
    if (!means_unwritable(e) || !meta.is_object()) throw;
    // The first reader that can write finishes what is due; this one shows
    // the record as stored and says why it stays so.
    Json shown = meta;
    shown[kUnwrittenChangeKey] = e.what();
    return shown;
  }
}

bool stopped_before_agent_exit(const Json& meta) {
  return recovered_failure(meta) && meta.value("recoveryReason", Json()) == "process_dead";
}

std::string unwritten_change_line(const Json& meta) {
  if (!meta.is_object()) return std::string();
  if (auto failed = meta.find(kUnreconciledKey); failed != meta.end() && failed->is_string()) {
    return "  shown as stored: it could not be brought up to date (" + failed->get<std::string>() +
           ")";
  }
  auto it = meta.find(kUnwrittenChangeKey);
  if (it == meta.end() || !it->is_string()) return std::string();
  return "  shown as stored: " + it->get<std::string>() +
         "; its end is finished once the home can be written";
}

}  // namespace kestrova::dispatch
