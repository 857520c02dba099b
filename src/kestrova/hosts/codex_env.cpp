#include "kestrova/hosts/codex_env.hpp"

#include <algorithm>

#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/toml_paths.hpp"

namespace kestrova::hosts {

namespace {

// One row of what setup did to Codex's config.toml, naming the member it
// manages (`member`, with its wanted `value`).
Json codex_result(const char* member, Json value, const std::string& action,
                  const stdfs::path& path, Json backup, const std::optional<std::string>& detail) {
  Json out = Json::object();
  out["cli"] = "codex";
  out["action"] = action;
  out["path"] = path.string();
  out["backup"] = std::move(backup);
  out[member] = std::move(value);
  if (detail && !detail->empty()) out["detail"] = *detail;
  return out;
}

Json env_vars_result(const std::string& action, const stdfs::path& path, Json backup = nullptr,
                     const std::optional<std::string>& detail = std::nullopt) {
  return codex_result("env_vars", config::remote_env_vars(), action, path, std::move(backup),
                      detail);
}

std::string names_joined() {
  return text::join(config::remote_env_vars(), ", ");
}

// The server table without `keys` and without `env_keys` in its env table
// (an env table left empty counts as none).
Json without_keys(Json table, const std::vector<std::string>& keys,
                  const std::vector<std::string>& env_keys = {}) {
  for (const std::string& key : keys) table.erase(key);
  if (auto env = table.find("env"); env != table.end() && env->is_object()) {
    for (const std::string& key : env_keys) env->erase(key);
    if (env->empty()) table.erase("env");
  }
  return table;
}

// Nothing but `keys` (and `env_keys` of its env table) of the server table
// may differ.
bool only_keys_changed(const Json& before, const Json& after, const std::vector<std::string>& keys,
                       const std::vector<std::string>& env_keys = {}) {
  const Json* new_table = codex_server_table(after);
  const Json* old_table = codex_server_table(before);
  if (!new_table || !old_table ||
      without_keys(*new_table, keys, env_keys) != without_keys(*old_table, keys, env_keys))
    return false;
  Json new_servers = after["mcp_servers"];
  Json old_servers = before["mcp_servers"];
  new_servers.erase(SERVER_NAME);
  old_servers.erase(SERVER_NAME);
  if (new_servers != old_servers) return false;
  Json new_rest = after;
  Json old_rest = before;
  new_rest.erase("mcp_servers");
  old_rest.erase("mcp_servers");
  return new_rest == old_rest;
}

// ... and `env_vars` must list all the names now.
bool only_env_vars_changed(const Json& before, const Json& after) {
  const auto missing = codex_env_vars_missing(after);
  if (!missing || !missing->empty()) return false;
  return only_keys_changed(before, after, {"env_vars"});
}

Json tool_timeout_result(const std::string& action, const stdfs::path& path, Json backup = nullptr,
                         const std::optional<std::string>& detail = std::nullopt) {
  return codex_result("tool_timeout_sec", SERVER_TOOL_TIMEOUT_SEC, action, path, std::move(backup),
                      detail);
}

// Where the step by hand sets a key of the server table, said for the form
// the file writes that table in, so that the step followed as written stays
// valid TOML.
std::string table_place(std::string_view text) {
  switch (written_table_form(text, {"mcp_servers", SERVER_NAME})) {
    case TomlTableForm::inlined:
      return std::string("in the inline table ") + SERVER_NAME + " = { \u2026 } of [mcp_servers]";
    case TomlTableForm::dotted:
      return std::string("with the dotted keys the file writes mcp_servers.") + SERVER_NAME +
             " by (its own prefix before each key)";
    default:
      return "in [mcp_servers." + std::string(SERVER_NAME) + "]";
  }
}

std::string timeout_by_hand(std::string_view text) {
  return table_place(text) + " set tool_timeout_sec = " + std::to_string(SERVER_TOOL_TIMEOUT_SEC) +
         " by hand";
}

}  // namespace

const Json* codex_server_table(const Json& data) {
  if (!data.is_object()) return nullptr;
  const auto servers = data.find("mcp_servers");
  if (servers == data.end() || !servers->is_object()) return nullptr;
  const auto table = servers->find(SERVER_NAME);
  if (table == servers->end() || !table->is_object()) return nullptr;
  return &*table;
}

std::optional<std::vector<std::string>> codex_env_vars_missing(const Json& data) {
  const Json* table = codex_server_table(data);
  if (!table) return std::nullopt;
  const auto listed = table->find("env_vars");
  Json names = listed == table->end() ? Json::array() : *listed;
  if (!names.is_array()) return std::nullopt;
  for (const Json& item : names)
    if (!item.is_string()) return std::nullopt;
  std::vector<std::string> missing;
  for (const std::string& name : config::remote_env_vars())
    if (std::find(names.begin(), names.end(), Json(name)) == names.end()) missing.push_back(name);
  return missing;
}

Json write_codex_env_vars(const UserHome& user_home, bool dry_run) {
  const stdfs::path path = codex_config_path(user_home);
  const ConfigText read = read_config_text(path);
  if (read.error) return env_vars_result("error", path, nullptr, read.error);
  const TomlObject parsed = parse_toml_object(editable_text(read), path);
  if (parsed.error) return env_vars_result("manual_setup", path, nullptr, parsed.error);
  const Json& before = *parsed.parsed;
  const Json* table = codex_server_table(before);
  if (!table)
    return env_vars_result(
        "skipped", path, nullptr,
        std::string("no [mcp_servers.") + SERVER_NAME + "] entry in " + path.string());
  const auto missing = codex_env_vars_missing(before);
  if (!missing)
    return env_vars_result("manual_setup", path, nullptr,
                           std::string("mcp_servers.") + SERVER_NAME +
                               ".env_vars is not a string array; add " + names_joined() +
                               " to it by hand");
  if (missing->empty()) return env_vars_result("already_configured", path);
  std::vector<std::string> items;
  if (auto listed = table->find("env_vars"); listed != table->end())
    for (const Json& item : *listed) items.push_back(json::dump(item));
  for (const std::string& name : *missing) items.push_back(json::dump(Json(name)));
  const std::string literal = "[" + text::join(items, ", ") + "]";
  const TomlEdit edit = upsert_toml_value(
      editable_text(read), std::string("mcp_servers.") + SERVER_NAME, "env_vars", literal);
  if (!edit.changed) return env_vars_result("already_configured", path);
  const auto refusal = unsafe_toml_edit(
      edit.text, path, [&](const Json& after) { return only_env_vars_changed(before, after); });
  if (refusal)
    return env_vars_result("manual_setup", path, nullptr,
                           *refusal + "; add " + names_joined() + " to mcp_servers." + SERVER_NAME +
                               ".env_vars by hand");
  const CommitOutcome outcome = commit_host_file(read, path, edit.text, dry_run);
  if (outcome.kind == CommitOutcome::Kind::dry_run) return env_vars_result("would_configure", path);
  if (outcome.kind == CommitOutcome::Kind::refused)
    return env_vars_result("error", path, nullptr,
                           outcome.error + "; add " + names_joined() + " to mcp_servers." +
                               SERVER_NAME + ".env_vars by hand");
  return env_vars_result("configured", path,
                         outcome.backup ? Json(*outcome.backup) : Json(nullptr));
}

std::optional<double> codex_tool_timeout(const Json& data) {
  const Json* table = codex_server_table(data);
  if (!table) return std::nullopt;
  const auto value = table->find("tool_timeout_sec");
  if (value == table->end() || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

Json write_codex_tool_timeout(const UserHome& user_home, bool dry_run) {
  const stdfs::path path = codex_config_path(user_home);
  const ConfigText read = read_config_text(path);
  if (read.error) return tool_timeout_result("error", path, nullptr, read.error);
  const TomlObject parsed = parse_toml_object(editable_text(read), path);
  if (parsed.error) return tool_timeout_result("manual_setup", path, nullptr, parsed.error);
  const Json& before = *parsed.parsed;
  if (!codex_server_table(before))
    return tool_timeout_result(
        "skipped", path, nullptr,
        std::string("no [mcp_servers.") + SERVER_NAME + "] entry in " + path.string());
  const std::optional<double> current = codex_tool_timeout(before);
  if (current && *current >= static_cast<double>(SERVER_TOOL_TIMEOUT_SEC))
    return tool_timeout_result("already_configured", path);
  const TomlEdit edit =
      upsert_toml_value(editable_text(read), std::string("mcp_servers.") + SERVER_NAME,
                        "tool_timeout_sec", std::to_string(SERVER_TOOL_TIMEOUT_SEC));
  if (!edit.changed) return tool_timeout_result("already_configured", path);
  const auto refusal = unsafe_toml_edit(edit.text, path, [&](const Json& after) {
    const std::optional<double> now = codex_tool_timeout(after);
    return now && *now == static_cast<double>(SERVER_TOOL_TIMEOUT_SEC) &&
           only_keys_changed(before, after, {"tool_timeout_sec"});
  });
  if (refusal)
    return tool_timeout_result("manual_setup", path, nullptr,
                               *refusal + "; " + timeout_by_hand(editable_text(read)));
  const CommitOutcome outcome = commit_host_file(read, path, edit.text, dry_run);
  if (outcome.kind == CommitOutcome::Kind::dry_run)
    return tool_timeout_result("would_configure", path);
  if (outcome.kind == CommitOutcome::Kind::refused)
    return tool_timeout_result("error", path, nullptr, outcome.error);
  return tool_timeout_result("configured", path,
                             outcome.backup ? Json(*outcome.backup) : Json(nullptr));
}

namespace {

Json repoint_result(const std::string& action, const stdfs::path& path, Json backup = nullptr,
                    const std::optional<std::string>& detail = std::nullopt) {
  return codex_result("command", nullptr, action, path, std::move(backup), detail);
}

// The members of the server table that registration owns, as `codex mcp add`
// writes them for `exe`, and the owned variables of the user's table that go
// (the home an earlier run wrote, when this one runs with the default).
struct OwnedMembers {
  std::string command;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> drop;
  Json args = Json::array({"-m", "kestrova.server"});
};

OwnedMembers owned_members(const std::string& exe,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const Json& before) {
  OwnedMembers want{exe, env, {}};
  const Json* table = codex_server_table(before);
  const Json* vars = table ? json_member(*table, "env") : nullptr;
  for (const std::string& name : server_env_names()) {
    const bool set =
        std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
    if (!set && vars && json_member(*vars, name)) want.drop.push_back(name);
  }
  return want;
}

bool table_holds(const Json& data, const OwnedMembers& want) {
  const Json* table = codex_server_table(data);
  if (!table) return false;
  const Json* env = json_member(*table, "env");
  for (const auto& [name, value] : want.env) {
    const Json* set = env ? json_member(*env, name) : nullptr;
    if (!set || *set != value) return false;
  }
  for (const std::string& name : want.drop)
    if (env && json_member(*env, name)) return false;
  const Json* command = json_member(*table, "command");
  const Json* args = json_member(*table, "args");
  return command && *command == want.command && args && *args == want.args;
}

// The members to set by hand, said for the form the file writes the table
// and its env table in, so that the step followed as written stays valid TOML.
std::string by_hand(const OwnedMembers& want, std::string_view text) {
  const TomlKeyPath env_table{"mcp_servers", SERVER_NAME, "env"};
  const bool env_inline = toml_table_form(text, env_table) == TomlTableForm::inlined;
  std::string lines = table_place(text) + " set command = " + json::dump(Json(want.command)) +
                      " and args = " + json::dump(want.args);
  if (env_inline) {
    std::vector<std::string> members;
    for (const auto& [name, value] : want.env) members.push_back(name + " = " + json::dump(value));
    for (const std::string& name : want.drop) members.push_back("remove " + name);
    if (!members.empty())
      lines += ", and in its inline table env = { … } set " + text::join(members, ", ");
  } else {
    for (const auto& [name, value] : want.env) lines += ", env." + name + " = " + json::dump(value);
    for (const std::string& name : want.drop) lines += ", remove env." + name;
  }
  return lines + " by hand";
}

}  // namespace

Json repoint_codex_entry(const UserHome& user_home, const std::string& exe,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         bool dry_run) {
  const stdfs::path path = codex_config_path(user_home);
  const ConfigText read = read_config_text(path);
  if (read.error) return repoint_result("error", path, nullptr, read.error);
  const TomlObject parsed = parse_toml_object(editable_text(read), path);
  if (parsed.error) return repoint_result("error", path, nullptr, parsed.error);
  const Json& before = *parsed.parsed;
  const OwnedMembers want = owned_members(exe, env, before);
  if (!codex_server_table(before))
    return repoint_result(
        "skipped", path, nullptr,
        std::string("no [mcp_servers.") + SERVER_NAME + "] entry in " + path.string());
  if (table_holds(before, want)) return repoint_result("already_configured", path);
  // `codex mcp add` would rewrite the whole table and drop every other key
  // the user set (longer time-outs, tool settings, variables): only the
  // members registration owns are set, in place.
  const std::string section = std::string("mcp_servers.") + SERVER_NAME;
  TomlEdit edit = upsert_toml_value(editable_text(read), section, "command", json::dump(Json(exe)));
  edit = upsert_toml_value(edit.text, section, "args", json::dump(want.args));
  std::vector<std::string> env_keys;
  for (const auto& [name, value] : want.env) {
    edit = upsert_toml_value(edit.text, section + ".env", name, json::dump(Json(value)));
    env_keys.push_back(name);
  }
  // The entry's home is the one setup runs with: a home an earlier run wrote
  // goes when this one runs with the default.
  for (const std::string& name : want.drop) {
    edit = remove_toml_key(edit.text, section + ".env", name);
    env_keys.push_back(name);
  }
  const auto refusal = unsafe_toml_edit(edit.text, path, [&](const Json& after) {
    return table_holds(after, want) &&
           only_keys_changed(before, after, {"command", "args"}, env_keys);
  });
  if (refusal)
    return repoint_result("error", path, nullptr,
                          path.string() +
                              ": the kestrova entry is written in a form setup cannot "
                              "edit safely; " +
                              by_hand(want, editable_text(read)));
  const CommitOutcome outcome = commit_host_file(read, path, edit.text, dry_run);
  if (outcome.kind == CommitOutcome::Kind::dry_run) return repoint_result("would_configure", path);
  if (outcome.kind == CommitOutcome::Kind::refused)
    return repoint_result("error", path, nullptr,
                          outcome.error + "; " + by_hand(want, editable_text(read)));
  return repoint_result("configured", path, outcome.backup ? Json(*outcome.backup) : Json(nullptr));
}

}  // namespace kestrova::hosts
