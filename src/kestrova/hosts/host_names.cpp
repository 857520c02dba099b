#include "kestrova/hosts/host_names.hpp"

#include <algorithm>
#include <system_error>

#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"

namespace kestrova::hosts {

std::string canonical_cli_name(const std::string& cli_name) {
  return dispatch::canonical_agent_name(cli_name);
}

std::vector<std::string> canonical_cli_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string canonical = canonical_cli_name(name);
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(canonical);
  }
  return out;
}

const std::vector<std::string>& server_env_names() {
  static const std::vector<std::string> names{"KESTROVA_CALLER_CLI", "KESTROVA_HOME"};
  return names;
}

stdfs::path home_dir(const UserHome& user_home) {
  if (user_home && !user_home->empty()) return *user_home;
  return config::user_home(config::environment());
}

stdfs::path cursor_config_path(const UserHome& user_home) {
  return home_dir(user_home) / ".cursor" / "mcp.json";
}

stdfs::path opencode_config_dir(const UserHome& user_home) {
  return home_dir(user_home) / ".config" / "opencode";
}

stdfs::path codex_hooks_path(const UserHome& user_home) {
  return home_dir(user_home) / ".codex" / "hooks.json";
}

stdfs::path claude_settings_path(const UserHome& user_home) {
  return home_dir(user_home) / ".claude" / "settings.json";
}

stdfs::path opencode_config_path(const UserHome& user_home) {
  const stdfs::path dir = opencode_config_dir(user_home);
  std::error_code ec;
  if (stdfs::is_regular_file(dir / "opencode.jsonc", ec)) return dir / "opencode.jsonc";
  if (stdfs::is_regular_file(dir / "opencode.json", ec)) return dir / "opencode.json";
  // Neither is a readable file. A name that is there all the same (a link to
  // nothing, a folder) is the user's file, which an edit then refuses; a new
  // opencode.jsonc beside it would leave it unread.
  for (const char* name : {"opencode.jsonc", "opencode.json"})
    if (stdfs::exists(stdfs::symlink_status(dir / name, ec))) return dir / name;
  return dir / "opencode.jsonc";
}

}  // namespace kestrova::hosts
