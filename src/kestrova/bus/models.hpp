// The records that travel on the local event bus and their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"

namespace kestrova::bus {

// The event types the system's own code publishes. Stored and compared as their
// value texts ("job.failed"); any other text is just as valid an event type.
enum class EventType {
  TASK_CREATED,
  JOB_STARTED,
  JOB_COMPLETED,
  JOB_FAILED,
  JOB_CANCELLED,
  FOCUS_CHANGED,
  MEMORY_UPDATED,
  CONFLICT_DETECTED,
};

// The value text of `type` ("task.created", ...).
std::string_view type_value(EventType type) noexcept;

// An event type given either as an `EventType` or as any text; holds the text.
struct TypeText {
  std::string value;
  TypeText(EventType type) : value(type_value(type)) {}   // NOLINT: implicit on purpose
  TypeText(std::string text) : value(std::move(text)) {}  // NOLINT
  TypeText(const char* text) : value(text) {}             // NOLINT
  TypeText(std::string_view text) : value(text) {}        // NOLINT
};

// The current UTC time, "2025-03-04T05:06:07.089012+00:00" (no fraction at a
// whole second); stamps every record of the bus.
std::string utc_now_iso();

// A fresh random identifier: 32 lowercase hex digits.
std::string new_record_id();

// The text form of a stored value: a text itself, anything else as Python's
// str() writes it ("12", "1.5", "None", "True").
std::string text_form(const json::Json& value);

// One event. Nothing is validated. `seq` is 0 until the log assigns one.
struct Event {
  std::string event_type;
  std::string agent_name;
  json::Json payload = json::Json::object();
  json::Json correlation_id = nullptr;  // null: absent
  std::string event_id = new_record_id();
  std::string timestamp = utc_now_iso();
  std::int64_t seq = 0;

  Event(TypeText type, std::string agent, json::Json data = json::Json::object(),
        json::Json correlation = nullptr)
      : event_type(std::move(type.value)),
        agent_name(std::move(agent)),
        payload(std::move(data)),
        correlation_id(std::move(correlation)) {}

  // {seq, event_id, event_type, agent_name, payload, timestamp, correlation_id}.
  json::Json to_dict() const;
  // Builds an event from the object `data` with the tolerant rules of the log
  // readers; fails with InvalidArgument when `seq` is not an integer or
  // `payload` is neither empty nor an object (or a list of pairs).
  static Event from_dict(const json::Json& data);

  bool operator==(const Event&) const = default;
};

// A message from one agent to another.
struct Message {
  std::string sender;
  std::string recipient;
  json::Json content;  // an object or a text
  std::string message_id = new_record_id();
  std::string timestamp = utc_now_iso();
  json::Json correlation_id = nullptr;
  std::int64_t seq = 0;

  // {seq, message_id, sender, recipient, content, timestamp, correlation_id}.
  json::Json to_dict() const;
  static Message from_dict(const json::Json& data);
  bool operator==(const Message&) const = default;
};

// An agent's identity.
struct Identity {
  std::string agent_name;
  std::string role;
  json::Json metadata = json::Json::object();

  json::Json to_dict() const;  // {agent_name, role, metadata}
  static Identity from_dict(const json::Json& data);
  bool operator==(const Identity&) const = default;
};

// A rule of a policy; `effect` is free text.
struct PolicyRule {
  std::string rule_id;
  std::string action;
  std::string effect = "allow";
  json::Json conditions = json::Json::object();

  json::Json to_dict() const;  // {rule_id, action, effect, conditions}
  static PolicyRule from_dict(const json::Json& data);
  bool operator==(const PolicyRule&) const = default;
};

// The integer a stored `seq` stands for: integers unchanged, fractions cut
// toward zero, true/false as 1/0, decimal texts; anything else fails with
// InvalidArgument.
std::int64_t seq_value(const json::Json& value);

}  // namespace kestrova::bus
