// Threshold evaluation across provider usage windows.
#pragma once

#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::dispatch::usage {

// Return a safe threshold decision; unavailable readers never raise. A window
// is at threshold when its `used_percent` is at least `threshold_percent`; a
// threshold outside 0..100 fails with the record's validation error.
ThresholdEvaluation evaluate_threshold(const UsageReadResult& result, double threshold_percent);

}  // namespace kestrova::dispatch::usage
