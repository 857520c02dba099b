#include "support/fake_cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "kestrova/base/text.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

namespace {

std::string q(std::string_view s) {
  return text::shlex_quote(s);
}

std::string seconds_text(double seconds) {
  std::ostringstream os;
  os.precision(6);
  os << std::fixed << seconds;
  return os.str();
}

// Splits NUL-terminated fields.
std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      fields.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

}  // namespace

FakeCli::FakeCli() {
  TempHome* home = TempHome::current();
  if (home == nullptr) throw std::logic_error("FakeCli needs a live TempHome or explicit folders");
  bin_dir_ = home->bin_dir();
  log_dir_ = home->root() / "calls";
}

FakeCli::FakeCli(stdfs::path bin_dir, stdfs::path log_dir)
    : bin_dir_(std::move(bin_dir)), log_dir_(std::move(log_dir)) {}

stdfs::path FakeCli::write(std::string_view name, std::string_view script) const {
  stdfs::path path = bin_dir_ / std::string(name);
  write_text(path, "#!/bin/sh\n" + std::string(script));
  stdfs::permissions(path, stdfs::perms::owner_all | stdfs::perms::group_read |
                               stdfs::perms::group_exec | stdfs::perms::others_read |
                               stdfs::perms::others_exec);
  return path;
}

stdfs::path FakeCli::add(std::string_view name, const FakeScript& script_spec) const {
  std::string s;
  if (script_spec.record) {
    // mkdir is atomic, so concurrent calls each get their own numbered record.
    stdfs::create_directories(log_dir_);
    std::string base = q((log_dir_ / std::string(name)).string());
    s += "n=1\n";
    s += "while ! /bin/mkdir " + base + ".\"$n\" 2>/dev/null; do n=$((n+1)); done\n";
    s += "rec=" + base + ".\"$n\"\n";
    s += "printf '%s' \"$(pwd)\" > \"$rec/cwd\"\n";
    s += "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$rec/args\"\n";
    s += ": > \"$rec/env\"\n";
    for (const auto& var : script_spec.record_env) {
      s += "if [ \"${" + var + "+set}\" = set ]; then printf '%s\\0%s\\0' " + q(var) + " \"$" +
           var + "\" >> \"$rec/env\"; fi\n";
    }
    if (script_spec.read_stdin) {
      s += "/bin/cat > \"$rec/stdin\"\n";
    } else {
      s += ": > \"$rec/stdin\"\n";
    }
    // Written last: a record is complete once this file exists.
    s += ": > \"$rec/done\"\n";
  }
  if (!script_spec.out.empty()) s += "printf '%s' " + q(script_spec.out) + "\n";
  if (!script_spec.err.empty()) s += "printf '%s' " + q(script_spec.err) + " >&2\n";
  if (script_spec.sleep_seconds > 0)
    s += "/bin/sleep " + seconds_text(script_spec.sleep_seconds) + "\n";
  if (!script_spec.body.empty()) s += script_spec.body + "\n";
  s += "exit " + std::to_string(script_spec.exit_code) + "\n";
  return write(name, s);
}

stdfs::path FakeCli::print(std::string_view name, std::string_view out, int exit_code) const {
  FakeScript script_spec;
  script_spec.out = std::string(out);
  script_spec.exit_code = exit_code;
  return add(name, script_spec);
}

stdfs::path FakeCli::sleeper(std::string_view name, double seconds) const {
  FakeScript script_spec;
  script_spec.sleep_seconds = seconds;
  return add(name, script_spec);
}

std::vector<FakeCli::Call> FakeCli::calls(std::string_view name) const {
  std::vector<std::pair<long, stdfs::path>> found;
  std::error_code ec;
  const std::string prefix = std::string(name) + ".";
  for (const auto& entry : stdfs::directory_iterator(log_dir_, ec)) {
    std::string file = entry.path().filename().string();
    if (file.rfind(prefix, 0) != 0) continue;
    std::string number = file.substr(prefix.size());
    if (number.empty() || !std::all_of(number.begin(), number.end(), ::isdigit)) continue;
    if (!stdfs::exists(entry.path() / "done")) continue;
    found.emplace_back(std::stol(number), entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<Call> result;
  for (const auto& [n, dir] : found) {
    Call call;
    call.args = split_nul(read_text(dir / "args"));
    call.input = read_text(dir / "stdin");
    call.cwd = read_text(dir / "cwd");
    std::vector<std::string> env = split_nul(read_text(dir / "env"));
    for (std::size_t i = 0; i + 1 < env.size(); i += 2) call.env[env[i]] = env[i + 1];
    result.push_back(std::move(call));
  }
  return result;
}

}  // namespace kestrova::testing
