/*
 * Builds the status table of the agents by joining the loaded adapters with a PATH look-up and, on
 * request, with answers from their CLIs. The probe is a function that another layer hands over
 * through set_mcp_columns, and it must be set before describe_agents runs with probing on. Probes
 * run in parallel first; the rows are then put together one after another.
 */
#include "kestrova/hosts/roster.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"

namespace kestrova::hosts {

namespace {

// Held in a function so that it exists at the first call, even one made while other globals are
// still being set up. No lock guards it, so set it before probing starts.
McpColumns& mcp_columns() {
  static McpColumns columns;
  return columns;
}

std::string or_name(const std::optional<std::string>& value, const std::string& name) {
  return value && !value->empty() ? *value : name;
}

}  // namespace

void set_mcp_columns(McpColumns columns) {
  mcp_columns() = std::move(columns);
}

Json describe_agents(const DescribeOptions& options) {
  const BinResolver resolver =
      options.resolver
          ? options.resolver
          : BinResolver([](const std::string& bin) { return dispatch::resolve_bin(bin); });
  const std::set<std::string> users = dispatch::user_agent_names();
  dispatch::AdapterSet adapters = dispatch::load_adapters();
  std::sort(adapters.begin(), adapters.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // Checked before any work on the rows, since calling an empty std::function would throw a far
  // less helpful error.
  if (options.probe_hosts && !mcp_columns())
    throw RuntimeError(
        "probing the agents' CLIs for the MCP server is not available in this build");
  // Probing starts CLIs, whose start-up dominates; overlap up to four of
  // them, all answering through one cache.
  std::vector<std::pair<bool, std::string>> columns(adapters.size(), {false, "not probed"});
  if (options.probe_hosts) {
    const CommandRunner runner =
        with_probe_cache(options.runner ? options.runner : default_runner());
    // The results replace the "not probed" defaults and are matched to adapters by index below, so
    // `adapters` must keep its order from here on.
    columns = run_parallel(
        [&](const dispatch::AdapterConfig& adapter) {
          return mcp_columns()(adapter, runner, resolver, options.user_home);
        },
        adapters);
  }
  Json rows = Json::array();
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const dispatch::AdapterConfig& adapter = adapters[i];
    const std::optional<std::string> found = resolver(adapter.bin);
    const bool present = found && !found->empty();
    // A name that maps to another canonical name is an old one: it keeps its row but is not
    // routable, even when installed and enabled.
    const bool retired = dispatch::canonical_agent_name(adapter.name) != adapter.name;
    const auto& [installed, detail] = columns[i];
    Json row = Json::object();
    row["name"] = adapter.name;
    row["display_name"] = or_name(adapter.displayName, adapter.name);
    row["family"] = or_name(adapter.family, adapter.name);
    row["bin"] = adapter.bin;
    row["source"] = users.count(adapter.name) ? "user" : "preset";
    row["binary_present"] = present;
    row["mcp_installed"] = installed;
    row["mcp_detail"] = detail;
    row["routable"] = present && adapter.enabled && !retired;
    row["capabilities"] =
        adapter.capabilities.empty() ? std::vector<std::string>{"general"} : adapter.capabilities;
    row["routing_priority"] = adapter.routingPriority;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestrova::hosts
