// What the roster asks of an agent CLI before it registers or reports on it:
// whether it manages MCP servers at all, whether it already lists the Kestrova
// entry, and which row of the host table a roster agent is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

// The path and PATH rules a roster lookup follows: this machine's, or
// Windows' (pure functions, so they can be checked here too).
using HostPlatform = dispatch::Platform;
inline constexpr HostPlatform kHostPlatform = dispatch::kRunningPlatform;

// Why the CLI `cli` at `bin_name` refuses to run at all on a settings file of
// its own (gemini: "Error in <file>: <reason>"), naming the file and the
// step; none when it does not say so. Asks the listing, as the probe does.
std::optional<std::string> settings_file_refusal(const std::string& cli,
                                                 const std::string& bin_name,
                                                 const CommandRunner& runner,
                                                 const Resolver& resolver);

// Whether `bin_name` (resolved with `resolver`) has an MCP-management command:
// "mcp --help" exits 0, or a listing exits 0, names either server entry, or
// fails with wording that shows the mcp family with an add command. False
// without running anything when it does not resolve. At most three commands.
bool probe_mcp_capable(const std::string& bin_name, const CommandRunner& runner,
                       const Resolver& resolver);

// Whether the already resolved executable `resolved` lists the "kestrova"
// entry (the former name does not count): the JSON listing, then the text
// listing unless the JSON one worked and printed JSON.
bool mcp_already_configured(const std::string& resolved, const CommandRunner& runner);

// Whether `text` is one whole JSON document of any kind.
bool is_json(std::string_view text);

// The host-table key that the roster agent `name` with executable `bin_name`
// is (exact names; the executable's last path component under `platform`'s
// rules, extension kept), or none.
std::optional<std::string> match_mcp_cli(const std::string& name, const std::string& bin_name,
                                         HostPlatform platform = kHostPlatform);

// The roster's MCP columns of `adapter` (`mcp_installed`, `mcp_detail`): a
// host-table CLI from its host status, any other CLI from its own listing
// and, failing that, the capability probe. Starts the CLI through `runner`.
std::pair<bool, std::string> roster_mcp_columns(const dispatch::AdapterConfig& adapter,
                                                const CommandRunner& runner,
                                                const Resolver& resolver,
                                                const UserHome& user_home);

}  // namespace kestrova::hosts
