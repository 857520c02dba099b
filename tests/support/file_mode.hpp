// The permission bits of a file, for tests that check what the program created.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace kestrova::testing {

// The mode bits (permissions, set-id and sticky: & 07777) of `p` itself, not of a
// link's target; 0 when `p` does not exist, so an expected mode never matches it.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kestrova::testing
