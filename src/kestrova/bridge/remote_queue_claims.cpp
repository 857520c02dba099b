// Claiming, completing, releasing and recovering jobs, and reading a job's
// stored record.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"
#include "kestrova/bridge/remote_queue_detail.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::bridge {

namespace stdfs = std::filesystem;
using json::Json;
using namespace queue_detail;

namespace {

constexpr char kFrame = '\x1e';
constexpr char kUnit = '\x1f';

Json invalid_payload(const std::string& job_id) {
  Json r = Json::object();
  r["job_id"] = job_id;
  r["__invalid_payload__"] = true;
  return r;
}

// The job id of a listed name, when the name is "<valid id>.json".
std::optional<std::string> id_of_name(const std::string& name) {
  if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) return std::nullopt;
  try {
    return validate_job_id(name.substr(0, name.size() - 5));
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
}

// A job file that a remote script is writing: "<id>.json.tmp.<pid>".
bool in_flight_write(const std::string& name) {
  const std::size_t mark = name.find(".json.tmp.");
  return mark != std::string::npos && id_of_name(name.substr(0, mark + 5));
}

struct Entry {
  std::string name;
  double mtime;
};

// The "*.json" entries of a local directory, oldest modification first;
// entries that vanish while being read are left out.
std::vector<Entry> json_entries_by_mtime(const stdfs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!text::ends_with(name, ".json")) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw_os_error(errno, it->path().string());
    }
    out.push_back({name, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  return out;
}

void drop_claim_keys(Json& record) {
  record.erase("claimed_at");
  record.erase("worker_id");
}

// The requeue script: moves the claimed file back and rewrites it without
// the claim keys; prints REQUEUED once done. With `only_worker` set, only a
// claim that still names that worker moves.
std::string requeue_script(const RemoteQueue& q, const std::string& id, const Json& record,
                           const std::optional<std::string>& only_worker) {
  std::string claimed = q.remote_path({"queue", "claimed", id + ".json"});
  std::string pending = q.remote_path({"queue", "pending", id + ".json"});
  std::string guard;
  if (only_worker) {
    guard = "grep -qF -- " + text::shlex_quote("\"worker_id\": " + json::dump(Json(*only_worker))) +
            " \"$CLAIMED\" && ";
  }
  std::string body = job_file_text(record);
  return "set -euo pipefail\numask 077\nCLAIMED=" + text::shlex_quote(claimed) +
         "\nPENDING=" + text::shlex_quote(pending) + "\nif " + guard +
         "mv \"$CLAIMED\" \"$PENDING\" 2>/dev/null; then\n" + shell_write_lines("PENDING", body) +
         "echo \"REQUEUED\"\nfi\n";
}

bool local_requeue(const RemoteQueue& q, const std::string& id, const Json& record,
                   const std::optional<std::string>& only_worker) {
  storage::FileLock lock = storage::file_lock(claim_lock_name(id));
  stdfs::path claimed = local_file(q, "claimed", id);
  stdfs::path pending = local_file(q, "pending", id);
  if (only_worker) {
    std::optional<std::string> current = fsutil::read_state_file(claimed);
    std::optional<Json> now = current ? parse_object(*current) : std::nullopt;
    if (!now || now->value("worker_id", Json()) != *only_worker) return false;
  }
  try {
    fs::rename_over(claimed, pending);
    write_local_json(pending, record);
  } catch (const OsError&) {
    return false;
  }
  lock.release();
  return true;
}

// One claimed job with what judging it needs.
struct ClaimedFile {
  std::string id;
  Json record;
  double mtime;
};

std::vector<ClaimedFile> local_claimed(const RemoteQueue& q) {
  std::vector<ClaimedFile> out;
  stdfs::path dir = stdfs::path(q.remote_root()) / "queue" / "claimed";
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<std::string> id = id_of_name(it->path().filename().string());
    if (!id) continue;
    std::optional<std::string> content;
    try {
      content = fsutil::read_state_file(it->path());
    } catch (const OsError&) {
      continue;
    }
    if (!content || !text::is_valid_utf8(*content)) continue;
    std::optional<Json> record = parse_object(*content);
    if (!record) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw_os_error(errno, it->path().string());
    }
    out.push_back({*id, *record, static_cast<double>(st.st_mtim.tv_sec)});
  }
  return out;
}

