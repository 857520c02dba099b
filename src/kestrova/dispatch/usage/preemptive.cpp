// Whether an agent may start now, and whether a running job can be handed on.
#include "kestrova/dispatch/usage/preemptive.hpp"

#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/memory/maintenance.hpp"

namespace kestrova::dispatch::usage {

namespace {

constexpr const char* kCheckpointKeys[] = {"status",  "decisions", "files_changed", "tests",
                                           "pending", "blockers",  "durable_facts"};

std::pair<bool, std::optional<std::string>> refuse(const char* why) {
  return {false, std::string(why)};
}

}  // namespace

bool preemptive_usage_active(const std::optional<UsageConfig>& usage_config,
                             const std::optional<std::string>& on_limit) {
  UsageConfig config = usage_config ? *usage_config : load_usage_config();
  return config.enabled && on_limit && *on_limit == "handoff";
}

std::optional<std::string> preflight_skip_reason(const Seat& seat,
                                                 const PreflightOptions& options) {
  if (seat.cooling) {
    if (auto cooling = seat.cooling(); cooling && !cooling->empty()) return cooling;
  }
  std::optional<ThresholdEvaluation> evaluation = options.evaluation;
  if (!evaluation) {
    // Usage reading switched off means no provider is asked, for any reason.
    UsageConfig config = options.usage_config ? *options.usage_config : load_usage_config();
    if (!config.enabled) return std::nullopt;
    evaluation = options.evaluator
                     ? options.evaluator(seat, options.usage_config, options.result)
                     : evaluate_adapter_threshold(seat, options.usage_config, options.result);
  }
  if (evaluation->status == "at_threshold") return threshold_skip_reason(*evaluation);
  return std::nullopt;
}

std::string threshold_skip_reason(const ThresholdEvaluation& evaluation) {
  if (!evaluation.triggering_window) return "usage at threshold";
  const UsageWindow& w = *evaluation.triggering_window;
  return "usage at threshold (" + numbers::format_fixed(w.used_percent, 1) + "% on " + w.label +
         ")";
}

std::pair<bool, std::optional<std::string>> has_usable_checkpoint(const json::Json& meta) {
  auto sid = meta.is_object() ? meta.find("memorySessionId") : meta.end();
  if (!meta.is_object() || sid == meta.end() || sid->is_null() ||
      (sid->is_string() && sid->get_ref<const std::string&>().empty()))
    return refuse("no memory session checkpoint available");
  try {
    json::Json session_id = sid->is_string() ? *sid : json::Json(text::py_str(*sid));
    json::Json shown = memory::memory_show(session_id);
    json::Json checkpoints = shown.is_object() && shown.contains("checkpoints")
                                 ? shown["checkpoints"]
                                 : json::Json::array();
    if (!text::truthy(checkpoints)) checkpoints = json::Json::array();
    if (!checkpoints.is_array()) return refuse("checkpoint unavailable");
    if (checkpoints.empty() || !checkpoints.back().is_object())
      return refuse("no checkpoint recorded for this attempt");
    const json::Json& newest = checkpoints.back();
    bool any_present = false, any_content = false;
    for (const char* key : kCheckpointKeys) {
      auto it = newest.find(key);
      if (it == newest.end()) continue;
      any_present = true;
      if (text::truthy(*it)) any_content = true;
    }
    if (!any_present) return refuse("checkpoint has no actionable fields");
    if (!any_content) return refuse("checkpoint is empty");
  } catch (const std::exception&) {
    return refuse("checkpoint unavailable");
  }
  return {true, std::nullopt};
}

json::Json public_usage_status(const ThresholdEvaluation& evaluation) {
  return evaluation.to_public_dict();
}

}  // namespace kestrova::dispatch::usage
