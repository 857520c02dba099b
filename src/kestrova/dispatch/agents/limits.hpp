// Narrow reactive quota classification and provider-account cooldowns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace kestrova::dispatch {

inline constexpr std::string_view kCooldownFile = "quota-cooldowns.json";
inline constexpr std::string_view kCooldownLock = "dispatch-quota-cooldowns";
// The allow-listed Claude Code reset line an adapter opts into by listing it.
inline constexpr std::string_view CLAUDE_RESET_PATTERN =
    "(?im)^Claude AI usage limit reached\\|[0-9]{10}\\s*$";

// One cooldown as stored: the scope, the end in UTC ISO form, the reason.
struct CooldownEntry {
  std::string scope;
  std::string until;
  std::string reason;
  json::Json to_json() const;
  bool operator==(const CooldownEntry&) const = default;
};

// Return an explicit account scope, degrading to one roster entry.
std::string quota_scope(const AdapterConfig& adapter);
// Cools the scope from now for `quotaCooldownSeconds`: "provider quota exhausted".
CooldownEntry mark_cooling(const AdapterConfig& adapter);
// Cools the scope until `until` (converted to UTC), whatever it is.
CooldownEntry mark_cooling_until(const AdapterConfig& adapter, time::TimePoint until,
                                 const std::string& reason = "usage threshold reached");
// "provider account cooling until <ISO>" while the scope cools, else none (a
// run-out or unreadable entry of the scope is removed).
std::optional<std::string> cooldown_reason(const AdapterConfig& adapter);
// The same for an account scope.
std::optional<std::string> scope_cooldown_reason(const std::string& scope);
// What the usage rules need of `adapter`: name, account scope, reader,
// threshold, and its cooldown asked afresh each time.
usage::Seat usage_seat(const AdapterConfig& adapter);
// The running cooldowns sorted by scope; run-out and unreadable entries are removed.
std::vector<CooldownEntry> list_cooldowns();
// Clear one explicit account cooldown, or all when scope is omitted; the count removed.
int clear_cooldowns(const std::optional<std::string>& scope = std::nullopt);

// A failure that the adapter's own patterns recognise as quota exhaustion.
struct QuotaClassification {
  std::string kind = "quota_exhausted";
  std::string scope;
  std::string pattern;
  json::Json to_json() const;
};

// Match only adapter-owned quota signatures; generic failures never rotate.
// Only the last 16 000 characters of standard output and standard error,
// joined by a line break, are searched.
std::optional<QuotaClassification> classify_quota_exhaustion(const AdapterConfig& adapter,
                                                             const std::string& stdout_text = {},
                                                             const std::string& stderr_text = {});
// Parse an authoritative provider reset timestamp from bounded stderr only:
// the allow-listed Claude line, within the next 7 days.
std::optional<time::TimePoint> extract_reactive_reset_at(const AdapterConfig& adapter,
                                                         const std::string& stderr_text = {});
// How this adapter cools after quota exhaustion: parser or operator guess.
std::string reactive_reset_source(const AdapterConfig& adapter);

}  // namespace kestrova::dispatch
