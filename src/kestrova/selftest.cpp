#include "kestrova/selftest.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/console.hpp"

namespace kestrova::selftest {

namespace {

// A failed check of the self-test; its message may be empty.
class AssertionFailed : public Error {
 public:
  using Error::Error;
  const char* kind_name() const noexcept override { return "AssertionError"; }
};

VecProbe probe_or_missing(const Hooks& hooks) {
  if (!hooks.probe_sqlite_vec) {
    throw RuntimeError("sqlite-vec is required for semantic memory recall");
  }
  return hooks.probe_sqlite_vec();
}

bool names_something(const stdfs::path& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string test_vector() {
  const float values[2] = {1.0f, 0.0f};
  std::string out(sizeof values, '\0');
  std::memcpy(out.data(), values, sizeof values);
  return out;
}

std::vector<std::string> list_presets(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return names;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // No FNM_PERIOD: a name beginning with a dot matches too.
    if (fnmatch("*.json", name.c_str(), 0) == 0) names.push_back(std::move(name));
  }
  // UTF-8 byte order is code point order.
  std::sort(names.begin(), names.end());
  return names;
}

Report check(const Hooks& hooks, const stdfs::path& executable) {
  Report report;
  VecProbe probe = probe_or_missing(hooks);
  report.sqlite_vec = probe.version;
  if (hooks.adapter_names) report.adapters = hooks.adapter_names();
  std::sort(report.adapters.begin(), report.adapters.end());
  if (hooks.presets_dir) report.presets = list_presets(hooks.presets_dir());
  if (report.presets.empty() || report.adapters.empty() || !(probe.distance == 0)) {
    throw AssertionFailed("");
  }
  if (!names_something(executable)) throw AssertionFailed(executable.string());
  return report;
}

std::string result_line(const Report& report) {
  json::Json line = json::Json::object();
  line["sqlite_vec"] = report.sqlite_vec;
  line["presets"] = report.presets;
  line["adapters"] = report.adapters;
  line["executable_exists"] = true;
  return json::dump(line) + "\n";
}

int run(const Hooks& hooks, const stdfs::path& executable) {
  console::write_out(result_line(check(hooks, executable)));
  return 0;
}

}  // namespace kestrova::selftest
