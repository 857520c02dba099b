// A settable clock that replaces kestrova::time::now() for the life of a test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "kestrova/base/time.hpp"

namespace kestrova::testing {

// Installs itself with time::set_clock on construction and puts the wall clock
// back on destruction. It only moves when told to. Safe to read and move from
// several threads. One at a time: nesting two FakeClocks is not supported.
class FakeClock {
 public:
  // Starts at `start` (default 2026-03-01T12:00:00+00:00).
  explicit FakeClock(time::TimePoint start = default_start());
  // Starts at an ISO text, e.g. "2026-03-01T17:05:00.250000+00:00".
  explicit FakeClock(std::string_view iso);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  time::TimePoint now() const noexcept;
  void set(time::TimePoint t) noexcept;
  void set(std::string_view iso);
  // Moves forward (or back, for a negative step).
  void advance(std::chrono::microseconds step) noexcept;
  void advance_seconds(double seconds) noexcept;

  static time::TimePoint default_start() noexcept;

 private:
  std::atomic<std::int64_t> micros_;
};

}  // namespace kestrova::testing
