// The job record and its directory: ids, paths, creation, guarded updates, listing.
#include "kestrova/dispatch/jobs/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/base/stdfs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/jobs/job_files.hpp"
#include "kestrova/dispatch/jobs/listing_journal.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::dispatch {

namespace {

std::mutex id_source_mu;
std::function<std::string()> id_source;

// What each byte may be in a job id: before its dash a letter or digit
// (kBeforeDash), after it a hex digit (kAfterDash). A listing checks every
// id its file names before the first stamp is taken, so the check reads a
// table rather than branching on each byte.
constexpr std::uint8_t kBeforeDash = 1, kAfterDash = 2;
constexpr std::array<std::uint8_t, 256> kIdBytes = [] {
  std::array<std::uint8_t, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    bytes[c] = static_cast<std::uint8_t>((digit || lower || upper ? kBeforeDash : 0) |
                                         (hex ? kAfterDash : 0));
  }
  return bytes;
}();

// The classes every byte of `part` has.
std::uint8_t id_bytes(std::string_view part) noexcept {
  std::uint8_t all = kBeforeDash | kAfterDash;
  for (char c : part) all &= kIdBytes[static_cast<unsigned char>(c)];
  return all;
}

std::string attempt_file_name(long long attempt, const std::string& stream) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", attempt);
  return std::string(buf) + "." + stream + ".log";
}

bool mkdir_exclusive(const stdfs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  throw_os_error(errno, dir.string());
}

Json string_list(const std::optional<std::vector<std::string>>& values) {
  Json out = Json::array();
  if (values) {
    for (const auto& v : *values) out.push_back(v);
  }
  return out;
}

bool status_expected(const Json& record, const std::vector<std::string>& expected) {
  auto it = record.find("status");
  if (it == record.end() || !it->is_string()) return false;
  return std::find(expected.begin(), expected.end(), it->get<std::string>()) != expected.end();
}

// Removes the folder of a job this process just made, with the record and
// prompt it wrote there: nothing else can be in it yet. Best effort.
void take_back_job(const std::string& id) noexcept {
  try {
    const JobPaths p = job_paths(id);
    ::unlink(p.prompt.c_str());
    ::unlink(p.meta.c_str());
    ::rmdir(p.dir.c_str());
  } catch (const std::exception&) {
  }
}

}  // namespace

bool is_valid_job_id(std::string_view job_id) noexcept {
  const std::size_t dash = job_id.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == job_id.size()) return false;
  return (id_bytes(job_id.substr(0, dash)) & kBeforeDash) != 0 &&
         (id_bytes(job_id.substr(dash + 1)) & kAfterDash) != 0;
}

std::string new_job_id() {
  {
    std::lock_guard lock(id_source_mu);
    if (id_source) return id_source();
  }
  std::string bytes = ids::random_bytes(3);
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix += hex[b >> 4];
    suffix += hex[b & 0xF];
  }
  return time::format_utc(time::now(), "%Y%m%d%H%M%S") + "-" + suffix;
}

std::string job_lock_name(const std::string& job_id) {
  return "dispatch-job-" + job_id;
}

storage::FileLock job_lock(const std::string& job_id) {
  storage::FileLock lock = storage::file_lock(job_lock_name(job_id));
  lock.remove_at_release();
  return lock;
}

stdfs::path jobs_root() {
  // The dispatch home of this process's settings record (built from the
  // process environment, or installed by a test).
  return config::dispatch_home(config::environment()) / "jobs";
}

Json JobPaths::to_json() const {
  Json out = Json::object();
  out["dir"] = dir.string();
  out["meta"] = meta.string();
  out["prompt"] = prompt.string();
  out["stdout"] = stdout_log.string();
  out["stderr"] = stderr_log.string();
  out["result"] = result.string();
  out["supervisorLog"] = supervisor_log.string();
  return out;
}

namespace {

JobPaths paths_under(const stdfs::path& root, const std::string& job_id) {
  if (!is_valid_job_id(job_id)) throw InvalidArgument("Invalid job id: " + job_id);
  JobPaths p;
  p.dir = root / job_id;
  p.meta = p.dir / "meta.json";
  p.prompt = p.dir / "prompt.txt";
  p.stdout_log = p.dir / "stdout.log";
  p.stderr_log = p.dir / "stderr.log";
  p.result = p.dir / "result.md";
  p.supervisor_log = p.dir / "supervisor.log";
  return p;
}

}  // namespace

