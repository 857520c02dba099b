// The records in which provider usage travels: windows, read results and
// threshold evaluations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::dispatch::usage {

using json::Json;
using time::TimePoint;

// One provider usage window with consumed percentage and reset metadata.
struct UsageWindow {
  std::string id;
  std::string label;
  double used_percent = 0;
  std::optional<TimePoint> reset_at;

  // Validates and builds: `id`/`label` stripped and non-empty ("must not be
  // empty"), `used_percent` within 0..100. Fails with record::ValidationError.
  static UsageWindow make(const std::string& id, const std::string& label, double used_percent,
                          std::optional<TimePoint> reset_at = std::nullopt);
  // Validates a map of the fields (times as ISO text); unknown keys are ignored.
  static UsageWindow from_json(const Json& data);
  // Fields in order; `json_ready` writes times as ISO text with "Z".
  Json to_json(bool json_ready = true, bool exclude_none = false) const;
  bool operator==(const UsageWindow&) const = default;
};

// Safe, provider-scoped usage observation.
struct UsageReadResult {
  std::string status;  // "available" or "unavailable"
  std::string provider;
  std::string account_scope;
  std::optional<std::string> reader;
  std::optional<std::string> source;
  std::vector<UsageWindow> windows;
  std::optional<std::string> reason;
  TimePoint observed_at{};

  // status "available"; `observed_at` now.
  static UsageReadResult available(const std::string& provider, const std::string& account_scope,
                                   const std::string& reader, const std::string& source,
                                   std::vector<UsageWindow> windows);
  // status "unavailable", no windows, no source; `observed_at` now.
  static UsageReadResult unavailable(const std::string& provider, const std::string& account_scope,
                                     const std::string& reason,
                                     std::optional<std::string> reader = std::nullopt);
  // Validates a map of the fields; `observed_at` defaults to now.
  static UsageReadResult from_json(const Json& data);
  Json to_json(bool json_ready = true, bool exclude_none = false) const;
  bool operator==(const UsageReadResult&) const = default;
};

// Threshold decision across all reported usage windows.
struct ThresholdEvaluation {
  std::string status;  // "below_threshold", "at_threshold" or "unavailable"
  double threshold_percent = 0;
  std::string provider;
  std::string account_scope;
  std::vector<UsageWindow> windows;
  std::optional<UsageWindow> triggering_window;
  std::optional<TimePoint> earliest_reset_at;
  std::optional<std::string> reason;
  std::optional<TimePoint> fetched_at;
  std::optional<std::string> source;

  // Checks `status` and the 0..100 threshold; fails with record::ValidationError.
  void validate() const;
  static ThresholdEvaluation from_json(const Json& data);
  Json to_json(bool json_ready = true, bool exclude_none = false) const;
  // Serialize without secret-bearing fields for logs or job metadata: none
  // left out at every level, "raw" removed from each window map.
  Json to_public_dict() const;
  bool operator==(const ThresholdEvaluation&) const = default;
};

// A time as the JSON-ready export writes it: "2026-03-01T17:05:00Z", with
// ".ffffff" only when the microseconds are not zero.
std::string iso_z(TimePoint t);

}  // namespace kestrova::dispatch::usage
