// The host CLIs' names and the locations of their files below a user home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::hosts {

namespace stdfs = std::filesystem;

// The product's MCP server entry in every host, and the former product's.
inline constexpr const char* SERVER_NAME = "kestrova";
inline constexpr const char* LEGACY_SERVER_NAME = "parlowen";

// The variables of the server entry that Kestrova owns in every host: the
// caller's name and the home (KESTROVA_CALLER_CLI, KESTROVA_HOME). A repair
// sets those it writes and removes the others of the two.
const std::vector<std::string>& server_env_names();

// A home that a caller may pass instead of the user's own.
using UserHome = std::optional<stdfs::path>;

// The live host name for `cli_name`: "gemini" in any case and spacing becomes
// "agy"; every other name comes back unchanged.
std::string canonical_cli_name(const std::string& cli_name);
// `names` canonicalised, first occurrences kept in order, repeats dropped.
std::vector<std::string> canonical_cli_names(const std::vector<std::string>& names);

// `user_home`, or the user's home directory when it is absent or empty. A
// given path is used as it is (not expanded or resolved).
stdfs::path home_dir(const UserHome& user_home);

// Host files below the home; building a path touches nothing.
stdfs::path cursor_config_path(const UserHome& user_home = std::nullopt);   // .cursor/mcp.json
stdfs::path opencode_config_dir(const UserHome& user_home = std::nullopt);  // .config/opencode
stdfs::path codex_hooks_path(const UserHome& user_home = std::nullopt);     // .codex/hooks.json
stdfs::path claude_settings_path(
    const UserHome& user_home = std::nullopt);  // .claude/settings.json
// OpenCode's configuration file: opencode.jsonc when it is a regular file, else
// opencode.json when that is one, else the first of the two names that holds
// anything at all (a dangling link, a folder), else opencode.jsonc (which may
// not exist yet).
stdfs::path opencode_config_path(const UserHome& user_home = std::nullopt);

}  // namespace kestrova::hosts
