// Threshold decisions across usage windows.
#include <gtest/gtest.h>

#include "kestrova/base/record.hpp"
#include "kestrova/dispatch/usage/evaluate.hpp"

namespace {

using namespace kestrova::dispatch::usage;
using kestrova::time::TimePoint;

TimePoint at(int hours) {
  return kestrova::time::parse_iso("2026-03-01T12:00:00+00:00").instant + std::chrono::hours(hours);
}

UsageReadResult reading(std::vector<UsageWindow> windows) {
  return UsageReadResult::available("p", "s", "r", "src", std::move(windows));
}

TEST(EvaluateThreshold, PicksTheHottestWindowAtThresholdFirstOfEquals) {
  auto equal = evaluate_threshold(
      reading({UsageWindow::make("a", "A", 95), UsageWindow::make("b", "B", 95)}), 90);
  EXPECT_EQ(equal.status, "at_threshold");
  EXPECT_EQ(equal.triggering_window->id, "a");
  auto hot = evaluate_threshold(
      reading({UsageWindow::make("a", "A", 92), UsageWindow::make("b", "B", 97)}), 90);
  EXPECT_EQ(hot.triggering_window->id, "b");
  EXPECT_EQ(evaluate_threshold(reading({UsageWindow::make("a", "A", 90.0)}), 90).status,
            "at_threshold");
  EXPECT_EQ(evaluate_threshold(reading({UsageWindow::make("a", "A", 89.99)}), 90).status,
            "below_threshold");
  EXPECT_EQ(evaluate_threshold(reading({}), 90).status, "below_threshold");
  EXPECT_EQ(evaluate_threshold(reading({UsageWindow::make("a", "A", 0)}), 0).status,
            "at_threshold");
  EXPECT_THROW(evaluate_threshold(reading({}), 101), kestrova::record::ValidationError);
  EXPECT_THROW(evaluate_threshold(UsageReadResult::unavailable("p", "s", "x"), -1),
               kestrova::record::ValidationError);
}

TEST(EvaluateThreshold, EarliestResetComesFromTheWindowsAtThresholdWhenTheyHaveOne) {
  auto fallback = evaluate_threshold(
      reading({UsageWindow::make("a", "A", 50, at(1)), UsageWindow::make("b", "B", 92)}), 90);
  EXPECT_EQ(fallback.triggering_window->id, "b");
  EXPECT_EQ(fallback.earliest_reset_at, at(1));
  auto own = evaluate_threshold(
      reading({UsageWindow::make("a", "A", 92, at(3)), UsageWindow::make("b", "B", 50, at(1))}),
      90);
  EXPECT_EQ(own.earliest_reset_at, at(3));
}

TEST(EvaluateThreshold, UnavailableReadingsKeepTheirReasonOrGetTheDefault) {
  auto with = UsageReadResult::unavailable("p", "s", "token expired");
  with.windows.push_back(UsageWindow::make("a", "A", 99, at(2)));
  auto e = evaluate_threshold(with, 90);
  EXPECT_EQ(e.status, "unavailable");
  EXPECT_EQ(e.reason, "token expired");
  EXPECT_FALSE(e.triggering_window);
  EXPECT_EQ(e.earliest_reset_at, at(2));
  EXPECT_EQ(e.fetched_at, with.observed_at);
  EXPECT_EQ(evaluate_threshold(UsageReadResult::unavailable("p", "s", ""), 90).reason,
            "usage unavailable");
  e.windows.clear();
  EXPECT_EQ(with.windows.size(), 1u);
}

}  // namespace
