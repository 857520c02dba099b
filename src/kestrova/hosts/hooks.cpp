#include "kestrova/hosts/hooks.hpp"

#include <set>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/jsonc.hpp"
#include "kestrova/hosts/registration.hpp"

namespace kestrova::hosts {

namespace {

Json hook_result(const std::string& cli, const std::string& action, const stdfs::path& path) {
  Json out = Json::object();
  out["cli"] = cli;
  out["action"] = action;
  out["path"] = path.string();
  return out;
}

Json hook_error(const std::string& cli, const std::string& detail) {
  Json out = Json::object();
  out["cli"] = cli;
  out["action"] = "error";
  out["detail"] = detail;
  return out;
}

bool mentions(const Json& value, std::string_view needle, bool with_module) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (with_module && s.find(CODEX_HOOK_MODULE) != std::string::npos) return true;
    return s.find(needle) != std::string::npos;
  }
  if (value.is_object() || value.is_array()) {
    for (const Json& item : value)
      if (mentions(item, needle, with_module)) return true;
  }
  return false;
}

// A hooks file as a writer reads it: the object, or the "error" record.
struct HooksRead {
  JsonObjectRead read;
  std::optional<Json> error;
};

HooksRead read_hooks_file(const std::string& cli, const stdfs::path& path,
                          const std::string& kind) {
  HooksRead out;
  out.read = read_json_object(path);
  if (out.read.error) {
    const std::string not_object = "Configuration at " + path.string() + " is not an object";
    out.error = hook_error(cli, *out.read.error == not_object
                                    ? kind + " " + path.string() + " is not an object"
                                    : *out.read.error);
  }
  return out;
}

Json commit_hooks(const std::string& cli, const stdfs::path& path, const HooksRead& read,
                  const Json& data, bool dry_run) {
  if (read.read.original_text) {
    if (auto refusal = json_rewrite_refusal(*read.read.original_text, path))
      return hook_error(cli, *refusal);
  }
  const CommitOutcome outcome =
      commit_host_file(read.read.source, path, host_json_text(data), dry_run);
  if (outcome.kind == CommitOutcome::Kind::refused) return hook_error(cli, outcome.error);
  if (outcome.kind == CommitOutcome::Kind::dry_run)
    return hook_result(cli, "would_configure", path);
  Json out = hook_result(cli, "configured", path);
  out["backup"] = outcome.backup ? Json(*outcome.backup) : Json(nullptr);
  return out;
}

bool file_has_legacy_hooks(const stdfs::path& path) {
  const JsonObjectRead read = read_json_object(path);
  if (!read.data || !read.original_text) return false;
  const auto hooks = read.data->find("hooks");
  return hooks != read.data->end() && hooks->is_object() &&
         mentions(*hooks, LEGACY_CODEX_HOOK_COMMAND, false);
}

}  // namespace

const std::vector<std::string>& codex_hook_events() {
  static const std::vector<std::string> events = {"SessionStart", "Stop", "PostToolUse",
                                                  "SessionEnd"};
  return events;
}

const std::vector<std::string>& claude_hook_events() {
  static const std::vector<std::string> events = {"Stop", "PostToolUse"};
  return events;
}

Json kestrova_hook_command(const std::string& event, const std::string& command) {
  Json item = Json::object();
  item["type"] = "command";
  item["command"] = command;
  item["commandWindows"] = CODEX_HOOK_COMMAND;
  item["timeout"] = 3;
  if (event == "SessionStart") item["additionalContextLimit"] = 8000;
  return item;
}

Json kestrova_hook_block(const std::string& event, const std::string& command) {
  Json block = Json::object();
  block["hooks"] = Json::array({kestrova_hook_command(event, command)});
  if (event == "SessionStart") block["matcher"] = "startup|resume|clear|compact";
  return block;
}

Json bundled_codex_hooks_config() {
  Json doc = Json::object();
  doc["description"] = "Privacy-safe standalone Kestrova lifecycle for Codex sessions.";
  Json hooks = Json::object();
  for (const std::string& event : codex_hook_events())
    hooks[event] = Json::array({kestrova_hook_block(event)});
  doc["hooks"] = std::move(hooks);
  return doc;
}

