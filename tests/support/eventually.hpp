// Bounded waits for what another process does in its own time.
#pragma once

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace kestrova::testing
