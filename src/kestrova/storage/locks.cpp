#include "kestrova/storage/locks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"

namespace kestrova::storage {

using Clock = std::chrono::steady_clock;

namespace detail {

// A non-re-entrant mutex with a bounded wait. std::timed_mutex leaves a second
// lock by the owning thread undefined; here it simply waits out its time-out.
struct NameMutex {
  std::string name;
  std::mutex m;
  std::condition_variable cv;
  bool held = false;

  bool lock_until(Clock::time_point deadline) {
    std::unique_lock lk(m);
    if (!cv.wait_until(lk, deadline, [this] { return !held; })) return false;
    held = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lk(m);
      held = false;
    }
    cv.notify_one();
  }
};

}  // namespace detail

namespace {

using detail::NameMutex;

// The table holds its mutexes weakly: an entry lives while some acquisition of
// the name refers to it, so per-job names do not pile up in a long-lived server.
std::mutex& table_guard() {
  static std::mutex guard;
  return guard;
}
std::unordered_map<std::string, std::weak_ptr<NameMutex>>& table() {
  static auto* t = new std::unordered_map<std::string, std::weak_ptr<NameMutex>>();
  return *t;
}

void forget_mutex(NameMutex* m) {
  {
    std::lock_guard g(table_guard());
    auto it = table().find(m->name);
    // A newer mutex of the same name may already stand in the table.
    if (it != table().end() && it->second.expired()) table().erase(it);
  }
  delete m;
}

std::shared_ptr<NameMutex> get_thread_lock(const std::string& name) {
  std::lock_guard g(table_guard());
  auto& slot = table()[name];
  if (auto live = slot.lock()) return live;
  auto* raw = new NameMutex();
  raw->name = name;
  std::shared_ptr<NameMutex> fresh(raw, forget_mutex);
  slot = fresh;
  return fresh;
}

// Takes a name out of the table while `m` is its last acquisition, under the
// table's guard. A thread that then makes a fresh mutex for the name takes the
// guard after us, so what this thread did under the lock happens before what
// that one does (the file lock orders them too, but only inside the kernel).
void forget_if_last(const std::shared_ptr<NameMutex>& m) {
  std::lock_guard g(table_guard());
  if (m.use_count() != 1) return;
  auto it = table().find(m->name);
  if (it != table().end() && !it->second.owner_before(m) && !m.owner_before(it->second))
    table().erase(it);
}

[[noreturn]] void fail_timeout(const std::filesystem::path& lock_path) {
  throw LockTimeout("Could not acquire lock: " + lock_path.string());
}

Clock::time_point deadline_after(double seconds) {
  // Cap absurd time-outs so the addition cannot overflow the clock.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  double s = std::min(seconds, kMaxSeconds);
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

bool set_ofd_lock(int fd, short type, int command = F_OFD_SETLK) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file
  fl.l_pid = 0;  // required for open-file-description locks
  return ::fcntl(fd, command, &fl) == 0;
}

}  // namespace

int install_lock_wake_signal() {
  // Its handler does nothing: it is installed without SA_RESTART only so that
  // the waiting fcntl returns EINTR. The timer aims it at the waiting thread
  // alone.
  static const int sig = [] {
    const int chosen = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(chosen, &action, nullptr) != 0) throw_os_error(errno, "sigaction");
    return chosen;
  }();
  return sig;
}

namespace {

struct timespec monotonic_timespec(Clock::time_point t) {
  // steady_clock reads CLOCK_MONOTONIC, the clock of the timer below.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// A timer that signals this thread at `deadline` and every millisecond after
// (a signal that lands just before the wait starts is followed by another),
// with the signal unblocked in this thread while it lives.
class DeadlineAlarm {
 public:
  explicit DeadlineAlarm(Clock::time_point deadline) {
    const int sig = install_lock_wake_signal();
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, &previous_mask_);
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = sig;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
      return;
    }
    armed_ = true;
    struct itimerspec when {};
    when.it_value = monotonic_timespec(deadline);
    when.it_interval.tv_nsec = 1000000;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    if (::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) != 0) disarm();
  }
  ~DeadlineAlarm() { disarm(); }
  DeadlineAlarm(const DeadlineAlarm&) = delete;
  DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

  // False when no timer could be made: the caller must not block then.
  bool armed() const noexcept { return armed_; }

 private:
  void disarm() noexcept {
    if (!armed_) return;
    ::timer_delete(timer_);
    armed_ = false;
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

  timer_t timer_{};
  sigset_t previous_mask_{};
  bool armed_ = false;
};

