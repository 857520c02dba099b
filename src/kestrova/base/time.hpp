// Time stamps: UTC now, the ISO-8601 texts of stored records, epoch seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::time {

// A point in time with microsecond precision, in UTC.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The current UTC time. Tests may replace the clock with `set_clock`.
TimePoint now();
// Replaces the wall clock for the process (tests); an empty function restores it.
void set_clock(std::function<TimePoint()> clock);

// "2026-03-01T17:05:00.250000+00:00"; the point and fraction left out at zero
// microseconds ("2026-03-01T17:05:00+00:00").
std::string iso_utc(TimePoint t);
// iso_utc(now()).
std::string now_iso();

// A parsed ISO text: the instant (naive times read as UTC unless `naive_local`
// is asked for), and whether the text carried an offset.
struct Parsed {
  TimePoint instant;
  bool has_offset = false;
};

// Accepts what Python 3.11's datetime.fromisoformat accepts: "2026-03-01",
// "2026-03-01T17:05:00Z", "20260301T170500", "2026-03-01 17:05:00.25+05:30", ...
// Fails with InvalidArgument "Invalid isoformat string: '<text>'", or with the range
// message Python gives ("day is out of range for month", "hour must be in 0..23").
Parsed parse_iso(std::string_view text, bool naive_local = false);
std::optional<Parsed> try_parse_iso(std::string_view text, bool naive_local = false) noexcept;

// Seconds since the epoch, as a double, and back.
double epoch_seconds(TimePoint t);
TimePoint from_epoch_seconds(double seconds);

// strftime-style formatting of a UTC time ("%Y%m%d%H%M%S").
std::string format_utc(TimePoint t, const char* format);

}  // namespace kestrova::time
