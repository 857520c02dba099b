// The fleet snapshot: one bounded, allow-listed, read-only projection of an
// orchestrator owner's jobs, agent seats, unread outcomes and pending holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::fleet {

using json::Json;

inline constexpr const char* kContract = "kestrova.fleet.snapshot";
inline constexpr int SCHEMA_VERSION = 1;
inline constexpr int DEFAULT_LIMIT = 50;
inline constexpr int MAX_LIMIT = 200;

// The contract record for `owner` (a text, trimmed and checked as decision
// holds check it) with at most `limit` (an integer 1..200) entries per
// section. Fails with InvalidArgument for a bad limit (checked first) or
// owner, with the decision-hold state error, a lock time-out or the job
// listing's errors; never returns a partial record.
Json build_fleet_snapshot(const Json& owner, const Json& limit = DEFAULT_LIMIT);

// The quota services of the quota-handoff core, which the agents section asks
// for cached readings only. Each unset member falls back to "not available in
// this build": no CLI profile, no refresh, no hint, and an unavailable reading.
struct QuotaServices {
  // The CLI profile key of an adapter (its name, else its family), or none.
  std::function<std::optional<std::string>(const dispatch::AdapterConfig&)> profile_key;
  // Starts a throttled background refresh of the CLI's usage cache; never blocks.
  std::function<bool(const std::string& cli)> refresh_usage_in_background;
  // The threshold evaluation of the adapter's cached reading (at most 600 s old),
  // or of an unavailable one; never reads a provider.
  std::function<dispatch::usage::ThresholdEvaluation(const dispatch::AdapterConfig&,
                                                     double threshold)>
      cached_evaluation;
  // A short reason why the CLI's usage is unknown, or none.
  std::function<std::optional<std::string>(const std::string& cli)> usage_hint;
};
// Installs the services (start-up wiring; tests install fakes).
void set_quota_services(QuotaServices services);

namespace detail {

using dispatch::JobRecord;

// `limit` when it is an integer (not a boolean) from 1 to 200, else
// InvalidArgument "limit must be an integer between 1 and 200".
int validated_limit(const Json& limit);
// The job's owner: its `publisherAgent` when that is a non-empty text, else "dispatch".
std::string owner_of(const Json& job);

// The trimmed text when `value` is text of 1..`max_length` code points matching
// the identifier pattern, else null.
Json safe_identifier(const Json& value, std::size_t max_length = 100);
// `value` when it is an integer (not a boolean) of at least 0, else null.
Json safe_non_negative_int(const Json& value);
// `value` unchanged when it is text of at most 64 code points that reads as an
// ISO-8601 date or date-time, else null.
Json safe_timestamp(const Json& value);
// {items: the first `limit` of `items`, count, truncated}.
Json bounded_section(const std::vector<Json>& items, int limit);

// The per-section item maps of one job record; never fail on its content.
Json job_projection(const Json& job);
Json worktree_projection(const Json& job);
Json check_projection(const Json& job);
Json pull_request_projection(const Json& job);
// The first printable line of the job's public task, at most 120 code points
// (119 and "…" when longer), or none.
std::optional<std::string> first_task_line(const Json& job);
// The job's start instant; year 1 for a missing or unreadable `startedAt`.
time::TimePoint started_at(const Json& job);

// The agents section in two steps: what the adapters, the usage settings and
// the cached quotas give (`prepare`, which `section` runs when nothing ran it
// before), then the owner's jobs. Neither step fails.
class AgentRows {
 public:
  explicit AgentRows(int limit) : limit_(limit) {}
  void prepare();
  bool prepared() const noexcept { return prepared_; }
  // The section for the owner's jobs (in list order; only running ones count,
  // so the caller may pass just the active ones).
  Json section(const std::vector<JobRecord>& owned_jobs);

  // One agent's row before its running jobs are counted.
  struct Row {
    std::string name;  // the adapter's
    Json agent;
    std::string display_name;
    Json quota;
  };

 private:
  int limit_;
  bool prepared_ = false;
  bool unavailable_ = false;  // the adapters could not be read
  // Each seat's member and the family whose row gets its jobs.
  std::vector<std::pair<std::string, std::string>> members_;
  std::vector<Row> rows_;  // in the adapters' order
};
// The agents section for the owner's jobs, made in one go.
Json agents_section(const std::vector<JobRecord>& owned_jobs, int limit);
// The quota projection of one adapter against `threshold` (none: unknown shape).
Json agent_quota(const dispatch::AdapterConfig& adapter, std::optional<double> threshold);

}  // namespace detail

}  // namespace kestrova::fleet