// Waits in the kernel's queue of the lock on `fd` until it is granted or the
// deadline passes: the holder's release wakes the waiter at once, where a
// retry loop would sleep past it. True once the lock is taken.
bool wait_for_lock(int fd, Clock::time_point deadline) {
  DeadlineAlarm alarm(deadline);
  if (!alarm.armed()) return false;
  while (Clock::now() < deadline) {
    if (set_ofd_lock(fd, F_WRLCK, F_OFD_SETLKW)) return true;
    if (errno != EINTR) return false;
  }
  return false;
}

// Whether `path` still names the file `held` describes.
bool names_file(const std::filesystem::path& path, const struct stat& held) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

[[noreturn]] void fail_link(const std::filesystem::path& path) {
  throw OsError("Refusing to lock through a symbolic link: " + path.string() +
                " (remove the link; lock files must be real files)");
}

// What `try_lock_file` gives when the file it locked was removed by the holder
// before it let go: the next attempt, at once, opens the file the name has now.
constexpr int kFileReplaced = -3;

// A writer never goes on without its exclusive lock: where the lock folder
// cannot take a lock file (a read-only mount, modes that forbid this user),
// the call is refused before anything is read or changed, and the message
// names the folder, which is what the user can make writable. Reads take no
// lock, so nothing that only reads meets this.
[[noreturn]] void refuse_unlockable(const std::filesystem::path& path, int err) {
  const std::string folder = path.parent_path().string();
  // A lock file of another user's in a folder this user may write is the
  // one thing to mend then, not the folder.
  const bool file_only = err != EROFS && ::access(folder.c_str(), W_OK) == 0;
  const std::string place =
      file_only ? "the lock file " + path.string() : "the lock folder " + folder;
  const std::string why = err == EROFS ? " is read-only" : " is not writable by this user";
  const std::string message = "Cannot take the lock " + path.filename().string() + ": " + place +
                              why + ", so nothing was changed (make " +
                              (file_only ? path.string() : folder) + " writable, then try again)";
  if (err == EACCES || err == EPERM) throw PermissionDenied(message, err);
  throw OsError(message, err);
}

// One attempt on the lock file: returns the locked descriptor, kFileReplaced
// when the file locked had lost its name meanwhile, or -1 when the lock stayed
// busy until `deadline` or any step failed (the error itself is not kept). A busy lock is waited
// for in the kernel, not polled. A link or anything but a regular file in place of the lock file or
// a refused permission is no busy lock that waiting could cure: each fails at once with its cause;
// so does a lock folder that cannot hold a writable lock file
// (`refuse_unlockable`).
int try_lock_file(const std::filesystem::path& path, const std::string& token,
                  Clock::time_point deadline) {
  int fd = -1;
  try {
    fd = fs::open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600).release();
  } catch (const fs::UnusableFile&) {
    throw;
  } catch (const OsError& e) {
    const int err = e.code();
    if (err == ELOOP) fail_link(path);
    if (err == EROFS || err == EACCES || err == EPERM) refuse_unlockable(path, err);
    return -1;
  }
  bool ok = ::lseek(fd, 0, SEEK_SET) == 0;
  if (ok && !set_ofd_lock(fd, F_WRLCK)) {
    const bool busy = errno == EAGAIN || errno == EACCES;
    ok = busy && Clock::now() < deadline && wait_for_lock(fd, deadline);
  }
  // A holder may remove the lock file before it lets go (`release_and_remove`):
  // a lock granted on a file that no longer has the name guards nothing, and
  // the next attempt opens the file the name has now.
  struct stat st {};
  if (ok && !(::fstat(fd, &st) == 0 && names_file(path, st))) {
    ::close(fd);
    return kFileReplaced;
  }
  if (ok) {
    // Only the newest holder's token stays in the file; nothing reads it, so
    // it is not forced to disk: a flush here would lengthen every hold. Most
    // tokens are of one length and cover the last one whole; the file is cut
    // only when a longer one was left, as every change of the file's size or
    // times is one more journalled step inside the hold.
    ok = ::pwrite(fd, token.data(), token.size(), 0) == static_cast<ssize_t>(token.size()) &&
         (st.st_size == static_cast<off_t>(token.size()) ||
          ::ftruncate(fd, static_cast<off_t>(token.size())) == 0);
  }
  if (!ok) {
    ::close(fd);  // closing the description also drops a lock taken on it
    return -1;
  }
  return fd;
}

