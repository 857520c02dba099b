// ISO-8601 texts, the reader's Python 3.11 fromisoformat rules, epoch seconds and
// the injectable clock. Expected values are what CPython 3.11 gives.
#include "kestrova/base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "kestrova/base/errors.hpp"

namespace kestrova::time {
namespace {

using std::chrono::microseconds;

TimePoint at_micros(std::int64_t micros) {
  return TimePoint{microseconds{micros}};
}

// 2026-03-01T17:05:00Z
constexpr std::int64_t kStamp = 1'772'384'700'000'000;

TEST(TimeIso, WritesUtcWithFractionOnlyWhenPresent) {
  EXPECT_EQ(iso_utc(at_micros(kStamp)), "2026-03-01T17:05:00+00:00");
  EXPECT_EQ(iso_utc(at_micros(kStamp + 250'000)), "2026-03-01T17:05:00.250000+00:00");
  EXPECT_EQ(iso_utc(at_micros(kStamp + 1)), "2026-03-01T17:05:00.000001+00:00");
  EXPECT_EQ(iso_utc(at_micros(0)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc(at_micros(-1)), "1969-12-31T23:59:59.999999+00:00");
}

TEST(TimeIso, ReadsWhatFromisoformatReads) {
  const struct {
    const char* text;
    const char* utc;
    bool has_offset;
  } cases[] = {
      {"2026-03-01T17:05:00Z", "2026-03-01T17:05:00+00:00", true},
      {"20260301T170500", "2026-03-01T17:05:00+00:00", false},
      {"2026-03-01 17:05:00.25+05:30", "2026-03-01T11:35:00.250000+00:00", true},
      {"2026-03-01", "2026-03-01T00:00:00+00:00", false},
      {"2026-03-01T17", "2026-03-01T17:00:00+00:00", false},
      {"2026-03-01T1705", "2026-03-01T17:05:00+00:00", false},
      {"2026-03-01x17:05:00", "2026-03-01T17:05:00+00:00", false},  // any separator
      {"2026-03-01\xE2\x82\xAC"
       "17:05",
       "2026-03-01T17:05:00+00:00", false},  // even non-ASCII
      {"2026-03-01T17:05:00+0530", "2026-03-01T11:35:00+00:00", true},
      {"2026-03-01T17:05:00+05", "2026-03-01T12:05:00+00:00", true},
      {"2026-03-01T17:05:00-05:30:15", "2026-03-01T22:35:15+00:00", true},
      {"2026-03-01T17:05:00.123+05:30:15.5", "2026-03-01T11:34:44.623000+00:00", true},
      {"2026-03-01T17:05:00,5Z", "2026-03-01T17:05:00.500000+00:00", true},
      {"2026-03-01T17:05:00.1234567", "2026-03-01T17:05:00.123456+00:00", false},  // cut
      {"2026-03-01T17:05:00.+05:00", "2026-03-01T12:05:00+00:00", true},
      {"2026-W09-7", "2026-03-01T00:00:00+00:00", false},
      {"2026W097", "2026-03-01T00:00:00+00:00", false},
      {"2026-W09", "2026-02-23T00:00:00+00:00", false},
      {"2020-W53-5", "2021-01-01T00:00:00+00:00", false},
      {"2026-W53", "2026-12-28T00:00:00+00:00", false},
      {"2026-W09-7T10", "2026-03-01T10:00:00+00:00", false},
      {"2024-02-29T23:59:59.999999", "2024-02-29T23:59:59.999999+00:00", false},
      {"0001-01-01T00:00:00-01:00", "0001-01-01T01:00:00+00:00", true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_iso(c.text);
    EXPECT_EQ(iso_utc(parsed.instant), c.utc) << c.text;
    EXPECT_EQ(parsed.has_offset, c.has_offset) << c.text;
  }
}

TEST(TimeIso, RefusesWithPythonsMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"2026-3-1", "Invalid isoformat string: '2026-3-1'"},
      {"2026-03", "Invalid isoformat string: '2026-03'"},
      {"2026-03-01T", "Invalid isoformat string: '2026-03-01T'"},
      {"20260301T1", "Invalid isoformat string: '20260301T1'"},
      {"2026-03-01T17:05:00Z ", "Invalid isoformat string: '2026-03-01T17:05:00Z '"},
      {"2026-03-01T17:0500", "Invalid isoformat string: '2026-03-01T17:0500'"},
      {"2026-0301", "Invalid isoformat string: '2026-0301'"},
      {"2026-W00", "Invalid isoformat string: '2026-W00'"},
      {"2025-W53", "Invalid isoformat string: '2025-W53'"},
      {"2026-W09-8", "Invalid isoformat string: '2026-W09-8'"},
      {"it's no date", "Invalid isoformat string: \"it's no date\""},
      {"", "Invalid isoformat string: ''"},
      {"2026-03-01T24:00", "hour must be in 0..23"},
      {"2026-02-29", "day is out of range for month"},
      {"2026-13-01", "month must be in 1..12"},
      {"0000-01-01", "year 0 is out of range"},
      {"2026-03-01T17:05+24:00",
       "offset must be a timedelta strictly between -timedelta(hours=24) and "
       "timedelta(hours=24), not datetime.timedelta(days=1)."},
  };
  for (const auto& c : cases) {
    try {
      parse_iso(c.text);
      ADD_FAILURE() << c.text;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(try_parse_iso(c.text).has_value()) << c.text;
  }
  EXPECT_FALSE(try_parse_iso(std::string("2026-03-01T17:05:00\0", 20)).has_value());
}

TEST(TimeIso, NaiveLocalUsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "EST5", 1);
  tzset();
  const auto local = parse_iso("2026-03-01T12:05:00", true);
  const auto aware = parse_iso("2026-03-01T12:05:00+01:00", true);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(iso_utc(local.instant), "2026-03-01T17:05:00+00:00");
  EXPECT_FALSE(local.has_offset);
  EXPECT_EQ(iso_utc(aware.instant), "2026-03-01T11:05:00+00:00");  // an offset wins
}

TEST(TimeEpoch, SecondsBothWays) {
  EXPECT_DOUBLE_EQ(epoch_seconds(at_micros(kStamp + 250'000)), 1772384700.25);
  EXPECT_DOUBLE_EQ(epoch_seconds(at_micros(-1)), -1e-06);
  EXPECT_EQ(iso_utc(from_epoch_seconds(1772384700.25)), "2026-03-01T17:05:00.250000+00:00");
  EXPECT_EQ(iso_utc(from_epoch_seconds(0.0000005)), "1970-01-01T00:00:00+00:00");  // half to even
  EXPECT_EQ(iso_utc(from_epoch_seconds(0.0000015)), "1970-01-01T00:00:00.000002+00:00");
  EXPECT_EQ(iso_utc(from_epoch_seconds(-1.5)), "1969-12-31T23:59:58.500000+00:00");
}

TEST(TimeFormat, StrftimeWithPythonsOwnDirectives) {
  const auto t = at_micros(kStamp + 250'000);
  EXPECT_EQ(format_utc(t, "%Y%m%d%H%M%S"), "20260301170500");
  EXPECT_EQ(format_utc(t, "%Y%m%d%H%M%S %f %z %Z %a %j %%"),
            "20260301170500 250000 +0000 UTC Sun 060 %");
  EXPECT_EQ(format_utc(t, ""), "");
}

TEST(TimeClock, CanBeReplacedAndRestored) {
  set_clock([] { return at_micros(kStamp); });
  EXPECT_EQ(now(), at_micros(kStamp));
  EXPECT_EQ(now_iso(), "2026-03-01T17:05:00+00:00");
  set_clock({});
  EXPECT_GT(now(), at_micros(946'684'800'000'000));  // the wall clock again (after 2000)
}

}  // namespace
}  // namespace kestrova::time
