// The operator's task recovered from a stored job prompt, for the places that
// publish or display a task.
#pragma once

#include <optional>
#include <string>

namespace kestrova::dispatch {

// The longest public task, in code points.
inline constexpr std::size_t kTaskMax = 4000;

// The task inside `prompt` (a stored job prompt, or none): the memory frames
// (current and former product name) and the worktree note removed, trimmed and
// cut to 4000 code points. None for an absent or empty prompt, for nothing
// left, and whenever a frame cannot be removed with certainty. Never fails.
std::optional<std::string> public_task(const std::optional<std::string>& prompt);

}  // namespace kestrova::dispatch