// A busy lock is waited for in the kernel; only an attempt that failed for
// another reason (the file could not be opened or written) pauses here before
// the next. The back-off doubles from a tenth of the base up to a fiftieth of
// the cap (1 ms to 5 ms by default), each pause drawn at random from its upper
// half.
void contention_sleep(int attempt, Clock::time_point deadline) {
  auto remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (remaining <= 0) return;
  const auto& s = config::settings();
  double base = s.lock_contention_backoff_base_seconds / 10;
  double cap = s.lock_contention_backoff_max_seconds / 50;
  double step = std::min(base * std::exp2(std::min(attempt, 1000)), cap);
  thread_local std::minstd_rand jitter(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count())));
  double pause = step * std::uniform_real_distribution<double>(0.5, 1.0)(jitter);
  pause = std::min(pause, remaining);
  if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
}

}  // namespace

bool is_valid_lock_name(std::string_view name) noexcept {
  if (name.empty() || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

FileLock::FileLock(std::string name, std::filesystem::path path, int fd,
                   std::shared_ptr<detail::NameMutex> mutex) noexcept
    : name_(std::move(name)), path_(std::move(path)), fd_(fd), mutex_(std::move(mutex)) {}

FileLock::FileLock(FileLock&& other) noexcept
    : name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      mutex_(std::move(other.mutex_)),
      remove_at_release_(other.remove_at_release_) {}

FileLock::~FileLock() {
  try {
    release();
  } catch (const std::exception&) {
    // A destructor cannot report; the descriptor is closed and the mutex free.
  }
}

void FileLock::release() {
  if (remove_at_release_) {
    remove_at_release_ = false;
    release_and_remove();
    return;
  }
  int err = 0;
  if (fd_ >= 0) {
    if (!set_ofd_lock(fd_, F_UNLCK)) err = errno;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
  }
  if (mutex_) {
    mutex_->unlock();
    forget_if_last(mutex_);
    mutex_.reset();
  }
  if (err != 0) throw_os_error(err, path_.string());
}

void FileLock::release_and_remove() {
  // A read-only lock folder can gain no file either, so nothing piles up there.
  if (fd_ >= 0 && ::unlink(path_.c_str()) != 0 && errno != ENOENT && errno != EROFS) {
    const int err = errno;
    release();
    throw_os_error(err, path_.string());
  }
  release();
}

bool try_lock_descriptor(int fd) noexcept {
  return set_ofd_lock(fd, F_WRLCK);
}

std::filesystem::path lock_file_path(std::string_view name) {
  return config::settings().lock_dir / (std::string(name) + ".lock");
}

FileLock file_lock(std::string_view name, std::optional<double> timeout_seconds) {
  const auto& s = config::settings();
  s.ensure_dirs();
  if (!is_valid_lock_name(name)) {
    throw InvalidArgument("Invalid lock name: " + text::repr(name));
  }
  // A linked lock directory would put every lock file wherever it leads.
  fs::refuse_linked_dir(s.lock_dir);
  double timeout = timeout_seconds.value_or(s.lock_timeout_seconds);
  std::filesystem::path path = lock_file_path(name);
  std::string token =
      std::to_string(static_cast<long long>(::getpid())) + "-" + ids::uuid4_hex() + "\n";

  // One deadline bounds the wait for the mutex and every attempt on the file.
  if (!(timeout > 0)) fail_timeout(path);
  Clock::time_point deadline = deadline_after(timeout);

  std::string key(name);
  std::shared_ptr<NameMutex> mutex = get_thread_lock(key);
  if (Clock::now() >= deadline || !mutex->lock_until(deadline)) fail_timeout(path);

  // From here on the mutex is ours; it goes back on every way out unless the
  // new FileLock takes it over.
  struct MutexHold {
    std::shared_ptr<NameMutex>& m;
    ~MutexHold() {
      if (m) m->unlock();
    }
  } hold{mutex};
  for (int attempt = 0;; ++attempt) {
    int fd = try_lock_file(path, token, deadline);
    if (fd >= 0) return FileLock(std::move(key), std::move(path), fd, std::move(mutex));
    if (Clock::now() >= deadline) fail_timeout(path);
    if (fd != kFileReplaced) contention_sleep(attempt, deadline);
  }
}

std::optional<FileLock> file_lock_for_read(std::string_view name,
                                           std::optional<double> timeout_seconds) {
  try {
    return file_lock(name, timeout_seconds);
  } catch (const LockTimeout&) {
    throw;
  } catch (const OsError& e) {
    if (!means_unwritable(e)) throw;
    return std::nullopt;
  }
}

namespace detail {
std::size_t thread_lock_table_size() {
  std::lock_guard g(table_guard());
  return table().size();
}
}  // namespace detail

}  // namespace kestrova::storage