JobPaths job_paths(const std::string& job_id) {
  return paths_under(jobs_root(), job_id);
}

std::string utc_now() {
  return time::iso_utc(time::now());
}

std::string meta_text(const Json& meta) {
  return json::dump(meta, json::pretty(2));
}

void private_write(const stdfs::path& path, const std::string& text_value) {
  storage::atomic_private_write(path, text_value, 0600);
}

void write_meta(const std::string& job_id, const Json& meta) {
  stdfs::path path = job_paths(job_id).meta;
  // Every step that tells others of the change comes before the change, so
  // a writer killed anywhere leaves them reading too much, never too little:
  // the slot, so that an unfinished record is never one no index knows; the
  // journal line, for the listings of an earlier build. Listings of this
  // build see the new record by its stamp, whatever comes after the rename.
  note_record_written(job_id, meta);
  kill_point::reached("record.slotted");
  listing::name_jobs({job_id});
  kill_point::reached("record.named");
  fs::atomic_write(
      path, meta_text(meta),
      [](const stdfs::path& temp, const stdfs::path& target) {
        kill_point::reached("record.written");
        fsutil::replace_with_retry(temp, target);
        kill_point::reached("record.renamed");
      },
      0600);
  // Again after the write, for a sweep that removed the slot meanwhile; a
  // finished record takes its slot away.
  note_record_written(job_id, meta);
  note_record_stored(job_id, meta);
}

void write_job_file(const std::string& job_id, const std::string& name,
                    const std::string& text_value) {
  JobPaths p = job_paths(job_id);
  const stdfs::path* target = nullptr;
  if (name == "stdout") target = &p.stdout_log;
  if (name == "stderr") target = &p.stderr_log;
  if (name == "result") target = &p.result;
  if (name == "supervisorLog") target = &p.supervisor_log;
  if (target == nullptr) throw InvalidArgument("Invalid job file: " + name);
  private_write(*target, text_value);
}

stdfs::path attempt_file_path(const std::string& job_id, long long attempt,
                              const std::string& stream) {
  if (attempt < 1 || (stream != "stdout" && stream != "stderr")) {
    throw InvalidArgument("Invalid attempt log");
  }
  stdfs::path dir = job_paths(job_id).dir / "attempts";
  detail::create_dirs(dir);
  return dir / attempt_file_name(attempt, stream);
}

Json close_open_attempt(const std::string& job_id, const std::string& status) {
  job_paths(job_id);
  storage::FileLock lock = job_lock(job_id);
  std::optional<Json> record = get_job(job_id);
  if (!record) throw InvalidArgument("No such job: " + job_id);
  auto attempts = record->find("attempts");
  if (attempts == record->end() || !attempts->is_array() || attempts->empty()) return *record;
  Json& last = attempts->back();
  if (!last.is_object() || last.value("status", Json()) != "running") return *record;
  last["status"] = status;
  last["endedAt"] = utc_now();
  write_meta(job_id, *record);
  lock.release();
  return *record;
}

void write_attempt_file(const std::string& job_id, long long attempt, const std::string& stream,
                        const std::string& text_value) {
  if (attempt < 1 || (stream != "stdout" && stream != "stderr")) {
    throw InvalidArgument("Invalid attempt log");
  }
  stdfs::path dir = job_paths(job_id).dir / "attempts";
  detail::create_dirs(dir);
  fs::chmod_quiet(dir, 0700);
  private_write(dir / attempt_file_name(attempt, stream), text_value);
}

