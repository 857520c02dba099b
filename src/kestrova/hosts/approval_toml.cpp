// The hosts whose approval lives in a TOML file: Grok's permission rules and
// Codex's per-tool approval. Both are edited as text, so comments and layout
// survive, and every edit must parse back with the wanted effect.
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/hosts/approval_commit.hpp"

namespace kestrova::hosts {

namespace {

constexpr const char* GROK_RULE =
    R"({ action = "allow", tool = "MCPTool", pattern = "kestrova__session" })";

const Json* table_member(const Json& object, const std::string& key) {
  const Json* value = json_member(object, key);
  return value && value->is_object() ? value : nullptr;
}

bool any_string_matches(const Json& array, std::string_view name) {
  for (const Json& item : array)
    if (item.is_string() && wildcard_match(name, item.get_ref<const std::string&>())) return true;
  return false;
}

std::string rules_line() {
  return std::string("rules = [") + GROK_RULE + "]";
}

std::string last_line_end(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (text::ends_with(line, "\r\n")) return "\r\n";
  return "\n";
}

}  // namespace

GrokRules grok_rules(std::string_view text, const std::optional<stdfs::path>& path) {
  const std::string where = path ? path->string() : "config";
  TomlObject parsed = parse_toml_object(text, path);
  if (parsed.error) return {{}, parsed.error};
  const Json* permission = json_member(*parsed.parsed, "permission");
  if (!permission) return {};
  if (!permission->is_object()) return {{}, "permission in " + where + " is not a table"};
  const Json* rules = json_member(*permission, "rules");
  if (!rules) return {};
  if (!rules->is_array())
    return {{}, "permission.rules in " + where + " is not an array of tables"};
  GrokRules out;
  for (const Json& rule : *rules) {
    if (!rule.is_object())
      return {{}, "permission.rules in " + where + " is not an array of tables"};
    out.rules.push_back(rule);
  }
  return out;
}

bool grok_rule_matches(const Json& rule, const std::string& action, std::string_view target) {
  const Json* given = json_member(rule, "action");
  const std::string shown = given ? text::py_str(*given) : "";
  if (text::lower(shown) != action) return false;
  const Json* tool = json_member(rule, "tool");
  const Json* pattern = json_member(rule, "pattern");
  const Json star = "*";
  if (!tool) tool = &star;
  if (!pattern) pattern = &star;
  if (!tool->is_string() || !pattern->is_string()) return false;
  return wildcard_match("MCPTool", tool->get_ref<const std::string&>()) &&
         wildcard_match(target, pattern->get_ref<const std::string&>());
}

std::optional<Json> grok_matching_rule(const std::vector<Json>& rules, const std::string& action) {
  for (const Json& rule : rules)
    if (grok_rule_matches(rule, action)) return rule;
  return std::nullopt;
}

bool grok_checkpoint_rule_present(std::string_view text) {
  GrokRules rules = grok_rules(text);
  return !rules.error && grok_matching_rule(rules.rules, "allow");
}

GrokUpsert upsert_grok_checkpoint_rule(std::string_view text) {
  if (grok_checkpoint_rule_present(text)) return {std::string(text), false, std::nullopt};
  std::optional<SectionBounds> bounds = toml_section_bounds(text, "permission");
  if (!bounds) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += "\n";
    out += "\n[permission]\n" + rules_line() + "\n";
    return {out, true, std::nullopt};
  }
  std::vector<std::string>& lines = bounds->lines;
  std::string section;
  for (std::size_t i = bounds->start; i < bounds->end; ++i) section += lines[i];
  const regex::Regex& array_rules =
      regex::cached(R"(^([ \t]*rules[ \t]*=[ \t]*)(\[.*?\])([ \t]*(?:#[^\r\n]*)?)(\r?\n|$))",
                    {.multiline = true, .dotall = true});
  const auto m = array_rules.search(section);
  if (!m) {
    if (regex::cached(R"(^\s*rules\s*=)", {.multiline = true}).search(section))
      return {std::string(text), false, "permission.rules in config is not an array"};
    const std::string end = last_line_end(lines);
    if (bounds->end > 0) {
      std::string& before = lines[bounds->end - 1];
      if (!text::ends_with(before, "\n") && !text::ends_with(before, "\r")) before += end;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(bounds->end), rules_line() + end);
    return {text::join(lines, ""), true, std::nullopt};
  }
  std::string body = m->str(2);
  body = text::rstrip(body.substr(1, body.size() - 2));
  if (text::ends_with(body, ",")) body = text::rstrip(body.substr(0, body.size() - 1));
  const std::string array = text::strip(body).empty() ? std::string("[") + GROK_RULE + "]"
                                                      : "[" + body + ", " + GROK_RULE + "]";
  std::string new_section = section.substr(0, m->begin) + m->str(1) + array + m->str(3) +
                            m->str(4) + section.substr(m->end);
  std::string out;
  for (std::size_t i = 0; i < bounds->start; ++i) out += lines[i];
  out += new_section;
  for (std::size_t i = bounds->end; i < lines.size(); ++i) out += lines[i];
  return {out, true, std::nullopt};
}

