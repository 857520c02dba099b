// What killed writers leave in the jobs folder: the temporary files of a
// job's own files, and job folders whose record was never written. Only
// names the store itself gives are ever removed, and only inside the jobs
// root, never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch {

namespace {

// The files a job folder holds that are written whole, by a temporary file
// and a rename.
constexpr std::string_view kJobFolderTargets[] = {"meta.json",  "prompt.txt", "stdout.log",
                                                  "stderr.log", "result.md",  "supervisor.log"};
constexpr std::string_view kAttemptStreams[] = {".stdout.log", ".stderr.log"};

// How old a temporary file of a writer that seems gone must be before it goes
// (a writer in another pid namespace looks gone), and how old one of a writer
// that seems alive (its id may have been reused).
constexpr double kGoneWriterSeconds = 10;
constexpr double kAnyWriterSeconds = 3600;

bool writer_gone(long long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

double now_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec);
}

double age_of(const struct stat& st, double now) {
  return now - static_cast<double>(st.st_mtim.tv_sec);
}

// The temporary file name of which target of a job folder `name` is: for
// the folder itself one of `kJobFolderTargets`, for its attempts folder an
// attempt's log.
fs::TempName temp_in_folder(std::string_view name) {
  for (std::string_view target : kJobFolderTargets) {
    fs::TempName temp = fs::parse_temp_name(name, target);
    if (temp.form != fs::TempForm::kNone) return temp;
  }
  return {};
}

fs::TempName temp_in_attempts(std::string_view name) {
  // ".<NNNN>.stdout.log.<tail>.tmp": the target is the attempt's log.
  for (std::string_view stream : kAttemptStreams) {
    const std::size_t at = name.find(stream);
    if (at == std::string_view::npos || at < 2) continue;
    const std::string_view number = name.substr(1, at - 1);
    if (number.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string_view target = name.substr(1, at - 1 + stream.size());
    fs::TempName temp = fs::parse_temp_name(name, target);
    if (temp.form != fs::TempForm::kNone) return temp;
  }
  return {};
}

using TempOf = fs::TempName (*)(std::string_view);

// Whether the temporary file `temp` (last changed `age` seconds ago) is one
// no writer will put in place any more. One of `dead_writer`, a process the
// job's liveness rule found gone, goes at once unless its id lives again.
bool abandoned(const fs::TempName& temp, double age, std::optional<int> dead_writer) {
  if (dead_writer && temp.writer_pid == *dead_writer && writer_gone(temp.writer_pid)) return true;
  return age > kAnyWriterSeconds || (age >= kGoneWriterSeconds && writer_gone(temp.writer_pid));
}

// What a folder opened as `dir` holds, sorted: the abandoned temporary files
// (by `temp_of`) and whether anything else is there (`others`, the attempts
// folder not counted when `attempts` is given).
struct FolderScan {
  std::vector<std::string> abandoned;
  bool others = false;
  bool attempts = false;
};

FolderScan scan_folder(int dir, TempOf temp_of, std::optional<int> dead_writer) {
  FolderScan out;
  const int fd = ::dup(dir);
  if (fd < 0) {
    out.others = true;
    return out;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    out.others = true;
    return out;
  }
  ::rewinddir(d);
  const double now = now_seconds();
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.others = true;
      continue;
    }
    if (S_ISDIR(st.st_mode) && name == "attempts" && temp_of == &temp_in_folder) {
      out.attempts = true;
      continue;
    }
    const fs::TempName temp = S_ISREG(st.st_mode) ? temp_of(name) : fs::TempName{};
    if (temp.form != fs::TempForm::kNone && abandoned(temp, age_of(st, now), dead_writer)) {
      out.abandoned.emplace_back(name);
    } else {
      out.others = true;
    }
  }
  ::closedir(d);
  return out;
}

void remove_all(int dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) ::unlinkat(dir, name.c_str(), 0);
}

fs::Fd open_dir_at(int at, const char* name) {
  return fs::Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes the abandoned temporary files of the job folder `folder` and of
// its attempts folder; whether the folder now holds nothing else.
bool sweep_folder(int folder, std::optional<int> dead_writer) {
  FolderScan scan = scan_folder(folder, &temp_in_folder, dead_writer);
  remove_all(folder, scan.abandoned);
  if (!scan.attempts) return !scan.others;
  fs::Fd attempts = open_dir_at(folder, "attempts");
  if (!attempts) return false;
  FolderScan inner = scan_folder(attempts.get(), &temp_in_attempts, dead_writer);
  remove_all(attempts.get(), inner.abandoned);
  return false;
}

}  // namespace

void remove_job_leftovers(const std::string& job_id, std::optional<int> dead_writer) noexcept {
  if (!is_valid_job_id(job_id)) return;
  try {
    const stdfs::path root = jobs_root();
    fs::Fd root_fd = open_dir_at(AT_FDCWD, root.c_str());
    if (!root_fd) return;
    fs::Fd folder = open_dir_at(root_fd.get(), job_id.c_str());
    if (!folder) return;
    (void)sweep_folder(folder.get(), dead_writer);
  } catch (const std::exception&) {
    // Best effort: a leftover stays for the next reader that ends the job.
  }
}

void remove_abandoned_job_dirs(const std::vector<std::string>& names) noexcept {
  if (names.empty()) return;
  try {
    const stdfs::path root = jobs_root();
    fs::Fd root_fd = open_dir_at(AT_FDCWD, root.c_str());
    if (!root_fd) return;
    const double now = now_seconds();
    for (const std::string& name : names) {
      if (!is_valid_job_id(name)) continue;
      fs::Fd folder = open_dir_at(root_fd.get(), name.c_str());
      if (!folder) continue;
      // A folder as young as a pending job may be is a job being created.
      struct stat st {};
      if (::fstat(folder.get(), &st) != 0 || age_of(st, now) < PENDING_GRACE_SECONDS) continue;
      if (::faccessat(folder.get(), "meta.json", F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (!sweep_folder(folder.get(), std::nullopt)) continue;
      folder.reset();
      // Fails, and so keeps the folder, when anything came in meanwhile.
      ::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    }
  } catch (const std::exception&) {
    // Best effort: the folder is looked at again by the next listing.
  }
}

bool take_back_unstarted_job(const std::string& job_id) noexcept {
  try {
    const JobPaths p = job_paths(job_id);
    storage::FileLock lock = job_lock(job_id);
    const std::optional<Json> record = get_job(job_id);
    if (!record || record->value("status", Json()) != "pending") return false;
    for (const char* key : {"pid", "worktreePath", "memorySessionId"}) {
      if (detail::is_set(*record, key)) return false;
    }
    if (::unlink(p.meta.c_str()) != 0) return false;
    ::unlink(p.prompt.c_str());
    lock.release();
    fs::Fd root_fd = open_dir_at(AT_FDCWD, p.dir.parent_path().c_str());
    if (!root_fd) return true;
    if (fs::Fd folder = open_dir_at(root_fd.get(), job_id.c_str())) {
      if (!sweep_folder(folder.get(), std::nullopt)) return true;
    }
    ::unlinkat(root_fd.get(), job_id.c_str(), AT_REMOVEDIR);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrova::dispatch
