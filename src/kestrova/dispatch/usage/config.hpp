// Usage-reader configuration parsing and validation: the `usage` object of
// agents.json, the reader names and the thresholds built on them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch::usage {

inline constexpr int DEFAULT_THRESHOLD_PERCENT = 90;
inline constexpr int DEFAULT_POLLING_INTERVAL_SECONDS = 60;
inline constexpr int MIN_POLLING_INTERVAL_SECONDS = 5;
inline constexpr int MAX_POLLING_INTERVAL_SECONDS = 600;
// The six reader names, sorted.
inline constexpr std::array<std::string_view, 6> KNOWN_READERS = {
    "antigravity-oauth", "claude-oauth", "codex-oauth",
    "cursor-oauth",      "grok-oauth",   "opencode-go"};
inline constexpr std::string_view CURSOR_READER_NAME = "cursor-oauth";
inline constexpr std::string_view CURSOR_READER_DISABLED_REASON =
    "cursor reader not enabled (set usage.readers.cursor)";

// Per-reader switches; only the Cursor reader is opt-in.
struct UsageReaderToggles {
  bool cursor = false;
  bool operator==(const UsageReaderToggles&) const = default;
};

// The global usage settings; built with no values it holds the defaults.
struct UsageConfig {
  bool enabled = true;
  int defaultThresholdPercent = DEFAULT_THRESHOLD_PERCENT;
  std::optional<int> orchestratorReservePercent;
  int pollingIntervalSeconds = DEFAULT_POLLING_INTERVAL_SECONDS;
  UsageReaderToggles readers;

  // Validates the `usage` object (keys exactly as the field names; others
  // ignored). Fails with record::ValidationError naming the key.
  static UsageConfig from_json(const json::Json& usage);
  json::Json to_json() const;
  bool operator==(const UsageConfig&) const = default;
};

// agents.json in the dispatch home (neither created nor checked): the usage
// settings and the adapters' own entries share it.
std::filesystem::path user_config_path();

// Load usage settings from agents.json without changing dispatch defaults.
// `path` defaults to user_config_path(). A missing file, or `usage` absent or
// null, gives the defaults; bad JSON, a non-object top level or a non-object
// `usage` fail with their InvalidArgument texts.
UsageConfig load_usage_config(const std::optional<std::filesystem::path>& path = std::nullopt);

// `name` trimmed and lower-cased; none for none or blank; InvalidArgument
// "Unknown usage reader '<name>'. Known readers: ..." outside KNOWN_READERS.
std::optional<std::string> validate_reader_name(const std::optional<std::string>& name);

// False only for exactly "cursor-oauth" while `readers.cursor` is off.
bool reader_is_enabled(const std::optional<std::string>& reader_name,
                       const UsageConfig& usage_config);
// The Cursor text for exactly "cursor-oauth", else none.
std::optional<std::string> reader_disabled_reason(const std::optional<std::string>& reader_name);

// The adapter's own threshold when set, else the default.
int effective_threshold_percent(const UsageConfig& usage_config,
                                std::optional<std::int64_t> adapter_threshold);
// Standalone Codex Stop threshold. Unset reserve follows the worker default.
int effective_reserve_percent(const UsageConfig& usage_config);

namespace detail {
// The lowest pollingIntervalSeconds accepted: MIN_POLLING_INTERVAL_SECONDS
// unless a test lowered it to run the cache's expiry short.
int polling_floor_seconds();
void set_polling_floor_seconds(int seconds);
// Reads `path` as an agents.json document: its top-level object, or none when
// it is not an existing regular file. Fails with the two shared texts.
std::optional<json::Json> read_agents_document(const std::filesystem::path& path);
}  // namespace detail

}  // namespace kestrova::dispatch::usage
