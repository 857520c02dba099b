// Copy-only import of a former Parlowen data directory into the home. The
// source is only ever read; the home only gains or replaces files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/errors.hpp"

namespace kestrova::manage {

namespace stdfs = std::filesystem;

// A refusal, raised before anything was written.
class ImportRefused : public Error {
 public:
  using Error::Error;
  const char* kind_name() const noexcept override { return "ImportRefused"; }
};

struct ImportResult {
  stdfs::path source;  // real paths
  stdfs::path target;
  // Top-level name to (files, bytes) copied under it.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> entries;
  std::vector<std::string> overwritten;       // relative paths, in copy order
  std::vector<std::string> skipped_symlinks;  // relative paths, in walk order
  // Pipes, sockets, devices, and files whose place in the home is a directory.
  std::vector<std::string> skipped_special;

  std::int64_t files() const;
  std::int64_t bytes() const;
};

// ~/.parlowen (no setting moves it).
stdfs::path default_source();

// Copies `source` (none: `default_source()`) into the home `target`. Refuses
// (ImportRefused) a missing source, the same or nested directories, and a
// home that already has data unless `force`; OS errors pass through.
ImportResult import_parlowen(const stdfs::path& target,
                             const std::optional<stdfs::path>& source = std::nullopt,
                             bool force = false);

// The text report, lines joined by "\n" without a final line end.
std::string format_result(const ImportResult& result);

// Whether `child` is `parent` or below it, component by component, without
// touching the disk; `fold_case` compares as Windows does.
bool is_inside(const stdfs::path& child, const stdfs::path& parent, bool fold_case = false);

// Whether the home holds anything but empty directories and `.locks` folders.
bool has_data(const stdfs::path& target);

}  // namespace kestrova::manage
