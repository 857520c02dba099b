// The product's hook programs in Codex's hooks file and Claude Code's
// settings: the blocks, the recognisers of the product's own commands, the two
// writers and the Codex hooks status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;

inline constexpr const char* CODEX_HOOK_COMMAND = "kestrova-codex-hook";
inline constexpr const char* CODEX_HOOK_MODULE = "kestrova.codex_hook";
inline constexpr const char* LEGACY_CODEX_HOOK_COMMAND = "parlowen-codex-hook";
inline constexpr const char* CLAUDE_HOOK_COMMAND = "kestrova-claude-hook";
inline constexpr const char* CLAUDE_HOOK_MODULE = "kestrova.claude_hook";
const std::vector<std::string>& codex_hook_events();  // SessionStart, Stop, PostToolUse, SessionEnd
const std::vector<std::string>& claude_hook_events();  // Stop, PostToolUse

// Builders; each call returns a new value. `command` is the POSIX line the
// host runs (`hook_command_line`); the bare name by default.
Json kestrova_hook_command(const std::string& event,
                           const std::string& command = CODEX_HOOK_COMMAND);
Json kestrova_hook_block(const std::string& event, const std::string& command = CODEX_HOOK_COMMAND);
Json bundled_codex_hooks_config();
Json claude_stop_hook_block(const std::string& command = CLAUDE_HOOK_COMMAND);

// The line a host runs through its shell for the hook program `name`: the
// bare name when this process's PATH finds it as this same installation (the
// file `runtime_exe` is), else the installed link beside `runtime_exe` by its
// absolute path, else `runtime_exe -m module`.
std::string hook_command_line(const std::string& name, const std::string& module,
                              const std::optional<std::string>& runtime_exe);
// Whether a shell would start something for the POSIX line `command`: its
// first word names an executable file (by path, or found on this process's
// PATH). A line that cannot be split counts as running: it is not judged.
bool hook_command_runs(std::string_view command);
// Rewrites every product "command" text under `node` (either form) that does
// not run (`hook_command_runs`) to `line`; true when anything changed.
bool repair_hook_commands(Json& node, const std::string& name, const std::string& module,
                          const std::string& line);
// The product's POSIX hook lines under `node` (any depth) that do not run.
std::vector<std::string> broken_hook_commands(const Json& node, const std::string& name,
                                              const std::string& module);

// Whether any text in `value` contains `command` (for the Codex command also
// its module name), at any depth.
bool value_mentions_codex_hook(const Json& value, std::string_view command = CODEX_HOOK_COMMAND);
// Whether every Codex event of the document's "hooks" mentions the command.
bool hooks_cover_kestrova(const Json& data);
// `hooks_cover_kestrova` of the file; false for anything that cannot be read as a JSON object.
bool file_has_kestrova_hooks(const stdfs::path& path);
// Whether `command` holds `name` (optionally ".exe") or `module` as a whole token.
bool hook_command_is_kestrova(std::string_view command, std::string_view name,
                              std::string_view module);

// (POSIX line, Windows line) that run `module` with `runtime_exe` ("-m").
std::pair<std::string, std::string> current_hook_commands(
    const std::string& module, const std::optional<std::string>& runtime_exe);
// Rewrites the product's own "command"/"commandWindows" texts that name an
// executable to the lines a first run writes (`hook_command_line`, and the bare
// name for Windows); bare names stay. True when anything changed.
bool repoint_hook_commands(Json& node, const std::string& name, const std::string& module,
                           const std::optional<std::string>& runtime_exe);
// Merges the missing Codex blocks (running `command`) and the description
// into `data`; true when it changed; InvalidArgument "hooks is not an object"
// or "hooks.<event> is not an array".
bool ensure_kestrova_hook_events(Json& data, const std::string& command = CODEX_HOOK_COMMAND);

struct HookOptions {
  UserHome user_home;
  bool force = false;
  bool dry_run = false;
  std::optional<std::string> runtime_exe;
};
// cli ("codex-hook", "claude-hook"), action, path, backup ("configured") or
// detail ("error"). Nothing is written on any refusal, also in a dry run.
Json write_codex_hooks(const HookOptions& options);
Json write_claude_hooks(const HookOptions& options);

// configured, user_path, project_path, paths, legacy_paths.
Json codex_hooks_status(const UserHome& user_home, const std::optional<stdfs::path>& cwd);

}  // namespace kestrova::hosts
