// The product's identity, in one place.
#pragma once

namespace kestrova {

inline constexpr const char* kVersion = "1.1.5";
inline constexpr const char* kDescription =
    "Local-first MCP orchestration, shared memory, and task routing for coding agents.";

}  // namespace kestrova
