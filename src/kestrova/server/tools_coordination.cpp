// The coordination tools: `decision_hold`, `supervision`, `fleet_snapshot` and
// `record_action`.
#include <cstdlib>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bridge/validate.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/coordination/decision_holds.hpp"
#include "kestrova/coordination/supervision.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "kestrova/server/mcp_bundles.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

namespace {

namespace c = coordination;

Json provided_fields(const Json& args, std::initializer_list<const char*> names) {
  Json provided = Json::object();
  for (const char* name : names) provided[name] = args[name];
  return provided;
}

Json merged_ok(const Json& result) {
  Json out = Json::object();
  out["ok"] = true;
  for (const auto& [k, v] : result.items()) out[k] = v;
  return out;
}

Json call_hold_store(const std::string& action, const Json& args) {
  const Json& agent = args["agent_name"];
  if (action == "create") {
    return c::create_hold(agent, args["request_id"], args["reason_code"], args["subject"],
                          args["options"], args["correlation_id"]);
  }
  if (action == "list") {
    const Json status = args["status"].is_null() ? Json("pending") : args["status"];
    const Json limit = args["limit"].is_null() ? Json(50) : args["limit"];
    return c::list_holds(agent, status, limit);
  }
  if (action == "resolve") {
    return c::resolve_hold(agent, args["hold_id"], args["expected_version"], args["selection"]);
  }
  return c::cancel_hold(agent, args["hold_id"], args["expected_version"]);
}

std::string hold_audit_details(const Json& result) {
  if (result.contains("hold") && result["hold"].is_object()) {
    return "hold=" + text::py_str(result["hold"]["hold_id"]) +
           " status=" + text::py_str(result["hold"]["status"]);
  }
  return "count=" + text::py_str(result.value("count", Json(0))) +
         " status=" + text::py_str(result.value("status", Json()));
}

}  // namespace

Json decision_hold_tool(const Json& args, const CallContext&) {
  namespace b = bundles;
  const std::string action = args["action"].get<std::string>();
  const Json provided =
      provided_fields(args, {"request_id", "reason_code", "subject", "options", "correlation_id",
                             "status", "limit", "hold_id", "expected_version", "selection"});
  const std::string refusal =
      b::check_bundle("decision_hold", action, b::DECISION_HOLD_ACTIONS, b::DECISION_HOLD_FIELDS,
                      &b::DECISION_HOLD_REQUIRED, provided);
  if (!refusal.empty()) return failure(refusal);
  Json result;
  try {
    result = call_hold_store(action, args);
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  } catch (const c::DecisionHoldStateError& e) {
    return failure(e.what());
  } catch (const LockTimeout& e) {
    // A busy store is an answer the agent can act on, not a broken call.
    return failure(e.what());
  }
  storage::log_audit(args["agent_name"].get<std::string>(), "decision_hold_" + action,
                     hold_audit_details(result));
  return merged_ok(result);
}

Json supervision_tool(const Json& args, const CallContext&) {
  namespace b = bundles;
  const std::string action = args["action"].get<std::string>();
  const Json provided = provided_fields(args, {"limit", "through_seq"});
  const std::string refusal =
      b::check_bundle("supervision", action, b::SUPERVISION_ACTIONS, b::SUPERVISION_FIELDS,
                      &b::SUPERVISION_REQUIRED, provided);
  if (!refusal.empty()) return failure(refusal);
  Json result;
  try {
    if (action == "list") {
      result = c::list_unread_outcomes(args["agent_name"],
                                       args["limit"].is_null() ? Json(50) : args["limit"]);
    } else {
      result = c::acknowledge_outcomes(args["agent_name"], args["through_seq"]);
    }
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  } catch (const LockTimeout& e) {
    return failure(e.what());
  }
  storage::log_audit(args["agent_name"].get<std::string>(), "supervision_" + action,
                     "acked_through_seq=" + text::py_str(result["acked_through_seq"]));
  return merged_ok(result);
}

Json fleet_snapshot_tool(const Json& args, const CallContext&) {
  Json snapshot;
  try {
    snapshot = fleet::build_fleet_snapshot(args["agent_name"], args["limit"]);
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  } catch (const c::DecisionHoldStateError& e) {
    return failure(e.what());
  }
  storage::log_audit(args["agent_name"].get<std::string>(), "fleet_snapshot",
                     "active_jobs=" + text::py_str(snapshot["active_jobs"]["count"]) +
                         " unread=" + text::py_str(snapshot["unread_outcomes"]["count"]) +
                         " holds=" + text::py_str(snapshot["pending_holds"]["count"]));
  return merged_ok(snapshot);
}

Json record_action_tool(const Json& args, const CallContext&) {
  try {
    const std::string agent = bridge::validate_agent(args["agent_name"]);
    const Json& cli = args["cli"];
    if (!cli.is_null() && cli != Json("claude") && cli != Json("codex")) {
      return failure("cli must be claude or codex");
    }
    const Json task =
        cli.is_null()
            ? args["session_id"]
            : Json(c::session_task(cli.get<std::string>(), args["session_id"].get<std::string>()));
    const char* successor_task = std::getenv(c::kTaskEnv);
    if (successor_task && *successor_task) c::bind_task(task, std::string(successor_task));
    Json out = Json::object();
    out["ok"] = true;
    out["action"] = c::record_action(task, agent, args["kind"], args["summary"], args["target"]);
    return out;
  } catch (const InvalidArgument& e) {
    return failure(e.what());
  } catch (const OsError& e) {  // the ledger lock's time-out included
    return failure(e.what());
  }
}

}  // namespace kestrova::server
