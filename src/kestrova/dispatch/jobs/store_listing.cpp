// Job listings that stay fast as the history grows: parsed records are cached
// by file identity, and the jobs that reconciliation could still change are
// kept in a small index beside the jobs root.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::dispatch {

namespace {

// A file whose mtime lies this close to the moment it was read may still be
// rewritten within the same timestamp tick (with a reused inode and the same
// size), so its parse is not kept.
constexpr std::time_t kSettledSeconds = 2;

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey key_of(const struct stat& st) {
  return FileKey{st.st_dev, st.st_ino, st.st_size,
                 static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

struct CachedRecord {
  FileKey key;
  JobRecord record;
};

std::mutex cache_mu;
std::unordered_map<std::string, CachedRecord> record_cache;

void forget(const std::string& meta) {
  std::lock_guard lock(cache_mu);
  record_cache.erase(meta);
}

// The record in `meta` as get_job reads it, or none; served from the cache
// while the file is the very one parsed before.
JobRecord read_shared(const stdfs::path& meta_path) {
  const std::string& meta = meta_path.native();
  struct stat st {};
  if (::stat(meta.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    forget(meta);
    return nullptr;
  }
  {
    std::lock_guard lock(cache_mu);
    auto it = record_cache.find(meta);
    if (it != record_cache.end() && it->second.key == key_of(st)) return it->second.record;
  }
  std::optional<std::string> content;
  try {
    content = fs::read_file_with_stat(meta_path, st);
  } catch (const OsError&) {
    content.reset();
  }
  std::optional<Json> parsed;
  if (content && S_ISREG(st.st_mode)) parsed = json::try_parse(*content);
  // Only objects are records; anything else is treated as unreadable.
  JobRecord record;
  if (parsed && parsed->is_object()) record = std::make_shared<const Json>(std::move(*parsed));
  std::lock_guard lock(cache_mu);
  if (content && st.st_mtim.tv_sec + kSettledSeconds <= std::time(nullptr)) {
    record_cache[meta] = CachedRecord{key_of(st), record};
  } else {
    record_cache.erase(meta);
  }
  return record;
}

JobRecord reconciled(const JobRecord& record) {
  if (!reconcile_may_change(*record)) return record;
  return std::make_shared<const Json>(reconcile_job(*record));
}

std::string_view started_key(const Json& record) {
  auto it = record.find("startedAt");
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Newest first, records without a start time last, equal keys in listing
// order; each key is taken once instead of on every comparison.
void sort_newest_first(std::vector<JobRecord>& records) {
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(started_key(*records[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<JobRecord> sorted;
  sorted.reserve(records.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(records[index]));
  records = std::move(sorted);
}

// ---- the unfinished-job index -----------------------------------------------

void ensure_unfinished_dir() {
  stdfs::path root = unfinished_root();
  detail::create_dirs(root);
  fs::chmod_quiet(root, 0700);
}

void ensure_slot(const std::string& job_id) {
  stdfs::path slot = unfinished_root() / job_id;
  if (fs::is_real_file(slot)) return;
  ensure_unfinished_dir();
  storage::atomic_private_write(slot, job_id + "\n");
}

void remove_slot(const stdfs::path& slot) {
  std::error_code ec;
  stdfs::remove(slot, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec.value(), slot.string());
}

stdfs::path meta_of(const stdfs::path& root, const std::string& job_id) {
  return root / job_id / "meta.json";
}

// The job directories of the jobs root with a valid id, in listing order.
std::vector<std::string> job_dir_names(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : detail::list_dir(root)) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    if (is_valid_job_id(name)) names.push_back(std::move(name));
  }
  return names;
}

// One full pass over the history, once per dispatch home (and again whenever
// the marker is gone): every record that reconciliation could change gets a slot.
void initialize_unfinished_index() {
  ensure_unfinished_dir();
  stdfs::path marker = unfinished_root() / ".initialized";
  if (fs::is_real_file(marker)) return;
  stdfs::path root = jobs_root();
  std::error_code ec;
  if (stdfs::is_directory(root, ec)) {
    for (const std::string& name : job_dir_names(root)) {
      JobRecord record = read_shared(meta_of(root, name));
      if (record && reconcile_may_change(*record)) ensure_slot(name);
    }
  }
  storage::atomic_private_write(marker, "1\n");
}

// A job directory made moments ago without its record yet: `create_job` is
// between its mkdir and its first write, so the slot must stay.
bool being_created(const stdfs::path& root, const std::string& job_id) {
  struct stat st {};
  if (::stat((root / job_id).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_mtim.tv_sec + 60 > std::time(nullptr);
}

void sweep_slot(const stdfs::path& root, const stdfs::path& slot, const std::string& name) {
  JobRecord record = read_shared(meta_of(root, name));
  if (!record) {
    if (!being_created(root, name)) remove_slot(slot);
    return;
  }
  if (!record->empty()) {
    try {
      record = reconciled(record);
    } catch (const LockTimeout&) {
      return;  // busy, not settled: the next sweep tries again
    } catch (const std::exception&) {
      return;  // as a listing does: one broken record must not stop the others
    }
  }
  if (reconcile_may_change(*record)) return;
  remove_slot(slot);
  // A writer that made the record unfinished again after our read re-creates
  // the slot after its write; one that wrote before the removal is seen here.
  JobRecord now = read_shared(meta_of(root, name));
  if (now && reconcile_may_change(*now)) ensure_slot(name);
}

}  // namespace

stdfs::path unfinished_root() {
  return jobs_root().parent_path() / "unfinished-jobs";
}

void note_record_written(const std::string& job_id, const Json& meta) {
  if (reconcile_may_change(meta)) ensure_slot(job_id);
}

std::vector<JobRecord> list_jobs(std::vector<std::string>* unreadable) {
  stdfs::path root = jobs_root();
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return {};
  std::vector<JobRecord> records;
  // A jobs root that cannot be read is an error, not an empty history.
  for (const std::string& name : job_dir_names(root)) {
    const stdfs::path meta = meta_of(root, name);
    JobRecord record = read_shared(meta);
    if (!record || record->empty()) {
      // A directory without meta.json is a job still being created.
      std::error_code exists_ec;
      if (unreadable && stdfs::exists(stdfs::symlink_status(meta, exists_ec))) {
        unreadable->push_back(name);
      }
      continue;
    }
    try {
      records.push_back(reconciled(record));
    } catch (const LockTimeout&) {
      // Busy, not broken: list the record as read instead of hiding the job.
      records.push_back(std::move(record));
    } catch (const std::exception&) {
      // One broken record must not hide the others.
      if (unreadable) unreadable->push_back(name);
    }
  }
  sort_newest_first(records);
  return records;
}

void reconcile_unfinished_jobs() {
  initialize_unfinished_index();
  stdfs::path root = jobs_root();
  for (const auto& entry : detail::list_dir(unfinished_root())) {
    std::string name = entry.path().filename().string();
    if (text::starts_with(name, ".")) continue;
    // Only regular files are slots; anything else planted here is left alone.
    if (!fs::is_real_file(entry.path())) continue;
    if (!is_valid_job_id(name)) {
      remove_slot(entry.path());
      continue;
    }
    sweep_slot(root, entry.path(), name);
  }
}

}  // namespace kestrova::dispatch
