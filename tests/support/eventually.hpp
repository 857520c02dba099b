// Bounded waits for what another process does in its own time.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"

namespace kestrova::testing {

// Waits until `pred` holds, checking every 10 ms for at most 20 s; whether it
// held at the end.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Whether `pid` names a live process (a zombie counts as gone).
inline bool process_alive(long long pid) {
  if (pid <= 0) return false;
  auto stat = fs::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

// Waits until the clock of the file system that holds `dir` has moved past
// the moment of the call: every file changed before then has times older
// than any the file system gives from now on, which is when a cache may
// take its stamp as settled. A bounded wait on the file system's own
// clock, never a sleep of a guessed length; whether the clock moved.
[[nodiscard]] inline bool file_system_tick(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / ".file-system-tick";
  const std::int64_t start = fs::file_system_now(probe);
  const bool moved = eventually([&] { return fs::file_system_now(probe) > start; });
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return moved;
}

}  // namespace kestrova::testing
