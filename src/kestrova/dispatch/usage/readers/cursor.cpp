// Cursor's switch, its state database and the current period's plan usage.
#include "kestrova/dispatch/usage/readers/cursor.hpp"

#include "kestrova/base/numbers.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/usage/config.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

constexpr Identity kId{"cursor", cursor::PROVIDER, cursor::READER_NAME};
const stdfs::path kStateDb = stdfs::path("Cursor") / "User" / "globalStorage" / "state.vscdb";

// The stored value in its text form; bytes must be UTF-8.
std::string value_text(const sqlite::Value& value) {
  if (const auto* text_value = std::get_if<std::string>(&value)) return *text_value;
  if (const auto* blob = std::get_if<sqlite::Blob>(&value)) {
    if (!text::is_valid_utf8(blob->bytes))
      throw DecodeError(text::utf8_error_description(blob->bytes));
    return blob->bytes;
  }
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  return numbers::float_repr(std::get<double>(value));
}

}  // namespace

UsageReadResult CursorOAuthUsageReader::read() {
  if (!opted_in())
    return UsageReadResult::unavailable(std::string(cursor::PROVIDER), scope(),
                                        std::string(CURSOR_READER_DISABLED_REASON),
                                        std::string(cursor::READER_NAME));
  return guarded(
      kId, [this] { return scope(); }, [this] { return read_unguarded(); });
}

bool CursorOAuthUsageReader::opted_in() const {
  if (options_.enabled) return *options_.enabled;
  return reader_is_enabled(std::string(cursor::READER_NAME), load_usage_config());
}

std::string CursorOAuthUsageReader::scope() const {
  return scope_or(options_.account_scope, "cursor:default");
}

stdfs::path CursorOAuthUsageReader::db_path() const {
  if (options_.cursor_db) return expand_home(*options_.cursor_db);
  std::string appdata = text::strip(environment_variable("APPDATA").value_or(""));
  if (!appdata.empty()) return stdfs::path(appdata) / kStateDb;
  // Cursor on Linux keeps its state under ~/.config; the macOS place is the
  // last resort.
  stdfs::path linux_db = user_home() / ".config" / kStateDb;
  if (regular_file_at(linux_db)) return linux_db;
  return user_home() / "Library" / "Application Support" / kStateDb;
}

std::optional<std::string> CursorOAuthUsageReader::token() const {
  if (options_.token_loader) return stripped_text(options_.token_loader().value_or(Json()));
  const stdfs::path path = db_path();
  if (!regular_file_at(path)) return std::nullopt;
  std::optional<sqlite::Value> value;
  {
    // Read-only and never created: the database is Cursor's.
    sqlite::Connection db(
        path, {.create = false, .read_only = true, .busy_timeout_ms = options_.busy_timeout_ms});
    value = db.scalar("SELECT value FROM ItemTable WHERE key=?", "cursorAuth/accessToken");
  }
  if (!value || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
  std::string token = text::strip(value_text(*value));
  if (token.empty()) return std::nullopt;
  return token;
}

UsageReadResult CursorOAuthUsageReader::read_unguarded() {
  std::optional<std::string> access = token();
  if (!access) {
    bool missing = !options_.token_loader && !regular_file_at(db_path());
    return unavailable(kId, scope(), missing ? "auth source missing" : "credentials unavailable");
  }
  Headers headers = {{"Authorization", "Bearer " + *access},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Connect-Protocol-Version", "1"},
                     {"User-Agent", "Mozilla/5.0"}};
  Json answer =
      send(options_, endpoint(cursor::USAGE_URL, options_), headers, "POST", std::string("{}"),
           [](long) { return std::string("cursor provider request failed"); });
  const Json& plan = member(answer, "planUsage");
  if (!plan.is_object()) return unavailable(kId, scope(), "usage data malformed");
  std::optional<TimePoint> reset = parse_reset_at(member(answer, "billingCycleEnd"));
  std::vector<UsageWindow> windows =
      session_weekly_windows(coerce_percent(member(plan, "autoPercentUsed")), reset,
                             coerce_percent(member(plan, "totalPercentUsed")), reset);
  if (windows.empty()) return unavailable(kId, scope(), "usage data malformed");
  return UsageReadResult::available(std::string(cursor::PROVIDER), scope(),
                                    std::string(cursor::READER_NAME), "cursor-oauth-period-usage",
                                    std::move(windows));
}

}  // namespace kestrova::dispatch::usage::readers
