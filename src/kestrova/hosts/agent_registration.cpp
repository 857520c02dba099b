#include "kestrova/hosts/agent_registration.hpp"

#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/routing.hpp"
#include "kestrova/hosts/codex_env.hpp"
#include "kestrova/hosts/discovery.hpp"
#include "kestrova/hosts/entry_repair.hpp"
#include "kestrova/hosts/entry_scope.hpp"
#include "kestrova/hosts/host_checks.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "kestrova/hosts/mcp_probe.hpp"
#include "kestrova/hosts/registration.hpp"
#include "kestrova/version.hpp"

namespace kestrova::hosts {

namespace {

CommandRunner runner_or_default(const CommandRunner& runner) {
  return runner ? runner : default_runner();
}

Resolver resolver_or_default(const Resolver& resolver) {
  return resolver ? resolver : default_resolver();
}

std::optional<std::string> found(const Resolver& resolver, const std::string& bin) {
  std::optional<std::string> path = resolver(bin);
  if (path && path->empty()) path.reset();
  return path;
}

// The MCP record: `action` first, then `cli`, then at most one more member.
Json mcp_record(const char* action, const std::string& cli) {
  Json out = Json::object();
  out["action"] = action;
  out["cli"] = cli;
  return out;
}

Json mcp_record(const char* action, const std::string& cli, const char* key, Json value) {
  Json out = mcp_record(action, cli);
  out[key] = std::move(value);
  return out;
}

std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string joined(const std::vector<std::string>& names) {
  return text::join(names, ", ");
}

std::string or_name(const std::optional<std::string>& value, const std::string& name) {
  return text::strip(value && !value->empty() ? *value : name);
}

Json roster_entry(const RegisterOptions& o, const std::string& name, const std::string& bin,
                  const std::vector<std::string>& capabilities) {
  Json weights = Json::object();
  for (const auto& [capability, weight] : capability_weights(capabilities))
    weights[capability] = weight;
  Json entry = Json::object();
  entry["name"] = name;
  entry["bin"] = bin;
  entry["displayName"] = or_name(o.display_name, name);
  entry["family"] = text::lower(or_name(o.family, name));
  entry["input"] = "stdin";
  entry["capabilities"] = capabilities;
  entry["capabilityWeights"] = std::move(weights);
  entry["routingPriority"] = o.routing_priority;
  return entry;
}

// A host's status with the server checks setup makes (a CLI that registers
// by hand is judged from the file it loads).
Json checked_status(const std::string& cli_name, const CommandRunner& runner,
                    const Resolver& resolver, const McpStepOptions& o) {
  Json status =
      cli_status(cli_name, {.runner = runner, .resolver = resolver, .user_home = o.user_home});
  return with_server_checks(status, runner, resolver, o.user_home,
                            runtime_executable(o.runtime_exe));
}

bool counts_as_installed(const Json& mcp) {
  const std::string action = text_member(mcp, "action");
  return action == "configured" || action == "already_configured" || action == "would_configure";
}

}  // namespace

Json ensure_mcp(const std::string& cli_name, const McpStepOptions& o) {
  // One cache for the step: the status and its server checks ask the listing once.
  const CommandRunner runner = with_probe_cache(runner_or_default(o.runner));
  const Resolver resolver = resolver_or_default(o.resolver);
  const Json status = checked_status(cli_name, runner, resolver, o);
  if (!status["installed"].get<bool>())
    return mcp_record("skipped", cli_name, "detail",
                      cli_name + " is not installed; MCP was not registered");
  const std::string detail = text_member(status, "detail");
  if (!status["supported"].get<bool>())
    return mcp_record("skipped", cli_name, "detail",
                      detail.empty() ? "no MCP-management command" : detail);
  const bool configured = status["configured"].get<bool>();
  // A CLI without the fixed commands gets setup's row: the step by hand,
  // which no run could do better, so no failure.
  if (!configured && status.value("manual", false))
    return mcp_record(
        "manual_setup", cli_name, "detail",
        status.contains("listing_problem") ? Json(status["listing_problem"]) : Json(detail));
  // Only a listing that failed (or a host file that cannot be judged) stops
  // the step: one that worked and shows just the former-name entry registers
  // as usual and leaves that entry to the user.
  if (!configured && !detail.empty() && detail != legacy_note())
    return mcp_record("error", cli_name, "detail", detail);
  if (configured && !o.force) return mcp_record("already_configured", cli_name);

  const CliSpec& host = *find_cli_spec(cli_name);
  if (host.add_style == "cursor-json" || host.add_style == "opencode-json")
    return configure_json_host(cli_name, {.user_home = home_dir(o.user_home),
                                          .force = o.force,
                                          .dry_run = o.dry_run,
                                          .server_executable = runtime_executable(o.runtime_exe)});
  const std::string bin = found(resolver, host.bin).value_or(host.bin);
  const std::string exe = runtime_executable(o.runtime_exe);
  // A forced run keeps the user's own keys of an entry that is there: Codex's
  // table is pointed at this executable in place, Claude Code's entry goes
  // back whole with only what Kestrova owns set.
  if (configured && cli_name == "codex") {
    const Json moved =
        repoint_codex_entry(home_dir(o.user_home), exe, server_env(cli_name), o.dry_run);
    const std::string action = text_member(moved, "action");
    if (action == "error") return mcp_record("error", cli_name, "detail", moved["detail"]);
    if (action != "skipped") return mcp_record(action.c_str(), cli_name);
  }
  if (configured && cli_name == "claude") {
    if (const std::optional<Json> again =
            reregister_claude(bin, runner, o.user_home, exe, o.dry_run)) {
      const std::string action = text_member(*again, "action");
      if (action == "would_configure")
        return mcp_record("would_configure", cli_name, "path", (*again)["path"]);
      if (action == "error") return mcp_record("error", cli_name, "detail", (*again)["detail"]);
      return mcp_record("configured", cli_name);
    }
  }
  const std::vector<std::string> args = registration_args(cli_name, o.runtime_exe);
  if (o.dry_run) return mcp_record("would_configure", cli_name, "command", args);
  std::optional<HostFileShape> shape;
  if (const std::optional<stdfs::path> file = host_command_file(cli_name, o.user_home)) {
    shape = host_file_shape(*file);
    try {
      (void)back_up_host_file(*file);
    } catch (const OsError& e) {
      return mcp_record("error", cli_name, "detail",
                        std::string(e.what()) + "; nothing was changed");
    }
  }
  if (o.force && configured && host.remove_args && !host.remove_args->empty()) {
    const CommandResult removed = runner(bin, *host.remove_args);
    if (removed.returncode != 0)
      return mcp_record("error", cli_name, "detail", first_error_line(removed, "remove failed"));
  }
  const CommandResult added = runner(bin, args);
  if (added.returncode != 0)
    return mcp_record("error", cli_name, "detail", first_error_line(added, "registration failed"));
  if (shape)
    if (const std::optional<std::string> unlinked = keep_host_file_shape(*shape, cli_name))
      return mcp_record("error", cli_name, "detail", *unlinked);
  return mcp_record("configured", cli_name);
}

Json ensure_generic_mcp(const std::string& name, const std::string& bin_name,
                        const McpStepOptions& o) {
  // One cache for the step: the status and its server checks ask the listing once.
  const CommandRunner runner = with_probe_cache(runner_or_default(o.runner));
  const Resolver resolver = resolver_or_default(o.resolver);
  const std::optional<std::string> resolved = found(resolver, bin_name);
  if (!resolved)
    return mcp_record("skipped", name, "detail",
                      "'" + bin_name + "' is not on PATH; MCP was not registered");
  if (!probe_mcp_capable(bin_name, runner, resolver)) {
    // A CLI that refuses its own settings file answers nothing: that is said,
    // with the file and the step, not taken for a CLI without MCP commands.
    if (const std::optional<std::string> refusal =
            settings_file_refusal(name, bin_name, runner, resolver))
      return mcp_record("error", name, "detail", *refusal);
    return mcp_record(
        "skipped", name, "detail",
        "no MCP-management command for this CLI; dispatch registration still landed in the user "
        "roster");
  }
  const std::string exe = runtime_executable(o.runtime_exe);
  // The listing runs even when forced: it is a read-only probe, and a cached
  // answer serves the status check that follows.
  const bool present = mcp_already_configured(*resolved, runner);
  const CommandResult listed = present ? runner(*resolved, {"mcp", "list"}) : CommandResult{};
  const ListedHealth health = listed_entry_health(listed);
  // Our entry whose command no longer starts, or that the CLI reports
  // failing, is registered again by a plain run too (unless it already names
  // this executable: nothing better can be written). Gemini's own file names
  // its entry even when its listing does not show it.
  const bool gemini = name == "gemini";
  const std::optional<std::string> command =
      present || gemini ? registered_server_command(name, o.user_home,
                                                    listed.stdout_text + "\n" + listed.stderr_text)
                        : std::nullopt;
  const bool broken =
      (command && !server_command_runs(*command)) || health.health == EntryHealth::failing;
  const bool stale = (present || command) && broken && command != exe;
  // The entry Gemini loads from a project's own settings is not setup's to
  // edit, and one that starts this very executable and still fails is not
  // one a plain run can mend: the row fails with the step doctor names.
  const std::optional<ScopedEntry> loaded =
      gemini ? loaded_entry(name, o.user_home, listed.stdout_text + "\n" + listed.stderr_text)
             : std::nullopt;
  if ((present || command) && broken && ((loaded && loaded->shared) || (!stale && !o.force))) {
    Json row = Json::object();
    row["server_command"] = command ? Json(*command) : Json(nullptr);
    if (loaded && loaded->shared) row["server_step"] = shared_entry_step(name, *loaded, exe);
    const std::string problem = command && !server_command_runs(*command)
                                    ? stale_command_text(*command)
                                    : "its MCP listing reports the entry failing: " + health.line;
    const std::string where =
        loaded && loaded->scope != "user" ? " (in " + loaded->file.string() + ")" : std::string();
    return mcp_record("error", name, "detail",
                      problem + where + "; " + server_problem_step(row, exe));
  }
  if (present && !o.force && !stale) {
    if (health.health == EntryHealth::disabled)
      return mcp_record("already_configured", name, "detail",
                        "disabled in " + name + "; " + enable_step_text(name, o.user_home));
    return mcp_record("already_configured", name);
  }
  // Gemini's own add would write the entry anew, dropping the user's keys
  // (trust, includeTools) and a longer time-out: an entry in its file is
  // pointed at this executable in place, as the other hosts' files are.
  if (gemini && command && (present || stale)) {
    const Json moved = write_gemini_entry(
        {.user_home = home_dir(o.user_home), .dry_run = o.dry_run, .server_executable = exe});
    const std::string action = text_member(moved, "action");
    if (action == "error") return mcp_record("error", name, "detail", moved["detail"]);
    if (action == "configured") {
      // No command of the CLI ran, so its listing from before the write is
      // forgotten: the CLI is asked afresh whether it starts the entry now.
      forget_probes(runner, *resolved);
      const ListedHealth after = listed_entry_health(runner(*resolved, {"mcp", "list"}));
      if (after.health == EntryHealth::failing)
        return mcp_record("error", name, "detail",
                          "the kestrova entry in " + text_member(moved, "path") + " now starts " +
                              exe + " but `" + bin_name + " mcp list` reports it failing: " +
                              after.line + "; run kestrova --selftest to see what fails");
    }
    if (action != "skipped") return mcp_record(action.c_str(), name);
  }
  const std::vector<std::string> args = discovered_registration_args(name, o.runtime_exe);
  if (o.dry_run) return mcp_record("would_configure", name, "command", args);
  std::optional<HostFileShape> shape;
  if (gemini) {
    shape = host_file_shape(*host_command_file(name, o.user_home));
    try {
      (void)back_up_host_file(*host_command_file(name, o.user_home));
    } catch (const OsError& e) {
      return mcp_record("error", name, "detail", std::string(e.what()) + "; nothing was changed");
    }
  }
  // A forced run removes first; a removal that fails (no such entry) does not
  // stop the add.
  if (o.force) (void)runner(*resolved, {"mcp", "remove", SERVER_NAME});
  const CommandResult added = runner(*resolved, args);
  if (added.returncode != 0)
    return mcp_record("error", name, "detail", first_error_line(added, "generic mcp add failed"));
  // Gemini's add replaces a linked settings file by a plain one: the link
  // comes back, holding the result.
  if (shape)
    if (const std::optional<std::string> unlinked = keep_host_file_shape(*shape, name))
      return mcp_record("error", name, "detail", *unlinked);
  // The add made the cache forget the listing: this one sees the CLI after it.
  if (!mcp_already_configured(*resolved, runner))
    return mcp_record("error", name, "detail",
                      "`mcp add` exited 0 but `mcp list` does not show kestrova; " +
                          manual_registration_text(name, exe));
  const ListedHealth after = listed_entry_health(runner(*resolved, {"mcp", "list"}));
  if (after.health == EntryHealth::failing)
    return mcp_record("error", name, "detail",
                      registered_but_failing_text(bin_name, {"mcp", "list"}, after.line));
  return mcp_record("configured", name);
}

std::vector<std::string> resolve_register_capabilities(
    const std::optional<std::vector<std::string>>& values, bool confirm) {
  const std::vector<std::string> requested = dispatch::normalize_capabilities(values);
  const std::set<std::string>& known = dispatch::known_capabilities();
  const std::set<std::string>& heavy = dispatch::heavy_capabilities();
  std::vector<std::string> unknown;
  std::vector<std::string> trusted;
  for (const std::string& name : requested) {
    if (!known.count(name)) unknown.push_back(name);
    if (heavy.count(name)) trusted.push_back(name);
  }
  if (!unknown.empty())
    throw InvalidArgument("Unknown capability: " + joined(unknown) + ". Known: " +
                          joined(std::vector<std::string>(known.begin(), known.end())));
  if (!trusted.empty() && !confirm)
    throw InvalidArgument("Capability " + joined(trusted) +
                          " changes routing trust and requires --confirm");
  std::vector<std::string> applied{"general"};
  for (const std::string& name : requested)
    if (name != "general") applied.push_back(name);
  return applied;
}

std::vector<std::pair<std::string, std::int64_t>> capability_weights(
    const std::vector<std::string>& capabilities) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const std::string& name : capabilities) {
    if (name == "general") continue;
    std::int64_t weight = 50;
    if (name == "coding") {
      weight = 80;
    } else if (name == "review" || name == "testing" || name == "debugging" ||
               name == "repository") {
      weight = 70;
    }
    out.emplace_back(name, weight);
  }
  return out;
}

