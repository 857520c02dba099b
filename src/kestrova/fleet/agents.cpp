// The agents section: one row per enabled, installed agent CLI with what it is
// running for the owner and the cached quota of its provider seat. Nothing
// here may fail the snapshot, and no provider is ever read on this path.
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/dispatch/usage/evaluate.hpp"
#include "kestrova/fleet/fleet.hpp"

namespace kestrova::fleet {

namespace {

constexpr std::size_t kDisplayNameMax = 40;

std::mutex services_mu;
QuotaServices services;

QuotaServices current_services() {
  std::lock_guard lock(services_mu);
  return services;
}

dispatch::usage::ThresholdEvaluation no_cached_usage(const dispatch::AdapterConfig& adapter,
                                                     double threshold) {
  const std::string scope = adapter.quotaScope && !adapter.quotaScope->empty()
                                ? *adapter.quotaScope
                                : "agent:" + adapter.name;
  return dispatch::usage::evaluate_threshold(
      dispatch::usage::UsageReadResult::unavailable(adapter.name, scope, "no cached usage"),
      threshold);
}

Json unknown_quota() {
  Json quota = Json::object();
  quota["usage_known"] = false;
  quota["free_percent"] = nullptr;
  quota["reset_at"] = nullptr;
  quota["at_threshold"] = false;
  return quota;
}

std::optional<double> threshold_or_none() {
  try {
    return dispatch::usage::effective_reserve_percent(dispatch::usage::load_usage_config());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string display_name(const dispatch::AdapterConfig& adapter, const std::string& agent) {
  const std::string& raw =
      adapter.displayName && !adapter.displayName->empty() ? *adapter.displayName : adapter.name;
  std::string printable;
  for (char32_t cp : text::to_code_points(raw)) {
    if (text::is_printable(cp)) text::append_utf8(printable, cp);
  }
  std::string name = text::prefix(text::strip(printable), kDisplayNameMax);
  return name.empty() ? agent : name;
}

// The members of a seat: an adapter named by another's `family`, when that
// family is enabled, gives its running jobs to the family's row and gets none
// of its own. Each member with its family, in the adapters' order.
std::vector<std::pair<std::string, std::string>> seat_members(
    const dispatch::AdapterSet& adapters) {
  std::set<std::string> enabled;
  for (const auto& adapter : adapters) {
    if (adapter.enabled) enabled.insert(adapter.name);
  }
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& adapter : adapters) {
    if (!adapter.family || adapter.family->empty() || *adapter.family == adapter.name) continue;
    if (!enabled.contains(*adapter.family)) continue;
    members.emplace_back(adapter.name, *adapter.family);
  }
  return members;
}

// The running jobs of each agent, a member's given to its family.
std::map<std::string, std::vector<const Json*>> running_by_seat(
    const std::vector<std::pair<std::string, std::string>>& members,
    const std::vector<dispatch::JobRecord>& owned_jobs) {
  std::map<std::string, std::vector<const Json*>> running;
  for (const dispatch::JobRecord& job : owned_jobs) {
    auto status = job->find("status");
    auto agent = job->find("agent");
    if (status == job->end() || *status != "running") continue;
    if (agent == job->end() || !agent->is_string()) continue;
    running[agent->get<std::string>()].push_back(job.get());
  }
  for (const auto& [member, family] : members) {
    std::vector<const Json*>& family_jobs = running[family];
    auto moved = running.find(member);
    if (moved == running.end()) continue;
    std::vector<const Json*> jobs = std::move(moved->second);
    running.erase(moved);
    family_jobs.insert(family_jobs.end(), jobs.begin(), jobs.end());
  }
  return running;
}

// The row of one adapter before its jobs are counted, or none when it gets
// no row.
std::optional<detail::AgentRows::Row> agent_base(const dispatch::AdapterConfig& adapter,
                                                 std::optional<double> threshold) {
  if (!adapter.enabled) return std::nullopt;
  if (dispatch::canonical_agent_name(adapter.name) != adapter.name) return std::nullopt;
  if (!dispatch::resolve_bin(adapter.bin)) return std::nullopt;
  Json agent = detail::safe_identifier(adapter.name);
  if (agent.is_null()) return std::nullopt;
  Json quota;
  try {
    quota = detail::agent_quota(adapter, threshold);
  } catch (const std::exception&) {
    quota = detail::agent_quota(adapter, std::nullopt);
  }
  std::string name = display_name(adapter, agent.get<std::string>());
  return detail::AgentRows::Row{adapter.name, std::move(agent), std::move(name), std::move(quota)};
}

// The row of `base` with the running jobs of its agent.
Json agent_row(const detail::AgentRows::Row& base,
               const std::map<std::string, std::vector<const Json*>>& running) {
  static const std::vector<const Json*> none;
  auto found = running.find(base.name);
  const std::vector<const Json*>& jobs = found == running.end() ? none : found->second;
  const Json* newest = nullptr;
  time::TimePoint newest_start{};
  for (const Json* job : jobs) {
    const time::TimePoint start = detail::started_at(*job);
    if (!newest || start > newest_start) {
      newest = job;
      newest_start = start;
    }
  }
  Json row = Json::object();
  row["agent"] = base.agent;
  row["display_name"] = base.display_name;
  row["running_count"] = jobs.size();
  std::optional<std::string> task;
  if (newest) task = detail::first_task_line(*newest);
  row["current_task"] = task ? Json(*task) : Json(nullptr);
  for (const auto& [key, value] : base.quota.items()) row[key] = value;
  return row;
}

}  // namespace

void set_quota_services(QuotaServices replacement) {
  std::lock_guard lock(services_mu);
  services = std::move(replacement);
}

namespace detail {

Json agent_quota(const dispatch::AdapterConfig& adapter, std::optional<double> threshold) {
  if (!threshold) return unknown_quota();
  const QuotaServices quota_services = current_services();
  std::optional<std::string> key;
  if (quota_services.profile_key) key = quota_services.profile_key(adapter);
  if (key && quota_services.refresh_usage_in_background) {
    quota_services.refresh_usage_in_background(*key);
  }
  const dispatch::usage::ThresholdEvaluation evaluation =
      quota_services.cached_evaluation ? quota_services.cached_evaluation(adapter, *threshold)
                                       : no_cached_usage(adapter, *threshold);
  const auto& windows = evaluation.windows;
  if (evaluation.status == "unavailable" || windows.empty()) {
    Json quota = unknown_quota();
    std::optional<std::string> note;
    if (key && quota_services.usage_hint) note = quota_services.usage_hint(*key);
    quota["usage_note"] = note ? Json(*note) : Json(nullptr);
    return quota;
  }
  const dispatch::usage::UsageWindow* tightest = &windows.front();
  for (const auto& window : windows) {
    if (window.used_percent > tightest->used_percent) tightest = &window;
  }
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  double free = std::nearbyint(100.0 - tightest->used_percent);
  free = std::min(100.0, std::max(0.0, free));
  Json quota = Json::object();
  quota["usage_known"] = true;
  quota["free_percent"] = static_cast<std::int64_t>(free);
  quota["reset_at"] = tightest->reset_at ? Json(time::iso_utc(*tightest->reset_at)) : Json(nullptr);
  quota["at_threshold"] = evaluation.status == "at_threshold";
  return quota;
}

void AgentRows::prepare() {
  if (prepared_) return;
  prepared_ = true;
  dispatch::AdapterSet adapters;
  try {
    adapters = dispatch::load_adapters();
  } catch (const std::exception&) {
    unavailable_ = true;
    return;
  }
  const std::optional<double> threshold = threshold_or_none();
  members_ = seat_members(adapters);
  std::set<std::string> member_names;
  for (const auto& member : members_) member_names.insert(member.first);
  for (const auto& adapter : adapters) {
    if (member_names.contains(adapter.name)) continue;
    try {
      if (auto row = agent_base(adapter, threshold)) rows_.push_back(std::move(*row));
    } catch (const std::exception&) {
      // One adapter that cannot be shown leaves the other rows alone.
    }
  }
}

Json AgentRows::section(const std::vector<JobRecord>& owned_jobs) {
  prepare();
  if (unavailable_) {
    Json section = bounded_section({}, limit_);
    section["unavailable"] = true;
    return section;
  }
  const std::map<std::string, std::vector<const Json*>> running =
      running_by_seat(members_, owned_jobs);
  std::vector<Json> rows;
  for (const Row& base : rows_) {
    try {
      rows.push_back(agent_row(base, running));
    } catch (const std::exception&) {
      // One adapter that cannot be shown leaves the other rows alone.
    }
  }
  return bounded_section(rows, limit_);
}

Json agents_section(const std::vector<JobRecord>& owned_jobs, int limit) {
  AgentRows rows(limit);
  return rows.section(owned_jobs);
}

}  // namespace detail

}  // namespace kestrova::fleet
