// One usage cache file per human-facing CLI in the home, and the bounded
// prefetch that refreshes it from inside a hook.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::handoff {

using dispatch::usage::UsageReadResult;
using dispatch::usage::UsageWindow;

inline constexpr double MAX_CACHE_AGE_SECONDS = 600.0;
inline constexpr double MAX_PREFETCH_SECONDS = 0.8;
inline constexpr double MIN_PREFETCH_SECONDS = 0.05;

// `<home>/<cli>-standalone-usage-cache.json`; any text, nothing checked.
std::filesystem::path cache_path(const std::string& cli);

// Writes `result` as the CLI's cache (one JSON line, stamped with the current
// time) through a temporary file and an atomic replace; the old file survives
// every failure, which passes out unchanged.
void write_cache(const UsageReadResult& result, const std::string& cli);

// The CLI's cached reading when it is available, has a valid window and is
// 0..`max_age_seconds` old (the bound itself still fresh); else none.
// InvalidArgument for a CLI without a profile; DecodeError for bytes that are
// not UTF-8.
std::optional<UsageReadResult> read_cache(const std::string& cli,
                                          double max_age_seconds = MAX_CACHE_AGE_SECONDS);

// Seconds since the cache was written (negative for a stamp in the future);
// none when there is no readable stamp. Never fails.
std::optional<double> cache_age_seconds(const std::string& cli);

// One refresh of the CLI's usage on a background thread, waited for at most
// `bounded_prefetch_seconds(timeout_seconds)`; only an available answer that
// arrives in time replaces the cache, and a late one is dropped. Reader errors
// stay inside; an unknown CLI and a failed cache write pass out.
void prefetch_usage(const std::string& cli, double timeout_seconds);

namespace detail {
// 0 for a budget of 0 or less, else the budget held within 0.05..0.8.
double bounded_prefetch_seconds(double timeout_seconds);
// A window as the cache file holds it.
json::Json serialize_window(const UsageWindow& window);
// A stored window object, or none when it does not validate.
std::optional<UsageWindow> deserialize_window(const json::Json& raw);
}  // namespace detail

}  // namespace kestrova::handoff
