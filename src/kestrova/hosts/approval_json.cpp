// The hosts whose approval lives in a JSON settings file: Claude Code, the
// Cursor agent, Antigravity and OpenCode. The file is rewritten whole from the
// parsed object, so members keep their order and values.
#include "kestrova/base/text.hpp"
#include "kestrova/hosts/approval_commit.hpp"
#include "kestrova/hosts/jsonc.hpp"

namespace kestrova::hosts {

Json commit_approval(const std::string& cli_name, const stdfs::path& path, const ConfigText& before,
                     std::string_view text, bool dry_run) {
  const CommitOutcome outcome = commit_host_file(before, path, text, dry_run);
  switch (outcome.kind) {
    case CommitOutcome::Kind::dry_run:
      return approval_result(cli_name, "would_configure", {path});
    case CommitOutcome::Kind::refused:
      return approval_result(cli_name, "error", {path, nullptr, outcome.error});
    case CommitOutcome::Kind::written:
      break;
  }
  return approval_result(cli_name, "configured",
                         {path, outcome.backup ? Json(*outcome.backup) : Json(nullptr)});
}

Json commit_json_approval(const std::string& cli_name, const stdfs::path& path,
                          const JsonObjectRead& read, const Json& data, bool dry_run) {
  if (read.original_text) {
    if (auto refusal = json_rewrite_refusal(*read.original_text, path))
      return approval_result(cli_name, "error", {path, nullptr, *refusal});
  }
  return commit_approval(cli_name, path, read.source, host_json_text(data), dry_run);
}

namespace {

bool is_string_array(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& item : value)
    if (!item.is_string()) return false;
  return true;
}

// The shared writer of Claude Code and the Cursor agent.
Json write_json_checkpoint_rule(const std::string& cli_name, const stdfs::path& path,
                                const WriterOptions& options, const std::string& bucket_name,
                                const std::string& rule) {
  JsonObjectRead read = read_json_object(path);
  if (read.error) return approval_result(cli_name, "error", {path, nullptr, read.error});
  Json data = std::move(*read.data);
  Json& bucket = data[bucket_name];  // absent: added last; null: replaced where it stands
  if (bucket.is_null()) bucket = Json::object();
  if (!bucket.is_object())
    return approval_result(
        cli_name, "error",
        {path, nullptr, bucket_name + " in " + path.string() + " is not an object"});
  const RuleMatch deny = matching_permission_rule(json_member(bucket, "deny"), rule);
  if (deny.error) return approval_result(cli_name, "error", {path, nullptr, deny.error});
  if (deny.entry)
    return manual_approval_result(cli_name, path,
                                  permission_conflict_detail(cli_name, *deny.entry));
  Json& allow = bucket["allow"];
  if (allow.is_null()) allow = Json::array();
  if (!is_string_array(allow))
    return approval_result(
        cli_name, "error",
        {path, nullptr, bucket_name + ".allow in " + path.string() + " is not a string array"});
  for (const Json& entry : allow)
    if (entry == rule) return approval_result(cli_name, "already_configured", {path});
  allow.push_back(rule);
  return commit_json_approval(cli_name, path, read, data, options.dry_run);
}

std::string ask_detail(std::string_view entry) {
  return "agy: ask rule " + quoted_form(entry) +
         " matches Kestrova's checkpoint session tool and outranks allow; handoff can stall if you "
         "are away";
}

}  // namespace

Json write_claude_checkpoint_approval(const WriterOptions& options) {
  return write_json_checkpoint_rule("claude", claude_checkpoint_settings_path(options.user_home),
                                    options, "permissions", "mcp__kestrova__session");
}

Json write_cursor_checkpoint_approval(const WriterOptions& options) {
  return write_json_checkpoint_rule("cursor", cursor_cli_config_path(options.user_home), options,
                                    "permissions", "Mcp(kestrova:session)");
}

Check json_checkpoint_status(const std::string& cli_name, const std::optional<Json>& data,
                             const std::string& bucket_name, const std::string& rule,
                             const stdfs::path& path, const std::optional<std::string>& error) {
  if (error && !error->empty()) return {false, error};
  if (!data) return {false, "Unable to inspect " + path.string()};
  const Json* bucket = json_member(*data, bucket_name);
  if (!bucket || bucket->is_null()) return {};
  if (!bucket->is_object())
    return {false, bucket_name + " in " + path.string() + " is not an object"};
  const RuleMatch deny = matching_permission_rule(json_member(*bucket, "deny"), rule);
  if (deny.error) return {false, path.string() + ": " + *deny.error};
  if (deny.entry) return {false, permission_conflict_detail(cli_name, *deny.entry)};
  const Json* allow = json_member(*bucket, "allow");
  if (!allow || allow->is_null()) return {};
  if (!is_string_array(*allow))
    return {false, bucket_name + ".allow in " + path.string() + " is not a string array"};
  for (const Json& entry : *allow)
    if (entry == rule) return {true, std::nullopt};
  return {};
}

