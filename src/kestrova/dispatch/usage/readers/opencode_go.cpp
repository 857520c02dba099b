// OpenCode's Go key and the usage windows of its subscription.
#include "kestrova/dispatch/usage/readers/opencode_go.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::usage::readers {

namespace {

constexpr Identity kId{"opencode", opencode_go::PROVIDER, opencode_go::READER_NAME};

struct WindowPair {
  double percent;
  std::optional<TimePoint> reset;
};

std::optional<WindowPair> window_of(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  std::optional<double> percent = coerce_percent(
      has_member(raw, "percent") ? member(raw, "percent") : member(raw, "usagePercent"));
  if (!percent) return std::nullopt;
  return WindowPair{*percent, parse_reset_at(first_truthy(raw, "resetsAt", "resetAt"))};
}

}  // namespace

UsageReadResult OpenCodeGoUsageReader::read() {
  return guarded(
      kId, [this] { return scope(); }, [this] { return read_unguarded(); });
}

std::string OpenCodeGoUsageReader::scope() const {
  return scope_or(options_.account_scope, "opencode-go:default");
}

stdfs::path OpenCodeGoUsageReader::auth_path() const {
  if (options_.opencode_home) return expand_home(*options_.opencode_home) / "auth.json";
  std::string data = text::strip(environment_variable("XDG_DATA_HOME").value_or(""));
  stdfs::path root = data.empty() ? user_home() / ".local" / "share" : expand_home(data);
  return root / "opencode" / "auth.json";
}

std::optional<std::string> OpenCodeGoUsageReader::load_key() const {
  const stdfs::path path = auth_path();
  if (!regular_file_at(path)) return std::nullopt;
  Json document = read_json_file(path);
  for (const char* name : {"opencode-go", "opencode"}) {
    const Json& entry = member(document, name);
    if (!entry.is_object()) continue;
    if (auto key = stripped_text(member(entry, "key"))) return key;
  }
  return std::nullopt;
}

UsageReadResult OpenCodeGoUsageReader::read_unguarded() {
  std::optional<std::string> key = load_key();
  if (!key) {
    bool present = regular_file_at(auth_path());
    return unavailable(kId, scope(), present ? "credentials unavailable" : "auth source missing");
  }
  Headers headers = {{"Authorization", "Bearer " + *key},
                     {"Accept", "application/json"},
                     {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) OpenCode/1.0"}};
  Json payload =
      send(options_, endpoint(opencode_go::USAGE_URL, options_), headers, "GET", std::nullopt,
           [](long) { return std::string("opencode provider request failed"); });
  const Json& usage = member(payload, "usage");
  if (!usage.is_object()) return unavailable(kId, scope(), "usage data malformed");
  std::optional<WindowPair> rolling = window_of(first_truthy(usage, "rolling", "rollingUsage"));
  std::optional<WindowPair> weekly = window_of(first_truthy(usage, "weekly", "weeklyUsage"));
  std::optional<WindowPair> monthly = window_of(first_truthy(usage, "monthly", "monthlyUsage"));
  // The fuller of the weekly and monthly windows; a tie keeps the weekly one.
  std::optional<WindowPair> plan =
      monthly && (!weekly || monthly->percent > weekly->percent) ? monthly : weekly;
  std::vector<UsageWindow> windows =
      session_weekly_windows(rolling ? std::optional<double>(rolling->percent) : std::nullopt,
                             rolling ? rolling->reset : std::nullopt,
                             plan ? std::optional<double>(plan->percent) : std::nullopt,
                             plan ? plan->reset : std::nullopt);
  if (windows.empty()) return unavailable(kId, scope(), "usage data malformed");
  return UsageReadResult::available(std::string(opencode_go::PROVIDER), scope(),
                                    std::string(opencode_go::READER_NAME), "opencode-go-usage",
                                    std::move(windows));
}

}  // namespace kestrova::dispatch::usage::readers
