#include "kestrova/hosts/host_checks.hpp"

#include <algorithm>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/codex_env.hpp"
#include "kestrova/hosts/entry_scope.hpp"
#include "kestrova/hosts/hooks.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "kestrova/hosts/mcp_probe.hpp"
#include "kestrova/hosts/registration.hpp"

namespace kestrova::hosts {

namespace {

std::optional<std::string> text_at(const Json* value) {
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
    return value->get<std::string>();
  return std::nullopt;
}

// `mcpServers.kestrova` of a JSON file (Claude Code, Cursor, Gemini, the Grok
// CLI on npm).
std::optional<Json> json_servers_entry(const stdfs::path& path, bool jsonc = false) {
  const JsonObjectRead read = read_json_object(path, jsonc);
  if (!read.data || !read.original_text) return std::nullopt;
  const Json* servers = json_member(*read.data, "mcpServers");
  if (!servers) return std::nullopt;
  const Json* entry = json_member(*servers, SERVER_NAME);
  if (!entry) return std::nullopt;
  return *entry;
}

// `mcpServers.kestrova.command` of a JSON file (the Grok CLI on npm may keep
// it under `transport`).
std::optional<std::string> json_servers_command(const stdfs::path& path) {
  const std::optional<Json> entry = json_servers_entry(path);
  if (!entry) return std::nullopt;
  if (std::optional<std::string> command = text_at(json_member(*entry, "command"))) return command;
  const Json* transport = json_member(*entry, "transport");
  return transport ? text_at(json_member(*transport, "command")) : std::nullopt;
}

// The server table of Codex's config.toml.
std::optional<Json> codex_entry(const UserHome& user_home) {
  const ConfigText read = read_config_text(codex_config_path(user_home));
  if (!read.text || read.error || !read.exists) return std::nullopt;
  const TomlObject parsed = parse_toml_object(*read.text);
  const Json* table = parsed.parsed ? codex_server_table(*parsed.parsed) : nullptr;
  return table ? std::optional<Json>(*table) : std::nullopt;
}

// `mcp_servers.kestrova.command` of a TOML file (Codex's and Grok's config.toml).
std::optional<std::string> toml_servers_command(const stdfs::path& path) {
  const ConfigText read = read_config_text(path);
  if (!read.text || read.error || !read.exists) return std::nullopt;
  const TomlObject parsed = parse_toml_object(*read.text);
  if (!parsed.parsed) return std::nullopt;
  const Json* table = codex_server_table(*parsed.parsed);
  return table ? text_at(json_member(*table, "command")) : std::nullopt;
}

// Read as OpenCode reads it: comments and trailing commas are its own.
std::optional<Json> opencode_entry(const UserHome& user_home) {
  const JsonObjectRead read = read_json_object(opencode_config_path(user_home), true);
  if (!read.data || !read.original_text) return std::nullopt;
  const Json* map = opencode_mcp_map(*read.data);
  const Json* entry = map ? json_member(*map, SERVER_NAME) : nullptr;
  return entry ? std::optional<Json>(*entry) : std::nullopt;
}

std::optional<std::string> opencode_command(const UserHome& user_home) {
  const std::optional<Json> entry = opencode_entry(user_home);
  const Json* command = entry ? json_member(*entry, "command") : nullptr;
  if (command && command->is_array() && !command->empty()) return text_at(&(*command)[0]);
  return text_at(command);
}

// The home the product's entry in `cli`'s own file sets for its server
// (its KESTROVA_HOME); none when it sets none or the file does not say.
std::optional<std::string> entry_home(const std::string& cli, const UserHome& user_home) {
  const stdfs::path home = home_dir(user_home);
  std::optional<Json> entry;
  std::string env_key = "env";
  if (cli == "codex") {
    entry = codex_entry(user_home);
  } else if (cli == "claude") {
    entry = json_servers_entry(home / ".claude.json");
  } else if (cli == "cursor") {
    entry = json_servers_entry(cursor_config_path(user_home));
  } else if (cli == "opencode") {
    entry = opencode_entry(user_home);
    env_key = "environment";
  } else if (cli == "gemini") {
    entry = json_servers_entry(home / ".gemini" / "settings.json", true);
  }
  const Json* vars = entry ? json_member(*entry, env_key) : nullptr;
  return vars ? text_at(json_member(*vars, "KESTROVA_HOME")) : std::nullopt;
}

bool same_home(const stdfs::path& a, const stdfs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return stdfs::equivalent(a, b, ec) && !ec;
}

std::string without_colours(std::string_view text) {
  return regex::cached(R"(\x1b\[[0-?]*[ -/]*[@-~])").replace(text, "");
}

// The listing's lines that name the product's entry.
std::vector<std::string> entry_lines(std::string_view listing) {
  std::vector<std::string> out;
  for (const std::string& line : text::splitlines(without_colours(listing))) {
    const std::string lowered = text::lower(line);
    const std::size_t at = lowered.find(SERVER_NAME);
    if (at == std::string::npos) continue;
    const std::size_t after = at + std::string_view(SERVER_NAME).size();
    if (after < lowered.size() && lowered[after] != ':' && lowered[after] != ' ') continue;
    if (text_has_server(line, SERVER_NAME) ||
        lowered.find(std::string(SERVER_NAME) + ":") != std::string::npos)
      out.push_back(text::strip(line));
  }
  return out;
}

std::optional<std::string> listing_command(std::string_view listing) {
  for (const std::string& line : entry_lines(listing)) {
    for (const std::string& word : text::split_whitespace(line)) {
      if (!word.empty() && word.front() == '/') return word;
    }
  }
  return std::nullopt;
}

std::vector<std::string> missing_events(const Json& hooks, const std::vector<std::string>& events,
                                        const std::string& name, const std::string& module) {
  std::vector<std::string> out;
  for (const std::string& event : events) {
    const Json* entries = json_member(hooks, event);
    if (!entries || !hook_command_is_kestrova(json::dump(*entries, json::compact()), name, module))
      out.push_back(event);
  }
  return out;
}

// The hooks object of a host file as setup would edit it, or the reason it
// cannot, worded so that fixing the file is the step that clears it.
struct HooksFile {
  std::optional<Json> hooks;  // empty object when the file has none yet
  std::optional<std::string> problem;
};

HooksFile read_hooks_file(const stdfs::path& path, const std::vector<std::string>& events) {
  const std::string until =
      "; setup cannot check or add the Kestrova hooks there until it is fixed";
  const JsonObjectRead read = read_json_object(path);
  if (const std::optional<std::string> refused = host_file_kind_problem(read.source, path))
    return {std::nullopt, *refused};
  if (read.error) {
    const std::string invalid = "Invalid JSON at " + path.string() + ": ";
    if (text::starts_with(*read.error, invalid))
      return {std::nullopt, path.string() + " is not valid JSON (" +
                                read.error->substr(invalid.size()) + ")" + until};
    if (text::starts_with(*read.error, "Configuration at "))
      return {std::nullopt, path.string() + " is not a JSON object" + until};
    return {std::nullopt, *read.error + until};
  }
  const Json* hooks = json_member(*read.data, "hooks");
  if (!hooks) return {Json::object(), std::nullopt};
  if (!hooks->is_object())
    return {std::nullopt, "\"hooks\" in " + path.string() + " is not an object" + until};
  for (const std::string& event : events) {
    const Json* entries = json_member(*hooks, event);
    if (entries && !entries->is_array())
      return {std::nullopt,
              "\"hooks." + event + "\" in " + path.string() + " is not an array" + until};
  }
  return {*hooks, std::nullopt};
}

void host_hook_findings(HookFindings& out, const std::string& host, const stdfs::path& path,
                        const std::vector<std::string>& events, const std::string& name,
                        const std::string& module) {
  const HooksFile file = read_hooks_file(path, events);
  if (file.problem) {
    out.issues.push_back(host + ": " + *file.problem);
    return;
  }
  const std::vector<std::string> missing = missing_events(*file.hooks, events, name, module);
  if (missing.size() == events.size()) {
    // None at all is how `setup --no-hooks` leaves a host: a choice, so only
    // a note, which a plain setup would act on.
    out.notes.push_back(host + ": no Kestrova hooks in " + path.string() +
                        "; kestrova setup adds them (setup --no-hooks leaves them out)");
  } else if (!missing.empty()) {
    out.issues.push_back(host + ": the Kestrova hooks for " + text::join(missing, ", ") +
                         " are missing from " + path.string() + "; run kestrova setup");
  }
  std::vector<std::string> seen;
  for (const std::string& command : broken_hook_commands(*file.hooks, name, module)) {
    // One issue per command line, however many events run it.
    if (std::find(seen.begin(), seen.end(), command) != seen.end()) continue;
    seen.push_back(command);
    out.issues.push_back(host + ": the hook command " + text::repr(command) + " in " +
                         path.string() +
                         " would not start (not found or not executable); run kestrova setup");
  }
}

}  // namespace

namespace {

// The product's item of a JSON listing (an array of named servers, as Codex
// lists them), or null.
std::optional<Json> json_listing_item(const std::string& stdout_text) {
  const std::optional<Json> doc = json::try_parse(stdout_text);
  if (!doc || !doc->is_array()) return std::nullopt;
  for (const Json& item : *doc) {
    const Json* name = json_member(item, "name");
    if (name && *name == SERVER_NAME) return item;
  }
  return std::nullopt;
}

// Whether the JSON listing has the product's item turned off ("enabled": false).
bool json_listing_disabled(const std::string& stdout_text) {
  const std::optional<Json> item = json_listing_item(stdout_text);
  const Json* enabled = item ? json_member(*item, "enabled") : nullptr;
  return enabled && *enabled == false;
}

// The command of the product's item of a JSON listing, as Codex gives it
// under "transport" (or at the item's top).
std::optional<std::string> json_listing_command(const std::string& stdout_text) {
  const std::optional<Json> item = json_listing_item(stdout_text);
  if (!item) return std::nullopt;
  if (std::optional<std::string> command = text_at(json_member(*item, "command"))) return command;
  const Json* transport = json_member(*item, "transport");
  return transport ? text_at(json_member(*transport, "command")) : std::nullopt;
}

// Whether OpenCode's file has the product's entry turned off ("enabled": false).
bool opencode_entry_disabled(const UserHome& user_home) {
  const JsonObjectRead read = read_json_object(opencode_config_path(user_home), true);
  if (!read.data || !read.original_text) return false;
  const Json* map = opencode_mcp_map(*read.data);
  const Json* entry = map ? json_member(*map, SERVER_NAME) : nullptr;
  const Json* enabled = entry ? json_member(*entry, "enabled") : nullptr;
  return enabled && *enabled == false;
}

// The step after a host file setup refuses to edit, unless its text names one.
std::string with_fix_step(const std::string& problem) {
  if (text::ends_with(problem, "run kestrova setup")) return problem;
  return problem + "; fix it, then run kestrova setup";
}

// Where the entry the host loads is kept, when that is not the user's scope.
std::string scope_note(const Json& status) {
  const std::optional<std::string> file = text_at(json_member(status, "server_file"));
  if (!file) return "";
  return " (its " + status.value("server_scope", "") + "-scope entry in " + *file +
         ", which overrides your user-scope one here)";
}

// Setup points a Codex entry at this executable in place; where the file's
// form keeps it from doing so safely, the step is the one setup would give.
void with_codex_repoint_step(Json& status, const std::string& cli, const UserHome& user_home,
                             const std::string& exe) {
  if (cli != "codex" || status.contains("server_step")) return;
  const Json dry = repoint_codex_entry(user_home, exe, server_env(cli), true);
  if (dry.value("action", "") == "error" && dry.contains("detail"))
    status["server_step"] = dry["detail"];
}

// The server checks of a configured entry: the command it would start, why
// that would fail (a command that does not run, a listing that shows the
// entry failing), and what the host's listing says of it otherwise.
Json& with_server_problem(Json& status, const std::string& cli, const UserHome& user_home,
                          const CommandResult& listed, const std::optional<stdfs::path>& project,
                          const std::string& exe) {
  const std::string listing = listed.stdout_text + "\n" + listed.stderr_text;
  std::optional<std::string> command = registered_server_command(cli, user_home, listing, project);
  if (!command) command = json_listing_command(listed.stdout_text);
  if (std::optional<ScopedEntry> loaded = loaded_entry(cli, user_home, listing, project);
      loaded && loaded->scope != "user") {
    // Said, so that the row and the step name the entry the host loads.
    status["server_scope"] = loaded->scope;
    status["server_file"] = loaded->file.string();
    if (loaded->shared) status["server_step"] = shared_entry_step(cli, *loaded, exe);
  }
  if (command) {
    status["server_command"] = *command;
    if (!server_command_runs(*command)) {
      status["server_problem"] = stale_command_text(*command) + scope_note(status);
      with_codex_repoint_step(status, cli, user_home, exe);
      return status;
    }
  }
  ListedHealth found = listed_entry_health(listed);
  if (found.health == EntryHealth::ok && cli == "opencode" && opencode_entry_disabled(user_home))
    found.health = EntryHealth::disabled;
  switch (found.health) {
    case EntryHealth::failing:
      status["server_problem"] =
          "its MCP listing reports the entry failing: " + found.line + scope_note(status);
      if (status.value("server_command", "") != exe)
        with_codex_repoint_step(status, cli, user_home, exe);
      break;
    case EntryHealth::disabled: {
      // A note already there (a former-name entry) stays after it.
      const std::optional<std::string> before = text_at(json_member(status, "detail"));
      status["disabled"] = true;
      status["detail"] = "disabled in " + cli + "; " + enable_step_text(cli, user_home) +
                         (before ? " " + *before : std::string());
      break;
    }
    case EntryHealth::pending:
      if (!text_at(json_member(status, "detail"))) status["detail"] = approval_pending_detail();
      break;
    case EntryHealth::ok:
      break;
  }
  return status;
}

// The keys of an entry that setup writes: a reason about one of them is
// mended by a run, one about any other key is the user's to fix.
bool owned_entry_key(const std::string& key) {
  if (key == "command" || key == "args" || key == "type" || key == "env") return true;
  return text::starts_with(key, "env.KESTROVA_");
}

// A host that skips the product's entry as invalid (Claude Code lists none
// then, and says why among its warnings): the row is configured, with the
// host's own reason as its problem and, for a key of the user's, the step.
bool judge_skipped_entry(Json& status, const std::string& cli, const UserHome& user_home,
                         std::string_view listing) {
  const std::optional<std::string> reason = skipped_entry_reason(listing);
  if (!reason) return false;
  const std::vector<ScopedEntry> found = scoped_entries(cli, user_home);
  const stdfs::path file = found.empty() ? claude_user_config_path(user_home) : found.front().file;
  status["configured"] = true;
  status["detail"] = nullptr;
  status.erase("listing_problem");
  status["skipped_invalid"] = *reason;
  status["server_problem"] =
      cli + " skips its kestrova entry in " + file.string() + " as invalid: " + *reason;
  const std::string key = text::strip(reason->substr(0, reason->find(':')));
  if (!owned_entry_key(key))
    status["server_step"] = "the key " + key + " of that entry is yours, not Kestrova's: fix it " +
                            "as " + cli + " says or remove it, then run kestrova setup";
  return true;
}

// The Grok CLI on npm reads no flag for its listing: where it would load the
// entry from is all that tells whether a registration by hand took.
void judge_grok_by_hand(Json& status, const UserHome& user_home, const std::string& exe,
                        const std::optional<stdfs::path>& project) {
  const stdfs::path loaded = grok_project_settings_path(project);
  if (json_servers_command(loaded)) {
    status["configured"] = true;
    status["detail"] = "registered by hand in " + loaded.string() + ", which grok loads here";
    status.erase("listing_problem");
    return;
  }
  const stdfs::path home = home_dir(user_home);
  std::optional<stdfs::path> elsewhere;
  if (toml_servers_command(grok_config_path(user_home))) elsewhere = grok_config_path(user_home);
  for (const char* file : {"user-settings.json", "settings.json"})
    if (!elsewhere && json_servers_command(home / ".grok" / file))
      elsewhere = home / ".grok" / file;
  if (!elsewhere) return;
  status["listing_problem"] = elsewhere->string() +
                              " names kestrova, but this grok loads MCP servers only from the " +
                              "project's .grok/settings.json (here " + loaded.string() +
                              "), which does not; " + manual_registration_text("grok", exe);
}

}  // namespace

stdfs::path grok_project_settings_path(const std::optional<stdfs::path>& project) {
  std::error_code ec;
  const stdfs::path folder = project ? *project : stdfs::current_path(ec);
  return folder / ".grok" / "settings.json";
}

std::optional<std::string> registered_server_command(const std::string& cli_name,
                                                     const UserHome& user_home,
                                                     std::string_view listing,
                                                     const std::optional<stdfs::path>& project) {
  const stdfs::path home = home_dir(user_home);
  std::optional<std::string> command;
  if (cli_name == "codex") {
    command = toml_servers_command(codex_config_path(user_home));
  } else if (cli_name == "grok") {
    // xAI's Grok keeps servers in config.toml, the Grok CLI on npm in the
    // JSON settings of the project it is started in.
    command = toml_servers_command(grok_config_path(user_home));
    if (!command) command = json_servers_command(grok_project_settings_path(project));
    for (const char* file : {"user-settings.json", "settings.json"})
      if (!command) command = json_servers_command(home / ".grok" / file);
  } else if (cli_name == "claude" || cli_name == "gemini") {
    // A local or project entry overrides the user's: the one the host loads
    // where it runs is the one that counts.
    if (std::optional<ScopedEntry> loaded = loaded_entry(cli_name, user_home, listing, project))
      command = loaded->command;
  } else if (cli_name == "cursor") {
    command = json_servers_command(cursor_config_path(user_home));
  } else if (cli_name == "opencode") {
    command = opencode_command(user_home);
  }
  return command ? command : listing_command(listing);
}

bool server_command_runs(const std::string& command) {
  if (command.find('/') != std::string::npos) return process::which(command).has_value();
  return dispatch::resolve_bin(command).has_value();
}

std::string stale_command_text(const std::string& command) {
  return "the registered command " + command + " does not exist or is not executable";
}

std::vector<std::string> json_host_list_args() {
  return {"mcp", "list"};
}

std::optional<std::string> skipped_entry_reason(std::string_view listing) {
  static const regex::Regex skipped(
      "Skipped\\s*\\S?\\s*invalid MCP server config for \"kestrova\":\\s*([^\\n]*\\S)",
      {.ignore_case = true});
  const std::optional<regex::Match> found = skipped.search(without_colours(listing));
  if (!found) return std::nullopt;
  return found->str(1);
}

std::optional<std::string> listing_failure(std::string_view listing) {
  static const regex::Regex failing("(\u2717|\u2718|\u274c|\\bfailed\\b|\\bdisconnected\\b)",
                                    {.ignore_case = true});
  for (const std::string& line : entry_lines(listing))
    if (failing.search(line)) return line;
  return std::nullopt;
}

ListedHealth listed_entry_health(const CommandResult& listed) {
  const std::string listing = listed.stdout_text + "\n" + listed.stderr_text;
  // Claude Code's project entry awaiting approval (on the entry's own line:
  // another server may be the one waiting), gemini's untrusted folder (whose
  // entries it then lists as disabled): the user's step, not a fault.
  static const regex::Regex approval("(needs approval|pending approval)", {.ignore_case = true});
  static const regex::Regex untrusted("folder is untrusted", {.ignore_case = true});
  const std::vector<std::string> lines = entry_lines(listing);
  for (const std::string& line : lines)
    if (approval.search(line)) return {EntryHealth::pending, line};
  if (untrusted.search(without_colours(listing))) return {EntryHealth::pending, ""};
  if (std::optional<std::string> line = listing_failure(listing))
    return {EntryHealth::failing, *line};
  static const regex::Regex disabled("\\bdisabled\\b", {.ignore_case = true});
  for (const std::string& line : lines)
    if (disabled.search(line)) return {EntryHealth::disabled, line};
  if (json_listing_disabled(listed.stdout_text)) return {EntryHealth::disabled, ""};
  return {};
}

std::string enable_step_text(const std::string& cli_name, const UserHome& user_home) {
  if (cli_name == "claude") return "re-enable it with /mcp inside claude";
  if (cli_name == "codex")
    return "set enabled = true under [mcp_servers.kestrova] in " +
           codex_config_path(user_home).string();
  if (cli_name == "gemini") return "enable it with /mcp enable kestrova inside gemini";
  if (cli_name == "opencode")
    return "set \"enabled\": true in its kestrova entry in " +
           opencode_config_path(user_home).string();
  return "enable it again in " + cli_name;
}

Json& with_server_checks(Json& status, const CommandRunner& runner, const Resolver& resolver,
                         const UserHome& user_home, const std::string& exe,
                         const std::optional<stdfs::path>& project) {
  const std::string cli = status.value("cli", "");
  const CliSpec* row = find_cli_spec(cli);
  if (!row || !status.value("installed", false) || !status.value("supported", false)) return status;
  const bool json_host = row->add_style == "cursor-json" || row->add_style == "opencode-json";
  bool configured = status.value("configured", false);
  const Json* detail = json_member(status, "detail");
  const bool probed = !(detail && *detail == "not probed");
  // A host file that cannot be judged is one that setup refuses to edit too
  // (a former-name entry alone is only a note).
  if (json_host && !configured && detail && detail->is_string() && probed &&
      !status.contains("legacy"))
    status["config_problem"] = with_fix_step(detail->get<std::string>());
  CommandResult listed;
  if (!json_host && row->list_args && probed) {
    const std::optional<std::string> resolved = resolver(row->bin);
    if (resolved && !resolved->empty()) {
      listed = runner(*resolved, *row->list_args);
      if (!configured && listed.returncode != 0)
        status["listing_problem"] = listing_problem_text(cli, *row->list_args, listed, exe);
      if (!configured && judge_skipped_entry(status, cli, user_home,
                                             listed.stdout_text + "\n" + listed.stderr_text))
        return status;
      if (!configured && rejects_arguments(listed)) {
        // This CLI lacks the fixed commands: only its own file can tell
        // whether the user registered the entry by hand.
        status["manual"] = true;
        if (cli == "grok") {
          judge_grok_by_hand(status, user_home, exe, project);
          configured = status.value("configured", false);
        } else if (registered_server_command(cli, user_home, {}, project)) {
          status["configured"] = true;
          status["detail"] = "registered by hand, as its own configuration file shows";
          status.erase("listing_problem");
          configured = true;
        }
        // What the CLI printed is its refusal, not a listing of the entry.
        listed = CommandResult{};
      }
    }
  }
  if (json_host && configured && probed) {
    // The file says the entry is there; only the host's own listing says
    // whether it starts.
    const std::optional<std::string> resolved = resolver(row->bin);
    const std::vector<std::string> list = row->list_args.value_or(json_host_list_args());
    if (resolved && !resolved->empty()) {
      const CommandResult asked = runner(*resolved, list);
      if (asked.returncode == 0) listed = asked;
    }
  }
  if (!configured) return status;
  return with_server_problem(status, cli, user_home, listed, project, exe);
}

Json discovered_host_status(const std::string& name, const CommandRunner& runner,
                            const Resolver& resolver, const UserHome& user_home, bool probe_hosts) {
  Json status = Json::object();
  status["cli"] = name;
  const std::optional<std::string> resolved = resolver(name);
  status["installed"] = resolved && !resolved->empty();
  if (!status["installed"].get<bool>()) {
    status["supported"] = false;
    status["configured"] = false;
    return status;
  }
  if (!probe_hosts) {
    status["supported"] = true;
    status["configured"] = false;
    status["detail"] = "not probed";
    return status;
  }
  status["supported"] = probe_mcp_capable(name, runner, resolver);
  status["configured"] =
      status["supported"].get<bool>() && mcp_already_configured(*resolved, runner);
  status["detail"] = nullptr;
  if (!status["supported"].get<bool>()) {
    if (const std::optional<std::string> refusal =
            settings_file_refusal(name, name, runner, resolver)) {
      // It has the commands; its own settings file stops every one of them.
      status["supported"] = true;
      status["detail"] = *refusal;
      status["config_problem"] = *refusal;
    }
    return status;
  }
  if (!status["configured"].get<bool>()) return status;
  const CommandResult listed = runner(*resolved, {"mcp", "list"});
  return with_server_problem(status, name, user_home, listed, std::nullopt,
                             runtime_executable(std::nullopt));
}

std::string listing_problem_text(const std::string& cli_name, const std::vector<std::string>& args,
                                 const CommandResult& result, const std::string& exe) {
  const std::string first = first_error_line(result, "MCP list command failed");
  if (rejects_arguments(result)) {
    const std::string shown =
        args.size() <= 3
            ? text::join(args, " ")
            : text::join(std::vector<std::string>(args.begin(), args.begin() + 2), " ") + " \u2026";
    return "this " + cli_name + " does not support `" + shown + "` (" + first + "); " +
           manual_registration_text(cli_name, exe);
  }
  if (result.timed_out) return first + "; " + manual_registration_text(cli_name, exe);
  return first;
}

std::string server_problem_step(const Json& row, const std::string& exe) {
  if (row.contains("server_step")) return row.value("server_step", "");
  if (row.value("server_command", "") != exe) return "run kestrova setup";
  return "the entry already starts this kestrova, so setup cannot mend it: run kestrova "
         "--selftest to see what fails";
}

std::string registered_but_failing_text(const std::string& bin,
                                        const std::vector<std::string>& list_args,
                                        const std::string& line) {
  return "`" + bin + " mcp add` registered kestrova but `" + bin + " " +
         text::join(list_args, " ") + "` reports it failing: " + line +
         "; run kestrova --selftest to see what fails";
}

namespace {

// An error line and the reasons a CLI gives below it under "Caused by:"
// (Codex's form: its first line alone is "failed to load bootstrap
// configuration", the cause names the file and the fault).
std::string with_causes(const std::string& line, const std::vector<std::string>& lines,
                        std::size_t next) {
  std::string out = line;
  bool causes = false;
  for (std::size_t i = next; i < lines.size(); ++i) {
    const std::string stripped = text::strip(lines[i]);
    if (stripped.empty()) continue;
    if (stripped == "Caused by:") {
      causes = true;
      continue;
    }
    if (!causes) break;
    // Numbered causes ("0: …") keep their text only.
    static const regex::Regex numbered(R"(^\d+:\s*)");
    out += ": " + numbered.replace(stripped, "");
  }
  return out;
}

}  // namespace

std::string first_error_line(const CommandResult& result, const std::string& fallback) {
  // A CLI may print warnings before its error (Codex does about its helper
  // links): the first line that says it is an error wins, else the first one.
  static const regex::Regex erring("(\\berror\\b|\\bfailed\\b|not enough|unknown|invalid)",
                                   {.ignore_case = true});
  std::optional<std::string> first;
  for (const std::string* stream : {&result.stderr_text, &result.stdout_text}) {
    const std::vector<std::string> lines = text::splitlines(without_colours(*stream));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string stripped = text::strip(lines[i]);
      if (stripped.empty()) continue;
      if (erring.search(stripped)) return with_causes(stripped, lines, i + 1);
      if (!first) first = stripped;
    }
  }
  return first.value_or(fallback);
}

