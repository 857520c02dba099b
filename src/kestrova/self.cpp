#include "kestrova/self.hpp"

#include <system_error>

namespace kestrova::self {

namespace {

struct ProcessState {
  std::vector<std::string> argv;
  std::optional<stdfs::path> executable;
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

}  // namespace

const std::vector<std::string>& argv() {
  return state().argv;
}

void set_argv(std::vector<std::string> args) {
  state().argv = std::move(args);
}

const stdfs::path& executable_path() {
  ProcessState& s = state();
  if (!s.executable) s.executable = reported_executable().value_or(stdfs::path());
  return *s.executable;
}

void set_executable_path(stdfs::path path) {
  state().executable = std::move(path);
}

std::optional<stdfs::path> reported_executable() {
  std::error_code ec;
  stdfs::path p = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace kestrova::self
