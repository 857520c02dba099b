// Small helpers for tests over host files in a temporary home.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "kestrova/base/text.hpp"
#include "support/file_mode.hpp"

namespace kestrova::hosts::testing {

namespace stdfs = std::filesystem;

// Every entry below `root`: its kind, bytes and modification time, so that a
// run that must touch nothing can be checked to have touched nothing.
inline std::map<std::string, std::string> snapshot_tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!stdfs::exists(root, ec)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      std::string bytes;
      if (FILE* f = std::fopen(it->path().c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
      }
      entry += ":" + bytes;
    }
    out[it->path().lexically_relative(root).string()] = entry;
  }
  return out;
}

// The backups beside `file` (names that begin with its stem and end ".bak").
inline std::vector<stdfs::path> backups_of(const stdfs::path& file) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  const std::string stem = file.stem().string() + ".";
  for (const auto& entry : stdfs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (text::starts_with(name, stem) && text::ends_with(name, ".bak")) out.push_back(entry.path());
  }
  return out;
}

using kestrova::testing::mode_of;

}  // namespace kestrova::hosts::testing
