// The shared cooldown store and the classification of quota failures.
#include "kestrova/dispatch/agents/limits.hpp"

#include <algorithm>
#include <chrono>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

namespace {

using json::Json;
using time::TimePoint;

constexpr std::size_t kMaxOutputTail = 16000;
constexpr auto kMaxResetHorizon = std::chrono::hours(24 * 7);
constexpr std::string_view kCoolingPrefix = "provider account cooling until ";

stdfs::path cooldown_path() {
  return config::dispatch_home(config::environment()) / std::string(kCooldownFile);
}

// The whole store; anything unreadable (a missing file, bad bytes, bad JSON,
// a non-object) is an empty store, so routing never fails on a damaged file.
Json read_store() {
  stdfs::path path = cooldown_path();
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return Json::object();
  try {
    Json doc = json::parse(fsutil::read_state_file(path).value_or(""));
    return doc.is_object() ? doc : Json::object();
  } catch (const InvalidArgument&) {
    return Json::object();
  } catch (const OsError&) {
    return Json::object();
  }
}

void write_store(const Json& data) {
  stdfs::path path = cooldown_path();
  fs::make_private_dirs(path.parent_path());
  storage::atomic_private_write(path, json::dump(data, json::pretty(2)));
}

std::optional<TimePoint> parse_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto parsed = time::try_parse_iso(value.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

std::optional<TimePoint> entry_until(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("until");
  return it == entry.end() ? std::nullopt : parse_time(*it);
}

std::string tail(const std::string& s, std::size_t max_code_points) {
  std::size_t n = text::length(s);
  if (n <= max_code_points) return s;
  return text::slice(s, static_cast<std::ptrdiff_t>(n - max_code_points), PTRDIFF_MAX);
}

const regex::Regex& pattern_regex(const std::string& pattern) {
  return regex::cached(pattern, regex::Flags{.limited = true});
}

std::optional<TimePoint> parse_allowlisted_reset(const std::string& text_tail,
                                                 const std::string& pattern) {
  if (pattern != CLAUDE_RESET_PATTERN) return std::nullopt;
  static const regex::Regex line("(?im)^Claude AI usage limit reached\\|([0-9]{10})\\s*$");
  auto m = line.search(text_tail);
  if (!m || !m->groups[1]) return std::nullopt;
  const std::string& digits = *m->groups[1];
  if (digits.size() != 10 || !text::is_ascii_digits(digits)) return std::nullopt;
  long long value = std::stoll(digits);
  if (value < 1000000000LL || value >= 10000000000LL) return std::nullopt;
  TimePoint at = time::from_epoch_seconds(static_cast<double>(value));
  TimePoint now = time::now();
  if (at <= now || at > now + kMaxResetHorizon) return std::nullopt;
  return at;
}

}  // namespace

Json CooldownEntry::to_json() const {
  return Json{{"scope", scope}, {"until", until}, {"reason", reason}};
}

Json QuotaClassification::to_json() const {
  return Json{{"kind", kind}, {"scope", scope}, {"pattern", pattern}};
}

std::string quota_scope(const AdapterConfig& adapter) {
  if (adapter.quotaScope && !adapter.quotaScope->empty()) return *adapter.quotaScope;
  return "agent:" + adapter.name;
}

CooldownEntry mark_cooling(const AdapterConfig& adapter) {
  TimePoint until = time::now() + std::chrono::seconds(adapter.quotaCooldownSeconds);
  return mark_cooling_until(adapter, until, "provider quota exhausted");
}

CooldownEntry mark_cooling_until(const AdapterConfig& adapter, TimePoint until,
                                 const std::string& reason) {
  CooldownEntry entry{quota_scope(adapter), time::iso_utc(until), reason};
  storage::with_file_lock(kCooldownLock, std::nullopt, [&] {
    Json store = read_store();
    store[entry.scope] = entry.to_json();
    write_store(store);
  });
  return entry;
}

std::optional<std::string> cooldown_reason(const AdapterConfig& adapter) {
  return scope_cooldown_reason(quota_scope(adapter));
}

std::optional<std::string> scope_cooldown_reason(const std::string& scope) {
  TimePoint now = time::now();
  return storage::with_file_lock(kCooldownLock, std::nullopt, [&]() -> std::optional<std::string> {
    Json store = read_store();
    auto it = store.find(scope);
    std::optional<TimePoint> until = it == store.end() ? std::nullopt : entry_until(*it);
    if (!until || *until <= now) {
      if (it != store.end()) {
        store.erase(scope);
        write_store(store);
      }
      return std::nullopt;
    }
    return std::string(kCoolingPrefix) + time::iso_utc(*until);
  });
}

usage::Seat usage_seat(const AdapterConfig& adapter) {
  usage::Seat seat;
  seat.name = adapter.name;
  seat.scope = quota_scope(adapter);
  seat.usage_reader = adapter.usageReader;
  seat.threshold_percent = adapter.usageThresholdPercent;
  seat.cooling = [scope = seat.scope] { return scope_cooldown_reason(scope); };
  return seat;
}

std::vector<CooldownEntry> list_cooldowns() {
  TimePoint now = time::now();
  auto listed = storage::with_file_lock(kCooldownLock, std::nullopt, [&] {
    Json store = read_store();
    Json kept = Json::object();
    std::vector<CooldownEntry> out;
    bool changed = false;
    for (const auto& [scope, entry] : store.items()) {
      auto until = entry_until(entry);
      if (!until || *until <= now) {
        changed = true;
        continue;
      }
      kept[scope] = entry;
      auto reason = entry.find("reason");
      std::string why = "provider quota exhausted";
      if (reason != entry.end() && text::truthy(*reason)) why = text::py_str(*reason);
      out.push_back({scope, time::iso_utc(*until), why});
    }
    if (changed) write_store(kept);
    return out;
  });
  std::sort(listed.begin(), listed.end(),
            [](const CooldownEntry& a, const CooldownEntry& b) { return a.scope < b.scope; });
  return listed;
}

int clear_cooldowns(const std::optional<std::string>& scope) {
  return storage::with_file_lock(kCooldownLock, std::nullopt, [&] {
    Json store = read_store();
    int count = 0;
    if (!scope) {
      count = static_cast<int>(store.size());
      store = Json::object();
    } else if (store.contains(*scope)) {
      store.erase(*scope);
      count = 1;
    }
    write_store(store);
    return count;
  });
}

std::optional<QuotaClassification> classify_quota_exhaustion(const AdapterConfig& adapter,
                                                             const std::string& stdout_text,
                                                             const std::string& stderr_text) {
  if (adapter.quotaErrorPatterns.empty()) return std::nullopt;
  // Some CLIs print their limit message on standard output, so both streams
  // count; the end of the run is where a provider's complaint appears.
  std::string text_tail = tail(stdout_text + "\n" + stderr_text, kMaxOutputTail);
  for (const auto& pattern : adapter.quotaErrorPatterns) {
    if (pattern_regex(pattern).search(text_tail))
      return QuotaClassification{"quota_exhausted", quota_scope(adapter), pattern};
  }
  return std::nullopt;
}

std::optional<TimePoint> extract_reactive_reset_at(const AdapterConfig& adapter,
                                                   const std::string& stderr_text) {
  if (adapter.quotaErrorPatterns.empty()) return std::nullopt;
  std::string text_tail = tail(stderr_text, kMaxOutputTail);
  if (text::strip(text_tail).empty()) return std::nullopt;
  for (const auto& pattern : adapter.quotaErrorPatterns) {
    if (!pattern_regex(pattern).search(text_tail)) continue;
    if (auto at = parse_allowlisted_reset(text_tail, pattern)) return at;
  }
  return std::nullopt;
}

std::string reactive_reset_source(const AdapterConfig& adapter) {
  for (const auto& p : adapter.quotaErrorPatterns)
    if (p == CLAUDE_RESET_PATTERN) return "claude-stderr-epoch";
  return "quotaCooldownSeconds";
}

}  // namespace kestrova::dispatch
