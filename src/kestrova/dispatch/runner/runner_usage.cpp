// The pre-spawn agent check and the usage poll of jobs in on-limit mode "handoff".
#include <future>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"
#include "kestrova/dispatch/usage/preemptive.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace kestrova::dispatch::detail {

namespace {

std::vector<std::string> agents_of(const Json& rows) {
  std::vector<std::string> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (row.is_object() && row.contains("agent") && !row["agent"].is_null()) {
      out.push_back(text::py_str(row["agent"]));
    }
  }
  return out;
}

std::vector<std::string> attempted_agents(const Json& meta) {
  std::vector<std::string> names = agents_of(field(meta, "attempts"));
  for (auto& n : agents_of(field(meta, "usageSkips"))) names.push_back(std::move(n));
  return dedupe(names);
}

bool routed(const Json& meta) {
  return has_value(meta, "routing") || has_value(meta, "handoffRouting");
}

// The failure patch of a check that found no agent to run.
Json blocked_patch(const Json& meta, const Json& skips, const std::string& reason) {
  Json patch{{"usageSkips", skips}, {"handoffBlocked", reason}};
  if (has_value(meta, "worktreePath")) patch["worktreeKept"] = true;
  return patch;
}

}  // namespace

bool preemptive_active(const usage::UsageConfig& usage_config, const Json& on_limit) {
  return usage::preemptive_usage_active(usage_config, opt_text(on_limit));
}

CooldownEntry mark_reactive_cooldown(const AdapterConfig& adapter, const std::string& err) {
  if (auto reset = extract_reactive_reset_at(adapter, err)) {
    return mark_cooling_until(adapter, *reset, "provider quota exhausted");
  }
  return mark_cooling(adapter);
}

CooldownEntry mark_threshold_cooldown(const AdapterConfig& adapter,
                                      const usage::ThresholdEvaluation& evaluation) {
  if (evaluation.earliest_reset_at) {
    return mark_cooling_until(adapter, *evaluation.earliest_reset_at, "usage threshold reached");
  }
  return mark_cooling(adapter);
}

std::optional<std::string> spawn_skip_reason(const AdapterConfig& adapter,
                                             const usage::ThresholdEvaluation& evaluation,
                                             const Json& meta) {
  if (auto cooling = dispatch::cooldown_reason(adapter)) return cooling;
  if (evaluation.status != "at_threshold") return std::nullopt;
  if (!routed(meta)) return std::nullopt;
  if (has_value(meta, "usageSkips") || has_value(meta, "attempts")) {
    return usage::threshold_skip_reason(evaluation);
  }
  if (usage::has_usable_checkpoint(meta).first) return std::nullopt;
  return usage::threshold_skip_reason(evaluation);
}

void record_usage_evaluation(const std::string& job_id,
                             const usage::ThresholdEvaluation& evaluation) {
  Json patch{{"usageEvaluation", usage::public_usage_status(evaluation)}};
  const Json current = job_or(job_id, Json::object());
  if (has_value(current, "handoffs")) {
    const bool unknown = evaluation.status == "unavailable";
    patch["successorUsageUnknown"] = unknown;
    patch["successorUsageUnknownReason"] = unknown ? opt_json(evaluation.reason) : Json(nullptr);
  }
  dispatch::update_job(job_id, patch, detail::StatusSet{"running", "pending"});
}

