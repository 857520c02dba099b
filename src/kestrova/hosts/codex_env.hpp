// Listing the remote-sync variables in Codex's `env_vars` of the product's
// server table, so that Codex passes them on to the MCP server it starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;

// mcp_servers.kestrova of a parsed Codex configuration when it is a table.
const Json* codex_server_table(const Json& data);
// The remote-sync names missing from that table's `env_vars` (in their fixed
// order); none without the table or when `env_vars` is not a string array.
std::optional<std::vector<std::string>> codex_env_vars_missing(const Json& data);
// Adds the missing names at text level. Answers cli, action ("error",
// "manual_setup", "skipped", "already_configured", "would_configure",
// "configured"), path, backup, env_vars and, when there is one, detail.
Json write_codex_env_vars(const UserHome& user_home, bool dry_run);

}  // namespace kestrova::hosts
