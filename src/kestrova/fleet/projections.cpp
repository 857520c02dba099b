// The per-job item maps of the snapshot: every value bounded, allow-listed or
// null, so no prompt, path, command, output or failure reason leaves a record.
#include <array>

#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/completion/publish_text.hpp"
#include "kestrova/fleet/fleet.hpp"

namespace kestrova::fleet::detail {

namespace {

constexpr std::size_t kTaskLineMax = 120;

constexpr std::array<const char*, 5> kJobStatuses = {"running", "pending", "done", "cancelled",
                                                     "failed"};
constexpr std::array<const char*, 3> kLeaseStates = {"owned", "running", "released"};
constexpr std::array<const char*, 2> kExecutionModes = {"orchestrator", "worker"};

const regex::Regex& github_pr_url() {
  static const regex::Regex pattern(
      "https://github\\.com/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+/pull/[1-9][0-9]*");
  return pattern;
}

// Why a handed-over job's successor usage is unknown: a closed set of phrases,
// never a provider's free text.
const regex::Regex& successor_reason_pattern() {
  static const regex::Regex pattern(
      "(?:codex |claude |cursor |grok |antigravity |opencode )?(?:provider request failed(?: "
      "\\((?:HTTP [1-5][0-9]{2}|timeout|transport error)\\))?|usage reader failed|usage checks "
      "disabled|usage unavailable|usage reader not configured|credentials "
      "unavailable|credentials unauthenticated|auth source missing)");
  return pattern;
}

const Json& field(const Json& job, const char* key) {
  static const Json null_value;
  auto it = job.find(key);
  return it == job.end() ? null_value : *it;
}

template <std::size_t N>
Json one_of(const Json& value, const std::array<const char*, N>& vocabulary) {
  if (!value.is_string()) return nullptr;
  for (const char* word : vocabulary) {
    if (value == word) return value;
  }
  return nullptr;
}

bool truth(const Json& job, const char* key) {
  return text::truthy(field(job, key));
}

Json job_id(const Json& job) {
  return safe_identifier(field(job, "id"), 64);
}

Json successor_reason(const Json& job) {
  if (!truth(job, "successorUsageUnknown")) return nullptr;
  const Json& reason = field(job, "successorUsageUnknownReason");
  if (reason.is_string() && successor_reason_pattern().full_match(reason.get<std::string>())) {
    return reason;
  }
  return "usage unavailable";
}

std::size_t list_size(const Json& value) {
  return value.is_array() ? value.size() : 0;
}

}  // namespace

Json job_projection(const Json& job) {
  Json item = Json::object();
  item["job_id"] = job_id(job);
  item["agent"] = safe_identifier(field(job, "agent"));
  item["role"] = safe_identifier(field(job, "role"));
  item["status"] = one_of(field(job, "status"), kJobStatuses);
  item["model"] = safe_identifier(field(job, "model"));
  item["execution_mode"] = one_of(field(job, "executionMode"), kExecutionModes);
  item["delegation_depth"] = safe_non_negative_int(field(job, "delegationDepth"));
  item["write"] = truth(job, "write");
  item["started_at"] = safe_timestamp(field(job, "startedAt"));
  item["ended_at"] = safe_timestamp(field(job, "endedAt"));
  item["timed_out"] = truth(job, "timedOut");
  item["successor_usage_unknown"] = truth(job, "successorUsageUnknown");
  item["successor_usage_unknown_reason"] = successor_reason(job);
  return item;
}

Json worktree_projection(const Json& job) {
  const Json& lease_value = field(job, "worktreeLease");
  const Json lease = lease_value.is_object() ? lease_value : Json::object();
  const Json& kept = field(job, "worktreeKept");
  Json item = Json::object();
  item["job_id"] = job_id(job);
  item["branch"] = safe_identifier(field(job, "branch"), 200);
  item["kept"] = kept.is_boolean() ? kept : Json(nullptr);
  item["lease_state"] = one_of(field(lease, "state"), kLeaseStates);
  item["lease_agent"] = safe_identifier(field(lease, "agent"));
  item["lease_attempt"] = safe_non_negative_int(field(lease, "attempt"));
  return item;
}

Json check_projection(const Json& job) {
  const Json& results = field(job, "checkResults");
  const std::size_t requested = list_size(field(job, "checks"));
  const std::size_t completed = list_size(results);
  std::size_t passed = 0;
  std::size_t timed_out = 0;
  for (std::size_t i = 0; i < completed; ++i) {
    const Json& result = results[i];
    if (!result.is_object()) continue;
    if (field(result, "passed") == true) ++passed;
    if (field(result, "timedOut") == true) ++timed_out;
  }
  const std::size_t failed = completed - passed;
  std::string status = "passed";
  if (failed > 0) {
    status = "failed";
  } else if (completed < requested) {
    const Json& s = field(job, "status");
    status = (s == "running" || s == "pending") ? "pending" : "incomplete";
  }
  Json item = Json::object();
  item["job_id"] = job_id(job);
  item["status"] = status;
  item["requested_count"] = requested;
  item["completed_count"] = completed;
  item["passed_count"] = passed;
  item["failed_count"] = failed;
  item["timed_out_count"] = timed_out;
  return item;
}

Json pull_request_projection(const Json& job) {
  const Json& pr_value = field(job, "pullRequest");
  const Json pr = pr_value.is_object() ? pr_value : Json::object();
  const bool opened = field(pr, "opened") == true;
  const Json& url = field(pr, "url");
  Json item = Json::object();
  item["job_id"] = job_id(job);
  item["status"] = opened ? "opened" : "skipped";
  item["url"] = opened && url.is_string() && github_pr_url().full_match(url.get<std::string>())
                    ? url
                    : Json(nullptr);
  item["existing"] = opened && text::truthy(field(pr, "existing"));
  return item;
}

std::optional<std::string> first_task_line(const Json& job) {
  const Json& task_prompt = field(job, "taskPrompt");
  const Json& source = text::truthy(task_prompt) ? task_prompt : field(job, "prompt");
  if (!source.is_string()) return std::nullopt;
  const std::optional<std::string> task = dispatch::public_task(source.get<std::string>());
  if (!task) return std::nullopt;
  for (const std::string& line : text::splitlines(*task)) {
    std::string printable;
    for (char32_t cp : text::to_code_points(line)) {
      if (text::is_printable(cp)) text::append_utf8(printable, cp);
    }
    std::string stripped = text::strip(printable);
    if (stripped.empty()) continue;
    if (text::length(stripped) <= kTaskLineMax) return stripped;
    return text::prefix(stripped, kTaskLineMax - 1) + "\u2026";
  }
  return std::nullopt;
}

time::TimePoint started_at(const Json& job) {
  static const time::TimePoint floor = time::parse_iso("0001-01-01T00:00:00+00:00").instant;
  const Json stamp = safe_timestamp(field(job, "startedAt"));
  if (stamp.is_null()) return floor;
  auto parsed = time::try_parse_iso(stamp.get<std::string>());
  return parsed ? parsed->instant : floor;
}

}  // namespace kestrova::fleet::detail
