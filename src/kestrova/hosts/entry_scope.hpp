// Which of a host's scopes the product's entry is loaded from where the host
// runs: Claude Code's local, project and user entries, Gemini's project and
// user settings. The one loaded is the one doctor judges and setup mends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;

// One place a host keeps the product's entry.
struct ScopedEntry {
  std::string scope;                 // "local", "project" or "user"
  stdfs::path file;                  // the file that holds it
  std::vector<std::string> parents;  // the servers object's members in `file`
  Json entry;                        // the entry as written there
  // The project's own file, shared with others through its repository:
  // setup does not edit it.
  bool shared = false;
  std::optional<std::string> command;  // the entry's command, when it names one
};

// The entries of `cli_name` ("claude" or "gemini") that apply in `project`
// (none: the current folder), the one that wins first: Claude Code's local
// scope (its file's project of the repository's top folder, else the
// folder), then the nearest .mcp.json from the folder upwards, then the user
// scope; Gemini's <folder>/.gemini/settings.json (unless that is the user's
// own), then the user's. Empty for another host or where none has one.
std::vector<ScopedEntry> scoped_entries(const std::string& cli_name, const UserHome& user_home,
                                        const std::optional<stdfs::path>& project = std::nullopt);

// The entry the host loads: of `scoped_entries`, the first whose command the
// host's `listing` shows on the product's line (it names the one it loaded),
// else the first; none when there is no entry.
std::optional<ScopedEntry> loaded_entry(const std::string& cli_name, const UserHome& user_home,
                                        std::string_view listing = {},
                                        const std::optional<stdfs::path>& project = std::nullopt);

// The step for an entry in a project's own file, which setup does not edit:
// "<file> is the project's own file, shared through its repository, which
// setup does not edit: run `<host's remove command>` in <folder> (then
// kestrova setup), or point its command at <exe> -m kestrova.server".
std::string shared_entry_step(const std::string& cli_name, const ScopedEntry& found,
                              const std::string& exe);

}  // namespace kestrova::hosts
