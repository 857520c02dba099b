// Checkpoint-gated pre-emptive usage helpers for dispatch handoff.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::dispatch::usage {

// True exactly when usage reading is on and `on_limit` is "handoff". Loads
// the settings only when none are given.
bool preemptive_usage_active(const std::optional<UsageConfig>& usage_config,
                             const std::optional<std::string>& on_limit);

struct PreflightOptions {
  std::optional<UsageConfig> usage_config;
  std::optional<ThresholdEvaluation> evaluation;
  std::optional<UsageReadResult> result;
  Evaluator evaluator;  // empty: evaluate_adapter_threshold
};

// Return a visible skip reason when an agent must not start yet: the
// cooldown text first, then "usage at threshold (...)"; none otherwise. With
// usage reading off and no evaluation given, no usage is read at all.
std::optional<std::string> preflight_skip_reason(const Seat& seat,
                                                 const PreflightOptions& options = {});

// "usage at threshold", with "(<percent, one decimal>% on <label>)" when a
// window triggered.
std::string threshold_skip_reason(const ThresholdEvaluation& evaluation);

// Return whether a privacy-safe checkpoint can gate a pre-emptive transfer:
// (true, none) or (false, reason).
std::pair<bool, std::optional<std::string>> has_usable_checkpoint(const json::Json& meta);

// Serialize only privacy-safe usage fields for job metadata.
json::Json public_usage_status(const ThresholdEvaluation& evaluation);

}  // namespace kestrova::dispatch::usage
