// Named cross-process locks on persistent lock files in the home's `.locks`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrova::storage {

namespace detail {
struct NameMutex;
}  // namespace detail

// A held named lock: the in-process mutex of the name plus an exclusive
// open-file-description lock on `<lock_dir>/<name>.lock`. Released (operating-
// system lock and descriptor first, then the mutex) by `release()` or, quietly,
// when destroyed.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock now. An unlock or close failure is thrown as its OsError
  // after the mutex has been given back. A second call does nothing.
  void release();

  // Removes the lock file while the lock is still held, then releases as
  // `release()` does. For a name that will not be needed again: a process that
  // was waiting on the removed file finds it gone and locks the file the name
  // has by then, so the lock still admits one holder at a time. A removal that
  // fails is thrown (after the release) as its OsError.
  void release_and_remove();

  // Makes every later release of this lock (also the quiet one of the
  // destructor) remove the lock file first, as `release_and_remove` does: for
  // names of which a home makes one per thing that comes and goes (a job),
  // whose files would otherwise pile up for good.
  void remove_at_release() noexcept { remove_at_release_ = true; }

  // The lock name and the full path of its lock file.
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  bool held() const noexcept { return mutex_ != nullptr; }

 private:
  friend FileLock file_lock(std::string_view name, std::optional<double> timeout_seconds);
  FileLock(std::string name, std::filesystem::path path, int fd,
           std::shared_ptr<detail::NameMutex> mutex) noexcept;
  std::string name_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::shared_ptr<detail::NameMutex> mutex_;
  bool remove_at_release_ = false;
};

// True when `name` is one safe file-name component: letters, digits, `.`, `_`
// and `-`, not starting with `.` and without `..`.
bool is_valid_lock_name(std::string_view name) noexcept;

// Installs, once per process, the handler of the signal that ends a blocking
// lock wait at its deadline (SIGRTMIN + 4, aimed at the waiting thread by a
// timer) and returns the signal. The handler does nothing and is installed
// without SA_RESTART, so that the wait returns. The program's start-up calls
// this before any thread runs; the first wait calls it too, for a process
// that does not go through start-up.
int install_lock_wake_signal();

// The lock file of `name` under the installed settings' lock directory.
std::filesystem::path lock_file_path(std::string_view name);

// Takes the lock `name`, waiting at most `timeout_seconds` (default: the
// settings' lock time-out; 0 or less fails at once) for the mutex and the lock
// file together. Runs `ensure_dirs` first. An unsafe name fails with
// InvalidArgument before any file is opened; no lock in time fails with
// LockTimeout "Could not acquire lock: <lock file path>". Not re-entrant: asking
// again for a name this process holds waits out the time-out. Where the lock
// folder cannot hold a writable lock file (read-only, or not this user's to
// write) the call fails at once with an OsError (PermissionDenied for modes)
// whose message names the lock folder: a writer never goes on without its
// exclusive lock, and a read takes no lock at all.
FileLock file_lock(std::string_view name, std::optional<double> timeout_seconds = std::nullopt);

// The lock a read takes so that it never meets a writer's change half made:
// `file_lock(name, timeout_seconds)`, or none where the lock folder cannot
// hold a writable lock file (a read-only home), since a read answers from
// what is stored there and no writer of this user can take the lock either.
// Every other failure is thrown as `file_lock` throws it.
std::optional<FileLock> file_lock_for_read(std::string_view name,
                                           std::optional<double> timeout_seconds = std::nullopt);

// Takes an exclusive open-file-description lock on the whole of the open file
// `fd` when no other holds one, without waiting; true once it is held. It is
// released by closing `fd`. No in-process mutex is involved: every thread
// must lock through a descriptor of its own opening.
bool try_lock_descriptor(int fd) noexcept;

// Runs `body` while holding `name`; a release failure after a normal end is
// thrown, a failure of `body` passes on unchanged.
template <class Body>
decltype(auto) with_file_lock(std::string_view name, std::optional<double> timeout_seconds,
                              Body&& body) {
  FileLock lock = file_lock(name, timeout_seconds);
  if constexpr (std::is_void_v<decltype(std::forward<Body>(body)())>) {
    std::forward<Body>(body)();
    lock.release();
  } else {
    auto result = std::forward<Body>(body)();
    lock.release();
    return result;
  }
}

namespace detail {
// Number of live entries in the process's name-to-mutex table (tests).
std::size_t thread_lock_table_size();
}  // namespace detail

}  // namespace kestrova::storage
