// The end of a job after its final status: the review, the pull request, the
// memory session, the worktree, the job's event and the completion sink.
// Each step is recorded on the job once done, so that a reader that finds an
// end its supervisor left unfinished does only what is left, and each step
// happens once whoever finishes it.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"

namespace kestrova::dispatch::detail {

namespace {

// What a check shows when it was never seen to its end: its process died
// with the supervisor (or never started), and a reader runs no checks.
inline constexpr std::string_view kCheckNotFinished =
    "Not finished: the job's supervisor stopped before its checks had run to their end; checks "
    "are not run again.";
inline constexpr std::string_view kChecksWarning =
    "checks not finished: the job's supervisor stopped before they had run to their end; they "
    "are not run again";
inline constexpr std::string_view kEventWarning = "job event not published: ";

// What the diff summary answers when it has nothing to measure.
Json empty_diff() {
  return Json{{"filesChanged", 0},
              {"insertions", 0},
              {"deletions", 0},
              {"files", Json::array()},
              {"commits", 0}};
}

Json check_runner_failure(const std::string& message) {
  return Json::array({Json{{"name", "check runner"},
                           {"passed", false},
                           {"exitCode", nullptr},
                           {"output", "Check runner error: " + message},
                           {"durationMs", 0}}});
}

std::vector<std::string> check_commands(const Json& meta) {
  std::vector<std::string> checks;
  const Json list = field(meta, "checks");
  if (!list.is_array()) return checks;
  for (const Json& c : list)
    checks.push_back(c.is_string() ? c.get<std::string>() : text::py_str(c));
  return checks;
}

std::string work_dir(const Json& record) {
  std::string cwd = text_field(record, "cwd");
  if (cwd.empty()) cwd = std::filesystem::current_path().string();
  return cwd;
}

DiffOutcome measure_diff(const Json& record) {
  const CompletionHooks& hooks = completion_hooks();
  if (!hooks.diff_summary) return DiffOutcome{empty_diff(), std::nullopt};
  return hooks.diff_summary(work_dir(record), field(record, "baseCommit"));
}

void add_warning(Json& record, std::string_view warning) {
  Json list = field(record, "warnings");
  if (!list.is_array()) list = Json::array();
  if (std::find(list.begin(), list.end(), Json(warning)) == list.end()) list.push_back(warning);
  record["warnings"] = std::move(list);
}

// Who runs the end steps: the supervisor (which runs the checks) or a reader
// that took over an end its supervisor left unfinished (which cannot).
enum class EndRole { kSupervisor, kReader };

// One finisher's pass over the end steps not yet recorded, in their order.
// A step is recorded only while this process still finishes the end; when
// it no longer does, the pass stops and leaves the rest to the finisher.
class JobEnd {
 public:
  JobEnd(std::string job_id, EndRole role, std::string publisher)
      : job_id_(std::move(job_id)), role_(role), publisher_(std::move(publisher)) {}

  Json run() {
    record_ = job_or(job_id_, Json::object());
    if (pending("checks") && !(role_ == EndRole::kSupervisor ? review() : review_left())) {
      return record_;
    }
    if (pending("pullRequest") && !pull_request()) return record_;
    if (pending("memory") && !memory()) return record_;
    if (pending("worktree") && !worktree()) return record_;
    if ((pending("event") || pending("sink")) && !announce()) return record_;
    if (!carried_.empty()) {
      const auto [step, state] = carried_.back();
      carried_.pop_back();
      if (!record(step, state)) return record_;
    }
    return job_or(job_id_, record_);
  }

 private:
  bool pending(std::string_view step) const { return dispatch::job_end_step_due(record_, step); }