Json verify_binary(const std::string& bin_name, const CommandRunner& runner,
                   const Resolver& resolver) {
  Json out = Json::object();
  const std::optional<std::string> resolved = found(resolver, bin_name);
  if (!resolved) {
    out["binary_present"] = false;
    out["version"] = nullptr;
    out["detail"] = "'" + bin_name + "' is not on PATH";
    return out;
  }
  const CommandResult result = runner(*resolved, {"--version"});
  const std::string output =
      text::strip(!result.stdout_text.empty() ? result.stdout_text : result.stderr_text);
  out["binary_present"] = true;
  if (output.empty()) {
    out["version"] = nullptr;
    if (result.returncode != 0) {
      const std::string err = text::strip(result.stderr_text);
      out["detail"] = err.empty() ? "--version failed" : err;
    } else {
      out["detail"] = nullptr;
    }
    return out;
  }
  // A non-zero exit that printed something still names the version.
  out["version"] = text::splitlines(output).front();
  out["detail"] = nullptr;
  return out;
}

Json register_agent(const RegisterOptions& o) {
  // One cache for the whole call (shared with a caller's): the MCP step, the
  // status re-check and --version each start a CLI once.
  const CommandRunner runner = with_probe_cache(runner_or_default(o.runner));
  const Resolver resolver = resolver_or_default(o.resolver);
  const std::string name = text::lower(text::strip(o.name));
  if (!is_agent_name(name))
    throw InvalidArgument(
        "agent name must be lowercase letters, digits, and hyphens, starting with a letter");
  const std::string bin = text::strip(o.bin_name);
  if (bin.empty()) throw InvalidArgument("bin is required");
  if (o.routing_priority < 0 || o.routing_priority > 100)
    throw InvalidArgument("routing priority must be between 0 and 100");

  const dispatch::AdapterSet adapters = dispatch::load_adapters();
  const std::set<std::string> user_names = dispatch::user_agent_names();
  const dispatch::AdapterConfig* preset = dispatch::find_adapter(adapters, name);
  Json roster;
  std::vector<std::string> applied;
  if (preset && !user_names.count(name) && !o.force) {
    // A shipped preset with its own bin is already routable: nothing to write.
    if (preset->bin != bin)
      throw InvalidArgument("'" + name + "' is a bundled agent with bin '" + preset->bin +
                            "'. Use --force to overlay it in the user roster.");
    roster = Json::object();
    roster["action"] = "already_configured";
    roster["path"] = dispatch::user_config_path().string();
    roster["agent"] = preset->to_json();
    applied =
        preset->capabilities.empty() ? std::vector<std::string>{"general"} : preset->capabilities;
  } else {
    applied = resolve_register_capabilities(o.capabilities, o.confirm);
    roster = dispatch::upsert_user_agent(roster_entry(o, name, bin, applied), o.force, o.dry_run);
  }

  const McpStepOptions step{.dry_run = o.dry_run,
                            .force = o.force,
                            .runner = runner,
                            .resolver = resolver,
                            .user_home = o.user_home,
                            .runtime_exe = o.runtime_exe};
  const std::optional<std::string> host = match_mcp_cli(name, bin);
  const Json mcp = host ? ensure_mcp(*host, step) : ensure_generic_mcp(name, bin, step);

  Json verify = verify_binary(bin, runner, resolver);
  bool mcp_installed = counts_as_installed(mcp);
  if (host && !o.dry_run) {
    // The add forgot the cached listing, so this sees the host after the step.
    const Json status = checked_status(*host, runner, resolver, step);
    mcp_installed = status["configured"].get<bool>();
  }
  const std::string roster_action = text_member(roster, "action");
  verify["mcp_installed"] = mcp_installed;
  verify["routable"] = verify["binary_present"].get<bool>() && roster_action != "error";

  std::string path = text_member(roster, "path");
  if (path.empty()) path = dispatch::user_config_path().string();
  Json report = Json::object();
  report["ok"] = roster_action != "error" && text_member(mcp, "action") != "error";
  report["version"] = kVersion;
  report["dry_run"] = o.dry_run;
  report["roster"] = std::move(roster);
  report["mcp"] = mcp;
  report["verify"] = std::move(verify);
  report["capabilities"] = applied;
  report["path"] = path;
  return report;
}

}  // namespace kestrova::hosts
