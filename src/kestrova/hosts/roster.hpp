// What the roster knows of each agent: one status row per adapter, saying where
// it comes from, whether its executable is on the PATH, whether its CLI carries
// the Kestrova MCP server and whether dispatch may route to it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/hosts/cli_table.hpp"

namespace kestrova::hosts {

using json::Json;

// A PATH look-up of an executable name: its full path, or none. Runs nothing.
using BinResolver = std::function<std::optional<std::string>(const std::string&)>;

// The MCP columns of one adapter with probing on: `mcp_installed` and
// `mcp_detail`, asked of its CLI through the runner given. Starting a CLI to
// ask is the host-registration layer's work; it sets this at start-up.
using McpColumns = std::function<std::pair<bool, std::string>(
    const dispatch::AdapterConfig&, const CommandRunner&, const BinResolver&,
    const std::optional<std::filesystem::path>& user_home)>;
void set_mcp_columns(McpColumns columns);

struct DescribeOptions {
  CommandRunner runner;  // empty: the plain runner; probes go through one cache
  BinResolver resolver;  // empty: the dispatcher's resolve_bin
  std::optional<std::filesystem::path> user_home;
  // Fill the MCP columns by asking the CLIs. Off, no process is started and
  // every row says "not probed".
  bool probe_hosts = true;
};

// One row per adapter (presets overlaid by agents.json, disabled ones too),
// sorted by name. Reads and reports; writes nothing. With probing on, up to
// PROBE_WORKERS adapters are asked at once. The errors of loading the
// adapters pass out unchanged; so does a probe's.
Json describe_agents(const DescribeOptions& options = {});

}  // namespace kestrova::hosts