Json create_job(const CreateJobArgs& a) {
  if (a.execution_mode != "worker" && a.execution_mode != "orchestrator") {
    throw InvalidArgument("execution_mode must be exactly 'worker' or 'orchestrator'");
  }
  int expected_depth = a.execution_mode == "orchestrator" ? 0 : 1;
  if (!a.delegation_depth.is_number_integer() ||
      a.delegation_depth.get<long long>() != expected_depth) {
    throw InvalidArgument("delegation_depth must be " + std::to_string(expected_depth) +
                          " for execution_mode='" + a.execution_mode + "'");
  }
  stdfs::path root = jobs_root();
  fs::refuse_linked_dir(root.parent_path());
  fs::refuse_linked_dir(root);
  detail::create_dirs(root);

  std::string id;
  for (int attempt = 1;; ++attempt) {
    id = new_job_id();
    stdfs::path dir = job_paths(id).dir;
    if (mkdir_exclusive(dir)) {
      fs::chmod_quiet(dir, 0700);
      break;
    }
    if (attempt >= 5) throw_os_error(EEXIST, dir.string());
  }

  Json meta = Json::object();
  meta["id"] = id;
  meta["agent"] = a.agent;
  meta["role"] = a.role;
  meta["prompt"] = a.prompt;
  meta["cwd"] = a.cwd;
  meta["model"] = a.model;
  meta["effort"] = a.effort;
  meta["effectiveEffort"] = a.effective_effort;
  meta["warnings"] = string_list(a.warnings);
  meta["write"] = a.write;
  meta["checks"] = string_list(a.checks);
  meta["checkResults"] = Json::array();
  meta["diff"] = nullptr;
  meta["status"] = "pending";
  meta["pid"] = nullptr;
  meta["spawnedName"] = nullptr;
  meta["startedAt"] = utc_now();
  meta["endedAt"] = nullptr;
  meta["exitCode"] = nullptr;
  meta["timedOut"] = false;
  meta["repoRoot"] = nullptr;
  meta["worktreePath"] = nullptr;
  meta["branch"] = nullptr;
  meta["baseCommit"] = nullptr;
  meta["worktreeKept"] = nullptr;
  meta["publisherAgent"] = a.publisher_agent;
  meta["routing"] = a.routing;
  meta["executionMode"] = a.execution_mode;
  meta["delegationDepth"] = a.delegation_depth;
  meta["timeoutMs"] = a.timeout_ms;
  meta["onLimit"] = a.on_limit;
  meta["taskPrompt"] = a.task_prompt ? *a.task_prompt : a.prompt;
  meta["attempts"] = Json::array();
  meta["handoffs"] = Json::array();

  // The slot goes first: a crash between the two leaves a slot without a
  // record (pruned later), never a routed record the index does not know.
  try {
    if (a.routing.is_object() && !a.routing.empty()) register_active_auto_job(id);
    write_meta(id, meta);
    private_write(job_paths(id).prompt, a.prompt);
  } catch (const std::exception&) {
    // A job that could not be created (a full disk) is taken back, so that
    // no record waits for a supervisor nobody starts; its slots are pruned
    // as any record-less slot is.
    take_back_job(id);
    throw;
  }
  return meta;
}

std::optional<Json> get_job(const std::string& job_id) {
  return read_job_record(job_id).record;
}

Json update_job(const std::string& job_id, const Json& patch,
                const ExpectedStatus& expected_status) {
  job_paths(job_id);
  storage::FileLock lock = job_lock(job_id);
  std::optional<Json> record = get_job(job_id);
  if (!record) throw InvalidArgument("No such job: " + job_id);
  if (expected_status && !status_expected(*record, *expected_status)) return *record;
  Json merged = *record;
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
  }
  write_meta(job_id, merged);
  lock.release();
  return merged;
}

Json modify_job(const std::string& job_id, const std::function<bool(Json&)>& change) {
  job_paths(job_id);
  storage::FileLock lock = job_lock(job_id);
  std::optional<Json> record = get_job(job_id);
  if (!record) throw InvalidArgument("No such job: " + job_id);
  Json changed = *record;
  if (!change(changed)) return *record;
  write_meta(job_id, changed);
  lock.release();
  return changed;
}

namespace detail {

void set_job_id_source(std::function<std::string()> source) {
  std::lock_guard lock(id_source_mu);
  id_source = std::move(source);
}

void create_dirs(const stdfs::path& path) {
  // The dispatch home may lie outside the private home, and it holds every
  // prompt: its folders are the owner's alone whatever the umask, and a link
  // planted in place of one would carry our files wherever it leads.
  const stdfs::path home = jobs_root().parent_path();
  fs::refuse_linked_dir(home);
  const stdfs::path below = path.lexically_relative(home);
  if (!below.empty() && *below.begin() != "..") {
    stdfs::path current = home;
    for (const stdfs::path& part : below) {
      if (part == ".") continue;
      current /= part;
      fs::refuse_linked_dir(current);
    }
  }
  fs::make_private_dirs(path);
}

std::vector<stdfs::directory_entry> list_dir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  std::vector<stdfs::directory_entry> entries;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) throw_os_error(ec.value(), dir.string());
  return entries;
}

bool is_set(const Json& record, const char* key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && text::truthy(*it);
}

}  // namespace detail

}  // namespace kestrova::dispatch
