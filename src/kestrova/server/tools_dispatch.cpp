// The delegation tools: `delegate_task` (hands a task to the task runner) and
// `route_task` (previews automatic routing without starting anything).
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/routing.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

namespace {

constexpr const char* kWorkerRefusal =
    "Error: recursive delegation is disabled for Kestrova workers. Complete the assigned task "
    "locally and return it to the orchestrator.";

std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::vector<std::string>> opt_list(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}

// The member as its plain text form, "None" when absent or null.
std::string field_text(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "None";
  return text::py_str(record[key]);
}

std::string route_line(const Json& job, const policy::OrchestrationPolicy* policy) {
  const Json routing = job.is_object() ? job.value("routing", Json(nullptr)) : Json(nullptr);
  if (!text::truthy(routing) || policy == nullptr || !policy->announce) return "";
  return "Auto route: " + field_text(routing, "reason") + "\n";
}

std::string warning_lines(const Json& job) {
  std::string out;
  const Json warnings = job.value("warnings", Json(nullptr));
  if (!warnings.is_array()) return out;
  for (const Json& w : warnings) out += "Warning: " + text::py_str(w) + "\n";
  return out;
}

bool has_worktree(const Json& job) {
  return text::truthy(job.value("worktreePath", Json()));
}

std::string worktree_text(const Json& job) {
  return "worktree: " + field_text(job, "worktreePath") +
         "  (branch: " + field_text(job, "branch") + ")";
}

dispatch::TaskRequest task_request(const Json& args, const std::optional<std::string>& agent,
                                   std::optional<std::vector<std::string>> exclusions) {
  dispatch::TaskRequest r;
  r.agent = agent;
  r.role = opt_text(args["role"]);
  r.prompt = args["prompt"].get<std::string>();
  r.model = opt_text(args["model"]);
  r.effort = opt_text(args["effort"]);
  r.write = args["write"].get<bool>();
  r.checks = opt_list(args["checks"]);
  r.background = args["background"].get<bool>();
  r.cwd = opt_text(args["cwd"]);
  r.worktree = args["worktree"].get<bool>();
  r.publisher_agent = args["agent_name"].get<std::string>();
  r.required_capabilities = opt_list(args["required_capabilities"]);
  r.exclude_agents = std::move(exclusions);
  r.memory_project = opt_text(args["memory_project"]);
  r.memory_mode = args["memory_mode"].get<std::string>();
  r.on_limit = args["on_limit"].get<std::string>();
  return r;
}

std::string started_text(const Json& job, const Json& result, bool background,
                         const policy::OrchestrationPolicy* policy) {
  std::string head = route_line(job, policy) + warning_lines(job);
  const std::string id = field_text(job, "id");
  if (background) {
    std::string note = has_worktree(job) ? "\n" + worktree_text(job) : "";
    return head + "Started background job " + id + " (agent: " + field_text(job, "agent") + ")." +
           note + " Wait for completion now: job(action='wait', job_id='" + id +
           "'). Do not end the turn while delegated work is still running.";
  }
  std::string wt = has_worktree(job) ? worktree_text(job) + "\n" : "";
  const Json text = result.value("result", Json(nullptr));
  std::string body = text::truthy(text) ? text::py_str(text) : "(no output)";
  if (text::truthy(text) && dispatch::is_valid_job_id(id)) {
    body = fit_answer_text(body, dispatch::job_paths(id).result.string());
  }
  return head + wt + body;
}

}  // namespace

DispatchHooks& dispatch_hooks() {
  static DispatchHooks hooks;
  return hooks;
}

Json delegate_task_tool(const Json& args, const CallContext& ctx) {
  config::settings().ensure_dirs();
  if (policy::is_worker_process()) return kWorkerRefusal;
  const std::string agent_name = args["agent_name"].get<std::string>();
  std::optional<std::string> agent = opt_text(args["agent"]);
  if (!agent && args["role"].is_null()) agent = "auto";

  // Automatic routing keeps the human-facing host out of the worker pool; an
  // explicit agent or role reads no policy at all.
  std::optional<policy::OrchestrationPolicy> policy;
  std::optional<std::vector<std::string>> exclusions = opt_list(args["exclude_agents"]);
  if (agent == "auto") {
    policy = policy::load_policy();
    exclusions = policy::effective_exclusions(exclusions, &*policy,
                                              policy::caller_cli_from_context(&ctx.request));
  }

  const bool background = args["background"].get<bool>();
  Json outcome;
  try {
    dispatch::TaskRequest request = task_request(args, agent, std::move(exclusions));
    request.caller_cli = policy::caller_cli_from_context(&ctx.request);
    // A foreground job lives as long as its request: it is cancelled when the
    // request ends without waiting for the answer.
    request.caller_stop = {ctx.stop, ctx.stop_reason};
    outcome = dispatch::run_task(request);
  } catch (const dispatch::AutoDelegationSuggestion& s) {
    storage::log_audit(agent_name, "delegate_task",
                       "suggested=" + field_text(s.decision(), "agent"));
    return "Suggestion only; no job was launched. " + field_text(s.decision(), "reason") +
           " Ask the human or delegate explicitly if they approve.";
  } catch (const Error& e) {
    // Every refusal of the runner (arguments, lookups, admission, set-up) is
    // an answer the orchestrator can act on.
    storage::log_audit(agent_name, "delegate_task", std::string("error=") + e.what());
    return std::string("Error: ") + e.what();
  }

  const Json job = outcome.value("job", Json::object());
  storage::log_audit(agent_name, "delegate_task",
                     "job=" + field_text(job, "id") + " agent=" + field_text(job, "agent") +
                         " role=" + field_text(job, "role") + " bg=" +
                         (background ? "True" : "False") + " status=" + field_text(job, "status"));
  return started_text(job, outcome, background, policy ? &*policy : nullptr);
}

Json route_task_tool(const Json& args, const CallContext& ctx) {
  policy::OrchestrationPolicy policy = policy::load_policy();
  dispatch::SelectOptions options;
  options.required_capabilities = opt_list(args["required_capabilities"]);
  options.exclude_agents = policy::effective_exclusions(
      opt_list(args["exclude_agents"]), &policy, policy::caller_cli_from_context(&ctx.request));
  Json decision = dispatch::select_agent(args["prompt"].get<std::string>(), options);
  storage::log_audit(args["agent_name"].get<std::string>(), "route_task",
                     field_text(decision, "reason"));
  return decision;
}

}  // namespace kestrova::server
