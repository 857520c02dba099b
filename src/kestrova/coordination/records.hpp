// What the coordination records share: the agent-name and limit checks of
// their operations and the exact text of their versioned state files.
#pragma once

#include <cstdint>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::coordination {

using json::Json;

// The largest page a listing of holds or outcomes returns.
inline constexpr std::int64_t kMaxLimit = 200;

// A JSON integer: a number without fraction or exponent (also one beyond 64
// bits read exactly), never a boolean.
bool is_integer(const Json& value) noexcept;

// A JSON integer of at least 1.
bool is_positive_integer(const Json& value) noexcept;

// Whether `value == 1` as Python compares: 1, 1.0 and true are all equal to 1.
bool equals_one(const Json& value) noexcept;

// `agent_name` with surrounding white space removed; it must be text of 1 to
// 100 code points, none below U+0020, else InvalidArgument
// "agent_name must be 1-100 printable characters".
std::string validated_agent_name(const Json& agent_name);

// `limit` when it is an integer from 1 to 200, else InvalidArgument
// "limit must be an integer between 1 and 200".
std::int64_t validated_limit(const Json& limit);

// The whole text of a versioned state file: keys sorted at every level, two
// blanks of indentation, everything outside printable ASCII escaped, one final
// line feed.
std::string state_file_text(const Json& state);

// Writes `state` as `path`'s new content (owner-only, replaced atomically),
// after making sure the home directories exist.
void save_state_file(const std::string& path, const Json& state);

}  // namespace kestrova::coordination
