// Named cross-process locks on persistent lock files in the home's `.locks`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::storage {

// A held named lock; released (operating-system lock first, then the
// in-process mutex) when destroyed.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  friend FileLock file_lock(std::string_view name, std::optional<double> timeout_seconds);
  FileLock(std::string name, int fd) noexcept;
  std::string name_;
  int fd_ = -1;
};

// Takes the lock `name` (one safe file-name component), waiting at most
// `timeout_seconds` (default: the settings' lock time-out). Fails with
// LockTimeout "Could not acquire lock: <lock file path>".
FileLock file_lock(std::string_view name, std::optional<double> timeout_seconds = std::nullopt);

}  // namespace kestrova::storage
