#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace kestrova::testing {
namespace {

TEST(FakeClock, DrivesTheProgramsClockAndRestoresIt) {
  {
    FakeClock clock;
    EXPECT_EQ(time::now_iso(), "2026-03-01T12:00:00+00:00");
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(time::now_iso(), "2026-03-01T12:00:00.250000+00:00");
    clock.advance_seconds(-0.25);
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(time::now_iso(), "2026-03-02T12:00:00+00:00");
    clock.set("2030-01-01T00:00:00.000001+00:00");
    EXPECT_EQ(time::iso_utc(clock.now()), "2030-01-01T00:00:00.000001+00:00");
    EXPECT_EQ(time::now(), clock.now());
  }
  FakeClock from_text("2026-03-01T17:05:00Z");
  EXPECT_EQ(time::now_iso(), "2026-03-01T17:05:00+00:00");
}

TEST(FakeClock, LeavesTheWallClockBehind) {
  { FakeClock clock(time::TimePoint{}); }
  auto wall =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::abs(time::now() - wall), std::chrono::hours(1));
}

}  // namespace
}  // namespace kestrova::testing
