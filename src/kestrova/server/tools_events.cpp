// The `events` tool: the agents' door to the event bus.
#include <future>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kestrova/base/beside.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/config.hpp"
#include "kestrova/server/mcp_bundles.hpp"
#include "kestrova/server/protocol.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

namespace {

// Job outcomes feed the supervision inbox and the completion ping; only the
// task runner and the job store may write them, so an agent cannot forge one.
const std::set<std::string>& reserved_event_types() {
  static const std::set<std::string> types = {
      std::string(bus::type_value(bus::EventType::JOB_STARTED)),
      std::string(bus::type_value(bus::EventType::JOB_COMPLETED)),
      std::string(bus::type_value(bus::EventType::JOB_FAILED)),
      std::string(bus::type_value(bus::EventType::JOB_CANCELLED)),
  };
  return types;
}

// "['a', 'b']": each name in Python's quoted form.
std::string list_rendering(const Json& names) {
  std::vector<std::string> parts;
  for (const Json& n : names) parts.push_back(text::repr(n.get<std::string>()));
  return "[" + text::join(parts, ", ") + "]";
}

std::optional<std::vector<bus::TypeText>> type_list(const Json& names) {
  if (names.is_null()) return std::nullopt;
  std::vector<bus::TypeText> out;
  for (const Json& n : names) out.emplace_back(n.get<std::string>());
  return out;
}

}  // namespace

Json failure(const std::string& message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = message;
  return out;
}

std::string utc_now() {
  return time::iso_utc(time::now());
}

Json publish_event(const std::string& agent_name, const std::string& event_type,
                   const Json& payload, const Json& correlation_id) {
  config::settings().ensure_dirs();
  bus::Event event(event_type, agent_name, payload.is_null() ? Json::object() : payload,
                   correlation_id);
  // The audit line is written before the event's line is forced to disk, and
  // forced to disk on a thread of its own while the event's line is: the two
  // flushes of a publish overlap rather than follow each other, and both are
  // over before the publish answers (the future's end waits for the audit's).
  fs::Fd audit;
  beside::Handle<void> audit_synced;
  bus::publish_event(event, [&](const bus::Event& numbered) {
    audit = storage::append_audit(agent_name, "publish_event",
                                  "type=" + event_type + " seq=" + std::to_string(numbered.seq));
    if (!audit) return;
    try {
      audit_synced = beside::run([&audit] { storage::sync_audit(audit); });
    } catch (const std::system_error&) {
      // No thread to spare: synced below, in turn.
    }
  });
  if (audit_synced.valid()) {
    audit_synced.get();
  } else {
    storage::sync_audit(audit);
  }
  std::string seq = std::to_string(event.seq);
  Json out = Json::object();
  out["ok"] = true;
  out["event"] = event.to_dict();
  out["seq"] = event.seq;
  out["message"] = "Event '" + event_type + "' published with seq " + seq + ".";
  return out;
}

namespace {

Json poll_answer(const Json& events, std::int64_t since_seq) {
  Json out = Json::object();
  out["ok"] = true;
  out["events"] = events;
  out["count"] = events.size();
  out["since_seq"] = since_seq;
  return out;
}

// The oldest events whose answer fits the answer bound, at least one, so the
// caller's cursor (the last seq it received) always moves on. An event too
// large to travel even alone (stored before payloads were bounded) goes with
// its payload replaced by a note, so it cannot block the cursor for ever.
Json fitting_events(const Json& events, std::int64_t since_seq) {
  if (result_wire_bytes(ResultKind::object, poll_answer(events, since_seq)) <= kMaxResultBytes) {
    return events;
  }
  const std::size_t base = result_wire_bytes(ResultKind::object, poll_answer(Json::array(), 0));
  Json kept = Json::array();
  std::size_t used = base;
  for (const Json& e : events) {
    std::size_t cost = result_wire_bytes(ResultKind::object, poll_answer(Json::array({e}), 0)) -
                       base + 8;  // the separators between events
    if (used + cost > kMaxResultBytes) {
      if (!kept.empty()) break;
      Json stand_in = e;
      stand_in["payload"] = Json{{"omitted", "The payload is too large for an answer (" +
                                                 std::to_string(cost) + " bytes)."}};
      kept.push_back(std::move(stand_in));
      break;
    }
    kept.push_back(e);
    used += cost;
  }
  return kept;
}

}  // namespace

Json poll_events(const std::string& agent_name, std::int64_t since_seq, std::int64_t limit) {
  config::settings().ensure_dirs();
  std::vector<bus::Event> events = bus::poll_events(since_seq, std::nullopt, limit, agent_name);
  Json dicts = Json::array();
  for (const bus::Event& e : events) dicts.push_back(e.to_dict());
  const std::size_t found = dicts.size();
  dicts = fitting_events(dicts, since_seq);
  storage::log_audit(
      agent_name, "poll_events",
      "since_seq=" + std::to_string(since_seq) + " returned=" + std::to_string(dicts.size()));
  Json out = poll_answer(dicts, since_seq);
  // A caller that asked for more than fits learns that it got only the
  // oldest, and where to poll on from.
  if (dicts.size() < found) {
    out["truncated"] = true;
    out["next_since_seq"] = dicts.back()["seq"];
  }
  return out;
}

Json subscribe_events(const std::string& agent_name, const Json& event_types) {
  config::settings().ensure_dirs();
  Json entry = bus::subscribe(agent_name, type_list(event_types));
  std::string rendering = event_types.is_null() ? "None" : list_rendering(event_types);
  storage::log_audit(agent_name, "subscribe_events", "event_types=" + rendering);
  bool some = event_types.is_array() && !event_types.empty();
  Json out = Json::object();
  out["ok"] = true;
  out["agent_name"] = agent_name;
  out["event_types"] = entry.value("event_types", Json::array());
  out["message"] =
      "Agent " + agent_name + " subscribed to " + (some ? rendering : "all events") + ".";
  return out;
}

Json events_tool(const Json& args, const CallContext&) {
  namespace b = bundles;
  const std::string action = args["action"].get<std::string>();
  const std::string agent = args["agent_name"].get<std::string>();
  Json provided = Json::object();
  for (const char* k :
       {"event_type", "payload", "correlation_id", "since_seq", "limit", "event_types"}) {
    provided[k] = args[k];
  }
  std::string refusal = b::check_bundle("events", action, b::EVENT_ACTIONS, b::EVENT_FIELDS,
                                        &b::EVENT_REQUIRED, provided);
  if (!refusal.empty()) return failure(refusal);
  if (action == "publish") {
    const std::string type = args["event_type"].get<std::string>();
    if (reserved_event_types().contains(type)) {
      return failure("Event type " + text::repr(type) +
                     " is reserved: only the task runner and the job store publish job events.");
    }
    try {
      bus::check_payload_bounds(args["payload"]);
    } catch (const InvalidArgument& e) {
      return failure(e.what());
    }
    return publish_event(agent, type, args["payload"], args["correlation_id"]);
  }
  if (action == "poll") {
    std::int64_t since = args["since_seq"].is_null() ? 0 : args["since_seq"].get<std::int64_t>();
    std::int64_t limit = args["limit"].is_null() ? 50 : args["limit"].get<std::int64_t>();
    return poll_events(agent, since, limit);
  }
  return subscribe_events(agent, args["event_types"]);
}

}  // namespace kestrova::server
