// The provider request and value conversions every usage reader shares.
#include "kestrova/dispatch/usage/common.hpp"

#include <cmath>

#include "kestrova/base/http.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::usage {

namespace {

TimePoint from_count(double t) {
  return epoch_to_utc(t > 1e12 ? t / 1000.0 : t);
}

}  // namespace

TimePoint epoch_to_utc(double seconds) {
  if (std::isnan(seconds)) throw InvalidArgument("cannot convert float NaN to integer");
  if (std::isinf(seconds)) throw InvalidArgument("cannot convert float infinity to integer");
  constexpr double kMin = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kMax = 253402300800.0;  // 10000-01-01T00:00:00Z
  if (seconds < kMin || seconds >= kMax) throw InvalidArgument("year is out of range");
  return time::from_epoch_seconds(seconds);
}

json::Json http_json(const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const HttpJsonOptions& options) {
  // Without a scheme the client would guess plain http and send the bearer
  // credential there; such a request cannot be built at all.
  if (url.find("://") == std::string::npos)
    throw InvalidArgument("unknown url type: " + text::repr(url));
  http::Request request =
      http::service_request(options.method, url, options.timeout, detail::kMaxResponseBytes);
  request.headers = headers;
  request.body = options.body;
  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::BodyTooLargeError&) {
    throw ProviderFailure("provider response too large");
  } catch (const http::TimeoutError&) {
    throw ProviderFailure("provider request failed (timeout)");
  } catch (const OsError&) {
    throw ProviderFailure("provider request failed (transport error)");
  }
  if (response.status == 401 || response.status == 403) throw AuthRequired();
  if (response.status < 200 || response.status > 299)
    throw ProviderFailure("provider request failed (HTTP " + std::to_string(response.status) + ")");
  if (!text::is_valid_utf8(response.body))
    throw DecodeError(text::utf8_error_description(response.body));
  json::Json value = json::parse(response.body);
  if (!value.is_object()) throw ProviderFailure("provider response malformed");
  return value;
}

std::optional<double> coerce_percent(const json::Json& value) {
  double number;
  if (value.is_boolean() || value.is_null()) return std::nullopt;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    auto parsed = numbers::try_parse_float(text::strip(value.get_ref<const std::string&>()));
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    return std::nullopt;
  }
  // NaN would slip past both range tests and become a usage figure.
  if (std::isnan(number) || number < 0 || number > 100) return std::nullopt;
  return number;
}

std::optional<double> remaining_to_used(const json::Json& value) {
  if (value.is_boolean() || !value.is_number()) return std::nullopt;
  double fraction = value.get<double>();
  if (std::isnan(fraction) || fraction < 0 || fraction > 1) return std::nullopt;
  return coerce_percent((1.0 - fraction) * 100.0);
}

std::optional<TimePoint> parse_reset_at(const json::Json& value) {
  if (value.is_boolean() || value.is_null()) return std::nullopt;
  if (value.is_number()) return from_count(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  std::string s = text::strip(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  if (text::is_ascii_digits(s)) {
    double t = numbers::parse_float(s);
    if (std::isinf(t)) throw InvalidArgument("int too large to convert to float");
    return from_count(t);
  }
  auto parsed = time::try_parse_iso(text::replace_all(s, "Z", "+00:00"));
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

std::vector<UsageWindow> session_weekly_windows(std::optional<double> session_percent,
                                                std::optional<TimePoint> session_reset,
                                                std::optional<double> weekly_percent,
                                                std::optional<TimePoint> weekly_reset) {
  std::vector<UsageWindow> out;
  if (session_percent)
    out.push_back(UsageWindow::make("primary", "Primary", *session_percent, session_reset));
  if (weekly_percent) {
    UsageWindow weekly = UsageWindow::make("weekly", "Weekly", *weekly_percent, weekly_reset);
    if (!session_percent) {
      weekly.id = "primary";
      weekly.label = "Primary";
    }
    out.push_back(weekly);
  }
  return out;
}

}  // namespace kestrova::dispatch::usage
