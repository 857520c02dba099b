// Codex's server table of the product: listing the remote-sync variables in
// its `env_vars`, so that Codex passes them on to the MCP server it starts,
// its per-server tool time-out, so that Codex waits as long as a job wait may,
// and its command, set again in place when it moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// The longest wait the job tool accepts, in seconds: the tool time-out a host
// must allow our server so that no wait is cut off by the host.
inline constexpr std::int64_t SERVER_TOOL_TIMEOUT_SEC = 3600;
// The table's `tool_timeout_sec` as a number of seconds; none without the
// table or the key (Codex then waits 60 s) or when it is not a number.
std::optional<double> codex_tool_timeout(const Json& data);
// Sets `tool_timeout_sec` to SERVER_TOOL_TIMEOUT_SEC when it is missing or
// lower, at text level. Answers cli, action (as `write_codex_env_vars`), path,
// backup, tool_timeout_sec and, when there is one, detail.
Json write_codex_tool_timeout(const UserHome& user_home, bool dry_run);

// Points the product's table in Codex's config.toml at `exe` in place: its
// command, its arguments and the variables `env` of its env table become what
// `codex mcp add` writes, and an owned variable that `env` lacks (the home of
// an earlier run) is removed; every other key (time-outs, tools, the user's own
// variables) and every comment stays. Answers cli, action ("configured",
// "already_configured", "would_configure", "skipped" when the file has no
// such table, "error" for a form it cannot edit safely, with the members to
// set by hand), path, backup, command (null) and, when there is one, detail.
Json repoint_codex_entry(const UserHome& user_home, const std::string& exe,
                         const std::vector<std::pair<std::string, std::string>>& env, bool dry_run);

}  // namespace kestrova::hosts
