// `kestrova setup` and `kestrova doctor` as library entries: each returns its
// report map, which the management command line prints.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/codex_trust.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;

// Every host file that set-up may edit itself or have a host's command edit.
std::vector<stdfs::path> host_files(const stdfs::path& home);
// The host whose file `file` (one of `host_files`) is.
std::string host_of_file(const stdfs::path& home, const stdfs::path& file);

// Whether this runs as the packaged executable: the process-wide flag, then
// the build's own marker (a build option, on by default).
bool is_frozen_binary();
void set_frozen_flag(bool frozen);

// "preemptive", "reactive-only" or "disabled".
std::string usage_mode_for_adapter(
    const dispatch::AdapterConfig& adapter,
    const std::optional<dispatch::usage::UsageConfig>& usage_config = {});
// Why the adapter's usage reader is off, or none.
std::optional<std::string> usage_reason_for_adapter(
    const dispatch::AdapterConfig& adapter,
    const std::optional<dispatch::usage::UsageConfig>& usage_config = {});

struct SetupOptions {
  std::string mode = "auto";
  std::optional<std::vector<std::string>> cli_names;
  bool dry_run = false;
  bool force = false;
  bool install_hooks = true;
  std::optional<bool> discover;  // none: only when `cli_names` is none
  CommandRunner runner;          // empty: the plain runner
  Resolver resolver;             // empty: the PATH lookup
  UserHome user_home;
  std::optional<stdfs::path> policy_file;
  std::optional<std::string> runtime_exe;
  std::optional<std::map<std::string, std::string>> path_bins;
  // The project folder a host that loads its servers per project is judged
  // in (the Grok CLI on npm); none: the current folder.
  std::optional<stdfs::path> cwd;
};

// Registration of the agent CLIs found on PATH, which the agent roster
// provides; until it is set, discovery adds no rows.
struct DiscoveryRequest {
  bool dry_run = false;
  bool force = false;
  CommandRunner runner;
  Resolver resolver;
  stdfs::path user_home;
  std::string runtime_exe;
  std::optional<std::map<std::string, std::string>> path_bins;
  // Only these CLIs (as `setup --cli gemini` asks), each "not_installed" when
  // it is not found, and no suggestions; none: every CLI discovery finds.
  std::optional<std::vector<std::string>> only;
};
using DiscoveryHook = std::function<std::vector<Json>(const DiscoveryRequest&)>;
void set_setup_discovery(DiscoveryHook hook);

// ok, version, mode, dry_run, policy_file, actions. Fails with InvalidArgument
// for an invalid mode or unknown host names, before anything is written.
Json setup(const SetupOptions& options = {});

struct DoctorOptions {
  CommandRunner runner;
  Resolver resolver;
  UserHome user_home;
  std::optional<stdfs::path> policy_file;
  std::optional<stdfs::path> cwd;
  bool probe_hosts = true;
  // How long Codex's app-server may take to say whether it trusts the hooks.
  std::chrono::milliseconds codex_trust_timeout = CODEX_TRUST_TIMEOUT;
};

// ok, version, executable, frozen, remote, policy, policy_error,
// configured_hosts, available_workers, available_worker_families,
// checkpoint_approvals, issues, warnings, clis, workers, memory. Writes nothing.
Json doctor(const DoctorOptions& options = {});

}  // namespace kestrova::hosts
