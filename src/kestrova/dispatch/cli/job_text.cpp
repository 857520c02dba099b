// The status text of one job: header, prompt and what the record says of its fate.
#include "kestrova/dispatch/cli/job_text.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/completion/review.hpp"
#include "kestrova/dispatch/jobs/job_files.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::cli {

namespace {

constexpr std::size_t kPromptChars = 100;
constexpr std::size_t kReasonChars = 200;
constexpr const char* kEllipsis = "\u2026";

const Json& null_json() {
  static const Json null = nullptr;
  return null;
}

// The member `key` of `obj`, or null when `obj` is not a map or lacks it.
const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) return null_json();
  auto it = obj.find(key);
  return it == obj.end() ? null_json() : *it;
}

bool is_set(const Json& obj, const char* key) {
  return text::truthy(member(obj, key));
}

// Present and not null: the test of the two keys where 0 counts.
bool present(const Json& obj, const char* key) {
  return !member(obj, key).is_null();
}

// A key the text cannot do without; its absence is the record's fault.
const Json& required(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) throw NotFound("'" + std::string(key) + "'");
  return obj[key];
}

std::string str(const Json& value) {
  return text::py_str(value);
}

// Cuts `s` to `limit` code points, marking the cut.
std::string excerpt(const std::string& s, std::size_t limit) {
  if (text::length(s) <= limit) return s;
  return text::prefix(s, limit) + kEllipsis;
}

// A record list that is missing or null counts as empty.
const Json& list_of(const Json& m, const char* key) {
  static const Json empty = Json::array();
  const Json& v = member(m, key);
  return v.is_array() ? v : empty;
}

std::string header(const Json& m) {
  std::string line = "[" + str(required(m, "id")) + "] ";
  const std::string agent = str(required(m, "agent"));
  if (is_set(m, "role")) {
    line += agent + " (role: " + str(m["role"]) + ")";
  } else if (is_set(m, "routing")) {
    line += agent + " (auto)";
  } else {
    line += agent;
  }
  line += " \u2014 " + str(required(m, "status"));
  if (present(m, "exitCode")) {
    line += " (exit " + str(m["exitCode"]) + (is_set(m, "timedOut") ? ", TIMED OUT" : "") + ")";
  }
  if (is_set(m, "checkResults")) {
    line += "  verdict: ";
    line += text::truthy(member(dispatch::verdict(m), "passed")) ? "pass" : "fail";
  }
  return line;
}

std::string prompt_excerpt(const Json& m) {
  if (is_set(m, "taskPrompt")) return excerpt(str(m["taskPrompt"]), kPromptChars);
  if (is_set(m, "prompt")) return excerpt(str(m["prompt"]), kPromptChars);
  return "";
}

void failure_lines(const Json& m, std::vector<std::string>& lines) {
  if (str(m["status"]) != "failed") return;
  const std::string id = str(m["id"]);
  // The agent's last words are no reason when its supervisor died before it
  // learnt how the agent ended: the job failed for that.
  if (stopped_before_agent_exit(m)) {
    lines.push_back(std::string("  reason: ") + kSupervisorStoppedReason);
  } else if (std::optional<std::string> reason = failure_reason(id); reason && !reason->empty()) {
    lines.push_back("  reason: " + *reason);
  }
  lines.push_back("  full output: kestrova-dispatch result " + id);
}

void outcome_lines(const Json& m, std::vector<std::string>& lines) {
  if (is_set(m, "worktreePath") && is_set(m, "worktreeKept")) {
    // The record keeps saying the job kept it; a worktree the user merged and
    // removed since is said to be gone, so nobody goes looking for it.
    const std::string path = str(m["worktreePath"]);
    std::error_code ec;
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    lines.push_back("  worktree kept: " + path + " (branch " + str(required(m, "branch")) +
                    (gone ? "; its folder is gone)" : ")"));
  }
  const Json& pr = member(m, "pullRequest");
  if (is_set(pr, "opened")) {
    lines.push_back("  pull request: " + (is_set(pr, "url") ? str(pr["url"]) : "(opened)"));
  } else if (is_set(pr, "reason")) {
    lines.push_back("  pull request skipped: " + str(pr["reason"]));
  }
  if (is_set(m, "routing")) lines.push_back("  route: " + str(required(m["routing"], "reason")));
}

