// Recognition of externally visible shell commands in agents' tool calls
// (pushes, pull requests, releases, publishing, deployments, HTTP writes) and
// their recording in the action ledger.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kestrova/base/json.hpp"

namespace kestrova::coordination {

using json::Json;

// The longest command text that is looked at, in code points.
inline constexpr std::size_t kMaxCommandChars = 16384;

// (kind, target) when `command` is text that ran successfully (`exit_code` the
// integer 0, never a boolean) and is one of the recognised actions without
// shell separators, redirections, substitutions, dry runs or help requests.
// Reads nothing, fails never.
std::optional<std::pair<std::string, std::string>> match_command(const Json& command,
                                                                 const Json& exit_code);

// Records the shell command of one "PostToolUse" hook `payload` of the CLI
// `agent` when it is a recognised action with proof of success and the payload
// names its session. A `tool_response` text that holds a JSON object is read
// as that object; for Codex, whose shell response is only the output, the
// proof is the exit status its transcript records for the call. A payload
// that is not such an action touches no file.
// Best effort only; missing success evidence must never become an action.
void record_tool_action(const std::string& agent, const Json& payload) noexcept;

}  // namespace kestrova::coordination
