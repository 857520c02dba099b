// The opt-in completion sink: a completed or failed job reduced to its public
// projection, queued in an outbox in the home and handed, oldest first, to the
// user's command as one JSON line on its standard input.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

using json::Json;

inline constexpr std::string_view kDeliveredName = "completion-sink-delivered.json";
inline constexpr std::string_view kOutboxName = "completion-sink-outbox.json";
inline constexpr std::size_t kMaxDelivered = 200;
inline constexpr std::size_t kMaxOutbox = 200;
inline constexpr double kSinkTimeoutSeconds = 5.0;
inline constexpr double kDrainBudgetSeconds = 5.0;
inline constexpr int kMaxDrainAttempts = 8;
inline constexpr std::size_t kMaxSummaryChars = 240;

// The allow-listed public record of a job event (the event's dict form) and the
// job record (null when there is none): event_id, job_id, status, summary, and
// when known public_task_summary and pr_url.
Json public_completion_projection(const Json& event, const Json& meta);

// The allow-listed members of a stored projection that are non-empty texts;
// none for anything without a non-empty text event_id.
std::optional<Json> normalize_projection(const Json& raw);

// White space collapsed to single blanks and cut to `limit` code points; none for
// a value that is not text or holds nothing.
std::optional<std::string> bounded(const Json& value, std::size_t limit);

// The configured sink command, or none when the sink is off or the policy is invalid.
std::optional<std::vector<std::string>> sink_cmd();

// Runs `cmd` once with the projection as one ASCII JSON line on its standard
// input; true when it exits 0 within `timeout_seconds`. The command's process
// group is killed afterwards and its output read for a bounded time only.
bool try_send(const std::vector<std::string>& cmd, const Json& projection, double timeout_seconds);

// Queues the projection of a job.completed or job.failed event (`event` in its
// dict form) and drains the outbox; for any other event only drains. A lock
// that stays busy is retried for a short while, so an event is not lost to a
// slow sink. Never reports whether the sink worked.
void deliver_completion_event(const Json& event);

// Sends what the outbox holds, within one bounded drain.
void drain_completion_outbox();

}  // namespace kestrova::dispatch
