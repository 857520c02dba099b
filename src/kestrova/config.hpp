// The process-wide settings record, read once from the environment, and the
// home directory layout and dispatch directory it owns.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::config {

using EnvMap = std::map<std::string, std::string>;
namespace stdfs = std::filesystem;

// Every deployment-specific value, read from the environment in a fixed order.
// Building it only reads the environment; it touches no file.
struct Settings {
  stdfs::path home;
  stdfs::path state_file;
  stdfs::path audit_file;
  stdfs::path offline_queue_file;
  stdfs::path spool_dir;
  stdfs::path dead_letter_file;
  stdfs::path compiled_truth_dir;
  stdfs::path lock_dir;
  stdfs::path events_file;
  stdfs::path subscriptions_file;
  stdfs::path orchestration_file;
  stdfs::path memory_db_file;
  std::string memory_model_url;
  std::string memory_embedding_model;
  std::string memory_consolidation_model;
  double memory_model_timeout_seconds = 60;
  std::string ssh_host;
  std::string remote_root;
  std::string remote_env_file;
  std::string remote_write_script;
  std::string remote_consolidate_script;
  std::string remote_truth_subdir;
  std::string ssh_bin;
  long long ssh_connect_timeout = 10;
  long long focus_stale_seconds = 7200;
  double remote_cache_ttl_seconds = 30;
  double lock_timeout_seconds = 5;
  double queue_lock_timeout_seconds = 30;
  double lock_contention_backoff_base_seconds = 0.01;
  double lock_contention_backoff_max_seconds = 0.25;
  double lock_stale_seconds = 60;
  std::string worker_id;
  long long worker_poll_seconds = 30;
  long long worker_claim_stale_seconds = 300;
  bool worker_allow_orchestrator = false;
  std::vector<std::string> allowed_repos;
  // The OAuth client the Claude Code usage reader renews a login with
  // (`KESTROVA_CLAUDE_OAUTH_CLIENT_ID`; blank gives Claude Code's public client).
  std::string claude_oauth_client_id;
  // The environment the record was read from (not a setting of its own).
  EnvMap env;

  // Reads every field from `env` in order; the first failing check throws its
  // InvalidArgument.
  static Settings from_env(const EnvMap& env);

  // Remote sync is on only when both the SSH host and the remote root are set.
  bool remote_enabled() const noexcept { return !ssh_host.empty() && !remote_root.empty(); }

  // Creates the home layout (home, compiled-truth, .locks, spools) with mode
  // 0700. The first call in a process for this home also brings the files
  // directly in the home and the compiled-truth tree to 0600/0700; later calls
  // only re-create what is missing. Fails with OsError when a directory cannot
  // be made; refused mode changes are ignored. No link out of the home is
  // followed.
  void ensure_dirs() const;
};

// The record of this process, built from the process environment at first use.
// A failing check throws its InvalidArgument (and is retried on the next call).
const Settings& settings();

// Replaces the record of this process (tests build one from a map and install
// it). Also resets the once-per-process permission walk.
void install_settings(Settings s);

// The environment map the settings of this process were read from.
const EnvMap& environment();

// The default memory model server: the local Ollama port on IPv4 loopback.
inline constexpr std::string_view kDefaultMemoryModelUrl = "http://127.0.0.1:11434";

// Claude Code's own public OAuth client id.
inline constexpr std::string_view kDefaultClaudeOAuthClientId =
    "3f7e0b2c-8a46-4c1d-b5e0-27c3a9f10d68";

// The remote-sync variables with their defaults, in order.
const std::vector<std::pair<std::string, std::string>>& remote_env_defaults();
// The eight remote-sync variable names passed through to a server host.
const std::vector<std::string>& remote_env_vars();

// `env_get` over `env` with the default `fallback`.
std::string env_value(const EnvMap& env, std::string_view name, std::string_view fallback = "");
// A remote text setting with its default from `remote_env_defaults()`.
std::string remote_env(const EnvMap& env, std::string_view name);
// A positive number: "<name> must be a number" / "<name> must be greater than 0".
double positive_float_env(const EnvMap& env, std::string_view name, std::string_view fallback);
// 1/true/yes/on or 0/false/no/off (trimmed, any case); empty gives `fallback`;
// else "<name> must be true or false".
bool env_bool(const EnvMap& env, std::string_view name, bool fallback = false);

// The user's home directory: `HOME` when set, else the password database.
stdfs::path user_home(const EnvMap& env);
// A leading "~" or "~/" replaced by the user's home; nothing else expanded.
stdfs::path expand_user(const EnvMap& env, std::string_view path);
// `KESTROVA_HOME` (tilde expanded, not made absolute), else ~/.kestrova.
stdfs::path default_home(const EnvMap& env);
// The same over the process environment, read afresh.
stdfs::path default_home();

// Brings the tree at `path` to directories 0700 and files 0600, top-down.
// Links are never followed or changed through; a missing `path` (or a link at
// `path`) is left alone; refused mode changes are ignored.
void chmod_tree_0600(const stdfs::path& path);

// The dispatch home: `AGENT_DISPATCH_HOME` (tilde expanded) when non-empty,
// else `dispatch` in the default home; at the default location it first runs
// the one-time legacy migration. Reads the process environment at every call.
stdfs::path dispatch_home();
// The same over `env` (the migration's lock still uses the installed settings).
stdfs::path dispatch_home(const EnvMap& env);

// Whether `dir` lies in one of the homes of the installed settings (the home
// or the dispatch home, either reached through a link of the home itself):
// the folders where the program may clear what its killed writers left.
// False when the settings cannot be read.
bool within_homes(const stdfs::path& dir) noexcept;

// ~/.claude/agent-dispatch, where the dispatcher kept its files before.
stdfs::path legacy_dispatch_home();
stdfs::path legacy_dispatch_home(const EnvMap& env);

// The one-time fill of `target` from `legacy` that `dispatch_home()` runs at
// the default location. It takes a named lock, which the ground cannot, so
// start-up sets it (storage's `migrate_legacy_dispatch_home`); unset, nothing
// is filled.
using DispatchHomeFill = bool (*)(const stdfs::path& target,
                                  const std::optional<stdfs::path>& legacy);
void set_dispatch_home_fill(DispatchHomeFill fill);

}  // namespace kestrova::config
