// Completion projections, the sink command, and the outbox with its delivered log.
#include "kestrova/dispatch/completion/sink.hpp"

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/completion/publish_text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Job events become small projections that reach the user's command by way of two JSON arrays in
// the home: pending projections and the ids already delivered. The delivery path builds the
// projection before it takes the file lock, then queues and drains under that one lock; the plain
// drain takes the same lock. The helpers ending in _locked read and rewrite both files, so their
// caller must hold it. An id enters the delivered log before its projection leaves the outbox,
// which lets a later drain tell sent from unsent.
constexpr const char* kLockName = "completion-sink";
// Loading the outbox keeps these members alone, so one added to the projection but not here is
// lost before it is sent.
constexpr std::array<const char*, 6> kProjectionKeys = {
    "event_id", "job_id", "status", "summary", "public_task_summary", "pr_url"};

// Null stands for an absent key and for a non-object alike, so lookups can be nested without
// checking each level.
Json get(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

bool nonempty_text(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

stdfs::path outbox_path() {
  return config::settings().home / std::string(kOutboxName);
}
stdfs::path delivered_path() {
  return config::settings().home / std::string(kDeliveredName);
}

// The JSON array stored at `path`; empty for anything that is not one.
Json load_array(const stdfs::path& path) {
  // The error_code overload makes a failed file check read as "no file" instead of throwing.
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return Json::array();
  try {
    std::optional<Json> parsed = json::try_parse(fsutil::read_state_file(path).value_or(""));
    if (parsed && parsed->is_array()) return *parsed;
  } catch (const std::exception&) {
  }
  return Json::array();
}

// The newest entries sit at the end, so the cut falls on the oldest: 203 items with n = 200 start
// at index 3.
Json last_n(const Json& items, std::size_t n) {
  Json out = Json::array();
  const std::size_t from = items.size() > n ? items.size() - n : 0;
  for (std::size_t i = from; i < items.size(); ++i) out.push_back(items[i]);
  return out;
}

void save_array(const stdfs::path& path, const Json& items, std::size_t max) {
  config::settings().ensure_dirs();
  json::DumpOptions o;
  o.indent = 2;
  storage::atomic_private_write(path, json::dump(last_n(items, max), o) + "\n");
}

// Each entry that comes out has a non-empty text event_id, which the drain reads unchecked. Of
// entries sharing an id the first stays, in its place in the queue.
Json load_outbox() {
  Json out = Json::array();
  std::vector<std::string> seen;
  for (const Json& raw : load_array(outbox_path())) {
    std::optional<Json> p = normalize_projection(raw);
    if (!p) continue;
    const std::string id = (*p)["event_id"].get<std::string>();
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    out.push_back(std::move(*p));
  }
  return last_n(out, kMaxOutbox);
}

std::vector<std::string> load_delivered() {
  std::vector<std::string> ids;
  for (const Json& v : load_array(delivered_path())) {
    if (!nonempty_text(v)) continue;
    const std::string id = v.get<std::string>();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.size() > kMaxDelivered) ids.erase(ids.begin(), ids.end() - kMaxDelivered);
  return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An event already delivered or already queued adds nothing, so handing in the same one again is
// harmless. The delivered check reaches back only as far as the capped log.
void enqueue_locked(const Json& projection) {
  const Json id = get(projection, "event_id");
  if (!nonempty_text(id)) return;
  if (contains(load_delivered(), id.get<std::string>())) return;
  Json outbox = load_outbox();
  for (const Json& p : outbox) {
    if (p["event_id"] == id) return;
  }
  outbox.push_back(projection);
  // With the outbox full, the new projection pushes out the oldest one.
  save_array(outbox_path(), outbox, kMaxOutbox);
}

// Entries whose id is in the log are dropped first: they are what a process killed between the two
// writes left behind.
void drain_locked(const std::vector<std::string>& cmd) {
  std::vector<std::string> delivered = load_delivered();
  Json pending = Json::array();
  for (const Json& p : load_outbox()) {
    if (!contains(delivered, p["event_id"].get<std::string>())) pending.push_back(p);
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(kDrainBudgetSeconds));
  int sends = 0;
  Json kept = Json::array();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    // The attempt count and the time budget cover the whole drain, not each entry, since the lock
    // is held throughout.
    bool stop = sends >= kMaxDrainAttempts || left <= 0;
    if (!stop) {
      ++sends;
      // A send gets no more than the rest of the budget: if the first took 3 of the 5 seconds, the
      // second has about 2.
      if (try_send(cmd, pending[i], std::min(kSinkTimeoutSeconds, left))) {
        // Recorded at once, before the outbox is emptied: a process killed
        // after this write sends nothing again, and only a kill between the
        // sink's success and this write leaves a repeat (its event id lets
        // the sink drop it).
        delivered.push_back(pending[i]["event_id"].get<std::string>());
        save_array(delivered_path(), Json(delivered), kMaxDelivered);
        continue;
      }
      // The first failure ends the drain, so a later event never overtakes an earlier one.
      stop = true;
    }
    // Starts at i, not i + 1: the entry that failed or was not tried stays at the head for the
    // next drain.
    for (std::size_t j = i; j < pending.size(); ++j) kept.push_back(pending[j]);
    break;
  }
  save_array(outbox_path(), kept, kMaxOutbox);
}

// JSON escapes line breaks inside strings, so the newline added here is the only one and marks the
// end of the record.
std::string sink_line(const Json& projection) {
  json::DumpOptions o;  // ", " and ": ", every non-ASCII character escaped
  return json::dump(projection, o) + "\n";
}

}  // namespace

// White space is collapsed before the cut and so does not use up the limit. The cut may fall just
// after a blank: "ab  cd" with limit 3 gives "ab ".
std::optional<std::string> bounded(const Json& value, std::size_t limit) {
  if (!value.is_string()) return std::nullopt;
  std::string joined;
  for (const std::string& piece : text::split_whitespace(value.get_ref<const std::string&>())) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (joined.empty()) return std::nullopt;
  return text::prefix(joined, limit);
}

Json public_completion_projection(const Json& event, const Json& meta) {
  const Json payload = get(event, "payload").is_object() ? get(event, "payload") : Json::object();
  const bool has_record = meta.is_object() && !meta.empty();
  // The record is asked only when the payload's value is falsy. A truthy value that is not text,
  // such as the number 7, does not fall back and becomes "unknown".
  auto pick = [&](const char* payload_key, const char* record_key, std::size_t limit) {
    const Json candidate = text::truthy(get(payload, payload_key))
                               ? get(payload, payload_key)
                               : (has_record ? get(meta, record_key) : Json(nullptr));
    return bounded(candidate, limit).value_or("unknown");
  };
  const std::string job_id = pick("job_id", "id", 80);
  const std::string status = pick("status", "status", 32);
  const std::string summary = status == "done" ? "Job " + job_id + " completed."
                                               : "Job " + job_id + " ended (" + status + ").";
  Json out = Json::object();
  // Copied as it stands, even when null; enqueue_locked refuses a projection without a usable id.
  out["event_id"] = get(event, "event_id");
  out["job_id"] = job_id;
  out["status"] = status;
  // With the limits above, the longest summary is 4 + 80 + 8 + 32 + 2 = 126 characters, so this
  // cut matters only if those limits grow.
  out["summary"] = text::prefix(summary, kMaxSummaryChars);
  if (!has_record) return out;
  const Json task_prompt = get(meta, "taskPrompt");
  std::optional<std::string> task;
  if (text::truthy(task_prompt)) {
    task = public_task(task_prompt.is_string() ? task_prompt.get<std::string>()
                                               : text::py_str(task_prompt));
  }
  if (task && !task->empty()) out["public_task_summary"] = text::prefix(*task, kMaxSummaryChars);
  const Json pr = get(meta, "pullRequest");
  if (pr.is_object()) {
    std::optional<std::string> url = bounded(get(pr, "url"), 500);
    // A value with another scheme is left out; the rest of the projection still goes out.
    if (url && (text::starts_with(*url, "https://") || text::starts_with(*url, "http://"))) {
      out["pr_url"] = *url;
    }
  }
  return out;
}

// A member that is not text or is empty is dropped alone; only a bad event_id rejects the whole
// entry.
std::optional<Json> normalize_projection(const Json& raw) {
  if (!raw.is_object() || !nonempty_text(get(raw, "event_id"))) return std::nullopt;
  Json out = Json::object();
  for (const char* key : kProjectionKeys) {
    if (nonempty_text(get(raw, key))) out[key] = raw[key];
  }
  return out;
}

std::optional<std::vector<std::string>> sink_cmd() {
  policy::OrchestrationPolicy loaded;
  try {
    loaded = policy::load_policy();
  } catch (const InvalidArgument&) {
    return std::nullopt;  // the sink is off while the policy is invalid
  }
  if (loaded.completion_sink_cmd.empty()) return std::nullopt;
  return loaded.completion_sink_cmd;
}

bool try_send(const std::vector<std::string>& cmd, const Json& projection, double timeout_seconds) {
  // Written as a negation so that a NaN timeout is refused too.
  if (!(timeout_seconds > 0) || cmd.empty()) return false;
  process::RunOptions o;
  o.input = sink_line(projection);
  o.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000.0));
  // Read what is left for a moment only: a process the command left behind
  // holding the pipe must not keep the sink's lock.
  o.drain = std::chrono::milliseconds(500);
  o.max_output = 1024 * 1024;
  int pgid = 0;
  // The pid is kept for the group kill below, which needs it even when run throws and returns no
  // result.
  o.on_spawn = [&pgid](int pid) { pgid = pid; };
  bool ok = false;
  try {
    process::RunResult r = process::run(cmd, o);
    ok = !r.timed_out && r.exit_code == 0;
  } catch (const std::exception&) {
    ok = false;  // not found, not executable, or an argument the platform refuses
  }
  try {
    // Runs after a success as well, to end background children. Zero means nothing was spawned; to
    // POSIX kill, group 0 is the caller's own and -1 addresses every process it may signal, hence
    // the test for more than 1.
    if (pgid > 1) process::kill_group(pgid, SIGKILL);
  } catch (const std::exception&) {
  }
  return ok;
}

