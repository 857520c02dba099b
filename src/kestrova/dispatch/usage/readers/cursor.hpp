// The Cursor usage reader: the access token in Cursor's own state database,
// opened read-only, and the plan usage of the current billing period. It reads
// nothing unless switched on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/dispatch/usage/readers/shape.hpp"

namespace kestrova::dispatch::usage::readers {

namespace cursor {
inline constexpr std::string_view READER_NAME = "cursor-oauth";
inline constexpr std::string_view PROVIDER = "cursor";
inline constexpr std::string_view USAGE_URL =
    "https://api2.cursor.sh/aiserver.v1.DashboardService/GetCurrentPeriodUsage";
}  // namespace cursor

// Answers the access token as text, or none.
using TokenLoader = std::function<std::optional<Json>()>;

struct CursorOptions : CommonOptions {
  std::optional<stdfs::path> cursor_db;  // none: APPDATA, the Linux, then the macOS location
  TokenLoader token_loader;              // set: asked instead of the database
  // true: read; false: never read; none: usage.readers.cursor of agents.json.
  std::optional<bool> enabled;
  // How long a query waits for Cursor's own write lock, in milliseconds.
  int busy_timeout_ms = 250;
};

class CursorOAuthUsageReader : public UsageReader {
 public:
  explicit CursorOAuthUsageReader(CursorOptions options = {}) : options_(std::move(options)) {}
  std::string_view reader() const noexcept { return cursor::READER_NAME; }
  // One read; every expected failure is an unavailable result. A usage
  // configuration that cannot be loaded (with `enabled` absent) fails as it is.
  UsageReadResult read() override;

 private:
  UsageReadResult read_unguarded();
  bool opted_in() const;
  std::string scope() const;
  stdfs::path db_path() const;
  std::optional<std::string> token() const;

  CursorOptions options_;
};

}  // namespace kestrova::dispatch::usage::readers
