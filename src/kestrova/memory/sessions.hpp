// The write side of session memory: sessions, their checkpoints, and the
// project facts that checkpoints assert.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/sqlite.hpp"

namespace kestrova::memory {

using json::Json;

// Arguments of `session_start`; null members are "not given".
struct SessionStartArgs {
  Json project_key;
  Json agent;
  Json workspace = nullptr;
  Json branch = nullptr;
  Json goal = nullptr;
};

// Opens a memory session and returns its new 32-hex id. Validates (and
// redacts the free texts) before anything is stored; fails with InvalidArgument.
std::string session_start(const SessionStartArgs& args);

// Arguments of `memory_checkpoint`; every member but `session_id` is optional.
struct CheckpointArgs {
  Json session_id;
  Json status = nullptr;
  Json decisions = nullptr;
  Json files_changed = nullptr;
  Json tests = nullptr;
  Json pending = nullptr;
  Json blockers = nullptr;
  Json durable_facts = nullptr;
  Json checkpoint_id = nullptr;
};

// Records a checkpoint of an open session in one write transaction, lifting its
// durable facts into the project's fact store, and returns the checkpoint id. A
// supplied `checkpoint_id` already recorded for this session is a repetition:
// nothing new is stored (its status is applied while the session is open).
std::string memory_checkpoint(const CheckpointArgs& args);

// Ends an open session with `status` (an identifier, "completed" by default);
// ending an ended session changes nothing.
void session_end(const Json& session_id, const Json& status = "completed");

namespace detail {

// Records the facts of `durable_facts` (a decoded value) for `checkpoint_id`
// in `project_key` on `conn`, inside the caller's transaction. `observed_at`
// stamps new facts; none or empty means now.
void record_facts(sqlite::Connection& conn, const std::string& project_key,
                  const std::string& checkpoint_id, const Json& durable_facts,
                  const std::optional<std::string>& observed_at = std::nullopt);

// The distinct, non-empty fact texts of a durable-facts value, in first-seen order.
std::vector<std::string> fact_texts(const Json& value);

}  // namespace detail
}  // namespace kestrova::memory
