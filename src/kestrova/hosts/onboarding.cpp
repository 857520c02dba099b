#include "kestrova/hosts/onboarding.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/auth.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/env.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/codex_env.hpp"
#include "kestrova/hosts/entry_repair.hpp"
#include "kestrova/hosts/hooks.hpp"
#include "kestrova/hosts/host_checks.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "kestrova/hosts/registration.hpp"
#include "kestrova/memory/maintenance.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/self.hpp"
#include "kestrova/storage/locks.hpp"
#include "kestrova/version.hpp"

namespace kestrova::hosts {

namespace {

std::atomic<bool> frozen_flag{false};

// The lock one setup run holds, and how long another waits for it: a run
// starts each host CLI a few times, each bounded at 30 s.
constexpr std::string_view kSetupLock = "host-setup";
constexpr double kSetupLockWaitSec = 600.0;

DiscoveryHook& discovery_hook() {
  static DiscoveryHook hook;
  return hook;
}

std::string text_of(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

Json row(const std::string& cli, const std::string& action) {
  Json out = Json::object();
  out["cli"] = cli;
  out["action"] = action;
  return out;
}

// Saves the mode, keeping every other setting of a policy that loads; a file
// that does not load is kept as a backup before a fresh policy replaces it.
void save_mode(const std::string& mode, const std::optional<stdfs::path>& policy_file) {
  try {
    policy::update_policy("mode", mode, policy_file);
    return;
  } catch (const InvalidArgument&) {
  }
  const stdfs::path path = policy_file.value_or(policy::policy_path());
  if (std::optional<std::string> bytes = fs::read_file_if_exists(path)) write_backup(path, *bytes);
  policy::OrchestrationPolicy fresh;
  fresh.mode = mode;
  policy::save_policy(fresh, policy_file);
}

// Set-up's attachments: the Codex variable list, then the approval.
void attach_checkpoint_approval(Json& action, const std::string& cli, const stdfs::path& home,
                                bool force, bool dry_run) {
  if (cli == "codex") {
    action["env_vars"] = write_codex_env_vars(home, dry_run);
    // Codex cuts a tool call at its per-server time-out (60 s unless set),
    // shorter than a job wait may last.
    action["tool_timeout"] = write_codex_tool_timeout(home, dry_run);
    const Json& timeout = action["tool_timeout"];
    if (timeout["action"] == "error") action["timeout_error"] = text_of(timeout, "detail");
  }
  const auto& hosts = checkpoint_approval_hosts();
  if (std::find(hosts.begin(), hosts.end(), cli) == hosts.end()) return;
  Json approval = write_checkpoint_approval(cli, {home, force, dry_run});
  action["checkpoint_approval"] = approval;
  if (approval["action"] == "error") {
    const std::string detail = text_of(approval, "detail");
    action["approval_error"] = detail.empty() ? "checkpoint approval failed" : detail;
  }
}

// A dry run for a Codex entry it would register answers what the real run
// does once `mcp add` has written the server table.
void foresee_codex_registration(Json& action, const stdfs::path& home) {
  const stdfs::path path = codex_config_path(home);
  for (const char* key : {"env_vars", "tool_timeout"}) {
    Json& record = action[key];
    if (record["action"] == "skipped") {
      record["action"] = "would_configure";
      record.erase("detail");
    }
  }
  Json& approval = action["checkpoint_approval"];
  if (approval["action"] == "manual_setup" &&
      text_of(approval, "detail") == "codex: register the Kestrova MCP server first")
    approval = approval_result("codex", "would_configure", {path});
}

// A copy of the row of `cli` among `actions` when set-up found that host.
std::optional<Json> found_row(const Json& actions, const std::string& cli) {
  for (const Json& action : actions)
    if (action["cli"] == cli)
      return action.value("action", "") == "not_installed" ? std::nullopt
                                                           : std::optional<Json>(action);
  return std::nullopt;
}

// The hooks of a host that set-up found: written where the host has the
// entry (or, in a dry run, would have it), as doctor judges hooks only for a
// configured host; elsewhere a row that says why they were left out.
Json host_hooks(const Json& action, const std::string& hook_cli,
                const std::function<Json()>& write) {
  const std::string what = text_of(action, "action");
  if (what == "configured" || what == "already_configured" || what == "would_configure")
    return write();
  Json out = row(hook_cli, "skipped");
  out["detail"] = text_of(action, "cli") + " has no Kestrova MCP entry (its row says " + what +
                  "), so its hooks were not written; the kestrova setup that registers it adds "
                  "them";
  return out;
}

// The stale-entry repair: our own entry whose command no longer starts (a
// moved or removed install) is registered again by a plain run, unless it
// already names this executable (then nothing better can be written).
bool entry_is_stale(const Json& status, const std::string& exe) {
  return status.contains("server_problem") && status.value("server_command", "") != exe;
}

Json error_row(const std::string& host, const std::string& detail) {
  Json out = row(host, "error");
  out["detail"] = detail;
  return out;
}

// A host setup cannot register in: the step to take by hand. It does not
// fail the run, since no run of setup could do better.
Json manual_row(const std::string& host, const std::string& detail) {
  Json out = row(host, "manual_setup");
  out["detail"] = detail;
  return out;
}

// A failed `mcp` command of the host: the CLI's first line of error, or, for
// a CLI that does not know the fixed arguments, the manual row that says so
// and how to register by hand.
Json command_error(const std::string& host, const std::vector<std::string>& args,
                   const CommandResult& result, const std::string& exe,
                   const std::string& fallback) {
  if (rejects_arguments(result))
    return manual_row(host, listing_problem_text(host, args, result, exe));
  if (result.timed_out) return error_row(host, listing_problem_text(host, args, result, exe));
  return error_row(host, first_error_line(result, fallback));
}

// An add that says it worked is believed only when the listing shows the
// entry afterwards (the add made the cache forget the earlier listing) and
// does not show it failing: the error row that says which, else none.
std::optional<Json> unsound_after_add(const std::string& host, const CommandRunner& runner,
                                      const std::string& bin, const std::string& exe) {
  const CliSpec& host_cli = *find_cli_spec(host);
  if (!host_cli.list_args) return std::nullopt;
  const CommandResult listed = runner(bin, *host_cli.list_args);
  if (const std::optional<std::string> reason =
          skipped_entry_reason(listed.stdout_text + "\n" + listed.stderr_text))
    return error_row(host, "`" + host_cli.bin + " " + text::join(*host_cli.list_args, " ") +
                               "` still skips the kestrova entry as invalid: " + *reason +
                               "; fix that key of the entry, then run kestrova setup");
  if (!json_has_kestrova(listed.stdout_text) &&
      !text_has_kestrova(listed.stdout_text + "\n" + listed.stderr_text))
    return error_row(host, "`" + host_cli.bin + " mcp add` exited 0 but `" + host_cli.bin + " " +
                               text::join(*host_cli.list_args, " ") + "` does not show kestrova; " +
                               manual_registration_text(host, exe));
  const ListedHealth health = listed_entry_health(listed);
  if (health.health == EntryHealth::failing)
    return error_row(host,
                     registered_but_failing_text(host_cli.bin, *host_cli.list_args, health.line));
  return std::nullopt;
}

Json host_action(const std::string& host, const Json& status, const SetupOptions& options,
                 const CommandRunner& runner, const Resolver& resolver, const stdfs::path& home,
                 const std::string& exe) {
  const CliSpec& host_cli = *find_cli_spec(host);
  if (!status["installed"].get<bool>()) return row(host, "not_installed");
  if (!status["supported"].get<bool>()) {
    Json out = row(host, "unsupported");
    out["detail"] = status.value("detail", Json(nullptr));
    out["checkpoint_approval"] =
        write_checkpoint_approval(host, {home, options.force, options.dry_run});
    return out;
  }
  const bool stale = entry_is_stale(status, exe);
  // An entry the host loads from a project's own file, or with a key of the
  // user's that the host refuses, is not setup's to edit, and one that
  // starts this very executable and still fails is not one a plain run can
  // mend: either way the row fails with the step doctor names.
  if (status.value("configured", false) && status.contains("server_problem") &&
      (status.contains("server_step") || (!stale && !options.force)))
    return error_row(host,
                     text_of(status, "server_problem") + "; " + server_problem_step(status, exe));
  if (host_cli.add_style == "cursor-json" || host_cli.add_style == "opencode-json") {
    Json out = configure_json_host(host, {home, options.force || stale, options.dry_run, exe});
    if (out["action"] == "already_configured" && status.value("disabled", false))
      out["detail"] = text_of(status, "detail");
    attach_checkpoint_approval(out, host, home, options.force, options.dry_run);
    return out;
  }
  const std::string detail = text_of(status, "detail");
  const bool configured = status["configured"].get<bool>();
  const std::optional<std::string> found = resolver(host_cli.bin);
  const std::string bin = found && !found->empty() ? *found : host_cli.bin;
  // Only a listing that failed stops the registration: one that worked and
  // shows just the former-name entry registers as usual, the note kept.
  if (!configured && !detail.empty() && detail != legacy_note()) {
    const std::string problem =
        status.contains("listing_problem") ? text_of(status, "listing_problem") : detail;
    return status.value("manual", false) ? manual_row(host, problem) : error_row(host, problem);
  }
  auto finish = [&](Json out) {
    if (status.contains("legacy")) out["detail"] = detail;
    attach_checkpoint_approval(out, host, home, options.force, options.dry_run);
    return out;
  };
  if (configured && !options.force && !stale) {
    Json out = row(host, "already_configured");
    // What a run cannot change is said: the host has the entry turned off.
    if (status.value("disabled", false)) out["detail"] = detail;
    return finish(out);
  }
  // `codex mcp add` writes the whole table anew and drops the user's own keys
  // (a longer time-out, tool settings): a Codex entry that is there already is
  // pointed at this executable in place instead.
  if (host == "codex" && configured) {
    const Json moved = repoint_codex_entry(home, exe, server_env(host), options.dry_run);
    const std::string action = text_of(moved, "action");
    if (action == "error") return error_row(host, text_of(moved, "detail"));
    if (action != "skipped") {
      Json out = finish(row(host, action));
      if (stale && action == "configured") out["repaired"] = text_of(status, "server_problem");
      return out;
    }
  }
  auto registered = [&](const std::optional<std::string>& backup) {
    Json out = finish(row(host, "configured"));
    if (stale) out["repaired"] = text_of(status, "server_problem");
    if (backup) out["backup"] = *backup;
    return out;
  };
  // Claude Code's own add writes the entry anew and drops the user's keys:
  // the user's entry, with only what Kestrova owns set, goes back whole.
  if (host == "claude" && configured) {
    if (const std::optional<Json> again =
            reregister_claude(bin, runner, home, exe, options.dry_run, options.cwd)) {
      const std::string action = text_of(*again, "action");
      if (action == "error") {
        Json out = error_row(host, text_of(*again, "detail"));
        if (again->contains("setup_step")) out["setup_step"] = (*again)["setup_step"];
        return out;
      }
      if (action == "would_configure") {
        Json out = row(host, action);
        out["path"] = (*again)["path"];
        return finish(out);
      }
      if (std::optional<Json> unsound = unsound_after_add(host, runner, bin, exe)) return *unsound;
      const Json* backup = json_member(*again, "backup");
      return registered(backup && backup->is_string() ? std::optional(backup->get<std::string>())
                                                      : std::nullopt);
    }
  }
  const std::vector<std::string> add = registration_args(host, exe);
  if (options.dry_run) {
    Json out = row(host, "would_configure");
    out["command"] = add;
    out = finish(out);
    if (host == "codex") foresee_codex_registration(out, home);
    return out;
  }
  // The host's command rewrites its own file: what the user had there is
  // saved first.
  std::optional<std::string> backup;
  std::optional<HostFileShape> shape;
  if (const std::optional<stdfs::path> file = host_command_file(host, home)) {
    shape = host_file_shape(*file);
    try {
      backup = back_up_host_file(*file);
    } catch (const OsError& e) {
      return error_row(host, std::string(e.what()) + "; nothing was changed");
    }
  }
  if ((options.force || stale) && configured && host_cli.remove_args &&
      !host_cli.remove_args->empty()) {
    const CommandResult removed = runner(bin, *host_cli.remove_args);
    if (removed.returncode != 0)
      return command_error(host, *host_cli.remove_args, removed, exe, "remove failed");
  }
  const CommandResult added = runner(bin, add);
  if (added.returncode != 0) return command_error(host, add, added, exe, "registration failed");
  // A linked file stays a link, and a byte-order mark stays, whatever the
  // host's command made of them.
  if (shape)
    if (const std::optional<std::string> unlinked = keep_host_file_shape(*shape, host))
      return error_row(host, *unlinked);
  if (std::optional<Json> unsound = unsound_after_add(host, runner, bin, exe)) return *unsound;
  return registered(backup);
}

}  // namespace

// Every host file that set-up may edit itself or have a host's command edit.
std::vector<stdfs::path> host_files(const stdfs::path& home) {
  std::vector<stdfs::path> out{codex_config_path(home),
                               codex_hooks_path(home),
                               claude_user_config_path(home),
                               home / ".gemini" / "settings.json",
                               cursor_config_path(home),
                               opencode_config_dir(home) / "opencode.jsonc",
                               opencode_config_dir(home) / "opencode.json",
                               claude_settings_path(home)};
  for (const std::string& cli : checkpoint_approval_hosts())
    if (auto path = approval_path(cli, home)) out.push_back(*path);
  return out;
}

// The host whose file `file` (one of `host_files`) is.
std::string host_of_file(const stdfs::path& home, const stdfs::path& file) {
  if (file == codex_config_path(home) || file == codex_hooks_path(home)) return "codex";
  if (file == claude_user_config_path(home) || file == claude_settings_path(home)) return "claude";
  if (file == home / ".gemini" / "settings.json") return "gemini";
  if (file == cursor_config_path(home)) return "cursor";
  if (file.parent_path() == opencode_config_dir(home)) return "opencode";
  for (const std::string& cli : checkpoint_approval_hosts())
    if (approval_path(cli, home) == file) return cli;
  return file.filename().string();
}

bool is_frozen_binary() {
  if (frozen_flag.load()) return true;
#if defined(KESTROVA_FROZEN_BINARY) && KESTROVA_FROZEN_BINARY
  return true;
#else
  return false;
#endif
}

void set_frozen_flag(bool frozen) {
  frozen_flag.store(frozen);
}

std::string usage_mode_for_adapter(
    const dispatch::AdapterConfig& adapter,
    const std::optional<dispatch::usage::UsageConfig>& usage_config) {
  const dispatch::usage::UsageConfig config =
      usage_config ? *usage_config : dispatch::usage::load_usage_config();
  if (adapter.usageReader && !adapter.usageReader->empty() && config.enabled)
    return dispatch::usage::reader_is_enabled(adapter.usageReader, config) ? "preemptive"
                                                                           : "disabled";
  return adapter.quotaErrorPatterns.empty() ? "disabled" : "reactive-only";
}

std::optional<std::string> usage_reason_for_adapter(
    const dispatch::AdapterConfig& adapter,
    const std::optional<dispatch::usage::UsageConfig>& usage_config) {
  const dispatch::usage::UsageConfig config =
      usage_config ? *usage_config : dispatch::usage::load_usage_config();
  if (!adapter.usageReader || adapter.usageReader->empty() || !config.enabled) return std::nullopt;
  if (dispatch::usage::reader_is_enabled(adapter.usageReader, config)) return std::nullopt;
  return dispatch::usage::reader_disabled_reason(adapter.usageReader);
}

void set_setup_discovery(DiscoveryHook hook) {
  discovery_hook() = std::move(hook);
}

Json setup(const SetupOptions& options) {
  policy::OrchestrationPolicy built =
      policy::OrchestrationPolicy::from_json(Json{{"mode", options.mode}});
  std::vector<std::string> names;
  // "gemini" names the Gemini CLI, which setup registers as PATH discovery
  // does, not the Antigravity CLI that took over the agent name.
  bool gemini = false;
  if (options.cli_names && !options.cli_names->empty()) {
    for (const std::string& name : *options.cli_names) {
      if (name == "gemini")
        gemini = true;
      else
        names.push_back(name);
    }
  } else {
    for (const CliSpec& host_cli : cli_specs()) names.push_back(host_cli.name);
  }
  const std::vector<std::string> selected = canonical_cli_names(names);
  // Unknown names are refused before the policy is saved, so a typo changes nothing.
  std::vector<std::string> unknown;
  for (const std::string& name : selected)
    if (!find_cli_spec(name)) unknown.push_back(name);
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) throw InvalidArgument("Unknown CLI(s): " + text::join(unknown, ", "));
  const bool discover = options.discover.value_or(!options.cli_names.has_value());
  // The roster that discovery extends is read before anything is written, so
  // an agents.json that does not load refuses the run with every host file
  // as it was.
  if (discover && discovery_hook()) {
    (void)dispatch::load_adapters();
    (void)dispatch::usage::load_usage_config();
  }
  const stdfs::path policy_file = options.policy_file.value_or(policy::policy_path());
  const std::string exe = runtime_executable(options.runtime_exe);
  const stdfs::path home = home_dir(options.user_home);
  // Two setups at once would each find a host unregistered and both add it
  // (the second add fails): one waits for the other, then finds its work
  // done. A dry run changes nothing and waits for no one.
  std::optional<storage::FileLock> serialised;
  if (!options.dry_run) serialised.emplace(storage::file_lock(kSetupLock, kSetupLockWaitSec));
  // The hosts' own commands write some of these files during the run; what a
  // later edit backs up is what the user had before it began.
  if (!options.dry_run) begin_host_file_run(host_files(home));
  // The host files that no one had made yet: the report names the ones this
  // run creates, which undoing setup removes whole.
  std::vector<stdfs::path> absent;
  for (const stdfs::path& path : host_files(home))
    if (!fs::exists_nofollow(path) && std::find(absent.begin(), absent.end(), path) == absent.end())
      absent.push_back(path);
  if (!options.dry_run) save_mode(built.mode, options.policy_file);

