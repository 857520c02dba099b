#include "kestrova/fleet/format.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "support/temp_home.hpp"

namespace kestrova::fleet::detail {
namespace {

time::TimePoint at(const char* iso) {
  return time::parse_iso(iso).instant;
}

const time::TimePoint kNow = at("2026-12-19T12:00:00+00:00");

// The stamp `seconds` after kNow (before it when negative), as stored text.
Json after_now(double seconds) {
  return Json(
      time::iso_utc(kNow + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6))));
}

// The process's local zone for one test: `TZ` set and read again.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    env_.set("TZ", zone);
    ::tzset();
  }
  ~LocalZone() {
    env_.unset("TZ");
    ::tzset();
  }

 private:
  testing::ScopedEnv env_;
};

TEST(Format, EscapesInQuoteMode) {
  EXPECT_EQ(escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
  EXPECT_EQ(cell("it's"), "it&#x27;s");
}

TEST(Format, ParsesTimes) {
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1.5, "1970-01-01T00:00:01.500000+00:00"},
      {true, std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
      {1e20, std::nullopt},
      {"not a date", std::nullopt},
      {"2026-03-05T14:07:00Z", "2026-03-05T14:07:00+00:00"},
      {"2026-03-05T14:07:00", "2026-03-05T14:07:00+00:00"},
      {"2026-03-05T14:07:00+02:00", "2026-03-05T12:07:00+00:00"},
      {"2026-03-05", "2026-03-05T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto got = parse_time(c.value);
    EXPECT_EQ(got ? std::optional<std::string>(time::iso_utc(*got)) : std::nullopt, c.expected)
        << c.value;
  }
}

TEST(Format, RelativeTimesInUtcAndAnotherZone) {
  std::optional<LocalZone> zone;
  zone.emplace("UTC");
  const time::TimePoint now = kNow;
  auto ago = [](double seconds) { return after_now(-seconds); };
  struct Case {
    Json value;
    std::string utc;
    std::string berlin;
  };
  const std::vector<Case> cases = {
      {ago(59.9), "<span title='Sat 19 Dec 2026, 11:59:00 UTC'>just now</span>",
       "<span title='Sat 19 Dec 2026, 12:59:00 CET'>just now</span>"},
      {ago(-5), "<span title='Sat 19 Dec 2026, 12:00:05 UTC'>just now</span>", ""},
      {ago(60), "<span title='Sat 19 Dec 2026, 11:59:00 UTC'>1 min ago</span>", ""},
      {ago(3599), "<span title='Sat 19 Dec 2026, 11:00:01 UTC'>59 min ago</span>", ""},
      {ago(3600), "<span title='Sat 19 Dec 2026, 11:00:00 UTC'>1 h ago</span>", ""},
      {ago(86399), "<span title='Fri 18 Dec 2026, 12:00:01 UTC'>23 h ago</span>", ""},
      {"2026-03-05T14:07:00Z", "<span title='Thu 05 Mar 2026, 14:07:00 UTC'>05 Mar, 14:07</span>",
       "<span title='Thu 05 Mar 2026, 15:07:00 CET'>05 Mar, 15:07</span>"},
      {"2025-03-05T14:07:00Z", "<span title='Wed 05 Mar 2025, 14:07:00 UTC'>05 Mar 2025</span>",
       ""},
      // Old year in UTC, new year in Berlin: the local years decide.
      {"2025-12-31T23:30:00Z", "<span title='Wed 31 Dec 2025, 23:30:00 UTC'>31 Dec 2025</span>",
       "<span title='Thu 01 Jan 2026, 00:30:00 CET'>01 Jan, 00:30</span>"},
      {"never", kMissing, kMissing},
  };
  for (const auto& c : cases) EXPECT_EQ(when(c.value, now), c.utc) << c.value;
  zone.reset();
  zone.emplace("Europe/Berlin");
  for (const auto& c : cases) {
    if (!c.berlin.empty()) {
      EXPECT_EQ(when(c.value, now), c.berlin) << c.value;
    }
  }
}

TEST(Format, JobsPillsCellsAndLinks) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {job("20261219120000-a1b2c3"),
       "<span class='id' title='20261219120000-a1b2c3'>#a1b2c3</span>"},
      {job("plain"), "<span class='id' title='plain'>#plain</span>"},
      {job(""), kMissing},
      {job(nullptr), kMissing},
      {pill("running"), "<span class='pill busy'>Running</span>"},
      {pill("job.completed"), "<span class='pill good'>Finished</span>"},
      {pill("job.cancelled"), "<span class='pill mute'>Cancelled</span>"},
      {pill("NEEDS_human_OK"), "<span class='pill mute'>Needs human ok</span>"},
      {pill("running", "wait"), "<span class='pill wait'>Running</span>"},
      {pill(nullptr), kMissing},
      {pill(""), "<span class='pill mute'></span>"},
      {pill("<b>"), "<span class='pill mute'>&lt;b&gt;</span>"},
      {pill("\u00dfeta"), "<span class='pill mute'>Sseta</span>"},
      {pill("\u01c6x"), "<span class='pill mute'>\u01c5x</span>"},
      {pill("'quoted"), "<span class='pill mute'>&#x27;quoted</span>"},
      {pill(3), "<span class='pill mute'>3</span>"},
      {cell(true), "Yes"},
      {cell(false), "No"},
      {cell(0), "0"},
      {cell(nullptr), kMissing},
      {cell(""), ""},
      {link("https://github.com/o/r/pull/42"),
       "<a href='https://github.com/o/r/pull/42' target='_blank' rel='noreferrer'>#42</a>"},
      {link(""), kMissing},
      {link(nullptr), kMissing},
      {class_attr("wide", true), " class='wide'"},
      {class_attr("wide", false), ""},
      {slug("Pull requests"), "pull-requests"},
      {slug("Finished, not yet read"), "finished--not-yet-read"},
      {slug("  (Ünïcode) 42!"), "ünïcode--42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, NewestFirstIsStableWithUnreadableTimesLast) {
  const std::vector<Json> items = {{{"n", 1}},
                                   {{"n", 2}, {"t", "2026-01-01T00:00:00Z"}},
                                   {{"n", 3}, {"t", "2026-02-01T00:00:00+00:00"}},
                                   {{"n", 4}, {"t", "2026-01-01T00:00:00+00:00"}},
                                   {{"n", 5}, {"t", "junk"}}};
  std::vector<int> order;
  for (const Json& item : newest_first(items, "t")) order.push_back(item["n"]);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 4, 1, 5}));
}

