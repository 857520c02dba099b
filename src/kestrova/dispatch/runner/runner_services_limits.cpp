// The runner's seam onto usage evaluation, routing, quota classification,
// provider-account cooldowns and the login-error wording.
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/auth.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/agents/routing.hpp"
#include "kestrova/dispatch/runner/runner_services.hpp"
#include "kestrova/dispatch/usage/preemptive.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace kestrova::dispatch::svc {

namespace {

// Recovers the full adapter configuration behind the type-erased `impl`. The cast is unchecked: it
// holds because resolve_adapter stores an AdapterConfig there, so an Adapter built by hand with an
// empty `impl` must not be passed. The reference lives as long as some copy of the adapter keeps
// `impl`.
const AdapterConfig& config_of(const Adapter& adapter) {
  return *static_cast<const AdapterConfig*>(adapter.impl.get());
}

// Same unchecked cast for evaluations: `impl` must come from wrap, which both functions returning
// an Evaluation go through.
const usage::ThresholdEvaluation& evaluation_of(const Evaluation& evaluation) {
  return *static_cast<const usage::ThresholdEvaluation*>(evaluation.impl.get());
}

// A null pointer or a config without `impl` gives none. Otherwise the held record is copied, so
// changes made to `enabled` or the interval on the runner's struct have no effect here.
std::optional<usage::UsageConfig> usage_config_of(const UsageConfig* config) {
  if (config == nullptr || !config->impl) return std::nullopt;
  return *static_cast<const usage::UsageConfig*>(config->impl.get());
}

Json opt_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The runner's view of an evaluation, keeping the record itself for the
// cooldown and skip-reason services.
Evaluation wrap(usage::ThresholdEvaluation evaluation) {
  // The parameter is moved from at once, so every field below is read from `held`, which is itself
  // given away last.
  auto held = std::make_shared<usage::ThresholdEvaluation>(std::move(evaluation));
  Evaluation out;
  out.status = held->status;
  out.reason = opt_json(held->reason);
  out.provider = held->provider;
  out.source = opt_json(held->source);
  out.threshold_percent = held->threshold_percent;
  out.triggering_window =
      held->triggering_window ? held->triggering_window->to_json(true, false) : Json(nullptr);
  out.public_status = usage::public_usage_status(*held);
  out.impl = std::move(held);
  return out;
}

// Keeps "no list" apart from "empty list": null gives none, while [] gives an empty vector.
// Elements that are not strings are rendered as text rather than dropped.
std::optional<std::vector<std::string>> text_list(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(text::py_str(v));
  return out;
}

}  // namespace

Evaluation evaluate_adapter_threshold(const Adapter& adapter, const UsageConfig& config) {
  return wrap(usage::evaluate_adapter_threshold(config_of(adapter), usage_config_of(&config)));
}

Evaluation evaluation_from_map(const Json& stored) {
  // Going through wrap gives a stored evaluation a live `impl`, so the skip-reason and
  // threshold-cooldown functions accept it just like a fresh one.
  return wrap(usage::ThresholdEvaluation::from_json(stored));
}

std::string threshold_skip_reason(const Evaluation& evaluation) {
  return usage::threshold_skip_reason(evaluation_of(evaluation));
}

std::pair<bool, std::optional<std::string>> has_usable_checkpoint(const Json& meta) {
  return usage::has_usable_checkpoint(meta);
}

Json select_agent(const SelectRequest& request) {
  SelectOptions options;
  options.required_capabilities = text_list(request.required_capabilities);
  options.exclude_agents = request.exclude_agents;
  options.usage_config = usage_config_of(request.usage_config);
  options.usage_aware = request.usage_aware;
  options.on_limit = request.on_limit;
  // The default evaluator is the registry's evaluate_adapter_threshold.
  options.prefer_known_usage = request.prefer_known_usage;
  return dispatch::select_agent(request.prompt, options);
}

std::string quota_scope(const Adapter& adapter) {
  return dispatch::quota_scope(config_of(adapter));
}

std::optional<Json> classify_quota_exhaustion(const Adapter& adapter, const std::string& out,
                                              const std::string& err) {
  auto found = dispatch::classify_quota_exhaustion(config_of(adapter), out, err);
  if (!found) return std::nullopt;
  return found->to_json();
}

Json mark_reactive_cooldown(const Adapter& adapter, const std::string& err) {
  const AdapterConfig& config = config_of(adapter);
  // A reset time found in the error text decides the end of the cooldown; without one, the call
  // below uses the adapter's configuration alone.
  if (auto reset = extract_reactive_reset_at(config, err)) {
    return mark_cooling_until(config, *reset, "provider quota exhausted").to_json();
  }
  return mark_cooling(config).to_json();
}

Json mark_threshold_cooldown(const Adapter& adapter, const Evaluation& evaluation) {
  const AdapterConfig& config = config_of(adapter);
  const usage::ThresholdEvaluation& held = evaluation_of(evaluation);
  // Reads the reset time from the held record, because the runner's Evaluation has no field for
  // it.
  if (held.earliest_reset_at) {
    return mark_cooling_until(config, *held.earliest_reset_at, "usage threshold reached").to_json();
  }
  return mark_cooling(config).to_json();
}

std::optional<std::string> cooldown_reason(const Adapter& adapter) {
  return dispatch::cooldown_reason(config_of(adapter));
}

bool looks_like_auth_error(const std::string& text) {
  return dispatch::looks_like_auth_error(std::optional<std::string>(text));
}

}  // namespace kestrova::dispatch::svc
