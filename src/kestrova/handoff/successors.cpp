#include "kestrova/handoff/successors.hpp"

#include <algorithm>
#include <memory>

#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/usage/evaluate.hpp"
#include "kestrova/handoff/profiles.hpp"
#include "kestrova/handoff/usage_cache.hpp"
#include "kestrova/policy/orchestration.hpp"

namespace kestrova::handoff {

using dispatch::AdapterConfig;
using dispatch::AdapterSet;
using dispatch::usage::Seat;
using dispatch::usage::ThresholdEvaluation;
using dispatch::usage::UsageConfig;
using json::Json;

std::string Successor::label() const {
  if (!usage_known || !used_percent) return agent + " (usage unknown)";
  const double free = std::max(0.0, 100.0 - *used_percent);
  return agent + " (" + std::to_string(numbers::round_half_even(free)) + "% free)";
}

dispatch::usage::Evaluator cached_evaluator(double threshold_percent, const AdapterSet& adapters,
                                            const std::optional<UsageConfig>& usage_config) {
  auto families =
      std::make_shared<std::vector<std::pair<std::string, std::optional<std::string>>>>();
  for (const AdapterConfig& a : adapters) families->emplace_back(a.name, a.family);
  return [threshold_percent, families, usage_config](
             const Seat& seat, const std::optional<UsageConfig>&,
             const std::optional<UsageReadResult>&) -> ThresholdEvaluation {
    std::optional<std::string> family;
    for (const auto& [name, fam] : *families) {
      if (name == seat.name) family = fam;
    }
    std::optional<UsageReadResult> reading;
    if (const auto key = profile_key(seat.name, family)) {
      const CliProfile& profile = detail::profile(*key);
      if (detail::reader_opted_in(profile, usage_config)) reading = read_cache(*key);
    }
    if (!reading) {
      const std::string scope = seat.scope.empty() ? "agent:" + seat.name : seat.scope;
      reading = UsageReadResult::unavailable(seat.name, scope, "no cached usage");
    }
    return dispatch::usage::evaluate_threshold(*reading, threshold_percent);
  };
}

ThresholdEvaluation cached_evaluation(const AdapterConfig& adapter, double threshold_percent) {
  const dispatch::usage::Evaluator evaluate =
      cached_evaluator(threshold_percent, AdapterSet{adapter}, try_load_usage_config());
  return evaluate(dispatch::usage_seat(adapter), std::nullopt, std::nullopt);
}

namespace {

std::vector<Successor> walk_candidates(const Json& decision, std::size_t limit) {
  std::vector<Successor> out;
  const Json candidates = decision.value("candidates", Json::array());
  if (!candidates.is_array()) return out;
  for (const Json& c : candidates) {
    if (!c.is_object()) continue;
    const Json agent_value = c.value("agent", Json());
    if (agent_value.is_null()) continue;
    const std::string agent = text::strip(text::py_str(agent_value));
    if (agent.empty()) continue;
    const Json status = c.value("usageStatus", Json());
    if (status == Json("at_threshold")) continue;
    const Json used = c.value("usedPercent", Json());
    const bool known = status == Json("below_threshold") && used.is_number();
    out.push_back(
        Successor{agent, known ? std::optional<double>(used.get<double>()) : std::nullopt, known});
    if (out.size() >= limit) break;
  }
  return out;
}

Json route(const std::string& cli, double threshold_percent, const SuccessorOptions& options) {
  const AdapterSet adapters = dispatch::load_adapters();
  std::vector<std::string> values{cli};
  for (const AdapterConfig& a : adapters) {
    const std::string seat = a.family && !a.family->empty() ? *a.family : a.name;
    if (seat == cli) values.push_back(a.name);
  }
  const policy::OrchestrationPolicy policy = policy::load_policy();
  std::optional<UsageConfig> usage_config = options.usage_config;
  if (!usage_config) usage_config = dispatch::usage::load_usage_config();
  dispatch::SelectOptions select;
  select.required_capabilities = std::vector<std::string>{"general"};
  select.exclude_agents = policy::effective_exclusions(values, &policy, cli);
  select.adapters = adapters;
  select.usage_config = usage_config;
  select.evaluator = options.evaluator
                         ? options.evaluator
                         : cached_evaluator(threshold_percent, adapters, usage_config);
  select.prefer_known_usage = true;
  select.login_state = options.login_state;
  return dispatch::select_agent("continue the current task", select);
}

}  // namespace

std::vector<Successor> eligible_successors(const std::string& cli, double threshold_percent,
                                           const SuccessorOptions& options) {
  Json decision;
  try {
    decision = route(cli, threshold_percent, options);
  } catch (const std::exception&) {
    // No configuration, no free agent or a refusal of the router: nobody to offer.
    return {};
  }
  return walk_candidates(decision, options.limit);
}

std::optional<Successor> pick_successor(const std::string& cli, double threshold_percent) {
  SuccessorOptions options;
  options.limit = 1;
  std::vector<Successor> list = eligible_successors(cli, threshold_percent, options);
  if (list.empty()) return std::nullopt;
  return list.front();
}

}  // namespace kestrova::handoff