// Every claimed record with its remote modification time, in one SSH call.
// The times come from one `find` and the records are read by the shell
// itself, so the remote side starts no process per claim.
std::vector<ClaimedFile> ssh_claimed(const RemoteQueue& q) {
  std::string dir = text::shlex_quote(q.remote_path({"queue", "claimed"}));
  ProcessResult r = queue_script(
      "set -euo pipefail\nD=" + dir +
      "\ndeclare -A M=()\nwhile IFS=/ read -r t n; do M[$n]=${t%.*}; done < <(find \"$D\" "
      "-maxdepth 1 -type f -name '*.json' -printf '%T@/%f\\n' 2>/dev/null || true)\n"
      "for f in \"$D\"/*.json; do [ -f \"$f\" ] || continue; n=${f##*/}; b=\n"
      "  IFS= read -r -d '' b 2>/dev/null <\"$f\" || true\n"
      "  printf '\\036%s\\037%s\\037%s' \"${n%.json}\" \"${M[$n]:-}\" \"$b\"\ndone\n");
  if (r.returncode != 0) {
    throw RuntimeError(
        "Listing claimed jobs failed: " +
        sanitize_error(text::strip(r.stderr_text).empty() ? "SSH listing failed" : r.stderr_text));
  }
  std::vector<ClaimedFile> out;
  for (const std::string& piece : text::split(r.stdout_text, std::string(1, kFrame))) {
    std::vector<std::string> parts = text::split(piece, std::string(1, kUnit), 2);
    if (parts.size() < 3) continue;
    std::optional<std::string> id = id_of_name(parts[0] + ".json");
    std::optional<Json> record = parse_object(parts[2]);
    std::optional<double> mtime = numbers::try_parse_float(text::strip(parts[1]));
    if (!id || !record) continue;
    out.push_back({*id, *record, mtime ? *mtime : std::nan("")});
  }
  return out;
}

}  // namespace

namespace queue_detail {
std::string claim_lock_name(const std::string& job_id) {
  return "remote-queue-claim-" + job_id;
}
}  // namespace queue_detail

std::vector<std::string> RemoteQueue::list_pending_job_ids() const {
  std::vector<std::string> ids;
  if (!is_ssh()) {
    if (root_.empty()) return ids;
    stdfs::path dir = stdfs::path(root_) / "queue" / "pending";
    if (!fs::is_real_dir(dir) && !stdfs::is_directory(dir)) return ids;
    for (const Entry& e : json_entries_by_mtime(dir)) {
      if (std::optional<std::string> id = id_of_name(e.name)) ids.push_back(*id);
    }
    return ids;
  }
  // `ls` of the directory itself, not of a pattern: a large queue would
  // otherwise overflow the command line that the pattern expands into.
  std::string dir = text::shlex_quote(remote_path({"queue", "pending"}));
  ProcessResult r = queue_script("set -euo pipefail\nif [ -d " + dir + " ]; then\n  ls -1tr -- " +
                                 dir + "\nfi\n");
  auto failed = [&r] {
    return RuntimeError(
        "Listing pending jobs failed: " +
        sanitize_error(text::strip(r.stderr_text).empty() ? "SSH listing failed" : r.stderr_text));
  };
  if (r.returncode != 0) throw failed();
  bool answered = false;
  for (const std::string& line : text::splitlines(r.stdout_text)) {
    std::string name = text::strip(line);
    if (std::optional<std::string> id = id_of_name(name)) {
      ids.push_back(*id);
      answered = true;
    } else if (in_flight_write(name)) {
      answered = true;
    }
  }
  // Lines that are neither job files nor a write in flight did not come from
  // the listing: the remote failed, which "no pending jobs" must not hide.
  if (!answered && !text::strip(r.stdout_text).empty()) throw failed();
  return ids;
}

