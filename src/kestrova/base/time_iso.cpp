// The ISO-8601 reader. It follows Python 3.11's datetime.fromisoformat step by
// step, including its leniencies (any separator character, basic forms, week
// dates, fractions of any length cut to microseconds), so that every stamp the
// stored files may hold reads the same way here.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::time {

namespace {

struct Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool has_offset = false;
  int offset_seconds = 0, offset_micros = 0;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads `count` digits into `value` (accumulating); nullptr when one is not a digit.
// The text is NUL-terminated, so reading stops at its end.
const char* parse_digits(const char* p, int& value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, ++p) {
    if (!is_digit(*p)) return nullptr;
    value = value * 10 + (*p - '0');
  }
  return p;
}

// Where the date ends and the separator sits; the date forms differ in length
// ("YYYY-MM-DD", "YYYYMMDD", "YYYY-Www", "YYYYWww", "YYYY-Www-D", "YYYYWwwD").
std::size_t find_separator(const char* s, std::size_t len) {
  if (len == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    if (len < 8) return std::string_view::npos;
    if (len > 8 && s[8] == '-') {
      if (len == 9) return std::string_view::npos;
      if (len > 10 && is_digit(s[10])) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] == 'W') {
    std::size_t idx = 7;
    while (idx < len && is_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

bool is_leap(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (any field values).
std::int64_t days_from_civil(int year, int month, int day) {
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{1}};
  return std::chrono::sys_days{ymd}.time_since_epoch().count() + (day - 1);
}

// The calendar date of ISO week `week`, weekday `weekday` (1 = Monday) of `iso_year`.
bool iso_to_ymd(int iso_year, int week, int weekday, Fields& f) {
  // Weekday of January 1st, 0 = Monday.
  const auto jan1 = days_from_civil(iso_year, 1, 1);
  const int first_weekday = static_cast<int>(((jan1 + 3) % 7 + 7) % 7);
  if (week <= 0 || week >= 53) {
    const bool long_year = first_weekday == 3 || (first_weekday == 2 && is_leap(iso_year));
    if (week != 53 || !long_year) return false;
  }
  if (weekday <= 0 || weekday >= 8) return false;
  // Monday of week 1 is the Monday of the week holding January 4th.
  const auto jan4 = jan1 + 3;
  const auto week1_monday = jan4 - ((jan4 + 3) % 7 + 7) % 7;
  const auto days = week1_monday + (week - 1) * 7 + (weekday - 1);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  f.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return true;
}

bool parse_date(const char* s, std::size_t len, Fields& f) {
  const char* p = parse_digits(s, f.year, 4);
  if (p == nullptr) return false;
  const bool dashed = *p == '-';
  if (dashed) ++p;
  if (*p == 'W') {
    ++p;
    int week = 0, weekday = 0;
    p = parse_digits(p, week, 2);
    if (p == nullptr) return false;
    if (static_cast<std::size_t>(p - s) < len) {
      if (dashed && *p++ != '-') return false;
      p = parse_digits(p, weekday, 1);
      if (p == nullptr) return false;
    } else {
      weekday = 1;
    }
    return iso_to_ymd(f.year, week, weekday, f);
  }
  p = parse_digits(p, f.month, 2);
  if (p == nullptr) return false;
  if (dashed && *p++ != '-') return false;
  return parse_digits(p, f.day, 2) != nullptr;
}

// [HH[:?MM[:?SS[{.,}ffffff]]]] up to `end`. Returns -1 on a fault, 1 when text
// follows (the caller decides whether that is allowed), 0 at the end.
int parse_clock(const char* p, const char* end, int& hour, int& minute, int& second, int& micros) {
  hour = minute = second = micros = 0;
  int* values[3] = {&hour, &minute, &second};
  bool colons = true;
  for (int i = 0; i < 3; ++i) {
    p = parse_digits(p, *values[i], 2);
    if (p == nullptr) return -1;
    const char c = *p++;
    if (i == 0) colons = c == ':';
    if (p >= end) return c != '\0' ? 1 : 0;
    if (colons && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (colons) return -1;
    --p;
  }
  static constexpr int kScale[] = {100000, 10000, 1000, 100, 10};
  const std::size_t remaining = static_cast<std::size_t>(end - p);
  const std::size_t take = remaining >= 6 ? 6 : remaining;
  p = parse_digits(p, micros, take);
  if (p == nullptr) return -1;
  if (take < 6) micros *= kScale[take - 1];
  while (is_digit(*p)) ++p;  // digits past microseconds are dropped
  return *p != '\0' ? 1 : 0;
}

bool parse_time(const char* s, std::size_t len, Fields& f) {
  const char* end = s + len;
  const char* tz = s;
  do {
    if (*tz == 'Z' || *tz == '+' || *tz == '-') break;
  } while (++tz < end);
  const int rv = parse_clock(s, tz, f.hour, f.minute, f.second, f.microsecond);
  if (rv < 0) return false;
  if (tz == end) return rv == 0;
  f.has_offset = true;
  if (*tz == 'Z') return tz[1] == '\0';
  const int sign = *tz == '-' ? -1 : 1;
  int h = 0, m = 0, sec = 0;
  if (parse_clock(tz + 1, end, h, m, sec, f.offset_micros) != 0) return false;
  f.offset_seconds = sign * (h * 3600 + m * 60 + sec);
  f.offset_micros *= sign;
  return true;
}

[[noreturn]] void invalid(std::string_view text) {
  throw InvalidArgument("Invalid isoformat string: " + text::repr(text));
}

// repr() of a timedelta of `micros`: days, then seconds and microseconds in
// their normal ranges, zero fields left out.
std::string timedelta_repr(std::int64_t micros) {
  std::int64_t days = micros / 86'400'000'000;
  std::int64_t rest = micros % 86'400'000'000;
  if (rest < 0) {
    rest += 86'400'000'000;
    --days;
  }
  std::string fields;
  const auto add = [&fields](const char* name, std::int64_t value) {
    if (value == 0) return;
    if (!fields.empty()) fields += ", ";
    fields += std::string(name) + "=" + std::to_string(value);
  };
  add("days", days);
  add("seconds", rest / 1'000'000);
  add("microseconds", rest % 1'000'000);
  return "datetime.timedelta(" + (fields.empty() ? std::string("0") : fields) + ")";
}

// The range checks of the offset and of datetime(), in Python's order and words.
void check_fields(const Fields& f) {
  const std::int64_t offset = std::int64_t{f.offset_seconds} * 1'000'000 + f.offset_micros;
  if (offset <= -86'400'000'000 || offset >= 86'400'000'000) {
    throw InvalidArgument(
        "offset must be a timedelta strictly between -timedelta(hours=24) and "
        "timedelta(hours=24), not " +
        timedelta_repr(offset) + ".");
  }
  if (f.year < 1 || f.year > 9999) {
    throw InvalidArgument("year " + std::to_string(f.year) + " is out of range");
  }
  if (f.month < 1 || f.month > 12) throw InvalidArgument("month must be in 1..12");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = kDays[f.month - 1] + (f.month == 2 && is_leap(f.year) ? 1 : 0);
  if (f.day < 1 || f.day > days) throw InvalidArgument("day is out of range for month");
  if (f.hour > 23) throw InvalidArgument("hour must be in 0..23");
  if (f.minute > 59) throw InvalidArgument("minute must be in 0..59");
  if (f.second > 59) throw InvalidArgument("second must be in 0..59");
}

Fields parse_fields(std::string_view text) {
  // The scan works on bytes. The separator may be any one character, so a
  // non-ASCII one is replaced first; other non-ASCII text fails where Python's
  // scan fails (or is skipped where it skips, after a long fraction).
  std::string s(text);
  if (s.find('\0') != std::string::npos) invalid(text);
  if (text::length(s) < 7) invalid(text);
  for (std::size_t pos : {std::size_t{7}, std::size_t{8}, std::size_t{10}}) {
    if (pos < s.size() && static_cast<unsigned char>(s[pos]) >= 0x80) {
      s = s.substr(0, pos) + "T" +
          text::slice(s, static_cast<std::ptrdiff_t>(pos) + 1, PTRDIFF_MAX);
      break;
    }
  }
  Fields f;
  const std::size_t sep = find_separator(s.c_str(), s.size());
  if (sep == std::string_view::npos || !parse_date(s.c_str(), sep, f)) invalid(text);
  if (s.size() > sep && !parse_time(s.c_str() + sep + 1, s.size() - sep - 1, f)) invalid(text);
  check_fields(f);
  return f;
}

std::int64_t local_offset_micros(const Fields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  const std::time_t local = std::mktime(&tm);
  const std::int64_t as_utc =
      days_from_civil(f.year, f.month, f.day) * 86'400 + f.hour * 3600 + f.minute * 60 + f.second;
  return (as_utc - static_cast<std::int64_t>(local)) * 1'000'000;
}

}  // namespace

Parsed parse_iso(std::string_view text, bool naive_local) {
  const Fields f = parse_fields(text);
  std::int64_t micros = (days_from_civil(f.year, f.month, f.day) * 86'400 + f.hour * 3600 +
                         f.minute * 60 + f.second) *
                            1'000'000 +
                        f.microsecond;
  if (f.has_offset) {
    micros -= std::int64_t{f.offset_seconds} * 1'000'000 + f.offset_micros;
  } else if (naive_local) {
    micros -= local_offset_micros(f);
  }
  return Parsed{TimePoint{std::chrono::microseconds{micros}}, f.has_offset};
}

std::optional<Parsed> try_parse_iso(std::string_view text, bool naive_local) noexcept {
  try {
    return parse_iso(text, naive_local);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrova::time
