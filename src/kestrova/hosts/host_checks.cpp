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
#include "kestrova/hosts/hooks.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "kestrova/hosts/mcp_probe.hpp"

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

// The server checks of a configured entry: the command it would start, and
// why that would fail (a command that does not run, a listing that shows the
// entry failing).
Json& with_server_problem(Json& status, const std::string& cli, const UserHome& user_home,
                          const std::string& listing) {
  if (const std::optional<std::string> command =
          registered_server_command(cli, user_home, listing)) {
    status["server_command"] = *command;
    if (!server_command_runs(*command)) {
      status["server_problem"] = stale_command_text(*command);
      return status;
    }
  }
  if (const std::optional<std::string> line = listing_failure(listing))
    status["server_problem"] = "its MCP listing reports the entry failing: " + *line;
  return status;
}

}  // namespace

std::optional<std::string> registered_server_command(const std::string& cli_name,
                                                     const UserHome& user_home,
                                                     std::string_view listing) {
  const stdfs::path home = home_dir(user_home);
  std::optional<std::string> command;
  if (cli_name == "codex") {
    command = toml_servers_command(codex_config_path(user_home));
  } else if (cli_name == "grok") {
    // xAI's Grok keeps servers in config.toml, the Grok CLI on npm in its
    // JSON settings.
    command = toml_servers_command(grok_config_path(user_home));
    for (const char* file : {"user-settings.json", "settings.json"})
      if (!command) command = json_servers_command(home / ".grok" / file);
  } else if (cli_name == "claude") {
    command = json_servers_command(home / ".claude.json");
  } else if (cli_name == "cursor") {
    command = json_servers_command(cursor_config_path(user_home));
  } else if (cli_name == "opencode") {
    command = opencode_command(user_home);
  } else if (cli_name == "gemini") {
    command = json_servers_command(home / ".gemini" / "settings.json");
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

std::optional<std::string> listing_failure(std::string_view listing) {
  static const regex::Regex failing("(\u2717|\u2718|\u274c|\\bfailed\\b|\\bdisconnected\\b)",
                                    {.ignore_case = true});
  for (const std::string& line : entry_lines(listing))
    if (failing.search(line)) return line;
  return std::nullopt;
}

Json& with_server_checks(Json& status, const CommandRunner& runner, const Resolver& resolver,
                         const UserHome& user_home, const std::string& exe) {
  const std::string cli = status.value("cli", "");
  const CliSpec* row = find_cli_spec(cli);
  if (!row || !status.value("installed", false) || !status.value("supported", false)) return status;
  const bool json_host = row->add_style == "cursor-json" || row->add_style == "opencode-json";
  bool configured = status.value("configured", false);
  const Json* detail = json_member(status, "detail");
  const bool probed = !(detail && *detail == "not probed");
  std::string listing;
  if (!json_host && row->list_args && probed) {
    const std::optional<std::string> resolved = resolver(row->bin);
    if (resolved && !resolved->empty()) {
      const CommandResult listed = runner(*resolved, *row->list_args);
      listing = listed.stdout_text + "\n" + listed.stderr_text;
      if (!configured && listed.returncode != 0)
        status["listing_problem"] = listing_problem_text(cli, *row->list_args, listed, exe);
      if (!configured && rejects_arguments(listed)) {
        // This CLI lacks the fixed commands: only its own file can tell
        // whether the user registered the entry by hand.
        status["manual"] = true;
        if (registered_server_command(cli, user_home)) {
          status["configured"] = true;
          status["detail"] = "registered by hand, as its own configuration file shows";
          status.erase("listing_problem");
          configured = true;
        }
      }
    }
  }
  if (!configured) return status;
  return with_server_problem(status, cli, user_home, listing);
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
  if (!status["configured"].get<bool>()) return status;
  const CommandResult listed = runner(*resolved, {"mcp", "list"});
  const std::string listing = listed.stdout_text + "\n" + listed.stderr_text;
  return with_server_problem(status, name, user_home, listing);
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

std::string first_error_line(const CommandResult& result, const std::string& fallback) {
  // A CLI may print warnings before its error (Codex does about its helper
  // links): the first line that says it is an error wins, else the first one.
  static const regex::Regex erring("(\\berror\\b|\\bfailed\\b|not enough|unknown|invalid)",
                                   {.ignore_case = true});
  std::optional<std::string> first;
  for (const std::string* stream : {&result.stderr_text, &result.stdout_text}) {
    for (const std::string& line : text::splitlines(without_colours(*stream))) {
      const std::string stripped = text::strip(line);
      if (stripped.empty()) continue;
      if (erring.search(stripped)) return stripped;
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
