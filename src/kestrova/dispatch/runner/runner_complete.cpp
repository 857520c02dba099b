// The end of a job: its final status, review facts, pull request, memory
// session, worktree, and the job events on the bus and to the completion sink.
#include <filesystem>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/dispatch/jobs/worktree.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"

namespace kestrova::dispatch {

namespace {
CompletionHooks& hooks_slot() {
  static CompletionHooks hooks;
  return hooks;
}
}  // namespace

void set_completion_hooks(CompletionHooks hooks) {
  hooks_slot() = std::move(hooks);
}
const CompletionHooks& completion_hooks() {
  return hooks_slot();
}

void install_runner_hooks() {
  set_finalize_dispatch_memory_hook(
      [](const std::string& job_id) { finalize_dispatch_memory(job_id); });
  set_orphan_worktree_hook([](const std::string& job_id) { detail::cleanup_worktree(job_id); });
  set_job_end_hook([](const std::string& job_id) { return detail::finish_found_end(job_id); });
}

}  // namespace kestrova::dispatch

namespace kestrova::dispatch::detail {

std::optional<Json> pull_request_outcome(const Json& meta) {
  if (text_field(meta, "status") != "done") return std::nullopt;
  Json outcome;
  try {
    const CompletionHooks& hooks = completion_hooks();
    // Without a publisher the job behaves as under the default mode.
    outcome = hooks.open_pull_request
                  ? hooks.open_pull_request(meta)
                  : Json{{"opened", false}, {"reason", "on_complete is 'branch'"}};
  } catch (const Error& e) {
    outcome = Json{{"opened", false}, {"reason", std::string(e.kind_name()) + ": " + e.what()}};
  } catch (const std::exception& e) {
    outcome = Json{{"opened", false}, {"reason", std::string("Exception: ") + e.what()}};
  }
  if (field(outcome, "opened") == Json(false) &&
      field(outcome, "reason") == Json("on_complete is 'branch'")) {
    return std::nullopt;
  }
  return outcome;
}

void finalize_memory_if_needed(const std::string& job_id) {
  append_warnings(job_id, finalize_dispatch_memory(job_id));
}

std::optional<bool> judge_worktree(const Json& meta) {
  const std::string path = text_field(meta, "worktreePath");
  if (path.empty()) return std::nullopt;
  if (field(meta, "worktreeKept").is_boolean()) return std::nullopt;
  bool removed = false;
  try {
    const Json root = field(meta, "repoRoot");
    const Json branch = field(meta, "branch");
    // The root and branch let a worktree whose directory vanished be judged by
    // its branch, which may still hold the agent's commits.
    if (!has_changes(path, opt_text(field(meta, "baseCommit")), opt_text(root), opt_text(branch))) {
      if (!root.is_string() || !branch.is_string())
        throw RuntimeError("worktree record incomplete");
      removed = dispatch::remove_worktree(root.get<std::string>(), path, branch.get<std::string>());
    }
  } catch (const std::exception&) {
    removed = false;  // keep a worktree we could not judge: it may hold work
  }
  return !removed;
}

void cleanup_worktree(const std::string& job_id) {
  const auto meta = dispatch::get_job(job_id);
  if (!meta) return;
  if (const std::optional<bool> kept = judge_worktree(*meta)) {
    dispatch::update_job(job_id, Json{{"worktreeKept", *kept}});
  }
}

Json job_event_payload(const Json& meta) {
  auto get = [&](const char* key, const Json& dflt) {
    return meta.is_object() && meta.contains(key) ? meta[key] : dflt;
  };
  const Json routing = field(meta, "routing");
  Json caps = Json::array();
  if (text::truthy(routing) && routing.is_object() && routing.contains("requiredCapabilities")) {
    caps = routing["requiredCapabilities"];
  }
  return Json{{"job_id", get("id", nullptr)},
              {"agent", get("agent", nullptr)},
              {"status", get("status", nullptr)},
              {"execution_mode", get("executionMode", "worker")},
              {"delegation_depth", get("delegationDepth", 1)},
              {"exit_code", get("exitCode", nullptr)},
              {"timed_out", get("timedOut", nullptr)},
              {"model", get("model", nullptr)},
              {"write", get("write", nullptr)},
              {"routed_automatically", text::truthy(routing)},
              {"required_capabilities", caps}};
}

void publish_job_event(const std::string& event_type, const Json& meta,
                       const std::string& agent_name) noexcept {
  Json event_dict;
  try {
    bus::Event event(bus::TypeText(event_type), agent_name, job_event_payload(meta),
                     field(meta, "id"));
    bus::publish_event(event);
    event_dict = event.to_dict();
  } catch (...) {
    return;  // an unwritable bus must not fail a finished job
  }
  try {
    const CompletionHooks& hooks = completion_hooks();
    if (event_type == "job.completed" || event_type == "job.failed") {
      if (hooks.deliver_completion_event) hooks.deliver_completion_event(event_dict);
    } else if (hooks.drain_completion_outbox) {
      hooks.drain_completion_outbox();
    }
  } catch (...) {
    // The sink keeps what it could not deliver in its outbox.
  }
}

}  // namespace kestrova::dispatch::detail
