// Who could take over from a human-facing CLI whose seat ran low: the other
// installed agents, best first, judged from cached or live usage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/routing.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace kestrova::handoff {

inline constexpr std::size_t MAX_SUCCESSORS = 4;

// One agent that could take over.
struct Successor {
  std::string agent;
  std::optional<double> used_percent;
  bool usage_known = true;

  // "<agent> (<free>% free)" with the free share rounded half to even, or
  // "<agent> (usage unknown)".
  std::string label() const;
  bool operator==(const Successor&) const = default;
};

struct SuccessorOptions {
  std::size_t limit = MAX_SUCCESSORS;
  // Empty: the cached evaluator, which never asks a provider.
  dispatch::usage::Evaluator evaluator;
  // Empty: the router's own login probe. The hooks pass one that answers none,
  // since a probe may take far longer than a hook may.
  dispatch::LoginProbe login_state;
  // The usage settings already loaded by the caller; none: loaded here.
  std::optional<dispatch::usage::UsageConfig> usage_config;
};

// The agents that could take over from `cli`, best first, at most
// `options.limit`: the CLI and its seat mates excluded, agents at the threshold
// never offered, agents with known headroom first. Any failure of the routing
// step gives an empty list.
std::vector<Successor> eligible_successors(const std::string& cli, double threshold_percent,
                                           const SuccessorOptions& options = {});

// The first of `eligible_successors` with limit 1, or none.
std::optional<Successor> pick_successor(const std::string& cli, double threshold_percent);

// An evaluator that judges each agent's cached usage only (its profile's cache
// file, fresh within 600 s) against `threshold_percent`; agents without one are
// "unavailable" with the reason "no cached usage". `adapters` supplies the
// families, `usage_config` the Cursor opt-in (none: an invalid configuration).
dispatch::usage::Evaluator cached_evaluator(
    double threshold_percent, const dispatch::AdapterSet& adapters,
    const std::optional<dispatch::usage::UsageConfig>& usage_config);

// The cached evaluator's answer for one adapter, with the usage settings
// loaded here: what the fleet snapshot shows of an agent's quota.
dispatch::usage::ThresholdEvaluation cached_evaluation(const dispatch::AdapterConfig& adapter,
                                                       double threshold_percent);

}  // namespace kestrova::handoff
