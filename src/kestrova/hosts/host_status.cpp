#include "kestrova/hosts/host_status.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/jsonc.hpp"

namespace kestrova::hosts {

namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The membership rule: an object's key, an array's element, or a substring.
bool holds_name(const Json* value, std::string_view name) {
  if (!value) return false;
  if (value->is_object()) return value->contains(std::string(name));
  if (value->is_array()) {
    for (const Json& item : *value)
      if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
    return false;
  }
  if (value->is_string())
    return value->get_ref<const std::string&>().find(name) != std::string::npos;
  return false;
}

bool array_has_named(const Json& array, std::string_view name) {
  for (const Json& item : array) {
    const Json* n = member(item, "name");
    if (n && n->is_string() && n->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// Reads a host's JSON file for a state query: (object, detail); a missing
// file gives neither.
struct StateRead {
  std::optional<Json> data;
  std::optional<std::string> detail;
  bool missing = false;
};

StateRead read_state_file(const stdfs::path& path, bool jsonc = false) {
  const ConfigText read = read_config_text(path);
  if (std::optional<std::string> refused = host_file_kind_problem(read, path))
    return {std::nullopt, std::move(refused)};
  if (read.error) return {std::nullopt, read.error};
  if (!read.exists) return {std::nullopt, std::nullopt, true};
  try {
    return {jsonc ? parse_jsonc(*read.text) : json::parse(*read.text), std::nullopt};
  } catch (const InvalidArgument& e) {
    return {std::nullopt, "Invalid JSON at " + path.string() + ": " + e.what()};
  }
}

}  // namespace

const std::string& legacy_note() {
  static const std::string note =
      std::string("A legacy '") + LEGACY_SERVER_NAME +
      "' MCP entry is also present (the Parlowen Community server or a pre-rename "
      "install). Kestrova ignores it and does not remove it; delete it yourself if it is "
      "stale.";
  return note;
}

const std::string& approval_pending_detail() {
  static const std::string text =
      "Configured; client approval or a trusted workspace is still required.";
  return text;
}

std::optional<std::string> host_file_kind_problem(const ConfigText& read, const stdfs::path& path) {
  if (read.dangling) {
    std::error_code ec;
    const stdfs::path points_to = stdfs::read_symlink(path, ec);
    return path.string() + " is a symbolic link to " +
           (ec ? std::string("a missing file") : points_to.string()) +
           ", which does not exist; setup refuses to write through it: remove the link or create "
           "the file it points to, then run kestrova setup";
  }
  if (read.blocked)
    return path.string() +
           " is not a regular file; setup refuses to replace it: move it out of the way, then run "
           "kestrova setup";
  return std::nullopt;
}

bool json_has_server(std::string_view text, std::string_view name) {
  const std::optional<Json> doc = json::try_parse(text);
  if (!doc) return false;
  if (doc->is_object()) {
    if (doc->contains(std::string(name))) return true;
    if (holds_name(member(*doc, "mcpServers"), name)) return true;
    const Json* servers = member(*doc, "servers");
    return servers && servers->is_array() && array_has_named(*servers, name);
  }
  if (doc->is_array()) return array_has_named(*doc, name);
  return false;
}

bool text_has_server(std::string_view text, std::string_view name) {
  const std::string clean = regex::cached(R"(\x1b\[[0-?]*[ -/]*[@-~])").replace(text, "");
  // After the list mark a host may print the entry's state as a glyph of its
  // own (gemini's cross mark U+2717 for a server that does not connect, its
  // ellipsis while connecting, OpenCode's mark and then its cross): an entry
  // that fails or is disabled is still the user's entry.
  const regex::Regex line(
      "^\\s*(?:[-*\u25cb\u25cf\u2713\u2714!]\\s*)?"
      "(?:[\u25cb\u2713\u2714\u2717\u2718\u274c\u26d4\u2026\u2298\u23f8]\\s*)?" +
          regex::escape(name) + "(?:\\s|:|$)",
      {.ignore_case = true, .multiline = true});
  return line.search(clean).has_value();
}

bool json_has_kestrova(std::string_view text) {
  return json_has_server(text, SERVER_NAME);
}
bool text_has_kestrova(std::string_view text) {
  return text_has_server(text, SERVER_NAME);
}
bool json_has_legacy(std::string_view text) {
  return json_has_server(text, LEGACY_SERVER_NAME);
}
bool text_has_legacy(std::string_view text) {
  return text_has_server(text, LEGACY_SERVER_NAME);
}

const Json* opencode_mcp_map(const Json& data) {
  const Json* mcp = member(data, "mcp");
  if (!mcp || !mcp->is_object()) return nullptr;
  const Json* servers = member(*mcp, "servers");
  return servers && servers->is_object() ? servers : mcp;
}

bool opencode_has_server(const Json& data, std::string_view name) {
  const Json* map = opencode_mcp_map(data);
  return map && !map->empty() && map->contains(std::string(name));
}

EntryState cursor_config_state(const UserHome& user_home, std::string_view name) {
  const stdfs::path path = cursor_config_path(user_home);
  StateRead read = read_state_file(path);
  if (read.missing || read.detail) return {false, read.detail};
  if (!read.data->is_object())
    return {false, "Cursor config " + path.string() + " is not an object"};
  const Json* servers = member(*read.data, "mcpServers");
  if (servers && !servers->is_null() && !servers->is_object())
    return {false, "mcpServers in " + path.string() + " is not an object"};
  return {servers && servers->is_object() && servers->contains(std::string(name)), std::nullopt};
}

EntryState opencode_config_state(const UserHome& user_home, std::string_view name) {
  const stdfs::path path = opencode_config_path(user_home);
  // OpenCode itself reads its file as JSONC, whatever its name.
  StateRead read = read_state_file(path, true);
  if (read.missing || read.detail) return {false, read.detail};
  if (!read.data->is_object())
    return {false, "OpenCode config " + path.string() + " is not an object"};
  const Json* mcp = member(*read.data, "mcp");
  if (mcp && !mcp->is_null() && !mcp->is_object())
    return {false, "mcp in " + path.string() + " is not an object"};
  return {opencode_has_server(*read.data, name), std::nullopt};
}

bool cursor_is_configured(const UserHome& user_home) {
  StateRead read = read_state_file(cursor_config_path(user_home));
  if (!read.data || !read.data->is_object()) return false;
  return holds_name(member(*read.data, "mcpServers"), SERVER_NAME);
}

Json& with_legacy_note(Json& status, bool legacy) {
  if (!legacy) return status;
  status["legacy"] = true;
  const Json* detail = member(status, "detail");
  if (detail && detail->is_string() && !detail->get_ref<const std::string&>().empty())
    status["detail"] = detail->get<std::string>() + " " + legacy_note();
  else
    status["detail"] = legacy_note();
  return status;
}

Json& with_checkpoint_approval_status(Json& status, const std::string& cli_name,
                                      const UserHome& user_home) {
  status["checkpoint_approval"] = checkpoint_approval_status(cli_name, user_home);
  return status;
}

Json cli_status(const std::string& cli_name, const StatusOptions& options) {
  const std::string name = canonical_cli_name(cli_name);
  const CliSpec* host_cli = find_cli_spec(name);
  if (!host_cli) throw InvalidArgument("Unknown CLI '" + name + "'");
  const Resolver resolver = options.resolver ? options.resolver : default_resolver();
  const CommandRunner runner = options.runner ? options.runner : default_runner();
  Json status = Json::object();
  status["cli"] = name;
  const std::optional<std::string> resolved = resolver(host_cli->bin);
  if (!resolved || resolved->empty()) {
    status["installed"] = false;
    status["supported"] = host_cli->add_style.has_value();
    status["configured"] = false;
    return with_checkpoint_approval_status(status, name, options.user_home);
  }
  status["installed"] = true;
  const bool json_host =
      host_cli->add_style == "cursor-json" || host_cli->add_style == "opencode-json";
  if (!host_cli->add_style) {
    status["supported"] = false;
    status["configured"] = false;
    status["detail"] = "Installed CLI exposes no supported MCP registration surface.";
    return with_checkpoint_approval_status(status, name, options.user_home);
  }
  status["supported"] = true;
  if (!options.probe_hosts && !json_host) {
    status["configured"] = false;
    status["detail"] = "not probed";
    return with_checkpoint_approval_status(status, name, options.user_home);
  }
  bool legacy = false;
  if (json_host) {
    const bool cursor = host_cli->add_style == "cursor-json";
    const EntryState state =
        cursor ? cursor_config_state(options.user_home) : opencode_config_state(options.user_home);
    legacy = (cursor ? cursor_config_state(options.user_home, LEGACY_SERVER_NAME)
                     : opencode_config_state(options.user_home, LEGACY_SERVER_NAME))
                 .configured;
    status["configured"] = state.configured;
    status["detail"] = state.detail ? Json(*state.detail) : Json(nullptr);
  } else {
    const CommandResult result =
        runner(*resolved, host_cli->list_args.value_or(std::vector<std::string>{}));
    const std::string listing = result.stdout_text + "\n" + result.stderr_text;
    const bool configured = json_has_kestrova(result.stdout_text) || text_has_kestrova(listing);
    legacy = json_has_legacy(result.stdout_text) || text_has_legacy(listing);
    const bool pending =
        configured && regex::cached("(needs approval|pending approval|folder is untrusted)",
                                    {.ignore_case = true})
                          .search(listing);
    status["configured"] = configured;
    if (result.returncode != 0) {
      const std::string err = text::strip(result.stderr_text);
      status["detail"] = err.empty() ? "MCP list command failed" : err;
    } else if (pending) {
      status["detail"] = approval_pending_detail();
    } else {
      status["detail"] = nullptr;
    }
  }
  with_legacy_note(status, legacy);
  return with_checkpoint_approval_status(status, name, options.user_home);
}

}  // namespace kestrova::hosts
