// What doctor checks of the hosts beyond "an entry is listed": that the server
// command a host would start exists, that a listing does not report it
// failing, and that the product's hook entries are there and start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/host_names.hpp"

namespace kestrova::hosts {

using json::Json;

// The command of the product's MCP entry as the host `cli_name` keeps it in
// its own file (Codex's config.toml, Claude Code's ~/.claude.json, Cursor's
// mcp.json, OpenCode's configuration, Gemini's settings.json, Grok's
// config.toml, the project's or the user's JSON settings), else the first
// absolute path on the entry's line of `listing`; none when neither says.
// `project` (none: the current folder) is the folder a host is started in.
std::optional<std::string> registered_server_command(
    const std::string& cli_name, const UserHome& user_home, std::string_view listing = {},
    const std::optional<stdfs::path>& project = std::nullopt);
// The file the Grok CLI on npm loads MCP servers from when started in
// `project` (none: the current folder): <project>/.grok/settings.json.
stdfs::path grok_project_settings_path(const std::optional<stdfs::path>& project = std::nullopt);
// Whether `command` names an executable file: by path, or found on PATH.
bool server_command_runs(const std::string& command);
// "the registered command <command> does not exist or is not executable".
std::string stale_command_text(const std::string& command);
// The product's line of a host's listing for people when it says the server
// failed (a cross mark, "failed", "disconnected"), colour codes removed; none
// otherwise.
std::optional<std::string> listing_failure(std::string_view listing);

// Claude Code's reason for skipping the product's entry as invalid ("timeout:
// expected number, received string"), from the warnings of its listing;
// none when it does not skip it.
std::optional<std::string> skipped_entry_reason(std::string_view listing);
// The listing a host whose entry Kestrova writes into its file is asked for
// its entry's health, where the host table names none (OpenCode's).
std::vector<std::string> json_host_list_args();

// What a host's own listing says of the product's entry it names.
enum class EntryHealth {
  ok,        // nothing against it
  failing,   // the host tried to start it and could not
  disabled,  // the user turned it off in the host
  pending,   // the host waits for the user's approval or a trusted folder
};
struct ListedHealth {
  EntryHealth health = EntryHealth::ok;
  std::string line;  // the entry's line that says so ("" for a JSON listing or a folder)
};
// The health `listed` (a listing command's result: JSON on standard output or
// text for people on either stream) gives the product's entry: pending when
// the entry's line says it awaits approval or the listing says the folder is
// untrusted, failing when the entry's line shows it failing, disabled when
// the line says "disabled" or its JSON item holds "enabled": false; ok
// otherwise.
ListedHealth listed_entry_health(const CommandResult& listed);
// The step that turns a disabled entry of `cli_name` on again.
std::string enable_step_text(const std::string& cli_name, const UserHome& user_home);

// Adds to an installed host's status row: `server_command` (when known) and
// `server_problem` (a command that would not start, or a listing that shows
// the entry failing) when its entry is configured, `disabled` true with the
// step in `detail` when the host has it turned off, the approval detail when
// the host waits for one; `listing_problem` when its listing failed
// (`listing_problem_text`); `config_problem` when its own file is one that
// setup refuses to edit. A CLI that rejects the fixed listing gets `manual`
// true and is judged from its own file: an entry in a file the CLI loads
// makes the row configured (for Grok, only the file of `project`, none: the
// current folder). The listing is asked again through `runner`, which a probe
// cache answers from the status check's own run; an unprobed row starts
// nothing.
Json& with_server_checks(Json& status, const CommandRunner& runner, const Resolver& resolver,
                         const UserHome& user_home, const std::string& exe,
                         const std::optional<stdfs::path>& project = std::nullopt);
// The status row of an agent CLI outside the host table that setup registers
// the server in when it finds it on PATH (gemini): cli, installed, supported
// (it manages MCP servers), configured (its listing shows the entry), detail,
// and the server checks of `with_server_checks`. Starts nothing when
// `probe_hosts` is false.
Json discovered_host_status(const std::string& name, const CommandRunner& runner,
                            const Resolver& resolver, const UserHome& user_home, bool probe_hosts);
// What a failed `args` command of `cli_name` means: for a CLI that does not
// know the fixed arguments, "this <cli> does not support `<args>` (<error>);
// register kestrova in it by hand: ..."; else its first line of error (and
// the manual step after a time-out).
std::string listing_problem_text(const std::string& cli_name, const std::vector<std::string>& args,
                                 const CommandResult& result, const std::string& exe);

// What clears the `server_problem` of a host's status `row`: its
// `server_step` (an entry in a project's own file), "run kestrova setup" for
// an entry that starts another command than `exe`, else the self-test.
std::string server_problem_step(const Json& row, const std::string& exe);

// "`<bin> mcp add` registered kestrova but `<bin> <list_args>` reports it
// failing: <line>; ...": an add that took, with a server the host cannot start.
std::string registered_but_failing_text(const std::string& bin,
                                        const std::vector<std::string>& list_args,
                                        const std::string& line);

// The first line of a failed command's error output (else of its output)
// that says something, `fallback` when neither does: a CLI's usage text after
// it is not pasted into a report.
std::string first_error_line(const CommandResult& result, const std::string& fallback);
// Whether a failed command's output says the CLI does not know an option or
// a command of the arguments it was given.
bool rejects_arguments(const CommandResult& result);
// "register kestrova in it by hand: the command <exe> -m kestrova.server with
// KESTROVA_CALLER_CLI=<cli> in its environment"; for Grok the `grok mcp
// add-json` command that does it, run in each project.
std::string manual_registration_text(const std::string& cli_name, const std::string& exe);

// Doctor's warnings for the configured hosts of `clis` whose entry sets a
// KESTROVA_HOME for the server (tilde expanded) other than `home`, the one
// doctor reads: the host's records would go where Kestrova does not look.
// An entry without one runs the server with the default home, the rule
// setup writes by, and is not judged here. Reads only.
std::vector<std::string> home_mismatch_warnings(const std::vector<Json>& clis,
                                                const UserHome& user_home, const stdfs::path& home);

// What doctor says of the hook entries in the user files of Codex (when
// `codex`) and Claude Code (when `claude`), the hosts Kestrova is configured
// in. Issues: a file setup could not edit (not valid JSON, no object), some
// events missing, product commands that would not start; each is cleared by
// the step it names. Notes: no Kestrova hook at all, as `setup --no-hooks`
// leaves a host. Reads only.
struct HookFindings {
  std::vector<std::string> issues;
  std::vector<std::string> notes;
};
HookFindings hook_findings(const UserHome& user_home, bool codex, bool claude);

}  // namespace kestrova::hosts
