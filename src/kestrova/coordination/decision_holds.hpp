// Durable, privacy-safe human decision holds: questions an orchestrating agent
// puts to its human as tokens only, kept in decision-holds.json in the home.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::coordination {

using json::Json;

// The lock that serialises every hold operation.
inline constexpr const char* kDecisionHoldsLock = "decision-holds";

// The holds file exists but cannot be relied on: "decision hold state is
// unreadable", "... has an unsupported schema" or "... is malformed". Every
// operation fails with it until the file is repaired or removed by hand.
class DecisionHoldStateError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind_name() const noexcept override { return "DecisionHoldStateError"; }
};

// Creates a pending hold of `agent_name` with 2 to 8 `options`, or answers the
// hold an identical earlier call with the same `request_id` created.
// {changed, hold}. Invalid arguments fail before the lock is taken.
Json create_hold(const Json& agent_name, const Json& request_id, const Json& reason_code,
                 const Json& subject, const Json& options, const Json& correlation_id = nullptr);

// The caller's holds with `status` ("pending", "resolved", "cancelled" or
// "all"), oldest first, at most `limit`: {owner, status, holds, count, truncated}.
Json list_holds(const Json& agent_name, const Json& status = "pending", const Json& limit = 50);

// Records the human's `selection` on the caller's pending hold `hold_id` whose
// version is `expected_version`. {changed, hold}.
Json resolve_hold(const Json& agent_name, const Json& hold_id, const Json& expected_version,
                  const Json& selection);

// Withdraws the caller's pending hold `hold_id` without a selection. {changed, hold}.
Json cancel_hold(const Json& agent_name, const Json& hold_id, const Json& expected_version);

namespace holds_detail {

// `<home>/decision-holds.json`.
std::filesystem::path state_path();
// The state read from the file, {version: 1, holds: {}} when there is none;
// DecisionHoldStateError when the file cannot be trusted. Never writes.
Json load_state();
// The same, shared rather than copied: readers of this process that find the
// bytes the last one found get the very same state.
std::shared_ptr<const Json> load_state_shared();
// Whether `hold` is a stored hold that may live under `key`. Never fails.
bool stored_hold_is_valid(const std::string& key, const Json& hold);
// The outward form of a hold: twelve keys, never `request_id`.
Json project_hold(const Json& hold);

}  // namespace holds_detail

}  // namespace kestrova::coordination
