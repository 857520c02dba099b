// The Claude Code hook program: at Stop and after tool calls it tells the
// agent, once per usage window, that its seat crossed the usage reserve, and
// after tool calls it records shell actions in the action ledger.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/hooks/runtime.hpp"

namespace kestrova::hooks::claude {

inline constexpr const char* kAdapter = "claude";
inline constexpr std::string_view kWarningPrefix = "kestrova-claude-hook: ";
inline constexpr double kPostToolCheckCap = 0.8;

// One event read from `fd`; every failure becomes a warning and no answer.
Outcome run(int fd, Deadline deadline);

// The program: runs one event, writes the answer and warnings line, exits 0.
int main();

// "auto" or "off"; any other setting is "off", silently.
std::string memory_mode();

// The Stop answer: the block decision of a due notice (whose line joins
// `warnings`), else "".
std::string handle_stop(const std::string& session_id, Deadline deadline, Warnings& warnings,
                        const std::optional<std::string>& cwd = std::nullopt);
// The PostToolUse answer: the notice and the agent's instructions, else "".
std::string handle_post_tool_use(const std::string& session_id, Deadline deadline,
                                 const std::optional<std::string>& cwd = std::nullopt);

}  // namespace kestrova::hooks::claude
