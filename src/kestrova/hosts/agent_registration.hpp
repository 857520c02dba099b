// Landing one agent CLI in the user roster (agents.json) and, where its CLI
// manages MCP servers, registering the Kestrova server in it; then checking
// that the executable answers, so the report says whether dispatch can route
// to the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;

// How the MCP step of one registration runs. An empty runner or resolver is
// the plain runner or the PATH lookup; an empty server executable is this
// program's own.
struct McpStepOptions {
  bool dry_run = false;
  bool force = false;
  CommandRunner runner;
  Resolver resolver;
  UserHome user_home;
  std::optional<std::string> runtime_exe;
};

// The MCP step for a host of the host table: {action, cli[, command|detail]},
// or the JSON host writer's own record for Cursor and OpenCode. A listing that
// failed (or a host file that cannot be judged) is "error" with the status
// detail; one that worked and shows only the former-name entry registers as
// usual and leaves that entry alone.
Json ensure_mcp(const std::string& cli_name, const McpStepOptions& options);
// The best-effort MCP step for any other CLI: skipped when it is not on PATH
// or has no MCP-management command, else a generic `mcp add` naming `name` as
// the caller.
Json ensure_generic_mcp(const std::string& name, const std::string& bin_name,
                        const McpStepOptions& options);

// The applied capability list: "general" first, then the requested names
// (trimmed, lower-cased, repeats dropped) in order. Fails with InvalidArgument
// for names routing does not know, then for heavy ones without `confirm`.
std::vector<std::string> resolve_register_capabilities(
    const std::optional<std::vector<std::string>>& values, bool confirm = false);
// The routing weight of each capability but "general", in list order.
std::vector<std::pair<std::string, std::int64_t>> capability_weights(
    const std::vector<std::string>& capabilities);

// {binary_present, version, detail}: whether `bin_name` resolves and the first
// line of what its `--version` printed. Runs at most that one command.
Json verify_binary(const std::string& bin_name, const CommandRunner& runner,
                   const Resolver& resolver);

// One agent CLI to add to the user roster, as `kestrova register` asks for it.
struct RegisterRequest {
  std::string name;
  std::string bin_name;
  std::optional<std::vector<std::string>> capabilities;  // none: not given
  bool confirm = false;
  std::optional<std::string> display_name;
  std::optional<std::string> family;
  std::int64_t routing_priority = 40;
  bool dry_run = false;
  bool force = false;
};

// A registration with what it runs through.
struct RegisterOptions : RegisterRequest {
  CommandRunner runner;                    // empty: the plain runner; a probe cache is shared
  Resolver resolver;                       // empty: the PATH lookup
  UserHome user_home;                      // where host configuration files are read and written
  std::optional<std::string> runtime_exe;  // the server the MCP entry starts
};

// The registration report: ok, version, dry_run, roster, mcp, verify,
// capabilities, path. Refused input fails with InvalidArgument before anything
// is written (name, bin, priority, a preset's other bin, capabilities, then
// the roster writer's own refusals); a missing executable or a failed MCP step
// is reported, never raised, and the roster entry stays.
Json register_agent(const RegisterOptions& options);

}  // namespace kestrova::hosts
