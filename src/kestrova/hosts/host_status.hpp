// What one host CLI's state is: installed, the product's MCP entry present,
// a former-name entry, and the checkpoint approval; written from the host's
// list output or, for Cursor and OpenCode, from their JSON files. Reads only.
#pragma once

#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;

// "A legacy 'parlowen' MCP entry is also present (...)".
const std::string& legacy_note();

// Whether a host's JSON listing names `name` (a key, an "mcpServers" member,
// or a "servers"/top-level array item whose "name" is it).
bool json_has_server(std::string_view text, std::string_view name);
// Whether a line of the listing for people is `name` after an optional bullet
// and an optional state mark (a host's cross, tick, pause or ellipsis),
// followed by white space, ":" or the line's end (colour codes removed).
bool text_has_server(std::string_view text, std::string_view name);
bool json_has_kestrova(std::string_view text);
bool text_has_kestrova(std::string_view text);
bool json_has_legacy(std::string_view text);
bool text_has_legacy(std::string_view text);

// "Configured; client approval or a trusted workspace is still required.".
const std::string& approval_pending_detail();

// Why setup would refuse to write the host file `path` as `read` found it,
// with the step that clears it: a symbolic link to nothing, or something
// other than a regular file in its place; none otherwise.
std::optional<std::string> host_file_kind_problem(const ConfigText& read, const stdfs::path& path);

// The server map of a parsed OpenCode file: "mcp", or its "servers" object.
const Json* opencode_mcp_map(const Json& data);
bool opencode_has_server(const Json& data, std::string_view name = SERVER_NAME);

struct EntryState {
  bool configured = false;
  std::optional<std::string> detail;
};
// Whether Cursor's mcp.json or OpenCode's configuration holds `name`; a file
// that cannot be read or judged gives its reason in `detail`.
EntryState cursor_config_state(const UserHome& user_home = std::nullopt,
                               std::string_view name = SERVER_NAME);
EntryState opencode_config_state(const UserHome& user_home = std::nullopt,
                                 std::string_view name = SERVER_NAME);
bool cursor_is_configured(const UserHome& user_home = std::nullopt);

// Adds `legacy` true and the note to `detail` when `legacy` holds.
Json& with_legacy_note(Json& status, bool legacy);
// Sets `checkpoint_approval` to the host's approval status.
Json& with_checkpoint_approval_status(Json& status, const std::string& cli_name,
                                      const UserHome& user_home);

struct StatusOptions {
  CommandRunner runner;  // empty: the plain runner
  Resolver resolver;     // empty: the PATH lookup
  UserHome user_home;
  bool probe_hosts = true;
};
// The host status record of `cli_name` (canonicalised): cli, installed,
// supported, configured, detail (installed hosts), legacy (when found),
// checkpoint_approval. Fails with "Unknown CLI '<name>'" outside the table.
Json cli_status(const std::string& cli_name, const StatusOptions& options = {});

}  // namespace kestrova::hosts