AgyPermissions agy_permissions(const std::optional<Json>& data, const stdfs::path& path) {
  if (!data) return {std::nullopt, "Unable to inspect " + path.string()};
  const Json* permissions = json_member(*data, "permissions");
  if (!permissions || permissions->is_null()) return {Json::object(), std::nullopt};
  if (!permissions->is_object())
    return {std::nullopt, "permissions in " + path.string() + " is not an object"};
  return {*permissions, std::nullopt};
}

RuleMatch agy_rule_match(const Json* rules) {
  return matching_permission_rule(rules, AGY_CHECKPOINT_RULE);
}

Json write_agy_checkpoint_approval(const WriterOptions& options) {
  const std::string cli = "agy";
  const stdfs::path path = agy_settings_path(options.user_home);
  JsonObjectRead read = read_json_object(path);
  if (read.error) return approval_result(cli, "error", {path, nullptr, read.error});
  AgyPermissions found = agy_permissions(read.data, path);
  if (found.error) return approval_result(cli, "error", {path, nullptr, found.error});
  Json permissions = std::move(*found.permissions);
  const RuleMatch deny = agy_rule_match(json_member(permissions, "deny"));
  if (deny.error) return approval_result(cli, "error", {path, nullptr, deny.error});
  if (deny.entry)
    return manual_approval_result(cli, path, permission_conflict_detail(cli, *deny.entry));
  const RuleMatch ask = agy_rule_match(json_member(permissions, "ask"));
  if (ask.error) return approval_result(cli, "error", {path, nullptr, ask.error});
  if (ask.entry) return manual_approval_result(cli, path, ask_detail(*ask.entry));
  Json& allow = permissions["allow"];
  if (allow.is_null()) allow = Json::array();
  if (!is_string_array(allow))
    return approval_result(
        cli, "error",
        {path, nullptr, "permissions.allow in " + path.string() + " is not a string array"});
  if (agy_rule_match(&allow).entry) return approval_result(cli, "already_configured", {path});
  allow.push_back(AGY_CHECKPOINT_RULE);
  Json data = std::move(*read.data);
  data["permissions"] = std::move(permissions);
  return commit_json_approval(cli, path, read, data, options.dry_run);
}

Json write_opencode_checkpoint_approval(const WriterOptions& options) {
  const std::string cli = "opencode";
  const stdfs::path path = opencode_config_path(options.user_home);
  JsonObjectRead read = read_json_object(path, true);
  const auto jsonc_manual = [&] {
    return manual_approval_result(
        cli, path,
        "OpenCode JSONC at " + path.string() +
            " contains comments or syntax that Kestrova cannot safely rewrite",
        "Add \"kestrova_session\": \"allow\" to the existing permission object manually; "
        "preserve comments and "
        "deny rules.");
  };
  if (read.error) {
    // A file that could not be read at all says so; only a parse failure of a
    // .jsonc file is the syntax case.
    if (text::ascii_lower(path.extension().string()) == ".jsonc" && !read.source.error)
      return jsonc_manual();
    return approval_result(cli, "error", {path, nullptr, read.error});
  }
  Json data = std::move(*read.data);
  Json& permission = data["permission"];
  if (permission.is_null()) permission = Json::object();
  if (!permission.is_object())
    return manual_approval_result(
        cli, path,
        "OpenCode has a global permission value in this config; add "
        "permission.kestrova_session=allow manually to "
        "preserve it",
        "Add `\"kestrova_session\": \"allow\"` to the `permission` object in opencode.jsonc.");
  for (const auto& [key, value] : permission.items()) {
    if (value.is_string() && (value == "ask" || value == "deny") &&
        wildcard_match("kestrova_session", key))
      return manual_approval_result(cli, path,
                                    "OpenCode permission " + quoted_form(key) + "=" +
                                        quoted_form(value.get<std::string>()) +
                                        " matches Kestrova's checkpoint session tool");
  }
  const Json* current = json_member(permission, "kestrova_session");
  if (current && *current == "allow") return approval_result(cli, "already_configured", {path});
  if (read.commented) {
    // A rewrite would drop the user's comments: the rule goes in as a text edit.
    const std::optional<std::string> edited =
        jsonc_set_member(content_bytes(read.source), {"permission"}, "kestrova_session", "allow");
    if (!edited) return jsonc_manual();
    return commit_approval(cli, path, read.source, *edited, options.dry_run);
  }
  permission.erase("kestrova_session");
  permission["kestrova_session"] = "allow";
  return commit_json_approval(cli, path, read, data, options.dry_run);
}

}  // namespace kestrova::hosts
