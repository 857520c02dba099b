// The post-tool check gate: lets the mid-turn quota check of one host session
// through at most once per interval, remembered in a small file in the home.
#pragma once

#include <filesystem>
#include <string>

namespace kestrova::hooks {

inline constexpr double kPostToolCheckIntervalSeconds = 60.0;
inline constexpr std::size_t kMaxGatedSessions = 50;

// `<home>/<adapter>-post-tool-checks.json`, the home found from the
// environment alone (KESTROVA_HOME with a tilde expanded, else ~/.kestrova).
std::filesystem::path gate_path(const std::string& adapter);

// True when the gate of (`adapter`, `session_id`) last opened `interval`
// seconds ago or more (or never, or in the future); the opening is recorded
// before it returns. A file that cannot be written keeps the gate shut.
bool post_tool_gate_open(const std::string& adapter, const std::string& session_id,
                         double interval = kPostToolCheckIntervalSeconds);

}  // namespace kestrova::hooks
