// The job commands: they parse, hand the work to the runner and the job store,
// and print what came back.
#include "kestrova/dispatch/cli/commands.hpp"

#include <optional>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/console.hpp"
#include "kestrova/dispatch/cli/job_text.hpp"
#include "kestrova/dispatch/cli/run_args.hpp"
#include "kestrova/dispatch/completion/review.hpp"
#include "kestrova/dispatch/jobs/job_files.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/policy/orchestration.hpp"

namespace kestrova::dispatch::cli {

namespace {

void print(const std::string& line) {
  console::write_out(line + "\n");
}
void print_err(const std::string& line) {
  console::write_err(line + "\n");
}

std::string str(const Json& record, const char* key) {
  return text::py_str(record.is_object() && record.contains(key) ? record[key] : Json(nullptr));
}

bool is_set(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && text::truthy(record[key]);
}

// The policy is read before any work starts when the runner may route the
// task, so a broken orchestration.json stops the run instead of failing after
// a job was started; a run with a named agent or role never reads it.
std::optional<policy::OrchestrationPolicy> policy_for(const RunOptions& opts) {
  if (opts.role || opts.agent != "auto") return std::nullopt;
  return policy::load_policy();
}

void announce_route(const Json& job, std::optional<policy::OrchestrationPolicy>& policy) {
  if (!is_set(job, "routing")) return;
  if (!policy) policy = policy::load_policy();
  if (policy->announce) print("AUTO ROUTE: " + str(job["routing"], "reason"));
}

std::string worktree_note(const Json& job) {
  return "worktree: " + str(job, "worktreePath") + "  (branch: " + str(job, "branch") + ")";
}

int finish_foreground(const RunOptions& opts, const Json& out) {
  const Json& job = out["job"];
  std::string message = is_set(job, "worktreePath") ? worktree_note(job) + "\n" : "";
  message += is_set(out, "result") ? str(out, "result") : describe_empty_result(job);
  print(message);
  bool passed = true;
  if (!opts.checks.empty()) {
    passed = text::truthy(dispatch::verdict(job).value("passed", Json(false)));
    print(std::string("\nVERDICT: ") + (passed ? "PASS" : "FAIL"));
  }
  const std::string status = str(job, "status");
  if (status == "done" && passed) return 0;
  if (status != "done") {
    print_err("\n[job " + str(job, "id") + " " + status +
              (is_set(job, "timedOut") ? " \u2014 timed out" : "") + ", exit " +
              str(job, "exitCode") + "]");
  }
  return 1;
}

// The record after reconciliation as stored now, or `meta` when it is gone.
Json reconciled_fresh(const Json& meta, const std::string& job_id) {
  Json reconciled = reconcile_job(meta);
  if (reconciled.contains(kUnwrittenChangeKey)) return reconciled;
  std::optional<Json> fresh = get_job(job_id);
  return fresh ? *fresh : meta;
}

// One job's block, or the unreadable line when its record lacks what the
// block needs: one damaged record never hides the others.
std::string block_of(const Json& record, const std::string& job_id) {
  try {
    return fmt_job(record);
  } catch (const NotFound& e) {
    return unreadable_job_line(job_id, std::string("missing key ") + e.what());
  }
}

std::string listed_id(const Json& record) {
  return record.is_object() && record.contains("id") ? text::py_str(record["id"]) : "?";
}

}  // namespace

std::string unreadable_job_line(const std::string& job_id, const std::string& why) {
  return "[" + job_id + "] unreadable job record (" + why + ")";
}

int run_job_command(const Args& rest) {
  const RunOptions opts = parse_run_args(rest);
  std::optional<policy::OrchestrationPolicy> policy = policy_for(opts);
  const Json out = run_task(opts.to_request());
  const Json& job = out["job"];
  announce_route(job, policy);
  if (job.contains("warnings") && job["warnings"].is_array()) {
    for (const Json& w : job["warnings"]) print_err("WARNING: " + text::py_str(w));
  }
  if (!opts.background) return finish_foreground(opts, out);
  std::string message =
      "Started background job " + str(job, "id") + " (agent: " + str(job, "agent") + ").";
  if (is_set(job, "worktreePath")) message += "\n" + worktree_note(job);
  print(message + "\nCheck: kestrova-dispatch status " + str(job, "id"));
  return 0;
}

int status_command(const Args& rest) {
  if (!rest.empty()) {
    std::optional<Json> meta = get_job(rest[0]);
    if (!meta) {
      print_err(no_such_job(rest[0]));
      return 1;
    }
    print(block_of(reconcile_job(*meta), rest[0]));
    return 0;
  }
  std::vector<std::string> unreadable;
  // A lean listing: each settled block is made as its record is read, so a
  // long history never holds its records parsed all at once.
  JobTexts listed = list_job_texts(
      [](const Json& record, TextSource& source) {
        source = fmt_job_source(record);
        return block_of(record, listed_id(record));
      },
      &unreadable, JobTextListing{kDefaultListingFile, true});
  // Damaged records come last, as records without a start time do.
  std::vector<std::string> damaged;
  for (const std::string& id : unreadable) {
    // Read again for its reason: only a damaged record pays for this.
    std::string why = read_job_record(id).problem;
    if (why.empty()) why = "meta.json is not a readable job record";
    damaged.push_back(unreadable_job_line(id, why));
  }
  std::vector<std::string_view> blocks = std::move(listed.texts);
  blocks.insert(blocks.end(), damaged.begin(), damaged.end());
  if (blocks.empty()) {
    print("No jobs yet.");
  } else {
    console::write_out_lines(blocks, listed.utf8);
  }
  return 0;
}

int result_command(const Args& rest) {
  if (rest.empty()) {
    print_err("usage: dispatch result <job-id>");
    return 1;
  }
  const Json data = job_result(rest[0]);
  const Json& meta = data["meta"];
  const Json fresh = reconciled_fresh(meta, str(meta, "id"));
  print(is_set(data, "result") ? str(data, "result") : describe_empty_result(fresh));
  // The result is the agent's own text: the note goes beside it, not into it.
  if (std::string unwritten = unwritten_change_line(fresh); !unwritten.empty()) {
    print_err(text::strip(unwritten));
  }
  return 0;
}

int review_command(const Args& rest) {
  if (rest.empty()) {
    print_err("usage: dispatch review <job-id>");
    return 1;
  }
  std::optional<Json> meta = get_job(rest[0]);
  if (!meta) {
    print_err(no_such_job(rest[0]));
    return 1;
  }
  const Json fresh = reconciled_fresh(*meta, rest[0]);
  std::string review = dispatch::format_review(fresh);
  if (std::string unwritten = unwritten_change_line(fresh); !unwritten.empty()) {
    review += "\n" + text::strip(unwritten);
  }
  print(review);
  return text::truthy(dispatch::verdict(fresh).value("passed", Json(false))) ? 0 : 1;
}

int cancel_command(const Args& rest) {
  if (rest.empty()) {
    print_err("usage: dispatch cancel <job-id>");
    return 1;
  }
  const Json meta = cancel_job(rest[0]);
  std::string answer = "Job " + str(meta, "id") + ": " + str(meta, "status");
  if (std::string unwritten = unwritten_change_line(meta); !unwritten.empty()) {
    answer += "\n" + text::strip(unwritten);
  }
  print(answer);
  return 0;
}

// The detached supervisor of one background job; its outputs are the job's
// supervisor.log.
int supervise_command(const Args& rest) {
  if (rest.empty()) {
    print_err("usage: dispatch _supervise <job-id>");
    return 1;
  }
  supervise_job(rest.front());
  return 0;
}

}  // namespace kestrova::dispatch::cli