Json claude_stop_hook_block(const std::string& command) {
  Json item = Json::object();
  item["type"] = "command";
  item["command"] = command;
  item["timeout"] = 5;
  Json block = Json::object();
  block["hooks"] = Json::array({item});
  return block;
}

bool value_mentions_codex_hook(const Json& value, std::string_view command) {
  return mentions(value, command, command == CODEX_HOOK_COMMAND);
}

bool hooks_cover_kestrova(const Json& data) {
  const auto hooks = data.find("hooks");
  if (hooks == data.end() || !hooks->is_object()) return false;
  for (const std::string& event : codex_hook_events()) {
    const auto value = hooks->find(event);
    if (value == hooks->end() || !value_mentions_codex_hook(*value)) return false;
  }
  return true;
}

bool file_has_kestrova_hooks(const stdfs::path& path) {
  // Anything that cannot be read as a JSON object (an unreadable or non-UTF-8
  // file included) simply does not carry the hooks.
  const JsonObjectRead read = read_json_object(path);
  return read.data && read.original_text && hooks_cover_kestrova(*read.data);
}

bool hook_command_is_kestrova(std::string_view command, std::string_view name,
                              std::string_view module) {
  const regex::Regex by_name("(?<![\\w.-])" + regex::escape(name) + "(?:\\.exe)?(?![\\w.-])");
  if (by_name.search(command)) return true;
  const regex::Regex by_module("(?<![\\w.])" + regex::escape(module) + "(?![\\w])");
  return by_module.search(command).has_value();
}

std::pair<std::string, std::string> current_hook_commands(
    const std::string& module, const std::optional<std::string>& runtime_exe) {
  const std::vector<std::string> args{runtime_executable(runtime_exe), "-m", module};
  return {text::shlex_join(args), dispatch::windows_cmdline(args)};
}

std::string hook_command_line(const std::string& name, const std::string& module,
                              const std::optional<std::string>& runtime_exe) {
  const stdfs::path exe = runtime_executable(runtime_exe);
  std::error_code ec;
  const stdfs::path own = stdfs::canonical(exe, ec);
  // The bare name is kept only when the host's shell, started with the same
  // PATH, would reach this installation: another install (or none) on PATH
  // would run the wrong program, or fail with "not found".
  if (!ec) {
    if (const std::optional<std::string> found = dispatch::resolve_bin(name)) {
      std::error_code found_ec;
      if (stdfs::canonical(*found, found_ec) == own && !found_ec) return name;
    }
  }
  const stdfs::path link = exe.parent_path() / name;
  if (process::which(link.string())) return text::shlex_quote(link.string());
  return current_hook_commands(module, runtime_exe).first;
}

bool hook_command_runs(std::string_view command) {
  std::vector<std::string> words;
  try {
    words = text::shlex_split(command);
  } catch (const Error&) {
    return true;
  }
  if (words.empty()) return false;
  if (words.front().find('/') != std::string::npos)
    return process::which(words.front()).has_value();
  return dispatch::resolve_bin(words.front()).has_value();
}

bool repair_hook_commands(Json& node, const std::string& name, const std::string& module,
                          const std::string& line) {
  bool changed = false;
  if (node.is_object()) {
    auto it = node.find("command");
    if (it != node.end() && it->is_string()) {
      const std::string value = it->get<std::string>();
      if (value != line && hook_command_is_kestrova(value, name, module) &&
          !hook_command_runs(value)) {
        *it = line;
        changed = true;
      }
    }
  }
  if (node.is_object() || node.is_array()) {
    for (Json& child : node) changed = repair_hook_commands(child, name, module, line) || changed;
  }
  return changed;
}

std::vector<std::string> broken_hook_commands(const Json& node, const std::string& name,
                                              const std::string& module) {
  std::vector<std::string> out;
  if (node.is_object()) {
    const auto it = node.find("command");
    if (it != node.end() && it->is_string()) {
      const std::string& value = it->get_ref<const std::string&>();
      if (hook_command_is_kestrova(value, name, module) && !hook_command_runs(value))
        out.push_back(value);
    }
  }
  if (node.is_object() || node.is_array()) {
    for (const Json& child : node)
      for (std::string& found : broken_hook_commands(child, name, module))
        out.push_back(std::move(found));
  }
  return out;
}

