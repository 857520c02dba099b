// Runtime-pluggable usage reader registry: a factory per reader name, a safe
// read that never raises, and the cached, locked, once-retried read per adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::dispatch::usage {

// What the usage rules know of one agent. The agents layer builds it from an
// adapter record (`dispatch::usage_seat`), so these rules never read one.
struct Seat {
  std::string name;                               // the agent, labelling its results
  std::string scope;                              // its provider account scope
  std::optional<std::string> usage_reader;        // the configured reader, if any
  std::optional<std::int64_t> threshold_percent;  // its own threshold, if any
  // The account's cooldown text while it cools, else none; unset: never cooling.
  std::function<std::optional<std::string>()> cooling;
};

// One usage observation of one provider account.
class UsageReader {
 public:
  virtual ~UsageReader() = default;
  virtual UsageReadResult read() = 0;
};

// The named arguments a factory passes to its reader's constructor
// (`account_scope`, `request_timeout_seconds`, ...), as JSON values.
using ReaderArgs = json::Json;
// Builds a reader from named arguments; a null reader counts as an invalid result.
using ReaderFactory = std::function<std::unique_ptr<UsageReader>(const ReaderArgs&)>;

// Replaces the factory of a known reader name (trimmed, lower-cased) and
// empties the cache. "reader name must not be empty" for a blank name.
void register_reader(const std::string& name, ReaderFactory factory);
// The reader table's names, sorted.
std::vector<std::string> known_readers();

struct SafeReadOptions {
  std::optional<std::string> provider;       // label of unavailable results only
  std::optional<std::string> account_scope;  // label, and passed to the factory
  std::optional<UsageConfig> usage_config;   // none: load_usage_config()
  ReaderArgs extra = json::Json::object();   // further named arguments for the factory
};

// Read usage and always return a safe result; never raise to callers.
UsageReadResult safe_read(const std::optional<std::string>& reader_name,
                          const SafeReadOptions& options = {});

// The seat's configured reader through the process-local cache (entries
// expire after pollingIntervalSeconds); one provider call per key at a time,
// an unavailable read of an enabled reader retried once.
UsageReadResult read_usage_for_adapter(
    const Seat& seat, const std::optional<UsageConfig>& usage_config = std::nullopt);

// The reading (or `result` when given) evaluated against the seat's
// effective threshold.
ThresholdEvaluation evaluate_adapter_threshold(
    const Seat& seat, const std::optional<UsageConfig>& usage_config = std::nullopt,
    const std::optional<UsageReadResult>& result = std::nullopt);

// The form of `evaluate_adapter_threshold`, for callers that pass their own.
using Evaluator = std::function<ThresholdEvaluation(const Seat&, const std::optional<UsageConfig>&,
                                                    const std::optional<UsageReadResult>&)>;

namespace detail {
// The monotonic clock of the cache in seconds (tests); empty restores it.
void set_usage_clock(std::function<double()> clock);
// The pause before the one retry (0.1 s unless changed for tests).
void set_retry_pause(double seconds);
// The request time-out of that retry (3 s unless changed for tests).
void set_retry_request_timeout(double seconds);
// Removes every cached result; read locks stay.
void clear_usage_cache();
// Puts every factory back to none (tests).
void reset_readers();
}  // namespace detail

}  // namespace kestrova::dispatch::usage
