// The self-test: one pass over what every command relies on, reported as one
// JSON line.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrova::selftest {

namespace stdfs = std::filesystem;

// What the vector extension answered in a fresh in-memory database.
struct VecProbe {
  std::string version;  // select vec_version()
  double distance = 0;  // cosine distance of the test vector with itself
};

// The services the self-test asks of later layers. An unset service reports
// what a missing part reports: no vector extension (the runtime error), no
// presets directory, an empty adapter table.
struct Hooks {
  std::function<VecProbe()> probe_sqlite_vec;
  std::function<stdfs::path()> presets_dir;
  std::function<std::vector<std::string>()> adapter_names;  // keys of load_adapters()
};

// The checked findings, each list sorted by code point.
struct Report {
  std::string sqlite_vec;
  std::vector<std::string> presets;
  std::vector<std::string> adapters;
};

// The test vector: the float32 values 1.0 and 0.0 in native byte order.
std::string test_vector();

// The `*.json` entry names of `dir` (dot names and directories included),
// sorted; none when `dir` is not a directory.
std::vector<std::string> list_presets(const stdfs::path& dir);

// Runs every check in order and throws the first failure: the hooks' own
// errors, then an AssertionError without a message (no preset, no adapter, a
// distance other than 0), then one whose message is `executable`.
Report check(const Hooks& hooks, const stdfs::path& executable);

// The report as its line: keys sqlite_vec, presets, adapters, executable_exists;
// ", " and ": " separators, ASCII only, a line feed at the end.
std::string result_line(const Report& report);

// `check`, then the line on standard output; returns 0.
int run(const Hooks& hooks, const stdfs::path& executable);

}  // namespace kestrova::selftest