namespace {

// Repoints `node` and its children to `posix` and `windows`.
bool repoint_to(Json& node, const std::string& name, const std::string& module,
                const std::string& posix, const std::string& windows) {
  bool changed = false;
  if (node.is_object()) {
    const std::pair<std::string, std::string> targets[] = {{"command", posix},
                                                           {"commandWindows", windows}};
    for (const auto& [key, target] : targets) {
      auto it = node.find(key);
      if (it == node.end() || !it->is_string()) continue;
      const std::string value = it->get<std::string>();
      if (text::strip(value) == name || value == target ||
          !hook_command_is_kestrova(value, name, module))
        continue;
      *it = target;
      changed = true;
    }
  }
  if (node.is_object() || node.is_array()) {
    for (Json& child : node) changed = repoint_to(child, name, module, posix, windows) || changed;
  }
  return changed;
}

}  // namespace

bool repoint_hook_commands(Json& node, const std::string& name, const std::string& module,
                           const std::optional<std::string>& runtime_exe) {
  // A forced run writes what the first run writes: a changed command would
  // make Codex distrust hooks the user has trusted already.
  return repoint_to(node, name, module, hook_command_line(name, module, runtime_exe), name);
}

bool ensure_kestrova_hook_events(Json& data, const std::string& command) {
  if (!data.contains("hooks")) data["hooks"] = Json::object();
  if (!data["hooks"].is_object()) throw InvalidArgument("hooks is not an object");
  bool changed = false;
  if (!data.contains("description") || !text::truthy(data["description"])) {
    data["description"] = bundled_codex_hooks_config()["description"];
    changed = true;
  }
  // Taken after the description: adding a member may move the others.
  Json& hooks = data["hooks"];
  for (const std::string& event : codex_hook_events()) {
    if (!hooks.contains(event)) hooks[event] = Json::array();
    Json& entries = hooks[event];
    if (!entries.is_array()) throw InvalidArgument("hooks." + event + " is not an array");
    if (!value_mentions_codex_hook(entries)) {
      entries.push_back(kestrova_hook_block(event, command));
      changed = true;
    }
  }
  return changed;
}

namespace {

// A hooks file that could not be edited safely: the row carries the exact
// hooks to add by hand.
Json with_manual_hooks(Json result, const stdfs::path& path, const Json& hooks) {
  if (result.value("action", "") != "error") return result;
  const std::string members = json::dump(hooks);  // "{...}": the members go in, not the braces
  result["setup_step"] = "Add to the \"hooks\" object in " + path.string() + ": " +
                         members.substr(1, members.size() - 2);
  return result;
}

Json edit_codex_hooks(const HookOptions& options, const std::string& line) {
  const std::string cli = "codex-hook";
  const stdfs::path path = codex_hooks_path(options.user_home);
  HooksRead read = read_hooks_file(cli, path, "hooks file");
  if (read.error) return *read.error;
  const bool covered = hooks_cover_kestrova(*read.read.data);
  const bool broken = covered && !broken_hook_commands((*read.read.data)["hooks"],
                                                       CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE)
                                      .empty();
  if (covered && !broken && !options.force) return hook_result(cli, "already_configured", path);
  // The merge runs on a copy in a dry run too, so a shape it would refuse is
  // reported as the error the real run gives.
  Json data = *read.read.data;
  bool changed = false;
  try {
    changed = ensure_kestrova_hook_events(data, line);
  } catch (const InvalidArgument& e) {
    return hook_error(cli, path.string() + ": " + e.what());
  }
  // Our own entries that no longer start anything (a moved install, a bare
  // name the host's PATH does not find) are mended by a plain run too.
  changed =
      repair_hook_commands(data["hooks"], CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE, line) || changed;
  if (options.force)
    changed = repoint_hook_commands(data["hooks"], CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE,
                                    options.runtime_exe) ||
              changed;
  if (!changed && hooks_cover_kestrova(data)) return hook_result(cli, "already_configured", path);
  return commit_hooks(cli, path, read, data, options.dry_run);
}

Json edit_claude_hooks(const HookOptions& options, const std::string& line) {
  const std::string cli = "claude-hook";
  const stdfs::path path = claude_settings_path(options.user_home);
  HooksRead read = read_hooks_file(cli, path, "settings file");
  if (read.error) return *read.error;
  Json data = *read.read.data;
  if (!data.contains("hooks")) data["hooks"] = Json::object();
  Json& hooks = data["hooks"];
  if (!hooks.is_object()) return hook_error(cli, path.string() + ": hooks is not an object");
  std::vector<std::string> needing;
  for (const std::string& event : claude_hook_events()) {
    if (!hooks.contains(event)) hooks[event] = Json::array();
    if (!hooks[event].is_array())
      return hook_error(cli, path.string() + ": hooks." + event + " is not an array");
    if (!hook_command_is_kestrova(json::dump(hooks[event], json::compact()), CLAUDE_HOOK_COMMAND,
                                  CLAUDE_HOOK_MODULE))
      needing.push_back(event);
  }
  bool repoint = false;
  if (options.force) {
    Json copy = hooks;
    repoint =
        repoint_hook_commands(copy, CLAUDE_HOOK_COMMAND, CLAUDE_HOOK_MODULE, options.runtime_exe);
  }
  const bool repaired = repair_hook_commands(hooks, CLAUDE_HOOK_COMMAND, CLAUDE_HOOK_MODULE, line);
  if (needing.empty() && !repoint && !repaired) return hook_result(cli, "already_configured", path);
  for (const std::string& event : needing) hooks[event].push_back(claude_stop_hook_block(line));
  if (repoint)
    repoint_hook_commands(hooks, CLAUDE_HOOK_COMMAND, CLAUDE_HOOK_MODULE, options.runtime_exe);
  return commit_hooks(cli, path, read, data, options.dry_run);
}

}  // namespace

