// The product's MCP server entry in each host: the `mcp add` argument lists of
// the hosts that register through their own command, and the JSON writers of
// Cursor's mcp.json and OpenCode's configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// KESTROVA_CALLER_CLI=<cli_name>, then KESTROVA_HOME when it has a value.
EnvPairs server_env(const std::string& cli_name);
// `flag`, "<name>=<value>" for each pair, in order.
std::vector<std::string> env_args(const std::string& flag, const EnvPairs& values);
// `executable` when not empty, else this program's own.
std::string runtime_executable(const std::optional<std::string>& executable);
// "mcp add --scope user -e ... kestrova -- <exe> -m kestrova.server".
std::vector<std::string> generic_mcp_registration_args(
    const std::string& cli_name, const std::optional<std::string>& server_executable = {});
// The `mcp add` arguments for an agent CLI outside the host table: the form
// that CLI accepts where it is known (Gemini takes the server command as a
// positional before "--", and a per-server time-out), else the generic list.
std::vector<std::string> discovered_registration_args(
    const std::string& cli_name, const std::optional<std::string>& server_executable = {});
// The host's own `mcp add` arguments (the name canonicalised); the generic
// list for any name outside codex, claude, agy and grok.
std::vector<std::string> registration_args(
    const std::string& cli_name, const std::optional<std::string>& server_executable = {});

// How a host's JSON file spells the product's server entry.
struct EntryForm {
  bool command_array = false;       // the command and its arguments in one array (OpenCode)
  std::string env_key = "env";      // the member that holds the variables
  std::optional<std::string> type;  // the transport type the entry needs, when it names one
  // A time-out member and its least value (Gemini's `timeout`, in ms).
  std::optional<std::pair<std::string, std::int64_t>> min_timeout;
};
// `entry` with what Kestrova owns set for `exe` and `env`: the type, the
// command and its arguments, the variables of `env` (the owned variables it
// lacks removed), a time-out below the least raised to it; every other
// member and variable as it was, in its place. None when `entry` or its
// variables member is there but no object.
std::optional<Json> merged_server_entry(const Json& entry, const EntryForm& form,
                                        const std::string& exe, const EnvPairs& env);
// `text` (JSON or JSONC) edited so that the member "kestrova" of the object
// at `parents` turns from `before` (null: absent, or no object) into `after`,
// member by member (an object member such as the variables one level
// deeper): every other byte stays. None when an edit cannot be made safely.
std::optional<std::string> entry_text_edit(std::string_view text,
                                           const std::vector<std::string>& parents,
                                           const Json* before, const Json& after);

struct JsonHostOptions {
  UserHome user_home;
  bool force = false;
  bool dry_run = false;
  std::string server_executable;
};
// Write the entry into .cursor/mcp.json or OpenCode's file; answer cli,
// action ("already_configured", "would_configure", "configured" with backup,
// "error" with detail) and path. Nothing is written on any refusal.
Json write_cursor_config(const JsonHostOptions& options);
Json write_opencode_config(const JsonHostOptions& options);
// Points Gemini's entry in .gemini/settings.json at `server_executable` in
// place, keeping every other key (`trust`, `includeTools`, a longer
// `timeout`): the answer as for Cursor's writer, or "skipped" with a detail
// when the file holds no such entry.
Json write_gemini_entry(const JsonHostOptions& options);
// Claude Code's file of user and local scope entries (.claude.json).
stdfs::path claude_user_config_path(const UserHome& user_home = std::nullopt);
// Points Claude Code's entry in the servers object at `parents` of
// .claude.json ({"mcpServers"} at user scope, {"projects", <folder>,
// "mcpServers"} at local scope) at `server_executable` in place, as Gemini's
// writer does: the values of the user's keys never leave the file.
Json write_claude_entry(const JsonHostOptions& options,
                        const std::vector<std::string>& parents = {"mcpServers"});
// The writer of "cursor" or "opencode"; InvalidArgument "CLI '<name>' has no
// JSON host writer" for any other name.
Json configure_json_host(const std::string& cli_name, const JsonHostOptions& options);

}  // namespace kestrova::hosts
