// Temporary folders and the per-test home: a private KESTROVA_HOME, dispatch
// home, user HOME and PATH folder, with the settings record installed for the test.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/config.hpp"

namespace kestrova::testing {

namespace stdfs = std::filesystem;
using EnvMap = std::map<std::string, std::string>;

// A fresh directory (mode 0700) under the system temporary folder (or under
// `parent`), removed with everything in it on destruction (read-only folders
// inside are made writable first).
class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix = "kestrova-test-",
                         const std::optional<stdfs::path>& parent = std::nullopt);
  ~TempDirectory();
  TempDirectory(TempDirectory&& other) noexcept;
  TempDirectory& operator=(TempDirectory&&) = delete;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const stdfs::path& path() const noexcept { return path_; }
  // `path() / rel`, for brevity in tests.
  stdfs::path operator/(const stdfs::path& rel) const { return path_ / rel; }

 private:
  stdfs::path path_;
};

// Writes `content` to `path`, creating missing parent folders; returns `path`.
stdfs::path write_text(const stdfs::path& path, std::string_view content);
// The whole content of `path`; fails the current test (and returns "") when unreadable.
std::string read_text(const stdfs::path& path);
// The records of a JSON Lines file, blank lines skipped; none when it is missing.
std::vector<json::Json> read_jsonl(const stdfs::path& path);

// Sets and unsets variables of this process's own environment and puts every
// touched variable back on destruction. Prefer passing environment maps; use
// this only for code that reads the process environment itself.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct TempHomeOptions {
  // Variables added to (or, with an empty optional, removed from) the base map
  // before the settings record is built.
  std::map<std::string, std::optional<std::string>> env{};
  // Build the settings record from the map and install it for the test.
  bool install_settings = true;
};

// A temporary tree for one test:
//   <root>/home      KESTROVA_HOME
//   <root>/dispatch  AGENT_DISPATCH_HOME
//   <root>/user      HOME (no ~/.gitconfig or other dot files of the developer)
//   <root>/bin       a private PATH folder; PATH = <root>/bin:/usr/bin:/bin
//   <root>/tmp       TMPDIR
// The environment map holds only these, TZ=UTC, and the sanitizer options of this
// process (so sanitized children behave like the test binary). It never inherits
// anything else. The process environment is not changed. While alive, the
// newest TempHome is `current()`, which the other harness helpers default to.
class TempHome {
 public:
  explicit TempHome(TempHomeOptions options = {});
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The innermost live TempHome, or null.
  static TempHome* current() noexcept;

  const stdfs::path& root() const noexcept { return dir_.path(); }
  stdfs::path home() const { return root() / "home"; }
  stdfs::path dispatch_home() const { return root() / "dispatch"; }
  stdfs::path user_home() const { return root() / "user"; }
  stdfs::path bin_dir() const { return root() / "bin"; }
  stdfs::path tmp_dir() const { return root() / "tmp"; }

  // The environment for child processes and for building settings.
  const EnvMap& env() const noexcept { return env_; }
  // A copy of env() with `changes` applied (an empty optional removes the name).
  EnvMap env_with(const std::map<std::string, std::optional<std::string>>& changes) const;
  // Changes the map; call install_settings() to rebuild the record from it.
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);

  // Builds the record from env() and installs it for this process.
  void install_settings();
  // The record built by the last install_settings() (fails when none was installed).
  const config::Settings& settings() const;

  // Writes a file at `root() / rel` (parents created); returns its path.
  stdfs::path write(const stdfs::path& rel, std::string_view content) const;

 private:
  TempDirectory dir_;
  EnvMap env_;
  std::optional<config::Settings> installed_;
  std::optional<config::Settings> previous_;
  TempHome* outer_ = nullptr;
};

// A test fixture owning a TempHome, built before the test body runs.
class HomeTest : public ::testing::Test {
 protected:
  explicit HomeTest(TempHomeOptions options = {}) : home_(std::move(options)) {}
  TempHome& home() noexcept { return home_; }
  const EnvMap& env() const noexcept { return home_.env(); }

 private:
  TempHome home_;
};

}  // namespace kestrova::testing