std::pair<Json, bool> ensure_spawnable_agent(const std::string& job_id, Json meta,
                                             const usage::UsageConfig& usage_config) {
  if (!preemptive_active(usage_config, field(meta, "onLimit"))) return {meta, true};
  std::vector<std::string> attempted = attempted_agents(meta);
  while (true) {
    const AdapterConfig adapter = dispatch::resolve_adapter(text_field(meta, "agent"));
    const usage::ThresholdEvaluation evaluation =
        usage::evaluate_adapter_threshold(usage_seat(adapter), usage_config);
    record_usage_evaluation(job_id, evaluation);
    const auto reason = spawn_skip_reason(adapter, evaluation, meta);
    if (!reason) return {meta, true};
    Json skips = field(meta, "usageSkips");
    if (!skips.is_array()) skips = Json::array();
    skips.push_back(
        Json{{"agent", adapter.name}, {"reason", *reason}, {"at", dispatch::utc_now()}});
    if (!routed(meta)) {
      dispatch::update_job(
          job_id,
          blocked_patch(meta, skips,
                        "explicit agent '" + adapter.name + "' cannot run: " + *reason),
          detail::StatusSet{"running"});
      return {meta, false};
    }
    attempted.push_back(adapter.name);
    attempted = dedupe(attempted);
    Json decision;
    try {
      decision = select_successor(meta, attempted, usage_config);
    } catch (const RuntimeError& e) {
      dispatch::update_job(
          job_id, blocked_patch(meta, skips, std::string("no successor available: ") + e.what()),
          detail::StatusSet{"running"});
      return {meta, false};
    } catch (const InvalidArgument& e) {
      dispatch::update_job(
          job_id, blocked_patch(meta, skips, std::string("no successor available: ") + e.what()),
          detail::StatusSet{"running"});
      return {meta, false};
    }
    const std::string chosen = text_field(decision, "agent");
    Json patch{{"agent", chosen},
               {"role", nullptr},
               {"model", nullptr},
               {"effort", nullptr},
               {"effectiveEffort", nullptr},
               {"usageSkips", skips},
               {"handoffRouting", decision}};
    const Json lease = field(meta, "worktreeLease");
    if (has_value(meta, "worktreePath") && lease.is_object() &&
        field(lease, "state") == Json("owned")) {
      Json moved = lease;
      moved["agent"] = chosen;
      patch["worktreeLease"] = moved;
    }
    meta = dispatch::update_job(job_id, patch, detail::StatusSet{"running"});
    if (text_field(meta, "status") != "running") return {meta, false};
    attempted.push_back(chosen);
    attempted = dedupe(attempted);
  }
}

std::string evaluate_and_check_usage(const std::string& job_id, const AdapterConfig& adapter,
                                     const usage::UsageConfig& usage_config) {
  const auto record = dispatch::get_job(job_id);
  if (!record || text_field(*record, "status") != "running") return "cancelled";
  const usage::ThresholdEvaluation evaluation =
      usage::evaluate_adapter_threshold(usage_seat(adapter), usage_config);
  record_usage_evaluation(job_id, evaluation);
  if (evaluation.status != "at_threshold") return "continue";
  const auto [usable, why] = usage::has_usable_checkpoint(*record);
  if (!usable) {
    dispatch::update_job(job_id, Json{{"preemptiveBlocked", why ? Json(*why) : Json(nullptr)}},
                         detail::StatusSet{"running"});
    return "blocked";
  }
  const Json window = evaluation.triggering_window
                          ? evaluation.triggering_window->to_json(true, false)
                          : Json(nullptr);
  Json trigger{{"provider", evaluation.provider},
               {"window", window},
               {"used_percent", window.is_object() && window.contains("used_percent")
                                    ? window["used_percent"]
                                    : Json(nullptr)},
               {"threshold", evaluation.threshold_percent},
               {"fetched_at", field(usage::public_usage_status(evaluation), "fetched_at")},
               {"source", opt_json(evaluation.source)}};
  dispatch::update_job(job_id, Json{{"pendingTriggerUsage", trigger}},
                       detail::StatusSet{"running"});
  return "handoff";
}

std::string usage_poll(const std::string& job_id, const AdapterConfig& adapter,
                       const usage::UsageConfig& usage_config, const Json& fallback) {
  if (text_field(job_or(job_id, fallback), "status") != "running") return "cancelled";
  std::string action;
  try {
    // A usage read may wait on the network: keep it off the thread that
    // watches the agent.
    auto pending = std::async(std::launch::async, [&] {
      return evaluate_and_check_usage(job_id, adapter, usage_config);
    });
    action = pending.get();
  } catch (const std::exception&) {
    return "continue";
  }
  const auto after = dispatch::get_job(job_id);
  if (!after || text_field(*after, "status") != "running") return "cancelled";
  return action;
}

}  // namespace kestrova::dispatch::detail
