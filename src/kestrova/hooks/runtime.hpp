// The small runtime every hook run shares: the bounded payload read, bounded
// single-line fields, the work budget, and the one answer and one warnings line
// a run writes before it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::hooks {

using json::Json;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Warnings = std::vector<std::string>;

inline constexpr std::size_t kMaxStdinBytes = 1048576;
inline constexpr std::size_t kMaxStdoutBytes = 32000;
inline constexpr std::size_t kMaxWarningChars = 600;
inline constexpr std::size_t kMaxSessionIdChars = 200;
inline constexpr std::size_t kMaxCwdChars = 4096;
inline constexpr std::size_t kMaxEventChars = 64;
inline constexpr std::size_t kMaxSourceChars = 32;
inline constexpr std::size_t kMaxFiles = 50;
inline constexpr double kHookWorkBudgetSeconds = 2.5;
// The test trees' variable that gives a run another work budget (seconds): a
// sanitizer build on a starved machine runs a hook many times slower than a
// user's. Shipped builds ignore it.
inline constexpr const char* kTestWorkBudgetEnv = "KESTROVA_TEST_HOOK_BUDGET_SECONDS";
inline constexpr const char* kMemoryModeEnv = "KESTROVA_STANDALONE_MEMORY_MODE";

// A standard-input payload the hook refuses to interpret; the message is one
// of the fixed texts of `read_payload`.
class PayloadError : public InvalidArgument {
 public:
  using InvalidArgument::InvalidArgument;
  const char* kind_name() const noexcept override { return "PayloadError"; }
};

// The four fields the session lifecycle may see, each bounded or absent.
struct Fields {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> hook_event_name;
  std::optional<std::string> source;
};

// What one run answers and reports, before anything is written.
struct Outcome {
  std::string answer;  // empty: no answer
  Warnings warnings;
  // The payload read, kept as long as the outcome: freeing a wide payload
  // costs about as much as reading it, and `answer_and_exit` ends the process
  // without freeing anything.
  Json payload;
};

// The work budget of a run: `kHookWorkBudgetSeconds`, or in the test trees the
// seconds `kTestWorkBudgetEnv` names.
double work_budget_seconds();

// The run's deadline: now plus the work budget on the monotonic clock.
Deadline start_deadline();

// Reads descriptor `fd` to its end, to a whole JSON object, or to `kMaxStdinBytes`
// + 1 bytes, whichever comes first, and returns the payload object; waiting
// ends at `deadline`. Throws PayloadError with "stdin unreadable: <kind>"
// ("TimeoutError" at the deadline), "stdin payload was empty", "stdin payload
// exceeded 1048576 bytes", "stdin payload was not valid JSON" or "... not a
// JSON object".
Json read_payload(int fd = 0, std::optional<Deadline> deadline = std::nullopt);
// The same checks over bytes already read (at most the cap + 1 of them).
Json parse_payload(std::string_view bytes);

// `value` when it is text: control characters as spaces, trimmed, cut to
// `limit` code points; absent for non-text and for what trims to nothing.
std::optional<std::string> bounded_str(const Json* value, std::size_t limit);
// `bounded_str` of member `key` of `payload` (absent when missing).
std::optional<std::string> bounded_member(const Json& payload, std::string_view key,
                                          std::size_t limit);
// The allow-listed fields of `payload`; no other member is read.
Fields allowlisted_fields(const Json& payload);

// Seconds the caller may still spend before `deadline`, at most `cap` and the
// work budget, never negative.
double remaining_seconds(Deadline deadline, std::optional<double> cap = std::nullopt);

// Folds up to 50 warnings of a core result into `warnings`, each bounded to
// 600 code points; blank ones are skipped.
void collect_warnings(const std::vector<std::string>& source, Warnings& warnings);

// Every character from U+0000 to U+001F, and U+007F, replaced by a space.
std::string replace_controls(std::string_view text);

// The short kind name of a caught failure, from one fixed table.
std::string failure_kind(const std::exception& e);
// `prefix` + the failure's kind name + ": " + its message.
std::string degraded(std::string_view prefix, const std::exception& e);

// The session-memory mode setting, trimmed, as the environment holds it.
std::string memory_mode_setting();

// Writes `text` and a line feed to standard output when it is not empty and at
// most 32000 UTF-8 bytes; otherwise nothing. Never fails.
void emit_stdout(std::string_view text);
// The warnings line: `prefix`, the warnings (controls as spaces) joined by
// "; " and cut by `cut`, then a line feed, in one write to standard error.
// Nothing for an empty list. Never fails.
void emit_warnings(std::string_view prefix, const Warnings& warnings,
                   std::string (*cut)(std::string_view joined));
// The Codex cut: over 600 code points becomes the first 597 and "...".
std::string cut_with_marker(std::string_view joined);
// The Claude Code cut: the first 600 code points, no marker.
std::string cut_plain(std::string_view joined);

// Writes `out`'s answer, then its warnings line (`prefix`, `cut`), and ends
// the process with status 0 without running exit handlers or waiting for any
// worker thread, so nothing can change the answer already written.
[[noreturn]] void answer_and_exit(const Outcome& out, std::string_view prefix,
                                  std::string (*cut)(std::string_view joined));

}  // namespace kestrova::hooks