TEST(Format, ResetTimes) {
  std::optional<LocalZone> zone;
  zone.emplace("UTC");
  const time::TimePoint now = kNow;
  const auto& ahead = after_now;
  auto shown = [&](const Json& value) {
    const std::string out = reset_in(value, now);
    const std::size_t start = out.find("resets ");
    return out.empty() ? std::string() : out.substr(start, out.size() - start - 7);
  };
  struct Case {
    Json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ahead(30), "resets in 1 min"},
      {ahead(3599), "resets in 59 min"},
      {ahead(3600), "resets in 1 h"},
      {ahead(3640), "resets in 1 h"},
      {ahead(5400), "resets in 1 h 30 min"},
      {ahead(3 * 3600 + 300), "resets in 3 h 5 min"},
      {ahead(10.5 * 3600), "resets in 10 h"},
      {ahead(47 * 3600 + 59 * 60), "resets in 47 h"},
      {ahead(3 * 86400), "resets 22 Dec"},
      {ahead(0), ""},
      {ahead(-60), ""},
      {"junk", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.value), c.expected) << c.value;
  EXPECT_EQ(reset_in(ahead(5400), now),
            " \u00b7 <span title='Sat 19 Dec 2026, 13:30 UTC'>resets in 1 h 30 min</span>");
  zone.reset();
  zone.emplace("Asia/Tokyo");
  EXPECT_EQ(reset_in(ahead(3 * 86400 - 3600 * 12), now),
            " \u00b7 <span title='Tue 22 Dec 2026, 09:00 JST'>resets 22 Dec</span>");
}

}  // namespace
}  // namespace kestrova::fleet::detail
