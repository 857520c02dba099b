// The one place where the commands of later layers are bound to their entry
// names; each layer adds its `main` here when it becomes part of the build.
#include "kestrova/app/commands.hpp"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/app/manage_services.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/console.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/cli/cli.hpp"
#include "kestrova/dispatch/cli/listings.hpp"
#include "kestrova/dispatch/completion/install.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/usage/readers/registration.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "kestrova/handoff/background.hpp"
#include "kestrova/handoff/notice.hpp"
#include "kestrova/handoff/profiles.hpp"
#include "kestrova/handoff/reserve_check.hpp"
#include "kestrova/handoff/resume.hpp"
#include "kestrova/handoff/successors.hpp"
#include "kestrova/handoff/usage_cache.hpp"
#include "kestrova/hooks/claude_hook.hpp"
#include "kestrova/hooks/codex_hook.hpp"
#include "kestrova/hooks/handoff_services.hpp"
#include "kestrova/hosts/discovered_registration.hpp"
#include "kestrova/hosts/mcp_probe.hpp"
#include "kestrova/hosts/roster.hpp"
#include "kestrova/manage/manage.hpp"
#include "kestrova/memory/vec.hpp"
#include "kestrova/self.hpp"
#include "kestrova/server/server.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/standalone/lifecycle.hpp"
#include "kestrova/storage/dispatch_migration.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::app {

namespace {

// A notice of the quota-handoff core as the hooks render it; a changed
// `checkpoint_saved` renders a copy with that value.
hooks::ReserveNotice reserve_notice(handoff::HandoffNotice found) {
  auto notice = std::make_shared<const handoff::HandoffNotice>(std::move(found));
  auto saved_as = [notice](bool saved) {
    handoff::HandoffNotice copy = *notice;
    copy.checkpoint_saved = saved;
    return copy;
  };
  hooks::ReserveNotice out;
  out.checkpoint_saved = notice->checkpoint_saved;
  out.warning = [saved_as](bool saved) { return saved_as(saved).warning(); };
  out.stop_block_output = [notice] { return handoff::stop_block_output(*notice); };
  out.post_tool_output = [saved_as](bool saved) {
    return handoff::post_tool_output(saved_as(saved));
  };
  return out;
}

// The hooks reach the reserve check, the usage refresh and its switch here.
void install_hook_handoff() {
  hooks::set_handoff_services({
      .usage_checks_enabled =
          [](const std::string& mode) { return handoff::usage_checks_enabled(mode); },
      .prefetch_usage = [](const std::string& cli,
                           double timeout) { handoff::prefetch_usage(cli, timeout); },
      .check_handoff = [](const hooks::HandoffCheck& check) -> std::optional<hooks::ReserveNotice> {
        std::optional<handoff::HandoffNotice> found =
            handoff::check_handoff(check.cli, check.session_id,
                                   {.memory_mode = check.memory_mode,
                                    .timeout_seconds = check.timeout_seconds,
                                    .checkpoint_saved = check.checkpoint_saved,
                                    .checkpoint_tried = check.checkpoint_tried,
                                    .prefetch = check.prefetch,
                                    .min_refresh_seconds = check.min_refresh_seconds,
                                    .cwd = check.cwd});
        if (!found) return std::nullopt;
        return reserve_notice(std::move(*found));
      },
  });
}

}  // namespace

const commands::Table& built_in() {
  static const commands::Table table = [] {
    commands::Table t;
    t.selftest.presets_dir = [] { return dispatch::presets_dir(); };
    t.selftest.adapter_names = [] {
      std::vector<std::string> names;
      for (const auto& adapter : dispatch::load_adapters()) names.push_back(adapter.name);
      return names;
    };
    t.server = &server::main;
    t.selftest.probe_sqlite_vec = memory::probe_sqlite_vec;
    t.dispatch_cli = &dispatch::cli::main;
    t.manage = &manage::main;
    t.codex_hook = &hooks::codex::main;
    t.claude_hook = &hooks::claude::main;
    // A lock wait that reaches its deadline is woken by SIGRTMIN + 4: the
    // process-wide handler is set up here, before any thread runs.
    storage::install_lock_wake_signal();
    // Lower layers that call up into the task runner get their hooks here,
    // before any command runs.
    dispatch::install_runner_hooks();
    dispatch::install_completion_hooks();
    // Standalone sessions resolve their memory project as dispatched jobs do.
    standalone::set_project_resolver(
        [](const std::optional<std::string>& memory_project, const std::string& memory_mode,
           const std::optional<std::string>& workspace, double git_timeout) {
          dispatch::MemoryResolution r = dispatch::resolve_dispatch_memory_project(
              memory_project, memory_mode, workspace, git_timeout);
          return standalone::ProjectResolution{r.key, r.source, r.warnings};
        });
    // The usage framework's reader table gets the built-in readers.
    dispatch::usage::readers::install_readers();
    config::set_dispatch_home_fill(&storage::migrate_legacy_dispatch_home);
    // Leftovers of killed writers are cleared only inside the homes.
    fs::set_sweep_scope(&config::within_homes);
    // The roster's rows for the MCP agent list and `kestrova-dispatch agents`;
    // neither starts an agent's CLI to fill the MCP columns.
    server::dispatch_hooks().describe_agents = [] {
      return hosts::describe_agents({.probe_hosts = false});
    };
    dispatch::cli::set_describe_agents(
        [](bool probe_hosts) { return hosts::describe_agents({.probe_hosts = probe_hosts}); });
    // With probing asked for, the MCP columns come from the agents' own CLIs.
    hosts::set_mcp_columns(&hosts::roster_mcp_columns);
    // Setup lands the agent CLIs it finds on PATH in the roster.
    hosts::set_setup_discovery(&hosts::register_discovered_clis);
    // The fleet snapshot shows each seat's quota from the quota-handoff caches.
    fleet::set_quota_services(fleet::QuotaServices{
        .profile_key =
            [](const dispatch::AdapterConfig& adapter) {
              return handoff::profile_key(adapter.name, adapter.family);
            },
        .refresh_usage_in_background =
            [](const std::string& cli) { return handoff::refresh_usage_in_background(cli); },
        .cached_evaluation = &handoff::cached_evaluation,
        .usage_hint = &handoff::usage_hint,
    });
    // The hooks' reserve notices come from the quota-handoff core.
    install_hook_handoff();
    // The management commands reach the services of other faces through one
    // table; a slot left empty answers "not available in this build".
    manage::set_services(manage_services());
    install_update_notice();
    return t;
  }();
  return table;
}

}  // namespace kestrova::app
