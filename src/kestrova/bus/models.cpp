#include "kestrova/bus/models.hpp"

#include <cmath>
#include <limits>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::bus {

namespace {

using json::Json;

bool has(const Json& data, const char* key) {
  return data.is_object() && data.contains(key);
}

// Absent gives `fallback`; anything present (null included) its text form.
std::string text_or(const Json& data, const char* key, std::string fallback) {
  return has(data, key) ? text_form(data.at(key)) : fallback;
}

// Empty (absent, null, false, 0, "", [], {}) gives `fallback()`.
template <class Fallback>
std::string nonempty_text_or(const Json& data, const char* key, Fallback fallback) {
  if (has(data, key) && text::truthy(data.at(key))) return text_form(data.at(key));
  return fallback();
}

// The key a pair's first element becomes in a JSON object.
std::string pair_key(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_boolean()) return key.get<bool>() ? "true" : "false";
  if (key.is_null()) return "null";
  if (key.is_number()) return json::dump(key);
  throw InvalidArgument("unhashable type: " + text::py_repr(key));
}

// A new object with the members of `value`; a list of [key, value] pairs gives
// the object of those pairs; anything else cannot be copied.
Json object_copy(const Json& value) {
  if (value.is_object()) return value;
  if (!value.is_array()) {
    throw InvalidArgument("cannot convert " + text::py_repr(value) + " to a JSON object");
  }
  Json out = Json::object();
  for (const auto& item : value) {
    if (item.is_array() && item.size() == 2) {
      out[pair_key(item[0])] = item[1];
    } else if (item.is_string() && text::length(item.get<std::string>()) == 2) {
      const std::string s = item.get<std::string>();
      out[text::slice(s, 0, 1)] = text::slice(s, 1, 2);
    } else {
      throw InvalidArgument("dictionary update sequence element has the wrong length: " +
                            text::py_repr(item));
    }
  }
  return out;
}

// Empty gives a new empty object; otherwise the object copy.
Json object_or_empty(const Json& data, const char* key) {
  if (has(data, key) && text::truthy(data.at(key))) return object_copy(data.at(key));
  return Json::object();
}

std::int64_t seq_of(const Json& data) {
  return has(data, "seq") ? seq_value(data.at("seq")) : 0;
}

Json stored_or_null(const Json& data, const char* key) {
  return has(data, key) ? data.at(key) : Json(nullptr);
}

}  // namespace

std::string_view type_value(EventType type) noexcept {
  switch (type) {
    case EventType::TASK_CREATED:
      return "task.created";
    case EventType::JOB_STARTED:
      return "job.started";
    case EventType::JOB_COMPLETED:
      return "job.completed";
    case EventType::JOB_FAILED:
      return "job.failed";
    case EventType::JOB_CANCELLED:
      return "job.cancelled";
    case EventType::FOCUS_CHANGED:
      return "focus.changed";
    case EventType::MEMORY_UPDATED:
      return "memory.updated";
    case EventType::CONFLICT_DETECTED:
      return "conflict.detected";
  }
  return "";
}

std::string utc_now_iso() {
  return time::now_iso();
}

std::string new_record_id() {
  return ids::uuid4_hex();
}

std::string text_form(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return text::py_str(value);
}

std::int64_t seq_value(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Finite and inside the range of a 64-bit integer.
    if (std::isfinite(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
  } else if (value.is_string()) {
    if (auto n = numbers::try_parse_int(value.get<std::string>())) return *n;
  }
  throw InvalidArgument("invalid seq: " + text::py_repr(value));
}

json::Json Event::to_dict() const {
  Json out = Json::object();
  out["seq"] = seq;
  out["event_id"] = event_id;
  out["event_type"] = event_type;
  out["agent_name"] = agent_name;
  out["payload"] = payload;
  out["timestamp"] = timestamp;
  out["correlation_id"] = correlation_id;
  return out;
}

Event Event::from_dict(const json::Json& data) {
  std::int64_t seq = seq_of(data);
  std::string event_id = nonempty_text_or(data, "event_id", new_record_id);
  std::string event_type = text_or(data, "event_type", "");
  std::string agent_name = text_or(data, "agent_name", "");
  Json payload = object_or_empty(data, "payload");
  std::string timestamp = nonempty_text_or(data, "timestamp", utc_now_iso);
  Event event(std::move(event_type), std::move(agent_name), std::move(payload),
              stored_or_null(data, "correlation_id"));
  event.event_id = std::move(event_id);
  event.timestamp = std::move(timestamp);
  event.seq = seq;
  return event;
}

json::Json Message::to_dict() const {
  Json out = Json::object();
  out["seq"] = seq;
  out["message_id"] = message_id;
  out["sender"] = sender;
  out["recipient"] = recipient;
  out["content"] = content;
  out["timestamp"] = timestamp;
  out["correlation_id"] = correlation_id;
  return out;
}

Message Message::from_dict(const json::Json& data) {
  Message m;
  m.seq = seq_of(data);
  m.message_id = nonempty_text_or(data, "message_id", new_record_id);
  m.sender = text_or(data, "sender", "");
  m.recipient = text_or(data, "recipient", "");
  m.content = has(data, "content") ? data.at("content") : Json("");
  m.timestamp = nonempty_text_or(data, "timestamp", utc_now_iso);
  m.correlation_id = stored_or_null(data, "correlation_id");
  return m;
}

json::Json Identity::to_dict() const {
  Json out = Json::object();
  out["agent_name"] = agent_name;
  out["role"] = role;
  out["metadata"] = metadata;
  return out;
}

Identity Identity::from_dict(const json::Json& data) {
  Identity i;
  i.agent_name = text_or(data, "agent_name", "");
  i.role = text_or(data, "role", "");
  i.metadata = object_or_empty(data, "metadata");
  return i;
}

json::Json PolicyRule::to_dict() const {
  Json out = Json::object();
  out["rule_id"] = rule_id;
  out["action"] = action;
  out["effect"] = effect;
  out["conditions"] = conditions;
  return out;
}

PolicyRule PolicyRule::from_dict(const json::Json& data) {
  PolicyRule r;
  r.rule_id = text_or(data, "rule_id", "");
  r.action = text_or(data, "action", "");
  r.effect = text_or(data, "effect", "allow");
  r.conditions = object_or_empty(data, "conditions");
  return r;
}

}  // namespace kestrova::bus
