// Job store under the dispatch home's jobs/ with PID reconciliation, the
// active automatic-job index and worktree leases.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/jobs/job_end.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

using json::Json;
namespace stdfs = std::filesystem;

// How long a pending job without a process may wait before it is failed.
inline constexpr double PENDING_GRACE_SECONDS = 900;
// The lock that serialises counting and creating automatically routed jobs.
inline constexpr const char* kAutoAdmissionLock = "dispatch-auto-admission";
// Record keys that hold the kernel start time beside `pid` and `childPid`, so a
// reused process id is never taken for the recorded process.
inline constexpr const char* kPidStartTimeKey = "pidStartTime";
inline constexpr const char* kChildPidStartTimeKey = "childPidStartTime";
// Set on a job whose `pid` is a detached supervisor started for it alone.
inline constexpr const char* kDetachedSupervisorKey = "detachedSupervisor";
// Set by a cancellation before it kills anything, so a supervisor that sees its
// agent die meanwhile closes the attempt as cancelled rather than failed.
inline constexpr const char* kCancelRequestedKey = "cancelRequestedAt";

// Whether `job_id` is a job id: letters and digits, one hyphen, hex digits after it.
bool is_valid_job_id(std::string_view job_id) noexcept;
// A new id: the UTC time as %Y%m%d%H%M%S, "-", six random lowercase hex digits.
std::string new_job_id();
// The lock name guarding one job's record.
std::string job_lock_name(const std::string& job_id);
// Takes the lock guarding one job's record (`job_lock_name`, the default
// time-out). Its lock file is removed as the lock is let go, so the lock folder
// holds one only while a job's record is being changed (or after its holder was
// killed, until the job's lock is next taken), whatever the history.
storage::FileLock job_lock(const std::string& job_id);

// `<dispatch home>/jobs`; creates nothing.
stdfs::path jobs_root();

// The members of one job directory.
struct JobPaths {
  stdfs::path dir, meta, prompt, stdout_log, stderr_log, result, supervisor_log;
  // {dir, meta, prompt, stdout, stderr, result, supervisorLog} as texts.
  Json to_json() const;
};
// The paths of `job_id`; InvalidArgument "Invalid job id: <id>" for a bad id.
JobPaths job_paths(const std::string& job_id);

// The current UTC time as ISO-8601 text (six-digit fraction, +00:00).
std::string utc_now();

// The JSON text of a record as meta.json holds it: indent 2, ASCII only, no
// line break after the last brace.
std::string meta_text(const Json& meta);
// Replaces `path` atomically with owner-only `text`; the directory must exist.
void private_write(const stdfs::path& path, const std::string& text);
// Writes `meta` as the job's meta.json; takes no lock (the caller holds the
// job's lock or owns a job nobody can see yet).
void write_meta(const std::string& job_id, const Json& meta);
// Writes "stdout", "stderr", "result" or "supervisorLog" of the job; any other
// name is InvalidArgument "Invalid job file: <name>".
void write_job_file(const std::string& job_id, const std::string& name, const std::string& text);
// Writes attempts/<NNNN>.<stream>.log; InvalidArgument "Invalid attempt log"
// for an attempt below 1 or a stream other than "stdout"/"stderr".
void write_attempt_file(const std::string& job_id, long long attempt, const std::string& stream,
                        const std::string& text);
// The path write_attempt_file writes (the attempts folder is created).
stdfs::path attempt_file_path(const std::string& job_id, long long attempt,
                              const std::string& stream);
// Closes the job's open attempt (the last one while its status is "running")
// with `status` and the current time, under the job's lock; returns the
// record as stored. Nothing changes when no attempt is open.
Json close_open_attempt(const std::string& job_id, const std::string& status);

// The named arguments of `create_job`.
struct CreateJobArgs {
  std::string agent;
  std::string prompt;
  std::string cwd;
  Json model = nullptr;
  Json effort = nullptr;
  Json effective_effort = nullptr;
  Json role = nullptr;
  bool write = false;
  std::optional<std::vector<std::string>> checks;
  std::string publisher_agent = "dispatch";
  Json routing = nullptr;
  std::optional<std::vector<std::string>> warnings;
  std::string execution_mode = "worker";
  Json delegation_depth = 1;  // must be the integer the mode expects (not a boolean)
  Json timeout_ms = nullptr;
  std::string on_limit = "stop";
  std::optional<std::string> task_prompt;
};
// Creates the job directory (0700), meta.json with its 34 keys and prompt.txt;
// a routed job is registered in the active automatic-job index first.
Json create_job(const CreateJobArgs& args);

// The parsed meta.json (an object), or none for a bad id or a record that is
// missing, not a regular file, unreadable, not UTF-8, not JSON or not an object.
std::optional<Json> get_job(const std::string& job_id);

// Statuses a guarded change expects; none applies the patch unconditionally.
using ExpectedStatus = std::optional<std::vector<std::string>>;
// Merges `patch` shallowly into the record under the job's lock and returns the
// stored record; when the stored status is not among `expected_status` the
// record is returned unchanged. InvalidArgument "No such job: <id>" without a record.
Json update_job(const std::string& job_id, const Json& patch,
                const ExpectedStatus& expected_status = std::nullopt);

