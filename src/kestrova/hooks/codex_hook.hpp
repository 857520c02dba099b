// The Codex hook program: one run per Codex hook event, keeping a memory
// session per Codex session, recording shell actions in the action ledger and
// speaking up once per usage window when the seat crosses the usage reserve.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/hooks/runtime.hpp"

namespace kestrova::hooks::codex {

inline constexpr const char* kAdapter = "codex";
inline constexpr std::string_view kStopOutput = "{\"continue\": true}";
inline constexpr std::string_view kWarningPrefix = "kestrova-codex-hook: ";
inline constexpr std::string_view kTruncationMarker = "\n[kestrova: context truncated]";

// One event: reads the payload from `fd`, records a PostToolUse action, runs
// the event's handler and turns every failure into a warning.
Outcome run(int fd, Deadline deadline);

// The program: fixes the deadline, runs, writes the answer and the warnings
// line, and ends the process with status 0.
int main();

// "auto" or "off"; an unknown setting is "off" with one warning.
std::string resolve_memory_mode(Warnings& warnings);
// `value` when it is a SessionStart source the lifecycle accepts; else absent,
// with a warning for a present value.
std::optional<std::string> resolve_source(const std::optional<std::string>& value,
                                          Warnings& warnings);
// The context to hand Codex: absent when blank, cut to the context cap with
// the truncation marker (keeping the data frame closed) when longer.
std::optional<std::string> bounded_context(const std::optional<std::string>& context,
                                           Warnings& warnings);

// The event handlers; each returns its answer text ("" for none).
std::string handle_session_start(const Fields& fields, Warnings& warnings, Deadline deadline);
std::string handle_stop(const Fields& fields, Warnings& warnings, Deadline deadline);
std::string handle_post_tool_use(const Fields& fields, Warnings& warnings, Deadline deadline);
std::string handle_session_end(const Fields& fields, Warnings& warnings, Deadline deadline);

// The usage refresh after a SessionStart context; never fails.
void maybe_prefetch_codex_usage(const std::string& memory_mode, Deadline deadline);
// The Stop answer after the checkpoint: a block decision when a reserve
// notice is due, else the plain Stop answer; never fails.
std::string maybe_ask_codex_handoff(const std::string& session_id, Warnings& warnings,
                                    Deadline deadline, bool checkpoint_saved,
                                    const std::optional<std::string>& cwd = std::nullopt);

}  // namespace kestrova::hooks::codex
