#include "support/fake_clock.hpp"

#include <cmath>

namespace kestrova::testing {

time::TimePoint FakeClock::default_start() noexcept {
  // 2026-03-01T12:00:00+00:00
  using namespace std::chrono;
  return time::TimePoint(sys_days(year(2026) / March / 1) + hours(12));
}

FakeClock::FakeClock(time::TimePoint start) : micros_(start.time_since_epoch().count()) {
  time::set_clock([this] { return now(); });
}

FakeClock::FakeClock(std::string_view iso) : FakeClock(time::parse_iso(iso).instant) {}

FakeClock::~FakeClock() {
  time::set_clock({});
}

time::TimePoint FakeClock::now() const noexcept {
  return time::TimePoint(std::chrono::microseconds(micros_.load()));
}

void FakeClock::set(time::TimePoint t) noexcept {
  micros_.store(t.time_since_epoch().count());
}

void FakeClock::set(std::string_view iso) {
  set(time::parse_iso(iso).instant);
}

void FakeClock::advance(std::chrono::microseconds step) noexcept {
  micros_ += step.count();
}

void FakeClock::advance_seconds(double seconds) noexcept {
  advance(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

}  // namespace kestrova::testing
