// The process-wide settings record, read once from the environment, and the
// home directory layout it owns.
#pragma once

#include <filesystem>
#include <map>
#include <string>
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

  // Reads every field from `env` in order; the first failing check throws its
  // InvalidArgument.
  static Settings from_env(const EnvMap& env);

  // Remote sync is on only when both the SSH host and the remote root are set.
  bool remote_enabled() const noexcept { return !ssh_host.empty() && !remote_root.empty(); }

  // Creates the home layout with private modes. The first call in a process
  // walks the whole home; later calls only re-create what is missing.
  void ensure_dirs() const;
};

// The record of this process, built from the process environment at first use.
const Settings& settings();

// Replaces the record of this process (tests, and the entry once it has read
// the environment). Also resets the once-per-process permission walk.
void install_settings(Settings s);

// The environment map the settings of this process were read from.
const EnvMap& environment();

}  // namespace kestrova::config