  // Writes the step with the steps carried so far; false when this process
  // no longer finishes the end.
  bool record(std::string_view step, std::string_view state,
              const std::function<void(Json&)>& change = {}) {
    const auto carried = std::move(carried_);
    carried_.clear();
    auto [stored, written] = dispatch::record_job_end_step(job_id_, step, state, [&](Json& r) {
      if (change) change(r);
      if (carried.empty()) return;
      Json& steps = r[kEndStepsKey];
      if (!steps.is_object()) steps = Json::object();
      for (const auto& [done, how] : carried) steps[std::string(done)] = std::string(how);
    });
    record_ = std::move(stored);
    return written;
  }

  // A step that wrote nothing of its own, or whose own write already says it
  // happened (the memory state), and that is harmless to do again, is
  // recorded with the next write: a finisher killed before that write has
  // it done again by the next one, which finds nothing more to do.
  void carry(std::string_view step, std::string_view state = kEndStepDone) {
    carried_.emplace_back(step, state);
  }

  // The supervisor's review: the diff and the checks, run here.
  bool review() {
    Json results = Json::array();
    DiffOutcome diff{empty_diff(), std::nullopt};
    try {
      diff = measure_diff(record_);
      if (diff.warning) append_warnings(job_id_, {*diff.warning});
      const std::vector<std::string> checks = check_commands(record_);
      if (!checks.empty()) {
        try {
          const CompletionHooks& hooks = completion_hooks();
          if (!hooks.run_checks) throw RuntimeError("no check runner is installed");
          results = hooks.run_checks(work_dir(record_), checks);
        } catch (const std::exception& e) {
          results = check_runner_failure(e.what());
        }
      }
      kill_point::reached("end.checks");
      return record("checks", kEndStepDone, [&](Json& r) {
        r["checkResults"] = results;
        r["diff"] = diff.summary;
      });
    } catch (...) {
      // Review facts are advisory: the status stands, and the step is said
      // to be unfinished rather than left for a reader to guess at.
    }
    try {
      return record("checks", kEndStepUnfinished);
    } catch (...) {
      return true;  // the next finisher records it
    }
  }

  // What a reader can do of the review: measure the diff. The checks ran in
  // the supervisor, if at all; a reader never runs them (they may take long
  // and run anything), so each requested check says why it has no result.
  bool review_left() {
    DiffOutcome diff{empty_diff(), std::nullopt};
    try {
      diff = measure_diff(record_);
    } catch (...) {
      // An unmeasured diff counts nothing, as in the supervisor's review.
    }
    const std::vector<std::string> checks = check_commands(record_);
    Json results = Json::array();
    for (const std::string& check : checks) {
      results.push_back(Json{{"name", check},
                             {"passed", false},
                             {"exitCode", nullptr},
                             {"output", kCheckNotFinished},
                             {"durationMs", 0},
                             {"timedOut", false}});
    }
    return record("checks", checks.empty() ? kEndStepDone : kEndStepUnfinished, [&](Json& r) {
      r["checkResults"] = results;
      r["diff"] = diff.summary;
      if (diff.warning) add_warning(r, *diff.warning);
      if (!checks.empty()) add_warning(r, kChecksWarning);
    });
  }

  // A pull request already recorded is not asked for again; one asked for
  // but not recorded is asked again, and the publisher finds the one it
  // opened.
  bool pull_request() {
    std::optional<Json> outcome;
    if (!record_.contains("pullRequest")) outcome = pull_request_outcome(record_);
    kill_point::reached("end.pull_request");
    if (!outcome) {
      carry("pullRequest");
      return true;
    }
    return record("pullRequest", kEndStepDone, [&](Json& r) {
      if (!r.contains("pullRequest")) r["pullRequest"] = *outcome;
    });
  }

  // Finalisation is once per session by the record's own memory state.
  bool memory() {
    finalize_memory_if_needed(job_id_);
    kill_point::reached("end.memory");
    carry("memory");
    return true;
  }

  // A worktree judged again after its removal is found gone with its branch,
  // which judges it removed again.
  bool worktree() {
    const std::optional<bool> kept = judge_worktree(job_or(job_id_, record_));
    kill_point::reached("end.worktree");
    if (!kept) {
      carry("worktree");
      return true;
    }
    return record("worktree", kEndStepDone, [&](Json& r) {
      if (!field(r, "worktreeKept").is_boolean()) r["worktreeKept"] = *kept;
    });
  }