void drain_completion_outbox() {
  const std::optional<std::vector<std::string>> cmd = sink_cmd();
  if (!cmd) return;
  try {
    storage::FileLock lock = storage::file_lock(kLockName);
    drain_locked(*cmd);
  } catch (const std::exception&) {
    // Whatever was not sent stays in the outbox for the next job event.
  }
}

void deliver_completion_event(const Json& event) {
  const Json type = get(event, "event_type");
  // Any other event still serves as an occasion to retry what earlier drains left.
  if (!(type == Json("job.completed") || type == Json("job.failed"))) {
    drain_completion_outbox();
    return;
  }
  const std::optional<std::vector<std::string>> cmd = sink_cmd();
  // While the sink is off nothing is queued, so turning it on later does not send the events of
  // that time.
  if (!cmd || !nonempty_text(get(event, "event_id"))) return;
  const Json payload = get(event, "payload");
  const Json job_id = get(payload, "job_id");
  // Stays null when the job is not found or its lookup throws; the projection is then built from
  // the payload alone.
  Json record = nullptr;
  if (nonempty_text(job_id)) {
    try {
      if (std::optional<Json> meta = dispatch::get_job(job_id.get<std::string>())) record = *meta;
    } catch (const std::exception&) {
    }
  }
  const Json projection = public_completion_projection(event, record);
  // A drain of another job may hold the lock with a slow command: keep trying
  // for a while rather than lose this event.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(15);
  while (true) {
    try {
      storage::FileLock lock = storage::file_lock(kLockName);
      // Queued before the drain, so the event is already on disk if its send fails or the budget
      // runs out on older entries.
      enqueue_locked(projection);
      drain_locked(*cmd);
      return;
    } catch (const LockTimeout&) {
      // Checked only after a timeout: the lock is tried at least once, and the last wait may run
      // past the 15 seconds.
      if (Clock::now() >= give_up) return;
    } catch (const std::exception&) {
      return;
    }
  }
}

}  // namespace kestrova::dispatch
