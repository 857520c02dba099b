#include "kestrova/dispatch/jobs/listing_disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/jobs/job_files.hpp"

namespace kestrova::dispatch::listing {

namespace {

// Stamping is one system call per record; past this many records a listing
// spreads them over threads, each taking at least this many.
constexpr std::size_t kStampsPerThread = 1024;
constexpr unsigned kMaxThreads = 8;
// A jobs root smaller than this (about two thousand jobs) is read on the
// thread that waits for it: a thread of its own costs more than the read.
constexpr std::uint64_t kDirBytesPerThread = 64 * 1024;
// Fewer records learnt of late are stamped when they are waited for.
constexpr std::size_t kMoreOnThread = 128;

}  // namespace

void in_parallel(std::size_t count, std::size_t per_thread,
                 const std::function<void(std::size_t, std::size_t)>& work) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads =
      std::min<std::size_t>({count / std::max<std::size_t>(per_thread, 1), kMaxThreads, cores});
  if (threads <= 1) {
    work(0, count);
    return;
  }
  // The first failure of any slice is the failure of the whole, once every
  // thread has ended.
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto guarded = [&](std::size_t from, std::size_t to) {
    try {
      work(from, to);
    } catch (...) {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  };
  const std::size_t per = (count + threads - 1) / threads;
  std::vector<std::thread> helpers;
  std::size_t handed = per;  // this thread takes the first slice
  try {
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(guarded, t * per, std::min(count, (t + 1) * per));
      handed = std::min(count, (t + 1) * per);
    }
  } catch (const std::system_error&) {
    // No thread to spare: this one takes what was not handed out.
    guarded(handed, count);
  }
  guarded(0, std::min(count, per));
  for (std::thread& helper : helpers) helper.join();
  if (failed) std::rethrow_exception(failed);
}

namespace {

// "<name>/<member>" in `out`, false when it does not fit.
bool member_path(std::string_view name, std::string_view member, char (&out)[256]) {
  if (name.empty() || name.size() + member.size() + 2 > sizeof out) return false;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '/';
  std::memcpy(out + name.size() + 1, member.data(), member.size());
  out[name.size() + 1 + member.size()] = '\0';
  return true;
}

std::optional<Stamp> stamp_at(int dir, std::string_view name, std::string_view member) {
  char path[256];
  if (!member_path(name, member, path)) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir, path, &st, 0) != 0) return std::nullopt;
  return listed_stamp(fs::stamp_of(st));
}

}  // namespace

Stamp listed_stamp(const fs::FileStamp& s) noexcept {
  return Stamp{s.device, s.inode, s.size, s.mtime_ns, s.ctime_ns};
}

fs::FileStamp kit_stamp(const Stamp& s) {
  fs::FileStamp out;
  out.device = s.device;
  out.inode = s.inode;
  out.size = s.size;
  out.mtime_ns = s.mtime_ns;
  out.ctime_ns = s.ctime_ns;
  return out;
}

std::optional<JobsRoot> JobsRoot::open(const std::filesystem::path& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_os_error(errno, path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
  return JobsRoot(std::move(fd), fs::stamp_of(st));
}

JobDirs JobsRoot::job_dirs() const {
  // A descriptor of its own: the directory stream owns and moves it.
  int own = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) throw_os_error(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    throw_os_error(err);
  }
  JobDirs out;
  // Where each name starts in `out.names`, made into views once it stops growing.
  std::vector<std::uint32_t> starts;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (!is_valid_job_id(name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      // A link to a job directory lists as the directory does.
      struct stat st {};
      is_dir = ::fstatat(fd_.get(), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    starts.push_back(static_cast<std::uint32_t>(out.names.size()));
    out.names.insert(out.names.end(), name.begin(), name.end());
    out.dirs.push_back(JobDir{{}, static_cast<std::uint64_t>(entry->d_ino)});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw_os_error(err);
  const std::string_view names(out.names.data(), out.names.size());
  for (std::size_t i = 0; i < out.dirs.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : names.size();
    out.dirs[i].name = names.substr(starts[i], end - starts[i]);
  }
  return out;
}

namespace {

// `work` on a thread of its own, or none when there is no thread to spare
// (the work is then done when it is waited for).
std::future<void> started(const std::function<void()>& work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return {};
  }
}

// Waits for `done` (or does `work` here when it never started), once.
void finish(std::future<void>& done, bool& taken, const std::function<void()>& work) {
  if (taken) return;
  taken = true;
  if (done.valid()) {
    done.get();
  } else {
    work();
  }
}

}  // namespace

Survey::Survey(const JobsRoot& root, std::vector<std::string_view> hint, bool read_dirs)
    : root_(root), hint_(std::move(hint)), read_dirs_(read_dirs) {
  // A short history is read and stamped when it is waited for: a thread
  // costs more than its few calls.
  if (read_dirs_ && root_.stamp().size >= kDirBytesPerThread) {
    listed_ = started([this] { dirs_ = root_.job_dirs(); });
  }
  if (hint_.size() >= kStampsPerThread) {
    stamped_ = started([this] { stamps_ = root_.member_stamps(hint_, kRecordFile); });
  }
}

Survey::~Survey() {
  if (listed_.valid()) listed_.wait();
  if (stamped_.valid()) stamped_.wait();
  if (more_stamped_.valid()) more_stamped_.wait();
}

JobDirs& Survey::dirs() {
  if (read_dirs_) finish(listed_, dirs_taken_, [this] { dirs_ = root_.job_dirs(); });
  return dirs_;
}

const std::vector<std::optional<Stamp>>& Survey::stamps() {
  finish(stamped_, stamps_taken_, [this] { stamps_ = root_.member_stamps(hint_, kRecordFile); });
  return stamps_;
}

void Survey::stamp_more(std::vector<std::string_view> names) {
  if (more_stamped_.valid() || more_taken_) return;
  more_ = std::move(names);
  if (more_.size() >= kMoreOnThread) {
    more_stamped_ = started([this] { more_stamps_ = root_.member_stamps(more_, kRecordFile); });
  }
}

const std::vector<std::optional<Stamp>>& Survey::more_stamps() {
  finish(more_stamped_, more_taken_,
         [this] { more_stamps_ = root_.member_stamps(more_, kRecordFile); });
  return more_stamps_;
}

std::vector<std::optional<Stamp>> JobsRoot::member_stamps(
    const std::vector<std::string_view>& names, std::string_view member) const {
  std::vector<std::optional<Stamp>> out(names.size());
  const int dir = fd_.get();
  in_parallel(names.size(), kStampsPerThread, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out[i] = stamp_at(dir, names[i], member);
  });
  return out;
}

std::optional<Stamp> JobsRoot::member_stamp(std::string_view name, std::string_view member) const {
  return stamp_at(fd_.get(), name, member);
}

RecordRead JobsRoot::read(std::string_view name) const {
  RecordRead out;
  const std::string folder(name);
  // The same read as `get_job`'s: inside the folder, never through a link,
  // within the bound of a record. A folder without a record is a job still
  // being created.
  RecordFile file = read_record_at(fd_.get(), folder.c_str(), folder);
  if (file.stamp) out.stamp = listed_stamp(*file.stamp);
  if (!file.present) return out;
  out.kind = Kind::kUnreadable;
  // Only objects are records, and an empty one is none.
  if (!file.record || file.record->empty()) return out;
  out.kind = Kind::kRecord;
  out.record = std::make_shared<const Json>(std::move(*file.record));
  return out;
}

}  // namespace kestrova::dispatch::listing
