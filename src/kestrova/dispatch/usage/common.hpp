// Shared helpers for native usage readers: the two failure kinds, one bounded
// JSON-over-HTTP request, and the conversions of loosely typed provider values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::dispatch::usage {

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30.0;

namespace detail {
inline constexpr std::size_t kMaxResponseBytes = 1000000;
}  // namespace detail

// Provider rejected the stored credential (a 401 or 403). Empty message.
class AuthRequired : public Error {
 public:
  AuthRequired() : Error("") {}
};

// Every other provider failure; the message is always `reason`.
class ProviderFailure : public Error {
 public:
  explicit ProviderFailure(std::string reason_text)
      : Error(reason_text), reason(std::move(reason_text)) {}
  std::string reason;
};

struct HttpJsonOptions {
  std::string method = "GET";
  std::optional<std::string> body;
  double timeout = DEFAULT_TIMEOUT_SECONDS;  // seconds, per network wait
};

// One request to `url` with `headers` unchanged; TLS verified, no redirects
// (the requests carry bearer credentials), body capped at 1 000 000 bytes.
// 401/403 raise AuthRequired; other statuses, time-outs and transport
// failures raise ProviderFailure ("provider request failed (HTTP 500)",
// "(timeout)", "(transport error)"); "provider response too large"; a JSON
// value that is not an object gives "provider response malformed". Decoding
// and JSON errors pass unchanged.
json::Json http_json(const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const HttpJsonOptions& options = {});

// A percentage 0..100 from a number or numeric text; none for anything else,
// booleans, NaN and values out of range (no clamping).
std::optional<double> coerce_percent(const json::Json& value);
// (1 - fraction) * 100 for a number 0..1; none otherwise (text not converted).
std::optional<double> remaining_to_used(const json::Json& value);
// An aware UTC time from epoch seconds or milliseconds (above 1e12), digit
// text, or ISO 8601 text ("Z" accepted, naive read as UTC); none otherwise.
// NaN, infinities and moments beyond the supported years fail.
std::optional<TimePoint> parse_reset_at(const json::Json& value);

// Epoch seconds as a UTC time. NaN, infinities and moments outside the years
// 1..9999 fail with InvalidArgument, as no calendar can show them.
TimePoint epoch_to_utc(double seconds);

// The "primary" session window and the "weekly" window; a lone weekly window
// is reported as "primary". Percentages must already be within 0..100.
std::vector<UsageWindow> session_weekly_windows(std::optional<double> session_percent,
                                                std::optional<TimePoint> session_reset,
                                                std::optional<double> weekly_percent,
                                                std::optional<TimePoint> weekly_reset);

}  // namespace kestrova::dispatch::usage
