#include "kestrova/hosts/entry_repair.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/hosts/approval.hpp"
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

std::optional<Json> claude_user_entry(const UserHome& user_home) {
  const JsonObjectRead read = read_json_object(claude_user_config_path(user_home));
  if (!read.data || !read.original_text) return std::nullopt;
  const Json* servers = json_member(*read.data, "mcpServers");
  const Json* entry = servers ? json_member(*servers, SERVER_NAME) : nullptr;
  if (!entry || !entry->is_object()) return std::nullopt;
  return *entry;
}

std::optional<Json> reregister_claude(const std::string& bin, const CommandRunner& runner,
                                      const UserHome& user_home, const std::string& exe,
                                      bool dry_run) {
  if (!claude_user_entry(user_home)) return std::nullopt;
  // `claude mcp add` would write the entry anew without the user's keys, and
  // `claude mcp add-json` takes the whole entry, its variables' values (a
  // user's token) included, as an argument any local user can read while it
  // runs: the entry is edited in Claude Code's own file instead.
  Json out = write_claude_entry({user_home, true, dry_run, exe});
  if (out["action"] == "skipped") return std::nullopt;
  // The listing Claude Code gave before the edit no longer holds.
  if (!dry_run) forget_probes(runner, bin);
  return out;
}

}  // namespace kestrova::hosts
