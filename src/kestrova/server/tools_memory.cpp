// The memory session tools: `session` (start, checkpoint, end) and
// `memory_bootstrap`.
#include <exception>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/validate.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/memory/bootstrap.hpp"
#include "kestrova/memory/sessions.hpp"
#include "kestrova/memory/validate.hpp"
#include "kestrova/server/mcp_bundles.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

namespace {

// Runs the memory session tools. session_tool gathers the fields listed here, lets check_bundle
// refuse a bad combination for the action, and then runs the start, checkpoint or end steps. Those
// steps and memory_bootstrap_tool validate the agent name first, call the memory layer next, and
// write the audit line once that call has returned. An InvalidArgument that reaches either tool
// becomes a failure result, while other exceptions that reach it go on to the caller.
constexpr const char* kSessionFields[] = {
    "project_key", "session_id",    "workspace", "branch",  "goal",     "status",
    "decisions",   "files_changed", "tests",     "pending", "blockers", "durable_facts"};

// Null is spelled None for the audit line; any other value has to be a string, because
// get<std::string> throws on other types.
std::string text_or_none(const Json& v) {
  return v.is_null() ? "None" : v.get<std::string>();
}

Json start_steps(const Json& args) {
  std::string agent = bridge::validate_agent(args["agent_name"]);
  memory::SessionStartArgs start;
  start.project_key = args["project_key"];
  start.agent = agent;
  start.workspace = args["workspace"];
  start.branch = args["branch"];
  start.goal = args["goal"];
  std::string session_id = memory::session_start(start);
  storage::log_audit(agent, "session_start",
                     "project=" + text::py_str(args["project_key"]) + " session=" + session_id);
  Json out = Json::object();
  out["ok"] = true;
  out["session_id"] = session_id;
  return out;
}

Json checkpoint_steps(const Json& args) {
  std::string agent = bridge::validate_agent(args["agent_name"]);
  // Redacted once, before anything is stored, so that the checkpoint, the audit line and the event
  // all carry the same redacted text. Null stays null and does not go through the redactor.
  Json safe_status =
      args["status"].is_null() ? Json(nullptr) : Json(memory::redact_memory_text(args["status"]));
  memory::CheckpointArgs cp;
  cp.session_id = args["session_id"];
  cp.status = safe_status;
  cp.decisions = args["decisions"];
  cp.files_changed = args["files_changed"];
  cp.tests = args["tests"];
  cp.pending = args["pending"];
  cp.blockers = args["blockers"];
  cp.durable_facts = args["durable_facts"];
  std::string checkpoint_id = memory::memory_checkpoint(cp);
  std::string session = text::py_str(args["session_id"]);
  storage::log_audit(agent, "memory_checkpoint",
                     "session=" + session + " checkpoint=" + checkpoint_id +
                         " status=" + text_or_none(safe_status));
  Json warnings = Json::array();
  // An event is published only for durable facts or a non-empty status. A checkpoint with status
  // "" and null facts but a list of decisions is stored and audited, yet not announced.
  bool has_facts = text::truthy(args["durable_facts"]);
  bool has_status = safe_status.is_string() && !safe_status.get<std::string>().empty();
  if (has_facts || has_status) {
    try {
      Json payload = Json::object();
      payload["session_id"] = args["session_id"];
      payload["checkpoint_id"] = checkpoint_id;
      payload["status"] = safe_status;
      // Only a flag goes out, so subscribers learn that facts exist without receiving their
      // content.
      payload["has_durable_facts"] = has_facts;
      bus::publish_event(bus::Event(bus::EventType::MEMORY_UPDATED, agent, payload));
    } catch (const std::exception& e) {
      // The checkpoint is stored; a lost announcement is only a warning.
      std::string warning = std::string("memory.updated event was not published: ") + e.what();
      warnings.push_back(warning);
      storage::log_audit(agent, "memory_checkpoint", warning);
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  out["checkpoint_id"] = checkpoint_id;
  // Empty both when the event was published and when none was needed; `ok` stays true in either
  // case and also when a warning is present.
  out["warnings"] = warnings;
  return out;
}

Json end_steps(const Json& args) {
  std::string agent = bridge::validate_agent(args["agent_name"]);
  // Only null becomes "completed"; an empty string is kept as given. The default takes the same
  // path through redaction as a supplied status.
  Json status = args["status"].is_null() ? Json("completed") : args["status"];
  std::string safe_status = memory::redact_memory_text(status);
  memory::session_end(args["session_id"], safe_status);
  storage::log_audit(agent, "session_end",
                     "session=" + text::py_str(args["session_id"]) + " status=" + safe_status);
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

}  // namespace

Json session_tool(const Json& args, const CallContext&) {
  namespace b = bundles;
  const std::string action = args["action"].get<std::string>();
  Json provided = Json::object();
  // Fields that were not given are copied as null, so check_bundle receives the same set of keys
  // for every action.
  for (const char* k : kSessionFields) provided[k] = args[k];
  std::string refusal = b::check_bundle("session", action, b::SESSION_ACTIONS, b::SESSION_FIELDS,
                                        &b::SESSION_REQUIRED, provided);
  if (!refusal.empty()) return failure(refusal);
  try {
    if (action == "start") return start_steps(args);
    if (action == "checkpoint") return checkpoint_steps(args);
    // Any action other than the two above ends the session, so a new action needs its own branch
    // before this line.
    return end_steps(args);
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  }
}

Json memory_bootstrap_tool(const Json& args, const CallContext&) {
  try {
    std::string agent = bridge::validate_agent(args["agent_name"]);
    Json data = memory::memory_bootstrap(args["project_key"], args["budget_chars"]);
    // A result without a `bootstraps` array counts as 0 sessions instead of failing the call. The
    // count has to be taken before `data` is moved into the answer.
    std::size_t sessions = data.contains("bootstraps") && data["bootstraps"].is_array()
                               ? data["bootstraps"].size()
                               : 0;
    storage::log_audit(
        agent, "memory_bootstrap",
        "project=" + text::py_str(args["project_key"]) + " sessions=" + std::to_string(sessions));
    Json out = Json::object();
    out["ok"] = true;
    out["data"] = std::move(data);
    return out;
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  }
}

}  // namespace kestrova::server