std::optional<Json> RemoteQueue::claim_job(const Json& job_id, const std::string& worker_id) const {
  std::string id = validate_job_id(job_id);
  std::string claimed_at = time::now_iso();
  auto stamp = [&](Json record) {
    record["worker_id"] = worker_id;
    record["claimed_at"] = claimed_at;
    return record;
  };
  if (!is_ssh()) {
    if (root_.empty()) return std::nullopt;
    stdfs::path pending = local_file(*this, "pending", id);
    stdfs::path claimed = local_file(*this, "claimed", id);
    storage::FileLock lock = storage::file_lock(claim_lock_name(id));
    if (!fs::is_real_file(pending)) return std::nullopt;
    std::optional<std::string> content;
    try {
      content = fsutil::read_state_file(pending).value_or("");
    } catch (const OsError&) {
      return std::nullopt;
    }
    // Bytes that are not UTF-8 cannot be a job; claimed as an invalid
    // payload, the job is failed once instead of blocking every pass.
    std::optional<Json> parsed =
        text::is_valid_utf8(*content) ? parse_object(*content) : std::nullopt;
    Json record = parsed ? *parsed : invalid_payload(id);
    try {
      fs::rename_over(pending, claimed);
    } catch (const OsError&) {
      return std::nullopt;
    }
    record = stamp(std::move(record));
    write_local_json(claimed, record);
    lock.release();
    return record;
  }
  std::string pending = remote_path({"queue", "pending", id + ".json"});
  std::string claimed = remote_path({"queue", "claimed", id + ".json"});
  ProcessResult r = queue_script("set -euo pipefail\nPENDING=" + text::shlex_quote(pending) +
                                 "\nCLAIMED=" + text::shlex_quote(claimed) +
                                 "\nif mv \"$PENDING\" \"$CLAIMED\" 2>/dev/null; then\n  chmod 600 "
                                 "\"$CLAIMED\"\n  cat \"$CLAIMED\"\nelse\n  echo "
                                 "\"CLAIM_FAILED\"\nfi\n");
  if (r.returncode != 0 || text::strip(r.stdout_text) == "CLAIM_FAILED") return std::nullopt;
  std::optional<Json> parsed = parse_object(r.stdout_text);
  Json record = stamp(parsed ? *parsed : invalid_payload(id));
  ProcessResult u =
      queue_script("set -euo pipefail\numask 077\nCLAIMED=" + text::shlex_quote(claimed) + "\n" +
                   shell_write_lines("CLAIMED", job_file_text(record)));
  if (u.returncode != 0) return std::nullopt;
  return record;
}

Json RemoteQueue::read_job_raw(const std::string& job_id) const {
  for (const char* state : {"claimed", "pending", "done"}) {
    if (!is_ssh()) {
      if (root_.empty()) return nullptr;
      stdfs::path file = local_file(*this, state, job_id);
      if (!fs::is_real_file(file)) continue;
      try {
        std::optional<Json> parsed = json::try_parse(fsutil::read_state_file(file).value_or(""));
        return parsed ? *parsed : Json(nullptr);
      } catch (const OsError&) {
        return nullptr;
      }
    }
    ProcessResult r = queue_script(
        "cat -- " + text::shlex_quote(remote_path({"queue", state, job_id + ".json"})));
    if (r.returncode != 0) continue;
    std::optional<Json> parsed = json::try_parse(r.stdout_text);
    return parsed ? *parsed : Json(nullptr);
  }
  return nullptr;
}

