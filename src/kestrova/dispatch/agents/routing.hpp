// Deterministic capability-based routing for installed CLI agents.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace kestrova::dispatch {

// The capability vocabulary and its heavy subset.
const std::set<std::string>& known_capabilities();
const std::set<std::string>& heavy_capabilities();

inline constexpr double HEADROOM_BONUS_SPAN = 50.0;

// Normalize user-supplied capability names without changing their order:
// trimmed, lower-cased, blanks and repeats dropped.
std::vector<std::string> normalize_capabilities(
    const std::optional<std::vector<std::string>>& values);
// Infer broad work capabilities from a task when the orchestrator supplies
// none; ["general"] when nothing matches.
std::vector<std::string> infer_capabilities(const std::string& prompt);
// Choose low, medium, or high from the task itself.
std::string infer_effort(const std::string& prompt,
                         const std::optional<std::vector<std::string>>& required = std::nullopt);

// The login probe form: a login state or none.
using LoginProbe = std::function<std::optional<std::string>(const AdapterConfig&,
                                                            const std::string& resolved_bin)>;

struct SelectOptions {
  std::optional<std::vector<std::string>> required_capabilities;
  // Agents never picked, by name and by the program they run (any other agent
  // whose bin is the same program is left out too).
  std::optional<std::vector<std::string>> exclude_agents;
  std::optional<AdapterSet> adapters;  // none or empty: load_adapters()
  std::optional<usage::UsageConfig> usage_config;
  bool usage_aware = false;
  std::optional<std::string> on_limit;
  usage::Evaluator evaluator;  // empty: evaluate_adapter_threshold
  bool prefer_known_usage = false;
  LoginProbe login_state;  // empty: cached_login_state
};

// Choose the best installed agent and return an explainable ranked decision.
// RuntimeError "No installed dispatch agents are available. ..." when none
// is available; InvalidArgument "No installed agent matches required
// capabilities ..." when none matches.
json::Json select_agent(const std::string& prompt, const SelectOptions& options = {});

// "42" for a whole number, else %g ("87.5", "33.3333").
std::string format_used_percent(double value);

}  // namespace kestrova::dispatch
