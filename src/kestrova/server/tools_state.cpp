// The shared-state tools: `get_sync_context`, `update_focus` and `health`.
#include <dirent.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kestrova/base/beside.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/truth.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/config.hpp"
#include "kestrova/coordination/decision_holds.hpp"
#include "kestrova/coordination/records.hpp"
#include "kestrova/coordination/supervision.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/server/protocol.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/standalone/conflict.hpp"
#include "kestrova/storage/queue.hpp"
#include "kestrova/storage/state.hpp"
#include "kestrova/storage/truth.hpp"

namespace kestrova::server {

namespace {

namespace stdfs = std::filesystem;

// The caller's pending holds, or in their place the error object that says why
// the holds file cannot be trusted.
Json pending_holds(const std::string& agent) {
  try {
    return coordination::list_holds(agent, "pending");
  } catch (const coordination::DecisionHoldStateError& e) {
    Json out = Json::object();
    out["owner"] = agent;
    out["status"] = "error";
    out["holds"] = nullptr;
    out["count"] = nullptr;
    out["error"] = e.what();
    return out;
  }
}

Json pull_result(bool online, const config::Settings& s) {
  Json pull = Json::object();
  if (online) {
    bridge::WriteResult r = bridge::pull_compiled_truth();
    pull["ok"] = r.ok;
    pull["error"] = r.error ? Json(cut_remote_output(*r.error)) : Json(nullptr);
    return pull;
  }
  pull["ok"] = false;
  pull["error"] =
      s.remote_enabled() ? "Remote offline; skipped pull" : bridge::remote_not_configured_error();
  return pull;
}

// Lines as reading the file as text finds them: only \n, \r\n and \r end a
// line. A fact written with non-ASCII kept may carry U+2028 or U+0085 raw
// inside a string, and that must not count as a second line.
std::size_t text_lines(const std::string& content) {
  const std::string lines = text::universal_newlines(content);
  std::size_t n = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  if (!lines.empty() && lines.back() != '\n') ++n;
  return n;
}

// Every line of every spool file counts; an unreadable spool adds nothing.
std::size_t spool_lines(const stdfs::path& spool_dir) {
  std::size_t total = 0;
  std::error_code ec;
  std::vector<stdfs::path> spools;
  for (stdfs::directory_iterator it(spool_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::starts_with(name, "spool-") && text::ends_with(name, ".jsonl")) {
      spools.push_back(it->path());
    }
  }
  for (const stdfs::path& p : spools) {
    std::string content;
    try {
      content = fsutil::read_state_file(p, storage::kMaxQueueFileBytes).value_or("");
    } catch (const OsError&) {
      continue;
    }
    if (!text::is_valid_utf8(content)) throw DecodeError(text::utf8_error_description(content));
    total += text_lines(content);
  }
  return total;
}

Json text_or_null(const std::string& s) {
  return s.empty() ? Json(nullptr) : Json(s);
}

// Every focus update rewrites the whole shared state file and every state
// call reads it, so one agent's oversized focus would slow every other
// agent's calls; and every agent's sync context carries the last update's
// names whole.
constexpr std::size_t kMaxFocusChars = 4096;
constexpr std::size_t kMaxPaths = 200;
constexpr std::size_t kMaxPathChars = 4096;
constexpr std::size_t kMaxNameChars = 1024;

std::string focus_refusal(const Json& args, const std::vector<std::string>& paths) {
  for (const char* name : {"agent_name", "project", "branch"}) {
    if (text::length(args[name].get_ref<const std::string&>()) > kMaxNameChars) {
      return std::string(name) + " must be at most " + std::to_string(kMaxNameChars) +
             " characters";
    }
  }
  const std::string& focus = args["focus"].get_ref<const std::string&>();
  if (text::length(focus) > kMaxFocusChars) {
    return "focus must be at most " + std::to_string(kMaxFocusChars) + " characters";
  }
  if (paths.size() > kMaxPaths) {
    return "paths must hold at most " + std::to_string(kMaxPaths) + " entries";
  }
  for (const std::string& p : paths) {
    if (text::length(p) > kMaxPathChars) {
      return "each path must be at most " + std::to_string(kMaxPathChars) + " characters";
    }
  }
  return {};
}

// What a sync context's answer is made of, besides the settings; equal
// parts make an equal answer. The state is the very object read last time
// (the state's reader hands the same one out while the file keeps its bytes).
struct SyncParts {
  std::shared_ptr<const Json> state;
  Json truth;
  Json inbox;
  Json holds;
  Json remote_status;
  std::string agent;
  std::string home;
  bool remote_configured = false;

