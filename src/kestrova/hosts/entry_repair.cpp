#include "kestrova/hosts/entry_repair.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/host_checks.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/registration.hpp"

namespace kestrova::hosts {

namespace {

Json answer(const std::string& action) {
  Json out = Json::object();
  out["cli"] = "claude";
  out["action"] = action;
  return out;
}

Json failed(const std::string& detail, const std::optional<std::string>& backup) {
  Json out = answer("error");
  out["detail"] = backup ? detail + "; the file from before is kept in " + *backup : detail;
  return out;
}

}  // namespace

stdfs::path claude_user_config_path(const UserHome& user_home) {
  return home_dir(user_home) / ".claude.json";
}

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

std::vector<std::string> claude_add_json_args(const Json& entry) {
  return {"mcp", "add-json", "--scope", "user", SERVER_NAME, json::dump(entry, json::compact())};
}

std::optional<Json> reregister_claude(const std::string& bin, const CommandRunner& runner,
                                      const UserHome& user_home, const std::string& exe,
                                      bool dry_run) {
  const std::optional<Json> entry = claude_user_entry(user_home);
  if (!entry) return std::nullopt;
  EntryForm form;
  form.type = "stdio";
  const std::optional<Json> merged = merged_server_entry(*entry, form, exe, server_env("claude"));
  if (!merged)
    return failed("the kestrova entry's env in " + claude_user_config_path(user_home).string() +
                      " is not an object; " + manual_registration_text("claude", exe),
                  std::nullopt);
  const std::vector<std::string> args = claude_add_json_args(*merged);
  if (dry_run) {
    // The row shows what would run, but never the values of the entry's
    // variables: a user's token sits there.
    Json shown = *merged;
    if (auto env = shown.find("env"); env != shown.end() && env->is_object())
      for (Json& value : *env) value = "***";
    Json out = answer("would_configure");
    out["command"] = claude_add_json_args(shown);
    return out;
  }
  // `claude mcp add` would write the entry anew without the user's keys (a
  // token in its env, a longer time-out, alwaysLoad): the whole merged entry
  // goes back through add-json, which refuses a name already there.
  std::optional<std::string> backup;
  try {
    backup = back_up_host_file(claude_user_config_path(user_home));
  } catch (const OsError& e) {
    return failed(std::string(e.what()) + "; nothing was changed", std::nullopt);
  }
  const std::vector<std::string> remove{"mcp", "remove", "--scope", "user", SERVER_NAME};
  const CommandResult removed = runner(bin, remove);
  if (removed.returncode != 0) return failed(first_error_line(removed, "remove failed"), backup);
  const CommandResult added = runner(bin, args);
  if (added.returncode != 0) {
    // The entry is gone from Claude Code now: the user's own goes back as it
    // was, and the row says how to register the new one by hand (without the
    // entry itself, whose variables may hold the user's secrets).
    const std::string why = first_error_line(added, "registration failed") + "; " +
                            manual_registration_text("claude", exe) +
                            ", and the other keys of your entry";
    if (runner(bin, claude_add_json_args(*entry)).returncode == 0)
      return failed(why + "; the earlier entry was put back", backup);
    return failed(why, backup);
  }
  Json out = answer("configured");
  out["backup"] = backup ? Json(*backup) : Json(nullptr);
  return out;
}

}  // namespace kestrova::hosts
