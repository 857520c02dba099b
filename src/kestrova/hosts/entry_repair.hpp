// Registering the product's server again in a host that keeps its entry
// through its own commands, keeping every key the user added to the entry:
// Claude Code's entry is edited in place in its own file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/host_names.hpp"
#include "kestrova/hosts/registration.hpp"

namespace kestrova::hosts {

using json::Json;

// The file that the `mcp add` and `mcp remove` of `cli_name` rewrite, where
// it is known (Codex's config.toml, Claude Code's .claude.json, Gemini's
// settings.json): backed up before those commands run.
std::optional<stdfs::path> host_command_file(const std::string& cli_name,
                                             const UserHome& user_home = std::nullopt);

// Points the user's own Claude Code entries (the local one of `project`, none:
// the current folder, and the user-scope one) at `exe`, only the command,
// its arguments and the owned variables set, by an edit of .claude.json (a
// backup first); `runner` forgets `bin`'s probes after it. Answers action
// ("would_configure" with path, "configured" with backup, "error" with
// detail); none when there is no such entry to keep, so the caller
// registers as usual.
std::optional<Json> reregister_claude(const std::string& bin, const CommandRunner& runner,
                                      const UserHome& user_home, const std::string& exe,
                                      bool dry_run,
                                      const std::optional<stdfs::path>& project = std::nullopt);

}  // namespace kestrova::hosts