// Runs `change` on the record under the job's lock and writes the record when
// `change` returns true; returns the record as stored. InvalidArgument
// "No such job: <id>" without a record.
Json modify_job(const std::string& job_id, const std::function<bool(Json&)>& change);
// `modify_job` for a change made as a new record: `step` gets the stored
// record and returns the record to write, or none to hand back the stored
// record unchanged.
template <class Step>
Json with_job(const std::string& job_id, Step&& step) {
  return modify_job(job_id, [&](Json& record) {
    std::optional<Json> next = step(std::as_const(record));
    if (!next) return false;
    record = std::move(*next);
    return true;
  });
}

// ---- listings --------------------------------------------------------------

// One listed job record, shared between a listing and the state it keeps of
// the jobs (which holds the records of unsettled jobs), so that a listing
// copies none of them. Never null inside a listing.
using JobRecord = std::shared_ptr<const Json>;

// Every job's record, reconciled, newest first by `startedAt` (records without
// one last, equal keys in directory order). A job whose reconciliation could
// not take its lock in time is listed as read. A settled record (finished,
// and written long enough ago that no change can hide in its timestamps) is
// read again only when its file's stamp moves.
// When `unreadable` is given it also receives, in directory order, the id of
// every job whose meta.json exists but is no usable record (not JSON, not an
// object, empty, or failing reconciliation); the listing is the same either way.
std::vector<JobRecord> list_jobs(std::vector<std::string>* unreadable = nullptr);

// What a listing's text of one record was made from, which tells how long it
// may be kept: the record alone (`kRecord`, the default), the record and the
// result.md of the job it names (`kRecordAndResult`: kept while both files'
// stamps stay), or more than that (`kMore`: another file, the clock), so that
// the text is made afresh each time.
enum class TextSource : unsigned char { kRecord, kRecordAndResult, kMore };
// Turns one reconciled record into the text a listing shows for it, setting
// `source` to what the text was made from.
using JobTextRender = std::function<std::string(const Json& record, TextSource& source)>;
// The listing whose file beside the jobs root keeps the status texts of
// settled jobs (named after it and its format, `jobs-listing-7`).
inline constexpr const char* kDefaultListingFile = "jobs-listing";
// Which kept listing `list_job_texts` serves. A lean listing keeps no parsed
// record of a settled job: its text is made as soon as the record is read,
// while the listing's lock is held, so its `render` must not list jobs.
struct JobTextListing {
  std::string file_name = kDefaultListingFile;
  bool lean = false;
};
// The texts `render` makes of the jobs `list_jobs` lists, in its order, with
// `unreadable` filled the same way. The text of a settled job is made once
// and kept, with the stamp of its record, in the listing's file beside the
// jobs root for later processes; every caller of one listing must pass the
// same `render`.
// The texts point into what `owners` keeps alive, with no copy made.
struct JobTexts {
  std::vector<std::string_view> texts;
  std::vector<std::shared_ptr<const void>> owners;
  bool utf8 = true;  // every text is known to be valid UTF-8
};
// A process whose first listing takes in the listing file and finds the jobs
// root as the file left it hands `ahead` (when given) the texts it will most
// likely answer, while the records' stamps are still being taken: every
// job's kept text, under one owner, which the answer holds again unless a
// stamp moved. A caller may make its own work of them meanwhile and keep it
// for an answer with the same owner. `ahead` runs with the listing's lock
// held, so it must not list jobs; what it throws is dropped.
using JobTextsAhead = std::function<void(const JobTexts&)>;
JobTexts list_job_texts(const JobTextRender& render, std::vector<std::string>* unreadable = nullptr,
                        const JobTextListing& listing = {}, const JobTextsAhead& ahead = {});

// Passes every job that reconciliation could still change through
// `reconcile_job`: the same records failed and events published as a full
// `list_jobs`, reading only the records whose stamps moved.
void reconcile_unfinished_jobs();

// `unfinished-jobs` beside the jobs root: one slot per job that is pending,
// running or in an unfinished orphan recovery, kept for the sweeps of
// earlier builds.
stdfs::path unfinished_root();
// Gives the job a slot when `meta` is a record reconciliation could change;
// `write_meta` calls it around every write.
void note_record_written(const std::string& job_id, const Json& meta);
// Removes the job's slot once `meta`, just written under the job's lock, is a
// record reconciliation can no longer change; `write_meta` calls it after
// every write, so finished jobs leave no slot for a sweep to read again.
void note_record_stored(const std::string& job_id, const Json& meta) noexcept;
// Readies the store for records that a copy is about to put in place without
// `write_meta` (the import of a former home): `incoming` pairs each job id
// with the record about to land on its meta.json. Each unfinished one gets a
// slot first, and every job is named in the journal, so that neither a
// sweep nor a server of an earlier build misses the change.
void note_records_incoming(const std::vector<std::pair<std::string, Json>>& incoming);

