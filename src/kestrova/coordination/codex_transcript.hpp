// Where Codex keeps the exit status of a shell call: its session transcript.
// Codex hands its hooks a shell call's output but not its status, and a
// recorded action needs proof of success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::coordination {

namespace stdfs = std::filesystem;

// How much of a transcript's end is read: a shell call's completion is among
// the last lines when its post-tool hook runs.
inline constexpr std::size_t kTranscriptTailBytes = 1 << 20;

// The exit status that the Codex transcript `transcript` (JSON Lines) records
// for the shell call `call_id` of `command`: the "item_completed" event of a
// "CommandExecution" item with that id whose command ends in `command`. None
// when the file is no regular file, the event is not within the last
// `kTranscriptTailBytes`, or it holds no integer status. Reads only.
std::optional<std::int64_t> codex_shell_exit_code(const stdfs::path& transcript,
                                                  const std::string& call_id,
                                                  const std::string& command);

}  // namespace kestrova::coordination