Json write_grok_checkpoint_approval(const WriterOptions& options) {
  const std::string cli = "grok";
  const stdfs::path path = grok_config_path(options.user_home);
  const ConfigText read = read_config_text(path);
  if (read.error) return approval_result(cli, "error", {path, nullptr, read.error});
  const GrokRules rules = grok_rules(editable_text(read), path);
  if (rules.error)
    return manual_approval_result(cli, path, *rules.error,
                                  "Repair the existing Grok TOML, then approve only the Kestrova "
                                  "MCPTool session pattern manually.");
  if (auto deny = grok_matching_rule(rules.rules, "deny")) {
    const Json* pattern = json_member(*deny, "pattern");
    return manual_approval_result(
        cli, path, permission_conflict_detail(cli, pattern ? text::py_str(*pattern) : "*"));
  }
  const GrokUpsert edit = upsert_grok_checkpoint_rule(editable_text(read));
  if (edit.error)
    return approval_result(cli, "error", {path, nullptr, path.string() + ": " + *edit.error});
  if (!edit.changed) return approval_result(cli, "already_configured", {path});
  const auto refusal = unsafe_toml_edit(
      edit.text, path, [&](const Json&) { return grok_checkpoint_rule_present(edit.text); });
  if (refusal)
    return manual_approval_result(
        cli, path, *refusal,
        "Add the Kestrova MCPTool session allow rule to your Grok [permission] rules by hand.");
  return commit_approval(cli, path, read, edit.text, options.dry_run);
}

std::optional<std::string> codex_checkpoint_disabled_detail(const Json& data) {
  const Json* servers = table_member(data, "mcp_servers");
  const Json* server = servers ? table_member(*servers, SERVER_NAME) : nullptr;
  if (!server) return std::nullopt;
  const Json* enabled = json_member(*server, "enabled");
  if (enabled && enabled->is_boolean() && !enabled->get<bool>())
    return "codex: mcp_servers.kestrova.enabled=false disables the checkpoint server";
  if (const Json* disabled = json_member(*server, "disabled_tools")) {
    if (!disabled->is_array())
      return "codex: mcp_servers.kestrova.disabled_tools is not a string array";
    if (any_string_matches(*disabled, CHECKPOINT_TOOL))
      return "codex: mcp_servers.kestrova.disabled_tools disables the checkpoint session tool";
  }
  if (const Json* only = json_member(*server, "enabled_tools")) {
    bool strings = only->is_array();
    if (strings)
      for (const Json& item : *only) strings = strings && item.is_string();
    if (!strings) return "codex: mcp_servers.kestrova.enabled_tools is not a string array";
    if (!any_string_matches(*only, CHECKPOINT_TOOL))
      return "codex: mcp_servers.kestrova.enabled_tools excludes the checkpoint session tool";
  }
  const Json* tools = table_member(*server, "tools");
  const Json* tool = tools ? table_member(*tools, CHECKPOINT_TOOL) : nullptr;
  if (!tool) return std::nullopt;
  const Json* tool_enabled = json_member(*tool, "enabled");
  if (tool_enabled && tool_enabled->is_boolean() && !tool_enabled->get<bool>())
    return "codex: mcp_servers.kestrova.tools.session.enabled=false disables the checkpoint tool";
  const Json* tool_disabled = json_member(*tool, "disabled_tools");
  if (tool_disabled && tool_disabled->is_array() &&
      any_string_matches(*tool_disabled, CHECKPOINT_TOOL))
    return "codex: the session tool's disabled_tools entry disables the checkpoint tool";
  return std::nullopt;
}

Check codex_checkpoint_status(const Json& data) {
  const Json* servers = table_member(data, "mcp_servers");
  const Json* server = servers ? table_member(*servers, SERVER_NAME) : nullptr;
  if (!server) return {};
  if (auto detail = codex_checkpoint_disabled_detail(data)) return {false, detail};
  const Json* tools = table_member(*server, "tools");
  const Json* tool = tools ? table_member(*tools, CHECKPOINT_TOOL) : nullptr;
  if (!tool) return {};
  const Json* mode = json_member(*tool, "approval_mode");
  return {mode && *mode == "approve", std::nullopt};
}

Json write_codex_checkpoint_approval(const WriterOptions& options) {
  const std::string cli = "codex";
  const stdfs::path path = codex_config_path(options.user_home);
  const ConfigText read = read_config_text(path);
  if (read.error) return approval_result(cli, "error", {path, nullptr, read.error});
  const TomlObject parsed = parse_toml_object(editable_text(read), path);
  if (parsed.error)
    return manual_approval_result(
        cli, path, *parsed.error,
        "Repair the existing Codex TOML, then approve only the Kestrova session tool manually.");
  const Json& data = *parsed.parsed;
  if (auto detail = codex_checkpoint_disabled_detail(data))
    return manual_approval_result(cli, path, *detail);
  // An approval the file already grants (a dotted key, say) needs no edit.
  if (codex_checkpoint_status(data).configured)
    return approval_result(cli, "already_configured", {path});
  // A server table holding only the tool settings, without a command, can make
  // Codex refuse its whole configuration: the server is registered first.
  const Json* servers = table_member(data, "mcp_servers");
  if (!servers || !table_member(*servers, SERVER_NAME))
    return manual_approval_result(
        cli, path, "codex: register the Kestrova MCP server first",
        "Register the Kestrova MCP server in Codex (kestrova setup), then approve only its "
        "session tool.");
  const TomlEdit edit = upsert_toml_key(editable_text(read), "mcp_servers.kestrova.tools.session",
                                        "approval_mode", "approve");
  if (!edit.changed) return approval_result(cli, "already_configured", {path});
  const auto refusal = unsafe_toml_edit(
      edit.text, path, [](const Json& after) { return codex_checkpoint_status(after).configured; });
  if (refusal)
    return manual_approval_result(cli, path, *refusal,
                                  "Set approval_mode = \"approve\" for the Kestrova session tool "
                                  "in your Codex config by hand.");
  return commit_approval(cli, path, read, edit.text, options.dry_run);
}

}  // namespace kestrova::hosts
