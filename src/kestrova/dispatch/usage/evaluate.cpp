// One reading against one threshold: which window triggered, and the reset.
#include "kestrova/dispatch/usage/evaluate.hpp"

namespace kestrova::dispatch::usage {

namespace {

std::optional<TimePoint> earliest_reset(const std::vector<UsageWindow>& windows) {
  std::optional<TimePoint> best;
  for (const auto& w : windows)
    if (w.reset_at && (!best || *w.reset_at < *best)) best = w.reset_at;
  return best;
}

}  // namespace

ThresholdEvaluation evaluate_threshold(const UsageReadResult& result, double threshold_percent) {
  ThresholdEvaluation e;
  e.threshold_percent = threshold_percent;
  e.provider = result.provider;
  e.account_scope = result.account_scope;
  e.windows = result.windows;
  e.fetched_at = result.observed_at;
  e.source = result.source;
  if (result.status != "available") {
    e.status = "unavailable";
    e.reason = result.reason && !result.reason->empty() ? *result.reason : "usage unavailable";
    e.earliest_reset_at = earliest_reset(result.windows);
    e.validate();
    return e;
  }
  std::vector<UsageWindow> hot;
  for (const auto& w : result.windows)
    if (w.used_percent >= threshold_percent) hot.push_back(w);
  std::optional<TimePoint> all_reset = earliest_reset(result.windows);
  if (hot.empty()) {
    e.status = "below_threshold";
    e.earliest_reset_at = all_reset;
  } else {
    const UsageWindow* top = &hot.front();
    for (const auto& w : hot)
      if (w.used_percent > top->used_percent) top = &w;
    e.status = "at_threshold";
    e.triggering_window = *top;
    auto hot_reset = earliest_reset(hot);
    e.earliest_reset_at = hot_reset ? hot_reset : all_reset;
  }
  e.validate();
  return e;
}

}  // namespace kestrova::dispatch::usage