void RemoteQueue::complete_job(const Json& job_id, const Completion& c) const {
  std::string id = validate_job_id(job_id);
  std::string ended_at = time::now_iso();
  Json stored = read_job_raw(id);
  Json record = stored.is_object() ? stored : Json::object();
  record["job_id"] = id;
  record["status"] = c.status;
  record["worker_id"] = c.worker_id;
  record["exit_code"] = c.exit_code;
  record["timed_out"] = c.timed_out;
  record["ended_at"] = ended_at;
  record["result"] = c.result;
  record["stdout"] = c.stdout_text;
  record["stderr"] = c.stderr_text;
  if (c.commit_sha) record["commit_sha"] = *c.commit_sha;
  if (c.branch) record["branch"] = *c.branch;
  std::string body = job_file_text(record);
  if (!is_ssh()) {
    if (root_.empty()) return;
    storage::FileLock lock = storage::file_lock(claim_lock_name(id));
    stdfs::path claimed = local_file(*this, "claimed", id);
    write_local_json(local_file(*this, "done", id), record);
    // A claim that another worker holds by now is that worker's to finish.
    std::optional<std::string> current = fsutil::read_state_file(claimed);
    std::optional<Json> holder = current ? parse_object(*current) : std::nullopt;
    if (!holder || holder->value("worker_id", Json()) == c.worker_id) {
      std::error_code ec;
      stdfs::remove(claimed, ec);
      if (ec) throw_os_error(ec.value(), claimed.string());
    }
    std::error_code ec;
    stdfs::remove(local_file(*this, "pending", id), ec);
    if (ec) throw_os_error(ec.value(), local_file(*this, "pending", id).string());
    lock.release();
    return;
  }
  std::string claimed = text::shlex_quote(remote_path({"queue", "claimed", id + ".json"}));
  std::string needle = text::shlex_quote("\"worker_id\": " + json::dump(Json(c.worker_id)));
  ProcessResult r = queue_script(
      "set -euo pipefail\numask 077\nmkdir -p " +
      text::shlex_quote(remote_path({"queue", "done"})) +
      "\nDONE_FILE=" + text::shlex_quote(remote_path({"queue", "done", id + ".json"})) + "\n" +
      shell_write_lines("DONE_FILE", body) + "if [ ! -e " + claimed + " ] || grep -qF -- " +
      needle + " " + claimed + "; then rm -f -- " + claimed + "; fi\nrm -f -- " +
      text::shlex_quote(remote_path({"queue", "pending", id + ".json"})) + "\n");
  if (r.returncode != 0) {
    throw RuntimeError("Failed to complete remote job: " + sanitize_error(r.stderr_text));
  }
}

bool RemoteQueue::release_claim(const std::string& job_id, const std::string& worker_id) const {
  Json record = read_job_raw(job_id);
  if (!record.is_object()) return false;
  drop_claim_keys(record);
  if (!is_ssh()) return !root_.empty() && local_requeue(*this, job_id, record, worker_id);
  ProcessResult r = queue_script(requeue_script(*this, job_id, record, worker_id));
  return r.stdout_text.find("REQUEUED") != std::string::npos;
}

int RemoteQueue::requeue_stale_claims(long long stale_seconds) const {
  double now = time::epoch_seconds(time::now());
  if (!is_ssh() && root_.empty()) return 0;
  std::vector<ClaimedFile> claims = is_ssh() ? ssh_claimed(*this) : local_claimed(*this);
  int count = 0;
  for (ClaimedFile& claim : claims) {
    if (!claim_is_stale(claim.record, claim.mtime, now, stale_seconds)) continue;
    drop_claim_keys(claim.record);
    bool moved = is_ssh() ? queue_script(requeue_script(*this, claim.id, claim.record, {}))
                                    .stdout_text.find("REQUEUED") != std::string::npos
                          : local_requeue(*this, claim.id, claim.record, {});
    if (moved) ++count;
  }
  return count;
}

bool claim_is_stale(const Json& record, double mtime, double now, long long stale_seconds) {
  double claimed = std::nan("");
  auto at = record.find("claimed_at");
  if (at != record.end() && at->is_string()) {
    if (std::optional<time::Parsed> p = time::try_parse_iso(at->get<std::string>(), true)) {
      claimed = time::epoch_seconds(p->instant);
    }
  }
  if (std::isnan(claimed)) claimed = mtime;
  if (std::isnan(claimed)) return false;
  double timeout = kDefaultJobTimeoutSeconds;
  auto t = record.find("timeout_seconds");
  if (t != record.end()) {
    try {
      timeout = validate_timeout_seconds(*t);
    } catch (const InvalidArgument&) {
      timeout = kMaxJobTimeoutSeconds;  // a job that fails its checks ends at once anyway
    }
  }
  double age = now - claimed;
  return age > static_cast<double>(stale_seconds) && age > timeout + kStaleMarginSeconds;
}

}  // namespace kestrova::bridge
