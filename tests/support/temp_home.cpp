#include "support/temp_home.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "support/eventually.hpp"

namespace kestrova::testing {

namespace {

// The newest live TempHome; each one remembers the one it shadows.
TempHome* g_current = nullptr;

// Sanitizer settings of the test process travel to the children so that a
// sanitized binary started by a test reports the way the test itself does.
constexpr const char* kPassThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                        "TSAN_OPTIONS"};

// Gives the owner full rights on every folder below `root`, so that a test
// which made something read-only does not leave its tree behind.
void make_removable(const stdfs::path& root) {
  std::error_code ec;
  stdfs::permissions(root, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  for (auto it = stdfs::recursive_directory_iterator(
           root, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
  }
}

// The processes that still work in the home `home` (a background job's
// detached supervisor and its agent, which outlive the test that started
// them), found by the home in their environment.
std::vector<pid_t> processes_of_home(const stdfs::path& home) {
  const std::string entry = "KESTROVA_HOME=" + home.string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator("/proc", ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::optional<std::string> environ;
    try {
      environ = fs::read_file_if_exists(it->path() / "environ");
    } catch (const std::exception&) {
      continue;  // another user's process, or one that just ended
    }
    if (!environ) continue;
    for (std::string_view rest = *environ; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      if (rest.substr(0, end) == entry) {
        out.push_back(pid);
        break;
      }
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return out;
}

// Ends what a test left running in its home before the home is removed, so
// that no late write makes its folders again (a job's lock, its log).
void end_processes_of_home(const stdfs::path& home, const stdfs::path& jobs) {
  std::error_code ec;
  if (stdfs::is_empty(jobs, ec) || ec) return;  // no job was made: nothing was detached
  const std::vector<pid_t> left = processes_of_home(home);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  for (pid_t pid : left) eventually([pid] { return !process_alive(pid); });
}

}  // namespace

TempDirectory::TempDirectory(std::string_view prefix, const std::optional<stdfs::path>& parent) {
  std::string pattern =
      (parent.value_or(stdfs::temp_directory_path()) / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  // Canonical, so that paths compared with what a child prints (getcwd, git) match.
  path_ = stdfs::canonical(pattern);
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempDirectory::~TempDirectory() {
  if (path_.empty()) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
  if (ec) {
    make_removable(path_);
    stdfs::remove_all(path_, ec);
  }
}

stdfs::path write_text(const stdfs::path& path, std::string_view content) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<json::Json> read_jsonl(const stdfs::path& path) {
  std::vector<json::Json> out;
  if (!stdfs::exists(path)) return out;
  for (const std::string& line : text::splitlines(read_text(path))) {
    if (!text::strip(line).empty()) out.push_back(json::parse(line));
  }
  return out;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a name touched twice ends with its oldest value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempHome::TempHome(TempHomeOptions options) : dir_("kestrova-home-") {
  for (const char* sub : {"home", "dispatch", "user", "bin", "tmp"}) {
    stdfs::create_directory(root() / sub);
  }
  env_ = {
      {"KESTROVA_HOME", home().string()}, {"AGENT_DISPATCH_HOME", dispatch_home().string()},
      {"HOME", user_home().string()},     {"PATH", bin_dir().string() + ":/usr/bin:/bin"},
      {"TMPDIR", tmp_dir().string()},     {"TZ", "UTC"},
  };
  for (const char* name : kPassThrough) {
    if (const char* value = ::getenv(name)) env_[name] = value;
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }
  // Keep the record that was in force so that it comes back afterwards. Building
  // it only reads the environment; a record that cannot be built is not restored.
  try {
    previous_ = config::settings();
  } catch (const std::exception&) {
  }
  if (options.install_settings) install_settings();
  outer_ = g_current;
  g_current = this;
}

TempHome::~TempHome() {
  // Unlink from the chain even when homes end out of order.
  if (g_current == this) {
    g_current = outer_;
  } else {
    for (TempHome* h = g_current; h != nullptr; h = h->outer_) {
      if (h->outer_ == this) {
        h->outer_ = outer_;
        break;
      }
    }
  }
  if (installed_ && previous_) {
    try {
      config::install_settings(*previous_);
    } catch (const std::exception&) {
    }
  }
  end_processes_of_home(home(), dispatch_home() / "jobs");
}

TempHome* TempHome::current() noexcept {
  return g_current;
}

EnvMap TempHome::env_with(const std::map<std::string, std::optional<std::string>>& changes) const {
  EnvMap result = env_;
  for (const auto& [name, value] : changes) {
    if (value) {
      result[name] = *value;
    } else {
      result.erase(name);
    }
  }
  return result;
}

void TempHome::set_env(const std::string& name, const std::string& value) {
  env_[name] = value;
}

void TempHome::unset_env(const std::string& name) {
  env_.erase(name);
}

void TempHome::install_settings() {
  config::Settings settings = config::Settings::from_env(env_);
  config::install_settings(settings);
  installed_ = std::move(settings);
}

const config::Settings& TempHome::settings() const {
  if (!installed_) throw std::logic_error("TempHome: no settings record was installed");
  return *installed_;
}

stdfs::path TempHome::write(const stdfs::path& rel, std::string_view content) const {
  return write_text(root() / rel, content);
}

}  // namespace kestrova::testing
