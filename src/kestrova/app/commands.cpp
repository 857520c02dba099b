// The one place where the commands of later layers are bound to their entry
// names; each layer adds its `main` here when it becomes part of the build.
#include "kestrova/app/commands.hpp"

#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/cli/cli.hpp"
#include "kestrova/dispatch/cli/listings.hpp"
#include "kestrova/dispatch/completion/install.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/usage/readers/registration.hpp"
#include "kestrova/hosts/roster.hpp"
#include "kestrova/memory/vec.hpp"
#include "kestrova/server/server.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/standalone/lifecycle.hpp"
#include "kestrova/storage/dispatch_migration.hpp"

namespace kestrova::app {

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
    // The roster's rows for the MCP agent list and `kestrova-dispatch agents`;
    // neither starts an agent's CLI to fill the MCP columns.
    server::dispatch_hooks().describe_agents = [] {
      return hosts::describe_agents({.probe_hosts = false});
    };
    dispatch::cli::set_describe_agents(
        [](bool probe_hosts) { return hosts::describe_agents({.probe_hosts = probe_hosts}); });
    // Not yet part of this build: the management command line and the two
    // hook programs.
    return t;
  }();
  return table;
}

}  // namespace kestrova::app