bool rejects_arguments(const CommandResult& result) {
  if (result.returncode == 0 || result.timed_out) return false;
  static const regex::Regex rejected(
      "(unknown (option|argument|command|flag)|unrecognized (option|argument|arguments)|"
      "unexpected argument|not enough non-option arguments|no such (option|command))",
      {.ignore_case = true});
  return rejected.search(result.stderr_text + "\n" + result.stdout_text).has_value();
}

std::string manual_registration_text(const std::string& cli_name, const std::string& exe) {
  if (cli_name == "grok") {
    // Its `mcp add -a` takes no option-like words ("-m" makes the arguments
    // `true`, after which its listing crashes): the JSON form carries them.
    Json entry = Json::object();
    entry["command"] = exe;
    entry["args"] = Json::array({"-m", "kestrova.server"});
    Json env = Json::object();
    for (const auto& [name, value] : server_env(cli_name)) env[name] = value;
    entry["env"] = std::move(env);
    return "register kestrova in it by hand: in each project you use grok in, run grok mcp "
           "add-json kestrova " +
           text::shlex_quote(json::dump(entry, json::compact())) +
           " (this grok loads MCP servers only from the project's .grok/settings.json)";
  }
  return "register kestrova in it by hand: the command " + text::shlex_join({exe}) +
         " -m kestrova.server with KESTROVA_CALLER_CLI=" + cli_name + " in its environment";
}

