// `doctor`: what is missing on this machine, changing nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/auth.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/env.hpp"
#include "kestrova/hosts/approval.hpp"
#include "kestrova/hosts/codex_env.hpp"
#include "kestrova/hosts/codex_trust.hpp"
#include "kestrova/hosts/discovery.hpp"
#include "kestrova/hosts/hooks.hpp"
#include "kestrova/hosts/host_checks.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "kestrova/hosts/onboarding.hpp"
#include "kestrova/memory/maintenance.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/self.hpp"
#include "kestrova/storage/state.hpp"
#include "kestrova/version.hpp"

namespace kestrova::hosts {

namespace {

Json or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json nonempty_or_null(const std::string& value) {
  return value.empty() ? Json(nullptr) : Json(value);
}

Json remote_sync_report(const std::vector<Json>& clis, const UserHome& user_home) {
  const config::EnvMap& env = config::environment();
  const std::string ssh_host = env::env_get(env, "KESTROVA_SSH_HOST");
  Json out = Json::object();
  out["configured"] = !ssh_host.empty();
  out["ssh_host"] = nonempty_or_null(ssh_host);
  out["remote_root"] = nonempty_or_null(env::env_get(env, "KESTROVA_REMOTE_ROOT"));
  out["codex_env_vars_missing"] = Json::array();
  const Json* codex = nullptr;
  for (const Json& row : clis)
    if (row["cli"] == "codex") {
      codex = &row;
      break;
    }
  if (ssh_host.empty() || !codex || !(*codex)["installed"].get<bool>()) return out;
  const ConfigText read = read_config_text(codex_config_path(user_home));
  if (!read.text || read.error) return out;
  const TomlObject parsed = parse_toml_object(*read.text);
  if (parsed.error) return out;
  if (auto missing = codex_env_vars_missing(parsed.parsed.value_or(Json::object())))
    out["codex_env_vars_missing"] = *missing;
  return out;
}

Json memory_doctor_report(const UserHome& user_home, const std::optional<stdfs::path>& cwd) {
  std::error_code ec;
  const stdfs::path workspace = cwd.value_or(stdfs::current_path(ec));
  const bool is_dir = stdfs::is_directory(workspace, ec);
  std::optional<Json> stats;
  std::string db_error;
  try {
    // Doctor changes nothing: a store no one has made yet (in a home that
    // can hold one) is reported empty rather than created by opening it.
    struct stat st {};
    if (::lstat(config::settings().memory_db_file.c_str(), &st) != 0 && errno == ENOENT)
      stats = Json{{"total_sessions", 0}, {"total_facts", 0}, {"db_size_bytes", 0}};
    else
      stats = memory::memory_stats();
  } catch (const std::exception& e) {  // the section reports every failure of the store
    db_error = e.what();
  }
  Json git_project = nullptr;
  if (is_dir) {
    try {
      git_project = or_null(dispatch::infer_git_project_key(workspace.string()));
    } catch (const Error&) {
    }
  }
  auto stat = [&](const char* key) -> Json {
    if (!stats || !stats->contains(key)) return nullptr;
    return (*stats)[key];
  };
  Json out = Json::object();
  out["ok"] = stats.has_value();
  out["db_open"] = stats.has_value();
  out["db_error"] = stats ? Json(nullptr) : Json(db_error);
  out["sessions"] = stat("total_sessions");
  out["facts"] = stat("total_facts");
  out["db_size_bytes"] = stat("db_size_bytes");
  out["git_project"] = git_project;
  out["codex_hooks"] =
      codex_hooks_status(user_home, is_dir ? std::optional<stdfs::path>(workspace) : std::nullopt);
  return out;
}

// Whether Kestrova is registered in `cli`: its status row says so or, when
// the host was not asked, its own file names the entry. Only such a host's
// hooks are doctor's business: setup writes them nowhere else.
bool kestrova_configured_in(const std::vector<Json>& clis, const std::string& cli,
                            const UserHome& user_home) {
  for (const Json& row : clis) {
    if (row["cli"] != cli || !row["installed"].get<bool>()) continue;
    if (row["configured"].get<bool>()) return true;
    return row.value("detail", Json(nullptr)) == "not probed" &&
           registered_server_command(cli, user_home).has_value();
  }
  return false;
}

// Codex's entry must let a tool call run as long as a job wait may.
std::optional<std::string> codex_timeout_issue(const std::vector<Json>& clis,
                                               const UserHome& user_home) {
  for (const Json& row : clis) {
    if (row["cli"] != "codex" || !row["configured"].get<bool>()) continue;
    const ConfigText read = read_config_text(codex_config_path(user_home));
    if (!read.text || read.error) return std::nullopt;
    const TomlObject parsed = parse_toml_object(*read.text);
    if (!parsed.parsed || !codex_server_table(*parsed.parsed)) return std::nullopt;
    const std::optional<double> seconds = codex_tool_timeout(*parsed.parsed);
    if (seconds && *seconds >= static_cast<double>(SERVER_TOOL_TIMEOUT_SEC)) return std::nullopt;
    return "codex: the kestrova entry's tool_timeout_sec is " +
           (seconds ? text::py_str(Json(*seconds)) : std::string("not set (Codex waits 60 s)")) +
           ", shorter than the " + std::to_string(SERVER_TOOL_TIMEOUT_SEC) +
           " s a job wait may take; run kestrova setup";
  }
  return std::nullopt;
}

// The trust question when doctor may need it: hosts are probed, Codex is on
// PATH and its hooks file holds the product's hooks.
std::unique_ptr<CodexTrustQuestion> ask_codex_trust(const DoctorOptions& options,
                                                    const Resolver& resolver) {
  if (!options.probe_hosts ||
      !file_has_kestrova_hooks(codex_hooks_path(home_dir(options.user_home))))
    return nullptr;
  const std::optional<std::string> codex = resolver("codex");
  if (!codex || codex->empty()) return nullptr;
  return std::make_unique<CodexTrustQuestion>(*codex, options.user_home,
                                              options.codex_trust_timeout);
}

dispatch::ProbeRunner probe_runner(const CommandRunner& runner) {
  return [runner](const std::string& bin, const std::vector<std::string>& args) {
    const CommandResult result = runner(bin, args);
    return dispatch::ProbeResult{args, result.returncode, result.stdout_text, result.stderr_text};
  };
}

Json worker_row(const dispatch::AdapterConfig& agent, const std::optional<std::string>& resolved,
                const Json& auth, const dispatch::usage::UsageConfig& usage) {
  auto name_or = [&](const std::optional<std::string>& value) {
    return value && !value->empty() ? *value : agent.name;
  };
  Json out = Json::object();
  out["name"] = agent.name;
  out["display_name"] = name_or(agent.displayName);
  out["family"] = name_or(agent.family);
  out["available"] = resolved.has_value() && !resolved->empty();
  out["auth"] = auth;
  out["login_hint"] = or_null(agent.loginHint);
  out["capabilities"] =
      agent.capabilities.empty() ? Json::array({"general"}) : Json(agent.capabilities);
  out["usage_mode"] = usage_mode_for_adapter(agent, usage);
  out["usage_reader"] = or_null(agent.usageReader);
  out["usage_reason"] = or_null(usage_reason_for_adapter(agent, usage));
  out["reactive_reset"] = dispatch::reactive_reset_source(agent);
  out["provider"] = out["family"];
  return out;
}

}  // namespace

Json doctor(const DoctorOptions& options) {
  Json issues = Json::array();
  Json warnings = Json::array();
  Json policy_json = nullptr;
  std::string policy_error;
  // The report is always built: a policy file that cannot be read or loaded
  // is one issue among the others.
  try {
    policy_json = policy::load_policy(options.policy_file).to_json();
  } catch (const Error& e) {
    policy_error = e.what();
  }
  const CommandRunner runner = with_probe_cache(options.runner ? options.runner : default_runner());
  const Resolver resolver = options.resolver ? options.resolver : default_resolver();
  std::vector<std::string> names;
  for (const CliSpec& host_cli : cli_specs()) names.push_back(host_cli.name);
  const std::string exe = self::executable_path().string();
  // Setup also registers the server in the agent CLIs it finds on PATH under a
  // retired agent name (gemini): no roster row stands for them, so each gets a
  // host row after the table's.
  for (const std::string& seed : seed_bins())
    if (dispatch::canonical_agent_name(seed) != seed) names.push_back(seed);
  // Codex's answer on the hooks' trust is asked now, beside the host probes,
  // and dropped below when Codex turns out not to have the server.
  const std::unique_ptr<CodexTrustQuestion> trust = ask_codex_trust(options, resolver);
  // A host may rewrite its file on a listing too (gemini migrates its
  // settings so), replacing a link into the user's dotfiles by a plain file:
  // what is a link now is looked at again once the hosts have answered.
  const stdfs::path user_dir = home_dir(options.user_home);
  std::vector<HostFileShape> links;
  if (options.probe_hosts)
    for (const stdfs::path& path : host_files(user_dir))
      if (HostFileShape shape = host_file_shape(path); shape.link) links.push_back(shape);
  const std::vector<Json> clis = run_parallel(
      [&](const std::string& host) {
        if (!find_cli_spec(host))
          return discovered_host_status(host, runner, resolver, options.user_home,
                                        options.probe_hosts);
        Json status = cli_status(host, {runner, resolver, options.user_home, options.probe_hosts});
        return with_server_checks(status, runner, resolver, options.user_home, exe, options.cwd);
      },
      names);

  Json workers = Json::array();
  std::string roster_error;
  try {
    const dispatch::usage::UsageConfig usage = dispatch::usage::load_usage_config();
    for (const dispatch::AdapterConfig& agent : dispatch::load_adapters()) {
      const bool retired = dispatch::canonical_agent_name(agent.name) != agent.name;
      const std::optional<std::string> resolved =
          agent.enabled && !retired ? resolver(agent.bin) : std::optional<std::string>();
      Json auth = nullptr;
      if (resolved && !resolved->empty() && options.probe_hosts)
        auth = or_null(dispatch::check_login(agent, *resolved, probe_runner(runner)));
      workers.push_back(worker_row(agent, resolved, auth, usage));
    }
  } catch (const Error& e) {
    roster_error = e.what();
  }

  Json configured_hosts = Json::array();
  bool unprobed = false;
  for (const Json& row : clis) {
    if (row["configured"].get<bool>()) configured_hosts.push_back(row["cli"]);
    if (row.value("detail", Json(nullptr)) == "not probed") unprobed = true;
  }
  Json available = Json::array();
  Json families = Json::object();
  for (const Json& w : workers) {
    if (!w["available"].get<bool>()) continue;
    available.push_back(w["name"]);
    families[w["family"].get<std::string>()].push_back(w["name"]);
  }
  for (const Json& w : workers) {
    if (w["auth"] != "logged_out") continue;
    std::string warning = w["name"].get<std::string>() + " is installed but not logged in";
    if (w["login_hint"].is_string() && !w["login_hint"].get<std::string>().empty())
      warning += "; run: " + w["login_hint"].get<std::string>();
    warnings.push_back(warning);
  }
  if (!policy_error.empty()) issues.push_back(policy_error);
  if (!roster_error.empty()) issues.push_back(roster_error);
  for (const HostFileShape& shape : links) {
    struct stat st {};
    if (::lstat(shape.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string host = host_of_file(user_dir, shape.path);
    issues.push_back(host + ": " + host + " replaced the link " + shape.path.string() + " (to " +
                     shape.target.string() + ") by a plain file when asked for its list, so " +
                     shape.target.string() + " no longer holds its settings: move " +
                     shape.path.string() + " over " + shape.target.string() +
                     " and link it again (ln -s " + shape.link->string() + " " +
                     shape.path.string() + ")");
  }
  // Hosts left unprobed are unknown, not unconfigured.
  if (configured_hosts.empty() && !unprobed)
    issues.push_back("No supported CLI has Kestrova configured.");
  if (available.empty()) issues.push_back("No dispatch worker CLI is available on PATH.");
  // What the hosts will really do: an entry whose command would not start, a
  // listing that fails (the row setup reports as an error), hooks that are
  // missing, would not start or that Codex skips untrusted.
  for (const Json& row : clis) {
    const std::string cli = row["cli"].get<std::string>();
    if (row.contains("config_problem"))
      issues.push_back(cli + ": " + row["config_problem"].get<std::string>());
    if (row.value("disabled", false))
      // The user's own choice in the host: said, not failed.
      warnings.push_back(cli + ": the Kestrova entry is disabled, so " + cli +
                         " never starts the Kestrova server; " +
                         enable_step_text(cli, options.user_home));
    if (row.contains("server_problem"))
      issues.push_back(cli + ": " + row["server_problem"].get<std::string>() + "; " +
                       server_problem_step(row, exe));
    else if (row.contains("listing_problem") && row.value("manual", false))
      // No command of this CLI and no file of its own shows the entry: a
      // registration by hand may well be there, so this is no failure.
      warnings.push_back(cli + ": Kestrova cannot verify its entry here: " +
                         row["listing_problem"].get<std::string>());
    else if (row.contains("listing_problem"))
      issues.push_back(cli + ": " + row["listing_problem"].get<std::string>());
  }
  // One home for every host: an entry naming another one sends the host's
  // records where this home's commands never look.
  for (std::string& warning :
       home_mismatch_warnings(clis, options.user_home, config::settings().home))
    warnings.push_back(std::move(warning));
  // The tools answer without an audit log that cannot take lines; this is
  // where the user hears of it again.
  if (std::optional<std::string> audit = storage::audit_problem())
    warnings.push_back(std::move(*audit));
  const bool codex_in = kestrova_configured_in(clis, "codex", options.user_home);
  const HookFindings hooks = hook_findings(
      options.user_home, codex_in, kestrova_configured_in(clis, "claude", options.user_home));
  for (const std::string& problem : hooks.issues) issues.push_back(problem);
  if (const std::optional<std::string> timeout = codex_timeout_issue(clis, options.user_home))
    issues.push_back(*timeout);
  if (trust && codex_in) {
    const auto untrusted = trust->answer();
    if (!untrusted)
      warnings.push_back(unknown_trust_text(options.codex_trust_timeout));
    else if (!untrusted->empty())
      issues.push_back(untrusted_hooks_text(*untrusted));
  } else if (trust) {
    trust->drop();
  }
  // The approval is judged for the hosts of the table only: setup writes it
  // nowhere else.
  Json approvals = Json::object();
  for (const Json& row : clis) {
    if (!row["installed"].get<bool>() || !find_cli_spec(row["cli"].get<std::string>())) continue;
    const Json record = row.value("checkpoint_approval", Json(nullptr));
    approvals[row["cli"].get<std::string>()] = record.is_object() ? record : Json::object();
  }
  for (const Json& row : clis) {
    if (!row["installed"].get<bool>() || !row["configured"].get<bool>() ||
        !find_cli_spec(row["cli"].get<std::string>()))
      continue;
    const Json record = row.value("checkpoint_approval", Json::object());
    if (!record.is_object() || record.value("configured", false) != true)
      issues.push_back(manual_approval_text(row["cli"].get<std::string>()));
  }
  Json memory = memory_doctor_report(options.user_home, options.cwd);
  if (memory["db_error"].is_string() && !memory["db_error"].get<std::string>().empty())
    issues.push_back("Session memory database could not be opened: " +
                     memory["db_error"].get<std::string>());
  Json remote = remote_sync_report(clis, options.user_home);
  if (!remote["codex_env_vars_missing"].empty()) {
    std::vector<std::string> missing =
        remote["codex_env_vars_missing"].get<std::vector<std::string>>();
    issues.push_back(
        "Remote sync is set (KESTROVA_SSH_HOST) but Codex does not pass it to the Kestrova server "
        "(env_vars missing: " +
        text::join(missing, ", ") + "); run kestrova setup --force");
  }
  Json report = Json::object();
  report["ok"] = issues.empty();
  report["version"] = kVersion;
  report["executable"] = self::executable_path().string();
  report["frozen"] = is_frozen_binary();
  report["remote"] = std::move(remote);
  report["policy"] = policy_json;
  report["policy_error"] = nonempty_or_null(policy_error);
  report["configured_hosts"] = std::move(configured_hosts);
  report["available_workers"] = std::move(available);
  report["available_worker_families"] = std::move(families);
  report["checkpoint_approvals"] = std::move(approvals);
  report["issues"] = std::move(issues);
  report["warnings"] = std::move(warnings);
  report["clis"] = clis;
  report["workers"] = std::move(workers);
  report["memory"] = std::move(memory);
  report["hook_problems"] = hooks.issues;
  report["hook_notes"] = hooks.notes;
  return report;
}

}  // namespace kestrova::hosts