// The entries to add by hand run the same line the writer would have
// written: a bare name exits 127 where the install folder is not on PATH.
Json write_codex_hooks(const HookOptions& options) {
  const std::string line =
      hook_command_line(CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE, options.runtime_exe);
  Json hooks = Json::object();
  for (const std::string& event : codex_hook_events())
    hooks[event] = Json::array({kestrova_hook_block(event, line)});
  return with_manual_hooks(edit_codex_hooks(options, line), codex_hooks_path(options.user_home),
                           hooks);
}

Json write_claude_hooks(const HookOptions& options) {
  const std::string line =
      hook_command_line(CLAUDE_HOOK_COMMAND, CLAUDE_HOOK_MODULE, options.runtime_exe);
  Json hooks = Json::object();
  for (const std::string& event : claude_hook_events())
    hooks[event] = Json::array({claude_stop_hook_block(line)});
  return with_manual_hooks(edit_claude_hooks(options, line),
                           claude_settings_path(options.user_home), hooks);
}

Json codex_hooks_status(const UserHome& user_home, const std::optional<stdfs::path>& cwd) {
  const stdfs::path user_path = codex_hooks_path(home_dir(user_home));
  std::optional<stdfs::path> project_path;
  if (cwd) project_path = *cwd / ".codex" / "hooks.json";
  Json paths = Json::array();
  Json legacy = Json::array();
  std::set<std::string> seen;
  for (const std::optional<stdfs::path>& candidate :
       {std::optional<stdfs::path>(user_path), project_path}) {
    if (!candidate) continue;
    std::error_code ec;
    stdfs::path key = stdfs::weakly_canonical(stdfs::absolute(*candidate, ec), ec);
    if (ec) key = *candidate;
    if (!seen.insert(key.string()).second) continue;
    if (file_has_kestrova_hooks(*candidate)) paths.push_back(candidate->string());
    if (file_has_legacy_hooks(*candidate)) legacy.push_back(candidate->string());
  }
  Json out = Json::object();
  out["configured"] = !paths.empty();
  out["user_path"] = user_path.string();
  out["project_path"] = project_path ? Json(project_path->string()) : Json(nullptr);
  out["paths"] = std::move(paths);
  out["legacy_paths"] = std::move(legacy);
  return out;
}

}  // namespace kestrova::hosts