// ---- reconciliation --------------------------------------------------------

// Compares a record with the live processes and fails an orphaned running job
// or a stale pending one exactly once (one guarded change, one "job.failed"
// event, memory finalisation). A running job whose supervisor is gone after
// it recorded the agent's done or failed exit ends with that outcome instead,
// and a job end that its finisher left unfinished is finished (both through
// the hook of `set_job_end_hook`). Returns the record as it now stands. Where
// the change cannot be written (a read-only home, or one this user may not
// write) nothing is changed and the stored record comes back with
// `kUnwrittenChangeKey` saying so: a read answers from what is stored.
Json reconcile_job(const Json& meta);
// Set only on a record `reconcile_job` returns, never stored: why the change
// the record needs was not written, as its readers print it.
inline constexpr const char* kUnwrittenChangeKey = "unwrittenChange";
// Set only on a record a listing returns, never stored: the error that kept
// the record from being brought up to date, as its readers print it.
inline constexpr const char* kUnreconciledKey = "unreconciled";
// The line a reader prints for a record with `kUnwrittenChangeKey` or
// `kUnreconciledKey`; empty for any other.
std::string unwritten_change_line(const Json& meta);
// Whether `reconcile_job` could do anything with `meta`: a pending or running
// job, a job end with steps not yet recorded, or an orphan recovery whose
// event or memory finalisation is still due. Every other record is returned as it is, with no
// effect.
bool reconcile_may_change(const Json& meta);

// Removes from the job's folder (and its attempts folder) the temporary
// files that writers killed before their rename left of the job's record,
// prompt, logs and result: one of `dead_writer` (the job's process, which the
// liveness rule found gone) at once, another once its writer is gone and it
// is ten seconds old, or once it is an hour old. Nothing else is touched.
// Called where a job is found ended without its processes; best effort.
void remove_job_leftovers(const std::string& job_id, std::optional<int> dead_writer) noexcept;
// Removes those of the job folders `names` (of the jobs root) that hold no
// record, have not changed for PENDING_GRACE_SECONDS and hold nothing but
// the temporary files of gone writers: a creation killed before its record
// was written. Best effort.
void remove_abandoned_job_dirs(const std::vector<std::string>& names) noexcept;

// Removes a job that never started (pending, with no process, worktree or
// memory session recorded) with its record and prompt, under the job's lock:
// for a launch whose failure cannot even be written (a full disk), so that
// no record is left waiting for a supervisor nobody starts. Whether it went.
bool take_back_unstarted_job(const std::string& job_id) noexcept;

// The task runner's memory finalisation, called by orphan recovery when set.
using FinalizeMemoryHook = std::function<void(const std::string& job_id)>;
void set_finalize_dispatch_memory_hook(FinalizeMemoryHook hook);
// The task runner's worktree decision (kept when the agent left work), called
// by orphan recovery for a job whose worktree is still undecided.
void set_orphan_worktree_hook(FinalizeMemoryHook hook);

// ---- active automatic-job index -------------------------------------------

// `active-auto-jobs` beside the jobs root.
stdfs::path active_auto_root();
// Writes the slot of a routed job.
void register_active_auto_job(const std::string& job_id);
// Builds every slot from the job list once per dispatch home (marker ".initialized").
void initialize_active_auto_index();
// Counts routed pending/running jobs without rescanning completed history,
// taking the admission lock itself.
long long count_active_auto_jobs();
// The same for a caller that already holds the admission lock `admission`
// (InvalidArgument when it is another lock or no longer held).
long long count_active_auto_jobs(const storage::FileLock& admission);

// ---- worktree leases -------------------------------------------------------

// Claims an idle job worktree for exactly one running attempt.
Json claim_worktree_lease(const std::string& job_id, const std::string& agent, long long attempt,
                          const Json& attempts);
// Releases the lease the running attempt holds.
Json release_worktree_lease(const std::string& job_id, const std::string& agent, long long attempt);
// Transfers a released lease and its successor prompt.
Json transfer_worktree_lease(const std::string& job_id, const std::string& from_agent,
                             const std::string& to_agent, long long next_attempt,
                             const std::string& prompt, const Json& patch);

namespace detail {
// Tests replace the id source to force collisions; an empty function restores it.
void set_job_id_source(std::function<std::string()> source);
// Whether `value` is set: present and not null, false, 0, "", [] or {}.
bool is_set(const Json& record, const char* key);
// Creates `path` and its missing parents 0700, refusing a link in place of the dispatch home or
// any folder down to `path` (OsError naming it); other failures throw their OsError kind.
void create_dirs(const stdfs::path& path);
// The entries of directory `dir` in listing order; a listing that fails is
// thrown as its OsError kind.
std::vector<stdfs::directory_entry> list_dir(const stdfs::path& dir);
// A record-less slot whose job directory is younger than this is kept by a
// count (its job is being created right now).
void set_fresh_slot_seconds(double seconds);
}  // namespace detail

}  // namespace kestrova::dispatch
