#include "kestrova/dispatch/jobs/job_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch {

namespace {

constexpr const char* kNeverFollowed = "a symbolic link, which is never followed";

std::string mib(std::uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The job folder, opened without following a link in its place. None when
// nothing (or no directory) is there; a link or a folder that cannot be
// opened sets `problem`.
std::optional<fs::Fd> open_folder(int root, const char* dir, std::string& problem) {
  fs::Fd fd(::openat(root, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  if (is_link_at(root, dir)) {
    problem = std::string("its folder is ") + kNeverFollowed;
  } else if (err != ENOENT && err != ENOTDIR) {
    problem = "its folder cannot be opened: " + std::string(std::strerror(err));
  }
  return std::nullopt;
}

// One file of the open job folder, opened without following a link; none
// when it is missing, with `problem` set for anything else that stops it.
std::optional<fs::Fd> open_member(int folder, const char* name, const stdfs::path& shown,
                                  std::string& problem) {
  try {
    return fs::open_regular_at(folder, name, O_RDONLY | O_NOFOLLOW, shown);
  } catch (const FileNotFound&) {
    return std::nullopt;
  } catch (const fs::UnusableFile&) {
    problem = std::string(name) + " is not a regular file";
  } catch (const OsError& e) {
    problem = is_link_at(folder, name) ? std::string(name) + " is " + kNeverFollowed
                                       : std::string(name) + " cannot be read: " + e.what();
  }
  return std::nullopt;
}

}  // namespace

RecordFile read_record_at(int root, const char* dir, const stdfs::path& shown) {
  RecordFile out;
  std::optional<fs::Fd> folder = open_folder(root, dir, out.problem);
  out.present = !out.problem.empty();
  if (!folder) return out;
  std::optional<fs::Fd> file =
      open_member(folder->get(), "meta.json", shown / "meta.json", out.problem);
  out.present = file || !out.problem.empty();
  if (!file) return out;
  try {
    fs::KeptFile kept = fs::read_kept_fd(file->get(), kMaxJobRecordBytes, shown / "meta.json");
    out.stamp = kept.stamp;
    std::optional<json::Json> parsed = json::try_parse(kept.bytes);
    // Only objects are records.
    if (parsed && parsed->is_object()) {
      out.record = std::move(*parsed);
      return out;
    }
    out.problem = "meta.json is not a readable job record";
  } catch (const OsError& e) {
    // Stamped all the same, so that a listing reads it again once it changes.
    try {
      out.stamp = fs::stamp_fd(file->get());
    } catch (const OsError&) {
    }
    out.problem = e.code() == EFBIG ? "meta.json holds more than " + mib(kMaxJobRecordBytes) +
                                          ", more than a job record may hold"
                                    : std::string("meta.json cannot be read: ") + e.what();
  }
  return out;
}

RecordFile read_job_record(const std::string& job_id) {
  if (!is_valid_job_id(job_id)) return {};
  const stdfs::path dir = job_paths(job_id).dir;
  return read_record_at(AT_FDCWD, dir.c_str(), dir);
}

std::string no_such_job(const std::string& job_id) {
  const RecordFile read = read_job_record(job_id);
  // The listing shows such a job as unreadable: the answer says it is there,
  // and the one step that makes its id answer again.
  if (read.present && !read.problem.empty()) {
    return "Job " + job_id + " cannot be read: " + read.problem + "; move its folder " +
           job_paths(job_id).dir.string() + " out of the jobs folder, or remove it";
  }
  return "No such job: " + job_id;
}

std::optional<std::string> read_job_result(const std::string& job_id) {
  const JobPaths paths = job_paths(job_id);
  std::string problem;
  std::optional<fs::Fd> folder = open_folder(AT_FDCWD, paths.dir.c_str(), problem);
  std::optional<fs::Fd> file;
  if (folder) file = open_member(folder->get(), "result.md", paths.result, problem);
  // A result that is no regular file is no result; a link is refused aloud.
  if (problem.find(kNeverFollowed) != std::string::npos) {
    throw InvalidArgument("Job " + job_id + ": " + problem);
  }
  if (!file) return std::nullopt;
  try {
    return fs::read_kept_fd(file->get(), kMaxJobResultBytes, paths.result).bytes;
  } catch (const OsError& e) {
    if (e.code() != EFBIG) throw;
    throw InvalidArgument("Job " + job_id + ": result.md holds more than " +
                          mib(kMaxJobResultBytes) + ", more than a job's result may hold; see " +
                          paths.result.string());
  }
}

std::optional<std::string> read_job_result_head(const std::string& job_id,
                                                std::uint64_t max_bytes) {
  if (!is_valid_job_id(job_id)) return std::nullopt;
  const JobPaths paths = job_paths(job_id);
  std::string problem;
  std::optional<fs::Fd> folder = open_folder(AT_FDCWD, paths.dir.c_str(), problem);
  if (!folder) return std::nullopt;
  std::optional<fs::Fd> file = open_member(folder->get(), "result.md", paths.result, problem);
  if (!file) return std::nullopt;
  try {
    return fs::read_head_fd(file->get(), max_bytes, paths.result);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

}  // namespace kestrova::dispatch