  bool operator==(const SyncParts& o) const {
    return state == o.state && agent == o.agent && home == o.home &&
           remote_configured == o.remote_configured && remote_status == o.remote_status &&
           holds == o.holds && inbox == o.inbox && truth == o.truth;
  }
};

// The last answer made, with its parts: agents call for their sync context
// again and again on a state that seldom changes, and an answer carries every
// agent's focus, so one made before is sent again as it was written.
struct KnownSyncAnswer {
  SyncParts parts;
  Json result;
};
// Never destroyed: a call still answering while the process ends may use it.
auto* known_answer_mutex = new std::mutex;
auto* known_answer = new std::optional<KnownSyncAnswer>;

std::optional<Json> answer_made_before(const SyncParts& parts) {
  std::lock_guard hold(*known_answer_mutex);
  if (!*known_answer || !((*known_answer)->parts == parts)) return std::nullopt;
  return (*known_answer)->result;
}

void remember_answer(SyncParts parts, const Json& result) {
  std::lock_guard hold(*known_answer_mutex);
  *known_answer = KnownSyncAnswer{std::move(parts), result};
}

}  // namespace

Json get_sync_context_tool(const Json& args, const CallContext& ctx) {
  const config::Settings& s = config::settings();
  s.ensure_dirs();
  // A call that ends (cancelled, or its client gone) ends its ssh and scp too.
  bridge::StopScope remote_stop(ctx.stop);
  const std::string agent = args["agent_name"].get<std::string>();
  const bool refresh = args["refresh_remote"].get<bool>();
  std::optional<Json> pull;
  if (refresh) pull = pull_result(bridge::check_remote_online(), s);
  // The holds and the inbox refuse a bad owner name too; checking it first
  // spares the state and truth reads of a call that fails anyway.
  (void)coordination::validated_agent_name(agent);
  // The inbox is read meanwhile; its answer is the one read after the
  // reconciliation below, so it is read again if the reconciliation
  // published (a job it marks failed publishes its job.failed).
  coordination::UnreadOutcomesAhead inbox_ahead(agent);
  // Reconciling: a job whose process died is marked failed (with its
  // job.failed event) before the inbox is read. Only unfinished jobs can
  // change, so the finished history is not read. It runs while the state,
  // the truth, the remote status and the holds are read (none of which it
  // touches), and while the answer is made of them and the inbox read ahead.
  beside::Handle<void> reconciled;
  try {
    reconciled = beside::run([] { dispatch::reconcile_unfinished_jobs(); });
  } catch (const std::system_error&) {
    // No thread to spare: reconciled below, in turn.
  }
  const std::shared_ptr<const Json> local_state = storage::read_state_shared();
  Json truth = storage::read_compiled_truth();
  // A probe that another call runs (a forced one of health) is not waited
  // for: the cached status stands until it ends.
  Json remote_status = bridge::get_remote_status(false, false);
  Json holds = pending_holds(agent);
  std::string project =
      args["project_name"].is_string() && !args["project_name"].get<std::string>().empty()
          ? args["project_name"].get<std::string>()
          : "any";
  // The audit line goes to disk while the jobs are reconciled.
  storage::log_audit(agent, "get_sync_context",
                     "project=" + project + " refresh=" + (refresh ? "True" : "False") +
                         " remote_status=" + text::py_str(remote_status.value("status", Json())));
  // The finished result (see ToolSpec::renders) of the answer of `inbox`.
  auto answer = [&](Json inbox) {
    std::optional<SyncParts> parts;
    if (!pull) {
      // A pull's answer is its own; any other is made of these parts alone.
      parts = SyncParts{local_state,   truth, inbox,           holds,
                        remote_status, agent, s.home.string(), s.remote_enabled()};
      if (std::optional<Json> made = answer_made_before(*parts)) return *std::move(made);
    }
    Json out = Json::object();
    out["local_state"] = *local_state;
    out["compiled_truth"] = truth;
    out["compiled_truth_keys"] = Json::array();
    for (const auto& [k, v] : truth.items()) out["compiled_truth_keys"].push_back(k);
    out["supervision_inbox"] = std::move(inbox);
    out["decision_holds"] = holds;
    out["remote_status"] = remote_status;
    out["remote_online"] = s.remote_enabled() && remote_status.value("status", "") == "online";
    out["remote_configured"] = s.remote_enabled();
    out["home"] = s.home.string();
    if (pull) out["pull"] = *pull;
    fit_sync_context(out, agent);
    Json result = rendered_result(ResultKind::object, out);
    if (parts) remember_answer(*std::move(parts), result);
    return result;
  };
  // The answer with the inbox read ahead (its answer, or its failure, comes
  // after the audit line), made while the jobs are reconciled: it stands
  // unless the reconciliation published.
  std::optional<Json> ahead;
  std::exception_ptr ahead_failed;
  if (reconciled.valid()) {
    try {
      ahead = answer(inbox_ahead.finish());
    } catch (...) {
      ahead_failed = std::current_exception();
    }
    reconciled.get();
  } else {
    dispatch::reconcile_unfinished_jobs();
  }
  if (!inbox_ahead.stands()) return answer(coordination::list_unread_outcomes(agent));
  if (ahead_failed) std::rethrow_exception(ahead_failed);
  if (ahead) return std::move(*ahead);
  return answer(inbox_ahead.finish());
}

Json update_focus_tool(const Json& args, const CallContext&) {
  const config::Settings& s = config::settings();
  s.ensure_dirs();
  const std::string agent = args["agent_name"].get<std::string>();
  const std::string project = args["project"].get<std::string>();
  const std::string branch = args["branch"].get<std::string>();
  const std::string focus = args["focus"].get<std::string>();
  const time::TimePoint now_at = time::now();
  const std::string now = time::iso_utc(now_at);
  Json paths = args["paths"].is_array() ? args["paths"] : Json::array();
  std::vector<std::string> path_list = paths.get<std::vector<std::string>>();
  if (std::string refusal = focus_refusal(args, path_list); !refusal.empty()) {
    return failure(refusal);
  }
  std::vector<std::string> warnings = storage::locked_state([&](Json& state) {
    if (!state.contains("agents_focus") || !state["agents_focus"].is_object()) {
      state["agents_focus"] = Json::object();
    }
    // Checked against the map before this update, so the caller's own entry plays no part.
    std::vector<std::string> found =
        standalone::detect_focus_conflicts(agent, project, branch, focus, state["agents_focus"],
                                           path_list, s.focus_stale_seconds, now_at);
    Json entry = Json::object();
    entry["project"] = project;
    entry["branch"] = branch;
    entry["focus"] = focus;
    entry["paths"] = paths;
    entry["timestamp"] = now;
    state["agents_focus"][agent] = std::move(entry);
    state["active_project"] = project;
    state["active_branch"] = branch;
    state["current_focus"] = focus;
    state["last_updated_by"] = agent;
    state["timestamp"] = now;
    state["last_run_status"] = "active";
    return found;
  });
  storage::log_audit(agent, "update_focus",
                     "project=" + project + " branch=" + branch + " focus=" + text::repr(focus) +
                         " warnings=" + std::to_string(warnings.size()));
  Json warning_list = Json::array();
  for (const std::string& w : warnings) warning_list.push_back(w);
  try {
    Json payload = Json::object();
    payload["project"] = project;
    payload["branch"] = branch;
    payload["focus"] = focus;
    payload["paths"] = paths;
    payload["warnings"] = warning_list;
    // The focus is announced whatever its size: what does not fit an event
    // is cut, and counted.
    fit_focus_event(payload);
    bus::publish_event(bus::Event(bus::EventType::FOCUS_CHANGED, agent, payload));
  } catch (const std::exception& e) {
    // The focus is stored; a lost announcement is only a warning.
    warning_list.push_back(std::string("focus.changed event was not published: ") + e.what());
    storage::log_audit(agent, "update_focus", std::string("bus publish failed: ") + e.what());
  }
  Json out = Json::object();
  out["ok"] = true;
  out["warnings"] = warning_list;
  out["message"] = "Focus updated for " + agent + ".";
  fit_focus_answer(out);
  return out;
}

Json health_tool(const Json&, const CallContext&) {
  const config::Settings& s = config::settings();
  s.ensure_dirs();
  std::size_t depth = storage::read_queue().size() + spool_lines(s.spool_dir);
  Json remote_status =
      s.remote_enabled() ? bridge::get_remote_status(true) : Json{{"status", "unknown"}};
  bool online = s.remote_enabled() && remote_status.value("status", "") == "online";
  Json agents_focus = [] {
    Json state = storage::read_state();
    return state.contains("agents_focus") ? state["agents_focus"] : Json::object();
  }();
  Json truth = storage::read_compiled_truth();
  Json out = Json::object();
  out["ok"] = true;
  out["home"] = s.home.string();
  out["state_file"] = s.state_file.string();
  out["queue_depth"] = depth;
  out["remote_configured"] = s.remote_enabled();
  out["remote_status"] = remote_status;
  out["remote_online"] = online;
  out["ssh_host"] = text_or_null(s.ssh_host);
  out["remote_root"] = text_or_null(s.remote_root);
  out["active_agents"] = standalone::list_active_agents(
      agents_focus.is_object() ? agents_focus : Json::object(), s.focus_stale_seconds);
  out["truth_files"] = Json::array();
  for (const auto& [k, v] : truth.items()) out["truth_files"].push_back(k);
  out["orchestration"] = policy::policy_snapshot();
  return out;
}

}  // namespace kestrova::server
