#include "support/temp_home.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "kestrova/base/text.hpp"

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

}  // namespace

TempDirectory::TempDirectory(std::string_view prefix) {
  std::string pattern = (stdfs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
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