std::vector<std::string> home_mismatch_warnings(const std::vector<Json>& clis,
                                                const UserHome& user_home,
                                                const stdfs::path& home) {
  std::vector<std::string> out;
  for (const Json& row : clis) {
    if (!row.value("configured", false)) continue;
    const std::string cli = row.value("cli", "");
    const std::optional<std::string> named = entry_home(cli, user_home);
    if (!named) continue;
    const stdfs::path entry = config::expand_user(config::environment(), *named);
    if (same_home(entry, home)) continue;
    out.push_back(cli + ": its kestrova entry runs the server with KESTROVA_HOME=" + *named +
                  ", but this doctor reads the home " + home.string() +
                  ": what the host records goes where kestrova does not look; run kestrova "
                  "setup --force with the KESTROVA_HOME you use (none for the default home)");
  }
  return out;
}

HookFindings hook_findings(const UserHome& user_home, bool codex, bool claude) {
  HookFindings out;
  if (codex)
    host_hook_findings(out, "codex", codex_hooks_path(home_dir(user_home)), codex_hook_events(),
                       CODEX_HOOK_COMMAND, CODEX_HOOK_MODULE);
  if (claude)
    host_hook_findings(out, "claude", claude_settings_path(home_dir(user_home)),
                       claude_hook_events(), CLAUDE_HOOK_COMMAND, CLAUDE_HOOK_MODULE);
  return out;
}

}  // namespace kestrova::hosts
