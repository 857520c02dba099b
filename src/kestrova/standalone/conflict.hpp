// Focus overlap between local agents: who is active, and whose declared paths
// or focus words meet the caller's in the same project.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::standalone {

using json::Json;

inline constexpr long long kDefaultFocusStaleSeconds = 7200;

// The distinct focus tokens of `focus`: lower-cased words of ASCII letters,
// digits and "_./-" (not starting with one of those four), at least 3 long,
// stop words left out.
std::set<std::string> tokenize_focus(std::string_view focus);

// Names of the agents whose focus entries are fresh (0 <= age <= `stale_seconds`,
// a time without offset read as UTC), sorted. `now` defaults to the current time.
// A time stamp that is neither empty nor text fails with InvalidArgument.
std::vector<std::string> list_active_agents(const Json& agents_focus,
                                            long long stale_seconds = kDefaultFocusStaleSeconds,
                                            std::optional<time::TimePoint> now = std::nullopt);

// The warnings for `agent_name` declaring `project`, `focus` and `paths`: one per
// other fresh agent of the same project whose paths overlap (listed) or, failing
// that, whose focus shares tokens. `branch` plays no part. Fails with
// InvalidArgument for a map that is not an object or a path that is not text.
std::vector<std::string> detect_focus_conflicts(const std::string& agent_name,
                                                const std::string& project,
                                                const std::string& branch, const std::string& focus,
                                                const Json& agents_focus,
                                                const std::vector<std::string>& paths = {},
                                                long long stale_seconds = kDefaultFocusStaleSeconds,
                                                std::optional<time::TimePoint> now = std::nullopt);

}  // namespace kestrova::standalone
