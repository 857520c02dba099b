// UTC time stamps: the clock, ISO-8601 texts and epoch seconds.
#include "kestrova/base/time.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::time {

namespace {

using std::chrono::microseconds;

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<TimePoint()>& clock_override() {
  static std::function<TimePoint()> clock;
  return clock;
}

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Splits `t` into whole seconds and microseconds, flooring for times before 1970.
void split_micros(TimePoint t, std::int64_t& seconds, std::int64_t& micros) {
  const std::int64_t total = t.time_since_epoch().count();
  seconds = total / kMicrosPerSecond;
  micros = total % kMicrosPerSecond;
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --seconds;
  }
}

std::tm utc_tm(std::int64_t seconds) {
  const auto days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{seconds}});
  const std::chrono::year_month_day ymd{days};
  const std::int64_t in_day = seconds - days.time_since_epoch().count() * kSecondsPerDay;
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(in_day / 3600);
  tm.tm_min = static_cast<int>(in_day / 60 % 60);
  tm.tm_sec = static_cast<int>(in_day % 60);
  tm.tm_wday = static_cast<int>(std::chrono::weekday{days}.c_encoding());
  const std::chrono::sys_days jan1{ymd.year() / std::chrono::January / 1};
  tm.tm_yday = static_cast<int>((days - jan1).count());
  return tm;
}

}  // namespace

TimePoint now() {
  {
    std::lock_guard lock(clock_mutex());
    if (clock_override()) return clock_override()();
  }
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

void set_clock(std::function<TimePoint()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(clock);
}

std::string iso_utc(TimePoint t) {
  std::int64_t seconds = 0, micros = 0;
  split_micros(t, seconds, micros);
  const std::tm tm = utc_tm(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  return out + "+00:00";
}

std::string now_iso() {
  return iso_utc(now());
}

double epoch_seconds(TimePoint t) {
  return static_cast<double>(t.time_since_epoch().count()) / static_cast<double>(kMicrosPerSecond);
}

// Rounds the fraction to the nearest microsecond, halves to even, as
// datetime.fromtimestamp does.
TimePoint from_epoch_seconds(double seconds) {
  double whole = 0;
  const double frac = std::modf(seconds, &whole);
  const double micros = std::nearbyint(frac * 1e6);
  return TimePoint{microseconds{static_cast<std::int64_t>(whole) * kMicrosPerSecond +
                                static_cast<std::int64_t>(micros)}};
}

// strftime on the UTC calendar fields. The directives Python's datetime handles
// itself are expanded first: %f (microseconds), %z ("+0000") and %Z ("UTC").
std::string format_utc(TimePoint t, const char* format) {
  std::int64_t seconds = 0, micros = 0;
  split_micros(t, seconds, micros);
  std::string expanded;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%' || p[1] == '\0') {
      expanded.push_back(*p);
      continue;
    }
    const char d = *++p;
    if (d == 'f') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(micros));
      expanded += buf;
    } else if (d == 'z') {
      expanded += "+0000";
    } else if (d == 'Z') {
      expanded += "UTC";
    } else {
      expanded.push_back('%');
      expanded.push_back(d);
    }
  }
  if (expanded.empty()) return {};
  const std::tm tm = utc_tm(seconds);
  std::string out(expanded.size() * 4 + 64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(out.data(), out.size(), expanded.c_str(), &tm);
    if (n > 0 || out.size() > expanded.size() * 64 + 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

}  // namespace kestrova::time