void attempt_lines(const Json& m, std::vector<std::string>& lines) {
  if (is_set(m, "attempts")) {
    std::vector<std::string> parts;
    for (const Json& a : list_of(m, "attempts")) {
      parts.push_back(str(member(a, "agent")) + ":" + str(member(a, "status")));
    }
    lines.push_back("  attempts: " + text::join(parts, " -> "));
  }
  for (const Json& h : list_of(m, "handoffs")) {
    lines.push_back("  handoff: " + str(member(h, "from")) + " -> " + str(member(h, "to")) + " (" +
                    str(member(h, "reason")) + ")");
  }
  if (is_set(m, "handoffBlocked"))
    lines.push_back("  handoff stopped: " + str(m["handoffBlocked"]));
  if (is_set(m, "successorUsageUnknown")) {
    lines.push_back("  successor usage unknown: " + (is_set(m, "successorUsageUnknownReason")
                                                         ? str(m["successorUsageUnknownReason"])
                                                         : std::string("usage unavailable")));
  }
  if (is_set(m, "preemptiveBlocked")) {
    lines.push_back("  pre-emptive blocked: " + str(m["preemptiveBlocked"]));
  }
}

std::string usage_summary(const Json& u) {
  std::string out = (u.contains("status") ? str(u["status"]) : std::string("unknown")) + " (" +
                    (is_set(u, "account_scope") ? str(u["account_scope"]) : std::string("unknown"));
  if (present(u, "threshold_percent")) out += " @ " + str(u["threshold_percent"]) + "%";
  return out + ")";
}

void usage_lines(const Json& m, std::vector<std::string>& lines) {
  for (const Json& skip : list_of(m, "usageSkips")) {
    lines.push_back("  usage skip: " + str(member(skip, "agent")) + " (" +
                    str(member(skip, "reason")) + ")");
  }
  if (is_set(m, "usageEvaluation"))
    lines.push_back("  usage: " + usage_summary(m["usageEvaluation"]));
  if (is_set(m, "quotaFailure")) {
    const Json& q = m["quotaFailure"];
    std::string line = "  quota exhausted: " + (is_set(q, "scope") ? str(q["scope"]) : "unknown");
    if (is_set(q, "cooldownUntil")) line += "; cooling until " + str(q["cooldownUntil"]);
    lines.push_back(line);
  }
  if (is_set(m, "cancellationWarning"))
    lines.push_back("  warning: " + str(m["cancellationWarning"]));
  for (const Json& w : list_of(m, "warnings")) lines.push_back("  warning: " + str(w));
}

bool is_runner_diagnostic(const std::string& line) {
  return text::starts_with(line, "[dispatch]") || text::starts_with(line, "stderr:") ||
         text::starts_with(line, "stderr was empty");
}

}  // namespace

std::string fmt_job(const Json& m) {
  std::vector<std::string> lines{header(m), "  prompt: " + prompt_excerpt(m)};
  failure_lines(m, lines);
  outcome_lines(m, lines);
  attempt_lines(m, lines);
  usage_lines(m, lines);
  if (std::string unwritten = unwritten_change_line(m); !unwritten.empty()) {
    lines.push_back(std::move(unwritten));
  }
  return text::join(lines, "\n");
}

TextSource fmt_job_source(const Json& m) {
  if (is_set(m, "checkResults") && is_set(m, "write") && member(m, "diff").is_null()) {
    return TextSource::kMore;
  }
  return member(m, "status") == "failed" ? TextSource::kRecordAndResult : TextSource::kRecord;
}

std::optional<std::string> failure_reason(const std::string& job_id) {
  // Only the start: the reason is the agent's first line, and a result of
  // any size costs no more than that.
  const std::optional<std::string> content = read_job_result_head(job_id);
  if (!content) return std::nullopt;
  for (const std::string& raw : text::splitlines(text::decode_utf8_replace(*content))) {
    std::string line = text::strip(raw);
    if (line.empty() || is_runner_diagnostic(line)) continue;
    return excerpt(line, kReasonChars);
  }
  return std::nullopt;
}

}  // namespace kestrova::dispatch::cli