  const CommandRunner runner = with_probe_cache(options.runner ? options.runner : default_runner());
  const Resolver resolver = options.resolver ? options.resolver : default_resolver();
  const std::vector<Json> statuses = run_parallel(
      [&](const std::string& host) {
        Json status = cli_status(host, {runner, resolver, home, true});
        return with_server_checks(status, runner, resolver, home, exe, options.cwd);
      },
      selected);

  Json actions = Json::array();
  for (std::size_t i = 0; i < selected.size(); ++i)
    actions.push_back(host_action(selected[i], statuses[i], options, runner, resolver, home, exe));
  if (options.install_hooks) {
    const HookOptions hooks{home, options.force, options.dry_run, exe};
    const std::optional<Json> codex = found_row(actions, "codex");
    const std::optional<Json> claude = found_row(actions, "claude");
    if (codex)
      actions.push_back(host_hooks(*codex, "codex-hook", [&] { return write_codex_hooks(hooks); }));
    if (claude)
      actions.push_back(
          host_hooks(*claude, "claude-hook", [&] { return write_claude_hooks(hooks); }));
  }
  if ((discover || gemini) && discovery_hook()) {
    DiscoveryRequest request{options.dry_run,   options.force, runner, resolver, home, exe,
                             options.path_bins, std::nullopt};
    if (!discover) request.only = std::vector<std::string>{"gemini"};
    for (Json& found : discovery_hook()(request)) actions.push_back(std::move(found));
  }
  // A host's command (or listing) that replaced a linked file by a plain one,
  // or dropped its byte-order mark: put right, or said with the step.
  if (!options.dry_run)
    for (const auto& [path, failed] :
         keep_run_file_shapes([&](const stdfs::path& file) { return host_of_file(home, file); }))
      actions.push_back(error_row(host_of_file(home, path), failed));
  bool ok = true;
  for (const Json& action : actions)
    if (action.value("action", "") == "error" || !text_of(action, "approval_error").empty() ||
        !text_of(action, "timeout_error").empty())
      ok = false;
  Json report = Json::object();
  report["ok"] = ok;
  report["version"] = kVersion;
  report["mode"] = built.mode;
  report["dry_run"] = options.dry_run;
  report["policy_file"] = policy_file.string();
  report["actions"] = std::move(actions);
  if (!options.dry_run) {
    Json created = Json::array();
    for (const stdfs::path& path : absent)
      if (fs::is_real_file(path)) created.push_back(path.string());
    if (!created.empty()) report["created"] = std::move(created);
  }
  return report;
}

}  // namespace kestrova::hosts
