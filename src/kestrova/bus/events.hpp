// The event bus engine: the sequence-numbered event log, publish, publish-once,
// poll by cursor and per-agent subscriptions, with one shared bus per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/bus/models.hpp"

namespace kestrova::bus {

inline constexpr std::string_view kEventsLock = "events";
inline constexpr std::string_view kSubscriptionsLock = "subscriptions";

// Bounds of one event's payload, so that no agent can publish an event that
// makes every later poll too large or too deep for the other agents' readers.
inline constexpr std::size_t kMaxPayloadBytes = 256 * 1024;
inline constexpr int kMaxPayloadDepth = 64;

// Fails with InvalidArgument when `payload` nests deeper than
// kMaxPayloadDepth levels or its JSON text (as logged) exceeds kMaxPayloadBytes.
void check_payload_bounds(const json::Json& payload);

// A bus over an events file and a subscriptions file. Without paths it follows
// the process settings at every use. It keeps no other state.
class EventBus {
 public:
  explicit EventBus(std::optional<std::filesystem::path> events_file = std::nullopt,
                    std::optional<std::filesystem::path> subscriptions_file = std::nullopt);

  std::filesystem::path events_file() const;
  std::filesystem::path subscriptions_file() const;
  // `<events_file>.seq` beside the log: the last reserved number.
  std::filesystem::path seq_file() const;
  // `<events_file>.once-index` beside the log: where the stable event ids are.
  // The two indexes are named apart from the `.once` and `.outcomes` files of
  // earlier builds, which hold another format: a server of an earlier build
  // still running after an upgrade keeps its own file, so neither build makes
  // the other's index again from the whole log on every call.
  std::filesystem::path once_index_file() const;
  // `<events_file>.outcome-index` beside the log: where the terminal job
  // events are.
  std::filesystem::path outcome_index_file() const;

  // Numbers `event` (one more than both the sidecar and the log's highest seq),
  // stamps an empty timestamp, appends it as one synced line under the lock
  // "events" and returns `event`. A crash can leave gaps, never duplicates.
  // `before_sync`, when given, runs with the numbered event after the lock is
  // let go and before the line is forced to disk (which happens however it
  // ends): a caller's own record of the event written there has its flush
  // begun while the line's is still to come.
  Event& publish_event(Event& event,
                       const std::function<void(const Event&)>& before_sync = {}) const;
  Event publish_event(Event&& event) const;

  // Returns the first logged event whose event_id equals `event.event_id`
  // (leaving `event` alone); otherwise publishes `event` and returns it. Both
  // happen within one hold of the lock, so racing callers append it once.
  Event publish_event_once(Event& event) const;
  Event publish_event_once(Event&& event) const;

  // The oldest readable events with seq above `since_seq`, at most `limit`
  // when it is above 0, in log order. Explicit non-empty `event_types` filter;
  // otherwise a non-empty stored subscription of `agent_name` does. Takes no
  // lock; a read error ends the read with what was found.
  std::vector<Event> poll_events(std::int64_t since_seq = 0,
                                 const std::optional<std::vector<TypeText>>& event_types = {},
                                 std::int64_t limit = 50,
                                 const std::optional<std::string>& agent_name = {}) const;

  // Hands the readable events of the types "job.completed", "job.failed" and
  // "job.cancelled" with seq above `since_seq` to `visit`, in log order, until
  // it returns false: what poll_events gives for those types, found through
  // the outcome index instead of a read of the log. Takes no lock of the log.
  void visit_outcome_events(std::int64_t since_seq, const std::function<bool(Event&)>& visit) const;
  // Stores `event_types` (none: empty, meaning all types) for `agent_name`
  // under the lock "subscriptions", keeping the entry's place; the file is
  // replaced atomically. Returns {agent_name, event_types, updated_at}. A file
  // whose top level is not an object fails with RuntimeError.
  json::Json subscribe(const std::string& agent_name,
                       const std::optional<std::vector<TypeText>>& event_types = {}) const;

  // The stored event_types of `agent_name` as stored, or none (no file, broken
  // JSON, no entry). An entry that is not an object fails with RuntimeError.
  std::optional<json::Json> get_subscription(const std::string& agent_name) const;

  // The highest seq met in a full read of the log (0 when none).
  std::int64_t scan_max_seq() const;
  // The next number to hand out: sidecar + 1 (a full scan when it is unusable),
  // raised above the log's last seq if the sidecar lags behind it.
  std::int64_t next_seq() const;

 private:
  std::optional<Event> find_logged(const std::string& event_id) const;
  // Numbers `event` and appends its line (`tail` completes it) without
  // syncing; returns the open log for the caller to sync after the release.
  fs::Fd append_locked(Event& event, const std::string& tail) const;

  std::optional<std::filesystem::path> events_file_;
  std::optional<std::filesystem::path> subscriptions_file_;
};

// The bus of this process, made without paths.
const EventBus& default_bus();

// How many appends to any log this process has begun: a reader that read a
// log ahead of work of its own that may publish tells by it whether that
// work did (what other processes append meanwhile could as well have come
// after its answer).
std::uint64_t appends_begun_here() noexcept;

// The operations of `default_bus()`.
Event& publish_event(Event& event, const std::function<void(const Event&)>& before_sync = {});
Event publish_event(Event&& event);
Event publish_event_once(Event& event);
Event publish_event_once(Event&& event);
std::vector<Event> poll_events(std::int64_t since_seq = 0,
                               const std::optional<std::vector<TypeText>>& event_types = {},
                               std::int64_t limit = 50,
                               const std::optional<std::string>& agent_name = {});
json::Json subscribe(const std::string& agent_name,
                     const std::optional<std::vector<TypeText>>& event_types = {});

}  // namespace kestrova::bus
