// Task submission: validates a request in its fixed order and chooses the
// agent, before anything is written.
#include <cmath>
#include <filesystem>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"

namespace kestrova::dispatch {

namespace detail {
Json launch(const TaskRequest& request, Submission submission);
}

namespace {

std::function<std::string(const std::string&)>& task_validator() {
  static std::function<std::string(const std::string&)> validator;
  return validator;
}

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The ledger's own rule for a task id, until the ledger installs its check.
std::string check_action_task_id(const std::string& value) {
  if (task_validator()) return task_validator()(value);
  if ((value.size() == 32 || value.size() == 64) && is_lower_hex(value)) return value;
  throw InvalidArgument("task_id must be a memory session ID or lifecycle digest");
}

void check_timeout(const Json& timeout) {
  if (timeout.is_null()) return;
  bool ok = timeout.is_number() && !timeout.is_boolean();
  if (ok) {
    const double v = timeout.get<double>();
    ok = std::isfinite(v) && v > 0 && v <= 3600;
  }
  if (!ok) throw InvalidArgument("timeout_seconds must be greater than 0 and at most 3600.");
}

Json opt_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

bool non_empty(const std::optional<std::vector<std::string>>& list) {
  return list && !list->empty();
}

Json text_list_json(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  Json out = Json::array();
  for (const auto& s : *list) out.push_back(s);
  return out;
}

}  // namespace

AutoDelegationSuggestion::AutoDelegationSuggestion(Json decision)
    : RuntimeError("Automatic delegation is in suggest mode. Suggested worker: " +
                   detail::text_field(decision, "agent") + ". " +
                   detail::text_field(decision, "reason")),
      decision_(std::move(decision)) {}

AutoDelegationDisabled::AutoDelegationDisabled()
    : RuntimeError(
          "Automatic delegation is off. Work locally, or use an explicit agent/role after the "
          "human "
          "requests delegation.") {}

void set_action_task_validator(std::function<std::string(const std::string&)> validator) {
  task_validator() = std::move(validator);
}

std::string detail::not_installed_message(const svc::Adapter& adapter) {
  const std::string shown = adapter.display_name.empty() ? adapter.name : adapter.display_name;
  std::string message = "'" + adapter.bin + "' (" + shown + ") is not on PATH.";
  if (!adapter.install_hint.empty()) message += " Install: " + adapter.install_hint;
  return message;
}

void detail::append_warnings_missing_bin(const std::string& job_id, const svc::Adapter& adapter) {
  append_warnings(job_id, {not_installed_message(adapter)});
}

void assert_arg_mode_spawn_safe(const svc::Adapter& adapter, const std::string& resolved_bin,
                                const std::optional<std::string>& platform) {
  // This build runs on POSIX; the check matters only where cmd.exe re-parses.
  const std::string where = platform.value_or("linux");
  if (where != "win32") return;
  if (adapter.input != Json("arg")) return;
  const std::string lowered = text::ascii_lower(resolved_bin);
  if (!text::ends_with(lowered, ".cmd") && !text::ends_with(lowered, ".bat")) return;
  std::string last = resolved_bin;
  const auto cut = last.find_last_of("\\/");
  if (cut != std::string::npos) last = last.substr(cut + 1);
  throw RuntimeError(
      "Adapter '" + adapter.name +
      "' passes the prompt as a command-line argument, which is unsafe through the "
      "Windows shim '" +
      last + "' (cmd.exe can execute prompt text). Point bin at the underlying .exe or script in " +
      svc::user_config_path() + ", or switch the adapter to stdin input.");
}

Json run_task(const TaskRequest& request) {
  // A delegated agent must not fan out again, whichever door it knocks on.
  if (svc::is_worker_process()) {
    throw RuntimeError(
        "recursive delegation is disabled for Kestrova workers. Complete the assigned task locally "
        "and return it to the orchestrator.");
  }
  detail::Submission sub;
  if (request.action_task_id) sub.action_task_id = check_action_task_id(*request.action_task_id);
  svc::validate_execution_mode(request.execution_mode);
  validate_memory_mode(request.memory_mode);
  const int depth = request.execution_mode == "orchestrator" ? 0 : 1;
  if (request.on_limit != "stop" && request.on_limit != "handoff") {
    throw InvalidArgument("on_limit must be exactly 'stop' or 'handoff'");
  }
  if (request.on_limit == "handoff" && !request.worktree) {
    throw InvalidArgument("on_limit='handoff' requires worktree=True");
  }
  if (request.agent.has_value() == request.role.has_value()) {
    throw InvalidArgument("Exactly one of 'agent' or 'role' must be provided.");
  }
  if (text::strip(request.prompt).empty()) throw InvalidArgument("prompt must not be empty.");
  check_timeout(request.timeout_seconds);
  const svc::UsageConfig usage_config = svc::load_usage_config();

  std::string agent;
  Json model = opt_text(request.model);
  Json effort = opt_text(request.effort);
  Json role = nullptr;
  Json routing = nullptr;
  if (request.role) {
    const svc::Role resolved = svc::resolve_role(*request.role);
    agent = resolved.agent;
    if (model.is_null()) model = resolved.model;
    if (effort.is_null()) effort = resolved.effort;
    role = *request.role;
  } else if (*request.agent == "auto") {
    const Json policy = svc::load_policy();
    if (detail::field(policy, "mode") == Json("off")) throw AutoDelegationDisabled();
    svc::SelectRequest select;
    select.prompt = request.prompt;
    select.required_capabilities = text_list_json(request.required_capabilities);
    select.exclude_agents = svc::effective_exclusions(request.exclude_agents, policy);
    select.usage_config = &usage_config;
    select.on_limit = request.on_limit;
    routing = svc::select_agent(select);
    if (detail::field(policy, "mode") == Json("suggest")) throw AutoDelegationSuggestion(routing);
    const Json limit = detail::field(policy, "maxParallel");
    sub.max_parallel = limit.is_number_integer() ? limit.get<long long>() : 3;
    agent = detail::text_field(routing, "agent");
    if (effort.is_null()) effort = detail::field(routing, "recommendedEffort");
  } else {
    if (non_empty(request.required_capabilities) || non_empty(request.exclude_agents)) {
      throw InvalidArgument("required_capabilities and exclude_agents require agent='auto'.");
    }
    agent = *request.agent;
  }

  std::string cwd = request.cwd && !request.cwd->empty() ? *request.cwd
                                                         : std::filesystem::current_path().string();
  sub.supervisor_dir = cwd;
  if (request.worktree) {
    sub.repo_root = svc::repo_root(cwd);
    sub.supervisor_dir = *sub.repo_root;
  }
  const svc::Adapter adapter = svc::resolve_adapter(agent);
  const auto bin = svc::resolve_bin(adapter.bin);
  if (!bin || bin->empty()) throw AgentNotInstalledError(detail::not_installed_message(adapter));
  assert_arg_mode_spawn_safe(adapter, *bin);
  auto [effective_effort, effort_warning] = svc::resolve_effort(adapter, effort);

  svc::NewJob& job = sub.job;
  job.agent = adapter.name;
  job.role = role;
  job.cwd = cwd;
  job.model = model;
  job.effort = effort;
  job.effective_effort = effective_effort;
  if (effort_warning) job.warnings.push_back(*effort_warning);
  job.write = request.write;
  job.checks = request.checks.value_or(std::vector<std::string>{});
  job.publisher_agent = request.publisher_agent;
  job.routing = routing;
  job.execution_mode = request.execution_mode;
  job.delegation_depth = depth;
  if (!request.timeout_seconds.is_null()) {
    job.timeout_ms =
        static_cast<long long>(std::trunc(request.timeout_seconds.get<double>() * 1000));
  }
  job.on_limit = request.on_limit;
  job.task_prompt = request.prompt;
  return detail::launch(request, std::move(sub));
}

}  // namespace kestrova::dispatch