  // The terminal event goes out under the id chosen with the final status:
  // a finisher that may follow another one publishes it only when the log
  // does not hold it yet, and hands the logged event to the sink, whose
  // outbox keeps one delivery per event id.
  bool announce() {
    const Json fresh = job_or(job_id_, record_);
    const std::string status = text_field(fresh, "status");
    if (status != "done" && status != "failed") {
      carry("event");  // nothing to announce
      return record("sink", kEndStepDone);
    }
    const bool event_pending = pending("event");
    const std::string type = status == "done" ? "job.completed" : "job.failed";
    Json event_dict;
    try {
      bus::Event event(bus::TypeText(type), publisher_, job_event_payload(fresh),
                       field(fresh, "id"));
      const std::string id = text_field(fresh, kEndEventIdKey);
      event.event_id = id.empty() ? "dispatch-job-end:" + job_id_ + ":" + status : id;
      if (role_ == EndRole::kSupervisor && event_pending) {
        bus::publish_event(event);
        event_dict = event.to_dict();
      } else {
        event_dict = bus::publish_event_once(event).to_dict();
      }
    } catch (const std::exception& e) {
      // An unwritable bus must not fail a finished job: the record says the
      // event and the sink were not reached, and why.
      const std::string why = std::string(kEventWarning) + e.what();
      carry("event", kEndStepUnfinished);
      return record("sink", kEndStepUnfinished, [&](Json& r) { add_warning(r, why); });
    }
    kill_point::reached("end.event");
    // The sink's write says the event went out too: a finisher after a kill
    // between the two finds the event in the log and publishes nothing.
    if (event_pending) carry("event");
    try {
      const CompletionHooks& hooks = completion_hooks();
      if (hooks.deliver_completion_event) hooks.deliver_completion_event(event_dict);
    } catch (...) {
      // The sink keeps what it could not deliver in its outbox.
    }
    kill_point::reached("end.sink");
    return record("sink", kEndStepDone);
  }

  std::string job_id_;
  EndRole role_;
  std::string publisher_;
  Json record_;
  std::vector<std::pair<std::string_view, std::string_view>> carried_;
};

// A cancellation landed before the final write: it owns the job's end, and
// the supervision only closes what it may not have reached yet.
Json end_of_cancelled(const std::string& job_id, const Json& record) {
  if (text_field(record, "status") != "cancelled") return record;
  finalize_memory_if_needed(job_id);
  cleanup_worktree(job_id);
  return job_or(job_id, record);
}

}  // namespace

Json finish_job(const std::string& job_id, const std::string& outcome, const Json& last_result,
                const std::string& publisher_agent) {
  const Json code = field(last_result, "exitCode");
  const Json final_patch{
      {"status", outcome},
      {"exitCode", last_result.is_object() && last_result.contains("exitCode") ? code : Json(-1)},
      {"timedOut", text::truthy(field(last_result, "timedOut"))},
      {"endedAt", dispatch::utc_now()}};
  if (outcome != "done" && outcome != "failed") {
    return end_of_cancelled(job_id, transition(job_id, final_patch, StatusSet{"running"}).first);
  }
  dispatch::JobEndClaim begun = dispatch::begin_job_end(job_id, final_patch);
  if (!begun.hold) return end_of_cancelled(job_id, begun.record);
  kill_point::reached("end.status_written");
  return JobEnd(job_id, EndRole::kSupervisor, publisher_agent).run();
}

Json finish_found_end(const std::string& job_id) {
  const Json record = job_or(job_id, Json::object());
  std::string publisher = text_field(record, "publisherAgent");
  if (publisher.empty()) publisher = "dispatch";
  return JobEnd(job_id, EndRole::kReader, publisher).run();
}

}  // namespace kestrova::dispatch::detail
