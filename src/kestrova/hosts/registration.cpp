/*
 * Prepares a host CLI's entry for the Kestrova MCP server, either as an argument list for the
 * host's own `mcp add` command or as an edit of its JSON configuration file. The argument builders
 * share server_env and runtime_executable, so each list names the caller and the executable in the
 * same way. The JSON writers read the file, check its shape, and pass the parsed document with the
 * original text to write_entry. That prefers a text edit that leaves the user's layout alone and
 * falls back to rewriting the whole document. Refusals come back as JSON rows with the action
 * "error", and commit_host_file is the single place where a file changes.
 */
#include "kestrova/hosts/registration.hpp"

#include <algorithm>

#include "kestrova/base/errors.hpp"
#include "kestrova/config.hpp"
#include "kestrova/env.hpp"
#include "kestrova/hosts/codex_env.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "kestrova/hosts/jsonc.hpp"
#include "kestrova/self.hpp"

namespace kestrova::hosts {

namespace {

// A name that occurs twice in `pairs` ends up once, with its last value, since each assignment
// overwrites the one before.
Json env_object(const EnvPairs& pairs) {
  Json out = Json::object();
  for (const auto& [name, value] : pairs) out[name] = value;
  return out;
}

// The base of each answer that is not an error. Callers add to it, such as `backup` after a commit
// or `detail` when an entry is skipped.
Json writer_result(const std::string& cli, const std::string& action, const stdfs::path& path) {
  Json out = Json::object();
  out["cli"] = cli;
  out["action"] = action;
  out["path"] = path.string();
  return out;
}

// Unlike writer_result, the row has no `path` member, so a path has to be part of the `detail`
// text. The setup step is left out when empty rather than written as an empty string.
Json writer_error(const std::string& cli, const std::string& detail,
                  const std::string& setup_step = "") {
  Json out = Json::object();
  out["cli"] = cli;
  out["action"] = "error";
  out["detail"] = detail;
  if (!setup_step.empty()) out["setup_step"] = setup_step;
  return out;
}

// The entry a user adds by hand when the file cannot be edited safely.
std::string manual_entry(const std::string& object_name, const stdfs::path& path,
                         const Json& entry) {
  // Both the server name and the entry go through json::dump, so the user can paste the text after
  // the path as a member: `"kestrova": {...}`. Writers build it before they read the file, so that
  // even a failed read can answer with it.
  return "Add to the \"" + object_name + "\" object in " + path.string() + ": " +
         json::dump(Json(SERVER_NAME)) + ": " + json::dump(entry);
}

// Reads a JSON host file for a writer: the document (a new object when no
// file is there) or the "error" answer.
struct WriterRead {
  JsonObjectRead read;
  std::optional<Json> error;
};

// Callers must look at `error` first: they dereference `read.data` without a check of its own, and
// that is valid just when no error was set.
WriterRead read_for_writer(const std::string& cli, const stdfs::path& path, const std::string& step,
                           bool jsonc = false) {
  WriterRead out;
  out.read = read_json_object(path, jsonc);
  if (out.read.error) {
    // The "not an object" text of the shared reader names the file the way
    // these writers' callers know it.
    const std::string not_object = "Configuration at " + path.string() + " is not an object";
    out.error = writer_error(
        cli, *out.read.error == not_object ? path.string() + " is not an object" : *out.read.error,
        step);
  }
  return out;
}

// Turns the commit's outcome into the answer. A dry run goes through commit_host_file as well, so
// a refusal it reports shows up as an error there too. `backup` is in the answer even when no
// backup was made, as null, so readers can rely on the member after "configured".
Json commit_text(const std::string& cli, const stdfs::path& path, const WriterRead& read,
                 const std::string& text, bool dry_run, const std::string& step) {
  const CommitOutcome outcome = commit_host_file(read.read.source, path, text, dry_run);
  if (outcome.kind == CommitOutcome::Kind::refused) return writer_error(cli, outcome.error, step);
  if (outcome.kind == CommitOutcome::Kind::dry_run)
    return writer_result(cli, "would_configure", path);
  Json out = writer_result(cli, "configured", path);
  out["backup"] = outcome.backup ? Json(*outcome.backup) : Json(nullptr);
  return out;
}

// The route for writing the whole document from `data`, which replaces the layout of the file.
// json_rewrite_refusal therefore gets to see the original text first and can stop it. With no
// original text there is no layout to lose, and the check is skipped.
Json commit_entry(const std::string& cli, const stdfs::path& path, const WriterRead& read,
                  const Json& data, bool dry_run, const std::string& step) {
  if (read.read.original_text) {
    if (auto refusal = json_rewrite_refusal(*read.read.original_text, path))
      return writer_error(cli, *refusal, step);
  }
  return commit_text(cli, path, read, host_json_text(data), dry_run, step);
}

// The members the product's own entry has in `form`, in the order a first
// registration writes them.
Json fresh_entry(const EntryForm& form, const std::string& exe, const std::string& cli) {
  // With `command_array` the executable and its arguments form one array, `"command": [exe, "-m",
  // "kestrova.server"]`; without it `command` is a plain string and the rest goes into `args`. A
  // host reads one of the two shapes, so both branches must stay in step with merged_server_entry.
  Json entry = Json::object();
  if (form.type) entry["type"] = *form.type;
  if (form.command_array) {
    entry["command"] = Json::array({exe, "-m", "kestrova.server"});
  } else {
    entry["command"] = exe;
    entry["args"] = Json::array({"-m", "kestrova.server"});
  }
  entry[form.env_key] = env_object(server_env(cli));
  if (form.min_timeout) entry[form.min_timeout->first] = form.min_timeout->second;
  return entry;
}

// The object of `data` at `parents` (each present and an object), or none.
Json* object_at(Json& data, const std::vector<std::string>& parents) {
  // The result points into `data`, so a change through it changes the document, and it must not
  // outlive `data`. The walk creates nothing: a missing step gives null. With no parents the
  // document itself is the answer, provided it is an object.
  Json* at = &data;
  for (const std::string& parent : parents) {
    if (!at->is_object() || !at->contains(parent)) return nullptr;
    at = &(*at)[parent];
  }
  return at->is_object() ? at : nullptr;
}

// Puts the entry into `data` (read from `path`, with the servers object at
// `parents` in place): `fresh` when there is none, else the user's entry with
// only what Kestrova owns set. An existing file is edited member by member,
// so its layout, comments and line ends stay; a strict JSON file whose edit
// cannot be made is written whole from the parsed document instead.
Json write_entry(const std::string& cli, const stdfs::path& path, const WriterRead& read, Json data,
                 const std::vector<std::string>& parents, const EntryForm& form, const Json& fresh,
                 const JsonHostOptions& options, const std::string& step) {
  // `map`, `found` and `before` all point into the local `data`. The text edit below has to
  // compare against `before` while it still holds the old entry, so the new entry is stored in the
  // map after that attempt.
  Json* map = object_at(data, parents);
  if (!map) return writer_error(cli, path.string() + " has no servers object to edit", step);
  const Json* found = json_member(*map, SERVER_NAME);
  // An entry that is there but is no object, such as a string or null, counts as absent here and
  // is replaced by `fresh` as a whole.
  const Json* before = found && found->is_object() ? found : nullptr;
  Json after = fresh;
  if (before) {
    std::optional<Json> merged =
        merged_server_entry(*before, form, options.server_executable, server_env(cli));
    // `before` is known to be an object, so a failed merge can mean one thing: the variables
    // member is something other than an object. That is why the message names `env_key`.
    if (!merged)
      return writer_error(cli,
                          "the kestrova entry's " + form.env_key + " in " + path.string() +
                              " is not an object; nothing was written",
                          step);
    after = std::move(*merged);
  }
  // Without original text there is nothing to preserve, and the document is written whole straight
  // away. With it, a failed edit ends in an error for a commented file, because a rewrite from
  // parsed JSON would lose the comments; other files go on to the rewrite.
  if (read.read.original_text) {
    if (std::optional<std::string> edited =
            entry_text_edit(content_bytes(read.read.source), parents, before, after))
      return commit_text(cli, path, read, *edited, options.dry_run, step);
    if (read.read.commented)
      return writer_error(
          cli,
          path.string() +
              " has comments and a layout that cannot be edited safely; nothing was written",
          step);
  }
  (*map)[SERVER_NAME] = std::move(after);
  return commit_entry(cli, path, read, data, options.dry_run, step);
}

// The defaults of EntryForm fit Cursor: `command` with a separate `args`, variables under `env`,
// no type and no time-out.
EntryForm cursor_form() {
  return {};
}

EntryForm opencode_form() {
  EntryForm form;
  form.command_array = true;
  form.env_key = "environment";
  form.type = "local";
  return form;
}

// The least value is the tool time-out converted from seconds to milliseconds.
// discovered_registration_args makes the same conversion for the command line, so the two routes
// agree.
EntryForm gemini_form() {
  EntryForm form;
  // Gemini's `timeout` is per server, in milliseconds; its default (10 min)
  // would cut a job wait short.
  form.min_timeout = std::make_pair(std::string("timeout"), SERVER_TOOL_TIMEOUT_SEC * 1000);
  return form;
}

}  // namespace

std::optional<Json> merged_server_entry(const Json& entry, const EntryForm& form,
                                        const std::string& exe, const EnvPairs& env) {
  if (!entry.is_object()) return std::nullopt;
  Json out = entry;
  // A missing type reads as null here and so differs from the wanted one. An entry with another
  // type gets it replaced, while members that went with the old type stay.
  if (form.type && out.value("type", Json()) != Json(*form.type)) out["type"] = *form.type;
  if (form.command_array) {
    out["command"] = Json::array({exe, "-m", "kestrova.server"});
  } else {
    out["command"] = exe;
    out["args"] = Json::array({"-m", "kestrova.server"});
  }
  // Indexing creates the member as null when it is absent, so a missing and a null variables
  // member both become an empty object. A string or an array is left to fail, as there is no
  // telling how to put variables into it.
  Json& vars = out[form.env_key];
  if (vars.is_null()) vars = Json::object();
  if (!vars.is_object()) return std::nullopt;
  // Owned names that `env` no longer carries are dropped before the current ones are set.
  // Otherwise a value from an earlier registration would linger in the entry. Names outside
  // server_env_names() are the user's and are not touched.
  for (const std::string& name : server_env_names()) {
    const bool wanted =
        std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
    if (!wanted) vars.erase(name);
  }
  for (const auto& [name, value] : env) vars[name] = value;
  if (form.min_timeout) {
    // A time-out is only ever raised: a longer one the user set stays.
    Json& timeout = out[form.min_timeout->first];
    const auto least = static_cast<double>(form.min_timeout->second);
    // With a least value of 900000, a user's 1200000 stays and 600000 becomes 900000. A missing or
    // non-numeric time-out is set to the least value too. The comparison uses double so that a
    // fractional number is judged as well.
    if (!timeout.is_number() || timeout.get<double>() < least) timeout = form.min_timeout->second;
  }
  return out;
}

std::optional<std::string> entry_text_edit(std::string_view text,
                                           const std::vector<std::string>& parents,
                                           const Json* before, const Json& after) {
  // With no old entry there is nothing to compare, and the whole entry is put in as a single
  // member.
  if (!before || !before->is_object()) return jsonc_set_member(text, parents, SERVER_NAME, after);
  std::vector<std::string> at = parents;
  at.emplace_back(SERVER_NAME);
  // Every step edits the result of the step before, so positions are worked out anew on the
  // current text. Once a step gives none, the lambdas below do nothing more and the function
  // returns none, so a half-made edit is not handed out.
  std::optional<std::string> out{std::string(text)};
  const auto set = [&](const std::vector<std::string>& where, const std::string& key,
                       const Json& value) {
    if (out) out = jsonc_set_member(*out, where, key, value);
  };
  const auto remove = [&](const std::vector<std::string>& where, const std::string& key) {
    if (out) out = jsonc_remove_member(*out, where, key);
  };
  // Members that are already equal are passed over, which keeps their bytes as they are. If just
  // the executable moved, say from /old/k to /new/k, `command` is the one member set, and `args`
  // and the variables are left alone. When nothing differs the text comes back unchanged.
  for (const auto& [key, value] : after.items()) {
    const Json* old = json_member(*before, key);
    if (old && *old == value) continue;
    if (old && old->is_object() && value.is_object()) {
      // One level down (the variables): each member set or removed where it
      // stands, so the user's own variables and comments there stay.
      std::vector<std::string> inner = at;
      inner.push_back(key);
      for (const auto& [name, item] : value.items()) {
        const Json* was = json_member(*old, name);
        if (!was || *was != item) set(inner, name, item);
      }
      for (const auto& [name, item] : old->items())
        if (!value.contains(name)) remove(inner, name);
      continue;
    }
    set(at, key, value);
  }
  // Takes out members that the new entry no longer has. A merge keeps the user's members, so
  // entries from merged_server_entry give this loop nothing to do; it serves callers that pass
  // another `after`.
  for (const auto& [key, value] : before->items())
    if (!after.contains(key)) remove(at, key);
  return out;
}

// An empty KESTROVA_HOME counts as unset and is left out, so the server is not started with an
// empty home. When it is set, the value is fixed into the registration at this moment; a later
// change in the environment needs a new registration.
EnvPairs server_env(const std::string& cli_name) {
  EnvPairs out{{"KESTROVA_CALLER_CLI", cli_name}};
  const std::string home = env::env_get(config::environment(), "KESTROVA_HOME");
  if (!home.empty()) out.emplace_back("KESTROVA_HOME", home);
  return out;
}

// Flag and pair are separate list elements, as in "-e", "KESTROVA_CALLER_CLI=grok". The values are
// not quoted, so the list is meant to be passed as arguments and not joined into a shell line.
std::vector<std::string> env_args(const std::string& flag, const EnvPairs& values) {
  std::vector<std::string> out;
  for (const auto& [name, value] : values) {
    out.push_back(flag);
    out.push_back(name + "=" + value);
  }
  return out;
}

std::string runtime_executable(const std::optional<std::string>& executable) {
  if (executable && !executable->empty()) return *executable;
  return self::executable_path().string();
}

// For the name "foo", the executable /opt/k and no KESTROVA_HOME this gives: mcp add --scope user
// -e KESTROVA_CALLER_CLI=foo kestrova -- /opt/k -m kestrova.server. The "--" keeps the host from
// reading `-m` as an option of its own.
std::vector<std::string> generic_mcp_registration_args(
    const std::string& cli_name, const std::optional<std::string>& server_executable) {
  std::vector<std::string> out{"mcp", "add", "--scope", "user"};
  for (std::string& arg : env_args("-e", server_env(cli_name))) out.push_back(std::move(arg));
  for (const char* arg : {SERVER_NAME, "--"}) out.emplace_back(arg);
  out.push_back(runtime_executable(server_executable));
  out.emplace_back("-m");
  out.emplace_back("kestrova.server");
  return out;
}

std::vector<std::string> discovered_registration_args(
    const std::string& cli_name, const std::optional<std::string>& server_executable) {
  // The name is compared as given, without canonical_cli_name, so callers must pass exactly
  // "gemini" to get the special form.
  if (cli_name != "gemini") return generic_mcp_registration_args(cli_name, server_executable);
  // Gemini's `timeout` is per server, in milliseconds; its default (10 min)
  // would cut a job wait short.
  std::vector<std::string> out{"mcp",  "add",       "--scope",
                               "user", "--timeout", std::to_string(SERVER_TOOL_TIMEOUT_SEC * 1000)};
  for (std::string& arg : env_args("-e", server_env(cli_name))) out.push_back(std::move(arg));
  out.emplace_back(SERVER_NAME);
  out.push_back(runtime_executable(server_executable));
  for (const char* arg : {"--", "-m", "kestrova.server"}) out.emplace_back(arg);
  return out;
}

std::vector<std::string> registration_args(const std::string& cli_name,
                                           const std::optional<std::string>& server_executable) {
  // The canonical name picks the branch and also goes into KESTROVA_CALLER_CLI, so an alias
  // registers under the same caller name as the host itself.
  const std::string host = canonical_cli_name(cli_name);
  const std::string exe = runtime_executable(server_executable);
  const EnvPairs env = server_env(host);
  std::vector<std::string> out{"mcp", "add"};
  auto append = [&out](std::vector<std::string> more) {
    for (std::string& arg : more) out.push_back(std::move(arg));
  };
  // The hosts differ in the flag for variables and in where the server name stands: after the
  // variables for codex, agy and grok, but before them for claude. Keep each order when adding
  // options.
  if (host == "codex" || host == "agy") {
    append(env_args("--env", env));
    append({SERVER_NAME});
  } else if (host == "claude") {
    append({"--scope", "user", SERVER_NAME});
    append(env_args("-e", env));
  } else if (host == "grok") {
    append({"--scope", "user"});
    append(env_args("-e", env));
    append({SERVER_NAME});
  } else {
    // This list already holds its own "--" and command, so it returns before the shared tail
    // below. `exe` is not empty in normal use and passes through runtime_executable a second time
    // unchanged.
    return generic_mcp_registration_args(host, exe);
  }
  append({"--", exe, "-m", "kestrova.server"});
  return out;
}

Json write_cursor_config(const JsonHostOptions& options) {
  const std::string cli = "cursor";
  const stdfs::path path = cursor_config_path(options.user_home);
  const Json entry = fresh_entry(cursor_form(), options.server_executable, cli);
  const std::string step = manual_entry("mcpServers", path, entry);
  WriterRead read = read_for_writer(cli, path, step);
  if (read.error) return *read.error;
  Json data = *read.read.data;
  // Adds the object to the parsed document alone; the file is untouched until the commit. It lets
  // write_entry find its parent in a new or an empty configuration.
  if (!data.contains("mcpServers")) data["mcpServers"] = Json::object();
  const Json& servers = data["mcpServers"];
  if (!servers.is_object())
    return writer_error(cli, "mcpServers in " + path.string() + " is not an object", step);
  // The presence of the name is enough here, whatever its value. A stale or malformed entry is
  // thus reported as configured until the caller sets `force`, which then merges an object or
  // replaces anything else.
  if (servers.contains(SERVER_NAME) && !options.force)
    return writer_result(cli, "already_configured", path);
  return write_entry(cli, path, read, std::move(data), {"mcpServers"}, cursor_form(), entry,
                     options, step);
}

Json write_opencode_config(const JsonHostOptions& options) {
  const std::string cli = "opencode";
  const stdfs::path path = opencode_config_path(options.user_home);
  // Built by hand instead of by fresh_entry because a first registration also sets `enabled`. The
  // form does not know that member, so a later merge leaves a user's `"enabled": false` as it is.
  Json entry = Json::object();
  entry["type"] = "local";
  entry["command"] = Json::array({options.server_executable, "-m", "kestrova.server"});
  entry["enabled"] = true;
  entry["environment"] = env_object(server_env(cli));
  const std::string step = manual_entry("mcp", path, entry);
  // OpenCode reads its file as JSONC whatever its name, so comments and
  // trailing commas are the user's own layout, not an error.
  WriterRead read = read_for_writer(cli, path, step, true);
  if (read.error) return *read.error;
  Json data = *read.read.data;
  // An "already_configured" answer needs a file that was really read, which is why the original
  // text is asked for along with the server.
  if (read.read.original_text && opencode_has_server(data) && !options.force)
    return writer_result(cli, "already_configured", path);
  // The shape is checked before a dry run answers, so a dry run cannot
  // promise a write that the real run would refuse.
  if (!data.contains("mcp")) data["mcp"] = Json::object();
  if (!data["mcp"].is_object())
    return writer_error(cli, "mcp in " + path.string() + " is not an object", step);
  const Json& mcp = data["mcp"];
  // Both layouts are served: {"mcp": {"servers": {...}}} gives the parents mcp, servers, while a
  // file without that inner object gets the entry directly under mcp.
  const bool nested = mcp.contains("servers") && mcp["servers"].is_object();
  const std::vector<std::string> parents =
      nested ? std::vector<std::string>{"mcp", "servers"} : std::vector<std::string>{"mcp"};
  return write_entry(cli, path, read, std::move(data), parents, opencode_form(), entry, options,
                     step);
}

namespace {

// Points the entry at `parents` in the file at `path` at the options'
// executable in place; "skipped" when the file holds no such entry.
Json repoint_entry(const std::string& cli, const stdfs::path& path,
                   const std::vector<std::string>& parents, const EntryForm& form,
                   const JsonHostOptions& options, bool jsonc) {
  // The fresh entry serves the manual step here. The check below lets just an existing object
  // through, so write_entry merges into it and does not use the fresh one. `force` plays no part:
  // an entry that is found is updated either way, and `dry_run` still applies.
  const Json entry = fresh_entry(form, options.server_executable, cli);
  const std::string step = manual_entry(parents.back(), path, entry);
  WriterRead read = read_for_writer(cli, path, step, jsonc);
  if (read.error) return *read.error;
  Json data = *read.read.data;
  const Json* servers = object_at(data, parents);
  const Json* found = servers ? json_member(*servers, SERVER_NAME) : nullptr;
  if (!found || !found->is_object()) {
    Json out = writer_result(cli, "skipped", path);
    out["detail"] = std::string("no ") + SERVER_NAME + " entry in " + path.string();
    return out;
  }
  return write_entry(cli, path, read, std::move(data), parents, form, entry, options, step);
}

}  // namespace

Json write_gemini_entry(const JsonHostOptions& options) {
  // Gemini reads its settings with comments allowed.
  return repoint_entry("gemini", home_dir(options.user_home) / ".gemini" / "settings.json",
                       {"mcpServers"}, gemini_form(), options, true);
}

stdfs::path claude_user_config_path(const UserHome& user_home) {
  return home_dir(user_home) / ".claude.json";
}

// `parents` must not be empty, since repoint_entry takes its last name for the manual step. The
// file is read as strict JSON, and an entry without the type "stdio" gets it.
Json write_claude_entry(const JsonHostOptions& options, const std::vector<std::string>& parents) {
  EntryForm form;
  form.type = "stdio";
  return repoint_entry("claude", claude_user_config_path(options.user_home), parents, form, options,
                       false);
}

// Names are matched exactly. "gemini" and "claude" throw as well, because their writers update an
// existing entry and cannot make a first registration.
Json configure_json_host(const std::string& cli_name, const JsonHostOptions& options) {
  if (cli_name == "cursor") return write_cursor_config(options);
  if (cli_name == "opencode") return write_opencode_config(options);
  throw InvalidArgument("CLI '" + cli_name + "' has no JSON host writer");
}

}  // namespace kestrova::hosts
