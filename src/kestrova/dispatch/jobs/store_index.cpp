// The active automatic-job index: one slot file per routed job that may still
// be active, so admission counts never rescan the whole job history.
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/jobs/unfinished_index.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::dispatch {

namespace {

using listing::remove_slot;

std::atomic<double> fresh_slot_seconds{60.0};

void ensure_index_dir() {
  stdfs::path root = active_auto_root();
  detail::create_dirs(root);
  fs::chmod_quiet(root, 0700);
}

bool active_routed(const std::optional<Json>& record) {
  if (!record || !record->is_object() || record->empty()) return false;
  if (!detail::is_set(*record, "routing")) return false;
  auto it = record->find("status");
  if (it == record->end() || !it->is_string()) return false;
  const std::string& status = it->get_ref<const std::string&>();
  return status == "running" || status == "pending";
}

// A job directory without its record yet, made moments ago: `create_job` is
// between writing the slot and writing meta.json, so the slot must stay.
bool being_created(const std::string& job_id) {
  JobPaths p = job_paths(job_id);
  struct stat st {};
  if (::stat(p.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::stat(p.meta.c_str(), &st) == 0) return false;
  struct stat dir_st {};
  ::stat(p.dir.c_str(), &dir_st);
  auto age = std::chrono::system_clock::now() -
             std::chrono::system_clock::from_time_t(dir_st.st_mtim.tv_sec);
  return age < std::chrono::duration<double>(fresh_slot_seconds.load());
}

long long count_slots() {
  initialize_active_auto_index();
  long long count = 0;
  stdfs::path root = active_auto_root();
  for (const auto& entry : detail::list_dir(root)) {
    std::string name = entry.path().filename().string();
    if (text::starts_with(name, ".")) continue;
    // Only regular files are slots; a directory or link planted here is
    // neither counted nor removed through.
    if (!fs::is_real_file(entry.path())) continue;
    if (!is_valid_job_id(name)) {
      remove_slot(entry.path());
      continue;
    }
    std::optional<Json> record = get_job(name);
    if (record) record = reconcile_job(*record);
    if (active_routed(record)) {
      ++count;
      continue;
    }
    if (!record && being_created(name)) continue;
    remove_slot(entry.path());
  }
  return count;
}

}  // namespace

stdfs::path active_auto_root() {
  return jobs_root().parent_path() / "active-auto-jobs";
}

void register_active_auto_job(const std::string& job_id) {
  ensure_index_dir();
  storage::atomic_private_write(active_auto_root() / job_id, job_id + "\n");
}

void initialize_active_auto_index() {
  ensure_index_dir();
  stdfs::path marker = active_auto_root() / ".initialized";
  if (fs::is_real_file(marker)) return;
  for (const JobRecord& listed : list_jobs()) {
    const Json& record = *listed;
    if (active_routed(record)) {
      auto it = record.find("id");
      if (it == record.end()) continue;
      register_active_auto_job(it->is_string() ? it->get<std::string>() : text::py_str(*it));
    }
  }
  storage::atomic_private_write(marker, "1\n");
}

long long count_active_auto_jobs() {
  storage::FileLock lock = storage::file_lock(kAutoAdmissionLock);
  long long count = count_slots();
  lock.release();
  return count;
}

long long count_active_auto_jobs(const storage::FileLock& admission) {
  if (!admission.held() || admission.name() != kAutoAdmissionLock) {
    throw InvalidArgument(std::string("counting active jobs needs the lock ") + kAutoAdmissionLock);
  }
  return count_slots();
}

namespace detail {
void set_fresh_slot_seconds(double seconds) {
  fresh_slot_seconds.store(seconds);
}
}  // namespace detail

}  // namespace kestrova::dispatch
