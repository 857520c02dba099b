#include "kestrova/hosts/entry_repair.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/entry_scope.hpp"
#include "kestrova/hosts/host_checks.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/registration.hpp"

namespace kestrova::hosts {

std::optional<stdfs::path> host_command_file(const std::string& cli_name,
                                             const UserHome& user_home) {
  if (cli_name == "codex") return codex_config_path(user_home);
  if (cli_name == "claude") return claude_user_config_path(user_home);
  if (cli_name == "gemini") return home_dir(user_home) / ".gemini" / "settings.json";
  return std::nullopt;
}

std::optional<Json> reregister_claude(const std::string& bin, const CommandRunner& runner,
                                      const UserHome& user_home, const std::string& exe,
                                      bool dry_run, const std::optional<stdfs::path>& project) {
  // `claude mcp add` would write the entry anew without the user's keys, and
  // `claude mcp add-json` takes the whole entry, its variables' values (a
  // user's token) included, as an argument any local user can read while it
  // runs: the entries are edited in Claude Code's own file instead. A local
  // entry, which overrides the user's in its project, is mended first; a
  // project's own .mcp.json is left to the user.
  std::optional<Json> out;
  for (const ScopedEntry& found : scoped_entries("claude", user_home, project)) {
    if (found.shared) continue;
    Json written = write_claude_entry({user_home, true, dry_run, exe}, found.parents);
    const std::string action = written.value("action", "");
    if (action == "skipped") continue;
    if (action == "error") return written;
    if (!out || (out->value("backup", Json()).is_null() && written.contains("backup")))
      out = std::move(written);
  }
  // The listing Claude Code gave before the edit no longer holds.
  if (out && !dry_run) forget_probes(runner, bin);
  return out;
}

}  // namespace kestrova::hosts
