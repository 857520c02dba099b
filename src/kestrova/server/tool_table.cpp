#include "kestrova/server/tool_table.hpp"

#include "kestrova/bridge/remote.hpp"
#include "kestrova/config.hpp"
#include "kestrova/server/tools.hpp"

namespace kestrova::server {

namespace {

using T = ParamType;

Param req(std::string name, ParamType type = T::text) {
  return Param{std::move(name), type, false, true, nullptr};
}

Param opt(std::string name, ParamType type, Json default_value) {
  return Param{std::move(name), type, false, false, std::move(default_value)};
}

// "T or null = null".
Param nul(std::string name, ParamType type = T::text) {
  return Param{std::move(name), type, true, false, nullptr};
}

// "any value = null".
Param any(std::string name) {
  return Param{std::move(name), T::any, false, false, nullptr};
}

// A foreground delegation waits for the whole job; a background one only
// starts the supervisor, and answers in turn with the other tools.
bool delegation_waits(const Json& arguments) {
  return !(arguments.is_object() && arguments.value("background", Json()) == true);
}

// Of the job actions the wait polls, and a cancellation may wait for a live
// supervisor to write the end it decided: neither holds up the other tools.
// The others answer at once.
bool job_waits(const Json& arguments) {
  if (!arguments.is_object()) return false;
  const Json action = arguments.value("action", Json());
  return action == "wait" || action == "cancel";
}

// Without a configured remote these tools never leave the machine, and keep
// their turn among the other tools; with one, the writes and pulls of a tool
// keep their order among themselves.
RemoteWait remote_configured(const Json&) {
  return config::settings().remote_enabled() ? RemoteWait::in_turn : RemoteWait::none;
}

// A pull keeps its order among the pulls. A sync context whose reachability
// answer is not cached may probe the remote; it does so beside the other
// calls, and shares the probe that may already run (a forced one of health).
RemoteWait sync_context_remote(const Json& arguments) {
  if (!config::settings().remote_enabled()) return RemoteWait::none;
  if (arguments.is_object() && arguments.value("refresh_remote", Json()) == true) {
    return RemoteWait::in_turn;
  }
  return bridge::remote_status_cached() ? RemoteWait::none : RemoteWait::apart;
}

// A forced probe may take the whole SSH time-out; probes at once share one.
RemoteWait health_remote(const Json&) {
  return config::settings().remote_enabled() ? RemoteWait::apart : RemoteWait::none;
}

std::vector<ToolSpec> build_table() {
  std::vector<ToolSpec> t;
  t.push_back({"get_sync_context",
               "Load local session state + compiled truth. Optionally pull remote truth first.\n"
               "\n"
               "    Offline-first: always returns local data even if remote is unreachable or "
               "disabled.\n"
               "    ",
               {req("agent_name"), nul("project_name"), opt("refresh_remote", T::boolean, false)},
               ResultKind::object,
               false,
               false,
               get_sync_context_tool});
  t.back().remote_for = sync_context_remote;
  t.back().renders = true;
  t.push_back(
      {"update_focus",
       "Update this agent's focus and warn on overlaps with other non-stale agents.",
       {req("agent_name"), req("project"), req("branch"), req("focus"), nul("paths", T::text_list)},
       ResultKind::object,
       false,
       false,
       update_focus_tool});
  t.push_back({"queue_durable_fact",
               "Write a durable fact remotely if online; otherwise queue locally for later flush.",
               {req("agent_name"), req("entity"), req("attribute"), req("text"),
                opt("confidence", T::number, 1.0)},
               ResultKind::object,
               false,
               false,
               queue_durable_fact_tool});
  t.back().remote_for = remote_configured;
  t.push_back({"sync_offline_facts",
               "Flush the offline queue to remote, optionally consolidate + pull compiled truth.",
               {req("agent_name"), opt("consolidate", T::boolean, true)},
               ResultKind::object,
               false,
               false,
               sync_offline_facts_tool});
  t.back().remote_for = remote_configured;
  t.push_back({"pull_truth",
               "Pull compiled-truth markdown from the remote host into the local cache.",
               {req("agent_name")},
               ResultKind::object,
               false,
               false,
               pull_truth_tool});
  t.back().remote_for = remote_configured;
  t.push_back(
      {"delegate_task",
       "Delegate a task to a headless CLI agent or role.\n"
       "\n"
       "    The default agent='auto' selects an installed worker by capability. Pass\n"
       "    required_capabilities when the orchestrator already knows what the task needs,\n"
       "    and exclude_agents to keep the human-facing orchestrator out of the worker pool.\n"
       "    Direct agent selection and static roles remain available as explicit overrides.\n"
       "    If worktree is True, the agent runs in an isolated git worktree branching from cwd.\n"
       "    checks are shell commands run after the agent finishes (for example a test "
       "command);\n"
       "    read their outcome with job_review before spending anything on the job's output.\n"
       "    memory_mode controls dispatch memory: auto (the default) infers an opaque\n"
       "    Git checkout identity when no project is supplied, explicit requires\n"
       "    memory_project, and off disables memory. An explicit project overrides\n"
       "    inference. Raw prompts are never stored in memory.\n"
       "    on_limit='handoff' is opt-in and requires worktree=True; only a configured,\n"
       "    provider-specific quota signature can rotate to another available agent.\n"
       "    ",
       {nul("agent"), opt("prompt", T::text, ""), nul("role"), opt("write", T::boolean, false),
        opt("background", T::boolean, false), nul("model"), nul("effort"), nul("cwd"),
        opt("worktree", T::boolean, false), nul("checks", T::text_list),
        nul("required_capabilities", T::text_list), nul("exclude_agents", T::text_list),
        nul("memory_project"), opt("memory_mode", T::text, "auto"),
        opt("on_limit", T::text, "stop"), opt("agent_name", T::text, "default_agent")},
       ResultKind::text,
       true,
       true,
       delegate_task_tool});
  t.back().waits_for = delegation_waits;
  t.push_back({"route_task",
               "Preview automatic worker selection without launching a job.\n"
               "\n"
               "    The decision includes recommendedEffort (low, medium, or high), chosen\n"
               "    locally from the task.\n"
               "    ",
               {req("prompt"), nul("required_capabilities", T::text_list),
                nul("exclude_agents", T::text_list), opt("agent_name", T::text, "default_agent")},
               ResultKind::object,
               true,
               false,
               route_task_tool});
  t.push_back({"get_orchestration_policy",
               "Read automatic delegation policy. Call when deciding whether to delegate or offer "
               "it.",
               {opt("agent_name", T::text, "default_agent")},
               ResultKind::object,
               true,
               false,
               get_orchestration_policy_tool});
  t.push_back({"health",
               "Report local paths, queue depth, and remote reachability.",
               {opt("agent_name", T::text, "system")},
               ResultKind::object,
               false,
               false,
               health_tool});
  t.back().remote_for = health_remote;
  t.push_back({"memory_bootstrap",
               "Retrieve bounded project context, prioritizing open and recent sessions.",
               {req("agent_name"), req("project_key"), opt("budget_chars", T::integer, 20000)},
               ResultKind::object,
               false,
               false,
               memory_bootstrap_tool});
  t.push_back({"memory_recall",
               "Recall related project facts with a loopback-only embedding model.",
               {req("agent_name"), req("project_key"), req("query"), opt("limit", T::integer, 5),
                opt("min_similarity", T::number, 0.0), nul("model")},
               ResultKind::object,
               false,
               false,
               memory_recall_tool});
  t.push_back(
      {"job",
       "Job lifecycle: status, wait, result, review, or cancel.",
       {req("action"), nul("job_id"), nul("timeout_seconds", T::number),
        nul("poll_interval_seconds", T::number), opt("agent_name", T::text, "default_agent")},
       ResultKind::text,
       false,
       true,
       job_tool});
  t.back().waits_for = job_waits;
  t.push_back({"events",
               "Event bus: publish, poll, or subscribe.",
               {req("action"), req("agent_name"), nul("event_type"), nul("payload", T::object),
                nul("correlation_id"), nul("since_seq", T::integer), nul("limit", T::integer),
                nul("event_types", T::text_list)},
               ResultKind::object,
               false,
               false,
               events_tool});
  t.push_back(
      {"supervision",
       "Restart-proof terminal-job inbox: list unread outcomes or acknowledge them.",
       {req("action"), req("agent_name"), nul("limit", T::integer), nul("through_seq", T::integer)},
       ResultKind::object,
       true,
       false,
       supervision_tool});
  t.push_back({"decision_hold",
               "Persist structured human decisions outside agent output.\n"
               "\n"
               "    Create with an opaque request id, reason code, safe subject identifier, and\n"
               "    explicit option tokens\u2014never a raw prompt, transcript, log, result, or\n"
               "    credential. Resolve or cancel only after the human explicitly instructs\n"
               "    the owning orchestrator.\n"
               "    ",
               {req("action"), req("agent_name"), nul("request_id"), nul("reason_code"),
                nul("subject"), nul("options", T::text_list), nul("correlation_id"), nul("status"),
                nul("limit", T::integer), nul("hold_id"), nul("expected_version", T::integer),
                nul("selection")},
               ResultKind::object,
               true,
               false,
               decision_hold_tool});
  t.push_back({"fleet_snapshot",
               "Return this orchestrator's bounded operational fleet state.\n"
               "\n"
               "    The shared contract covers active jobs, unread terminal outcomes, pending\n"
               "    decision holds, worktrees, mechanical check summaries, and pull requests.\n"
               "    It excludes prompts, local paths, check commands/output, raw results,\n"
               "    environment data, credentials, and pull-request failure details.\n"
               "    ",
               {req("agent_name"), opt("limit", T::integer, 50)},
               ResultKind::object,
               true,
               false,
               fleet_snapshot_tool});
  t.push_back(
      {"session",
       "Local memory session: start, checkpoint, or end.",
       {req("action"), req("agent_name"), nul("project_key"), nul("session_id"), nul("workspace"),
        nul("branch"), nul("goal"), nul("status"), any("decisions"), any("files_changed"),
        any("tests"), any("pending"), any("blockers"), any("durable_facts")},
       ResultKind::object,
       false,
       false,
       session_tool});
  t.push_back({"memory_consolidation",
               "Fact consolidation: preview, apply, undo, or list.",
               {req("action"), req("agent_name"), nul("project_key"), nul("limit", T::integer),
                nul("min_similarity", T::number), nul("embedding_model"),
                nul("consolidation_model"), nul("proposal_id"), nul("fact_id"), nul("status")},
               ResultKind::object,
               false,
               false,
               memory_consolidation_tool});
  // The operation is list_catalog; it is registered under the name "list".
  t.push_back({"list",
               "Orchestrator catalog: agents, models, or roles.",
               {req("kind"), nul("agent"), opt("agent_name", T::text, "default_agent")},
               ResultKind::list_or_text,
               true,
               false,
               list_catalog_tool});
  t.push_back({"record_action",
               "Record a completed side effect for handoff. Never submit secrets.\n"
               "\n"
               "    Pass cli=\"claude\" or \"codex\" with that CLI session ID, or omit cli and\n"
               "    use the lifecycle memory session ID or task ID from a handoff brief.\n"
               "    Independently started memory sessions are separate tasks. This records\n"
               "    an action; it does not execute one.\n"
               "    ",
               {req("agent_name"), req("session_id"), req("kind"), req("summary"),
                opt("target", T::text, ""), nul("cli")},
               ResultKind::object,
               false,
               false,
               record_action_tool});
  return t;
}

}  // namespace

const std::vector<ToolSpec>& registration_table() {
  static const std::vector<ToolSpec> table = build_table();
  return table;
}

std::vector<const ToolSpec*> catalogue(bool worker) {
  std::vector<const ToolSpec*> out;
  for (const ToolSpec& tool_spec : registration_table()) {
    if (!tool_spec.handler) continue;
    if (worker && tool_spec.orchestrator_only) continue;
    out.push_back(&tool_spec);
  }
  return out;
}

}  // namespace kestrova::server
