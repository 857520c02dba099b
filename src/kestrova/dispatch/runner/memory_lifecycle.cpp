// Memory mode, project key and the pure pieces of a job's memory lifecycle.
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"

#include <string>

#include <chrono>
#include <filesystem>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/jobs/worktree.hpp"
#include "kestrova/memory/bootstrap.hpp"
#include "kestrova/memory/sessions.hpp"
#include "kestrova/memory/validate.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

std::string validate_memory_mode(const std::optional<std::string>& memory_mode) {
  if (memory_mode &&
      (*memory_mode == "auto" || *memory_mode == "explicit" || *memory_mode == "off")) {
    return *memory_mode;
  }
  throw InvalidArgument("memory_mode must be one of: auto, explicit, off");
}

MemoryResolution resolve_dispatch_memory_project(const std::optional<std::string>& memory_project,
                                                 const std::optional<std::string>& memory_mode,
                                                 const std::optional<std::string>& workspace,
                                                 std::optional<double> git_timeout) {
  const std::string mode = validate_memory_mode(memory_mode);
  MemoryResolution result;
  if (mode == "off") {
    if (memory_project) result.warnings.emplace_back(kOptOutWarning);
    return result;
  }
  if (memory_project) {
    result.key = *memory_project;
    result.source = "explicit";
    return result;
  }
  if (mode == "explicit") return result;
  std::optional<std::string> key;
  try {
    key = infer_git_project_key(workspace, git_timeout);
  } catch (const std::exception&) {
    // A path without a UTF-8 form is no identity either; never a stand-in key.
    key.reset();
  }
  if (!key) {
    result.warnings.emplace_back(kNoIdentityWarning);
    return result;
  }
  result.key = std::move(key);
  result.source = "git";
  return result;
}

std::string validate_project_key(const Json& project_key) {
  return memory::detail::validate_identifier(project_key, "project_key", memory::kProjectKeyMax);
}

std::string format_context_prefix(const Json& bootstrap) {
  std::string out(kContextStart);
  out += '\n';
  out += json::dump(bootstrap, json::compact());
  out += '\n';
  out += kContextEnd;
  out += "\n\n";
  return out;
}

std::string dispatch_checkpoint_id(std::string_view job_id, std::string_view memory_session_id) {
  std::string input = "dispatch-terminal";
  input += '\0';
  input += job_id;
  input += '\0';
  input += memory_session_id;
  return hash::sha256_hex(input).substr(0, 32);
}

std::optional<Json> bounded_files(const Json& diff) {
  if (!text::truthy(diff)) return std::nullopt;
  if (!diff.is_object()) return std::nullopt;
  Json files = diff.contains("files") ? diff["files"] : Json(nullptr);
  if (!text::truthy(files)) files = Json::array();
  if (!files.is_array()) return std::nullopt;
  Json out = Json::array();
  for (const Json& entry : files) {
    if (out.size() >= kMaxFiles) break;
    out.push_back(text::py_str(entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> bounded_check_summaries(const Json& check_results) {
  if (!check_results.is_array() || check_results.empty()) return std::nullopt;
  Json out = Json::array();
  std::size_t seen = 0;
  for (const Json& entry : check_results) {
    if (seen++ >= kMaxCheckEntries) break;
    if (!entry.is_object()) continue;
    Json summary = Json::object();
    const Json name = entry.contains("name") ? entry["name"] : Json(nullptr);
    summary["name"] = text::truthy(name) ? text::py_str(name) : std::string("check");
    if (entry.contains("passed")) summary["passed"] = text::truthy(entry["passed"]);
    if (entry.contains("timedOut") && text::truthy(entry["timedOut"])) summary["timedOut"] = true;
    out.push_back(std::move(summary));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string checkpoint_status(const std::optional<std::string>& job_status, bool timed_out) {
  if (job_status == "done") return "done";
  if (job_status == "cancelled") return "cancelled";
  return timed_out ? "timed_out" : "failed";
}

std::string memory_end_status(const std::optional<std::string>& job_status, bool timed_out) {
  if (job_status == "done") return "completed";
  if (job_status == "cancelled") return "cancelled";
  return timed_out ? "timed_out" : "failed";
}

std::optional<std::string> infer_git_project_key(const std::optional<std::string>& workspace,
                                                 std::optional<double> git_timeout) {
  namespace stdfs = std::filesystem;
  if (!workspace || workspace->empty()) return std::nullopt;
  std::error_code ec;
  if (!stdfs::is_directory(*workspace, ec) || ec) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (git_timeout) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, *git_timeout)));
  }
  auto remaining = [&]() -> std::optional<double> {
    if (!deadline) return std::nullopt;
    return std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
  };
  auto ask_git = [&](const std::string& question) {
    GitOptions options;
    options.ignore_ambient_repo = true;
    if (const auto left = remaining()) options.timeout = *left;
    return git(*workspace, {"rev-parse", question}, options);
  };
  const auto inside = ask_git("--is-inside-work-tree");
  const auto common = ask_git("--git-common-dir");
  if (!inside || text::strip(*inside) != "true") return std::nullopt;
  if (!common || text::strip(*common).empty()) return std::nullopt;
  stdfs::path dir = text::strip(*common);
  if (dir.is_relative()) dir = stdfs::path(*workspace) / dir;
  const stdfs::path canonical = stdfs::canonical(dir, ec);
  if (ec || !stdfs::is_directory(canonical, ec) || ec) return std::nullopt;
  const std::string path_text = canonical.string();
  if (!text::is_valid_utf8(path_text)) {
    throw DecodeError("'utf-8' codec can't encode the repository path");
  }
  std::string input(kGitIdentityDomain);
  input += '\0';
  input += path_text;
  return "git-" + hash::sha256_hex(input);
}

std::pair<std::optional<std::string>, std::vector<std::string>> prepare_dispatch_memory(
    const std::string& job_id, const std::string& memory_project, const std::string& agent,
    const std::optional<std::string>& workspace, const std::optional<std::string>& branch) {
  std::vector<std::string> warnings;
  std::string key;
  try {
    key = validate_project_key(memory_project);
  } catch (const InvalidArgument& e) {
    warnings.push_back(std::string("session memory degraded: ") + e.what());
    return {std::nullopt, warnings};
  }
  std::optional<Json> bootstrap;
  try {
    bootstrap = memory::memory_bootstrap(key, kBootstrapBudgetChars);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("session memory bootstrap degraded: ") + e.what());
  }
  std::string session_id;
  try {
    memory::SessionStartArgs args;
    args.project_key = key;
    args.agent = agent;
    args.workspace = workspace ? Json(*workspace) : Json(nullptr);
    args.branch = branch ? Json(*branch) : Json(nullptr);
    args.goal = std::string(kDispatchGoal);
    session_id = memory::session_start(args);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("session memory start degraded: ") + e.what());
    return {std::nullopt, warnings};
  }
  const std::string checkpoint_id = dispatch_checkpoint_id(job_id, session_id);
  try {
    dispatch::update_job(job_id, Json{{"memoryProject", key},
                                      {"memorySessionId", session_id},
                                      {"memoryCheckpointId", checkpoint_id},
                                      {"memoryFinalized", false},
                                      {"memoryFinalizeState", "active"}});
  } catch (const std::exception& e) {
    warnings.push_back(std::string("session memory metadata degraded: ") + e.what());
  }
  std::optional<std::string> prefix;
  if (bootstrap) {
    try {
      prefix = format_context_prefix(*bootstrap);
    } catch (const std::exception& e) {
      warnings.push_back(std::string("session memory context formatting degraded: ") + e.what());
    }
  }
  return {prefix, warnings};
}

namespace {

std::vector<std::string> stored_warnings(const Json& meta) {
  std::vector<std::string> out;
  if (!meta.is_object() || !meta.contains("warnings") || !text::truthy(meta["warnings"]))
    return out;
  const Json& list = meta["warnings"];
  if (!list.is_array()) return out;
  for (const Json& w : list) out.push_back(text::py_str(w));
  return out;
}

Json to_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Writes the terminal checkpoint and ends the session; the error text on failure.
std::optional<std::string> close_session(const std::string& job_id, const Json& meta,
                                         const std::string& session_id,
                                         const std::string& checkpoint_id) {
  try {
    const Json status = meta.contains("status") ? meta["status"] : Json(nullptr);
    const std::optional<std::string> job_status =
        status.is_null() ? std::nullopt : std::optional(text::py_str(status));
    const bool timed_out = meta.contains("timedOut") && text::truthy(meta["timedOut"]);
    const std::string cp_status = checkpoint_status(job_status, timed_out);
    memory::CheckpointArgs args;
    args.session_id = session_id;
    args.status = cp_status;
    const auto files = bounded_files(meta.contains("diff") ? meta["diff"] : Json(nullptr));
    const auto tests = bounded_check_summaries(meta.contains("checkResults") ? meta["checkResults"]
                                                                             : Json(nullptr));
    if (files) args.files_changed = *files;
    if (tests) args.tests = *tests;
    args.durable_facts = Json::array({"dispatch-job:" + job_id + ":" + cp_status});
    args.checkpoint_id = checkpoint_id;
    memory::memory_checkpoint(args);
    memory::session_end(session_id, memory_end_status(job_status, timed_out));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> finalize_dispatch_memory(const std::string& job_id) {
  dispatch::job_paths(job_id);  // refuses a malformed id before any lock name is built
  std::vector<std::string> warnings;
  storage::FileLock lock = dispatch::job_lock(job_id);
  const auto meta = dispatch::get_job(job_id);
  if (!meta || !meta->contains("memorySessionId") || !text::truthy((*meta)["memorySessionId"])) {
    lock.release();
    return warnings;
  }
  if ((*meta).value("memoryFinalized", Json(false)) == Json(true) &&
      (*meta).value("memoryFinalizeState", Json(nullptr)) == Json("finalized")) {
    lock.release();
    return warnings;
  }
  const std::string session_id = text::py_str((*meta)["memorySessionId"]);
  const std::string checkpoint_id = dispatch_checkpoint_id(job_id, session_id);
  std::string state = "finalized";
  if (auto error = close_session(job_id, *meta, session_id, checkpoint_id)) {
    state = "degraded";
    warnings.push_back("session memory finalization degraded: " + *error);
  }
  std::vector<std::string> merged = stored_warnings(*meta);
  for (const auto& w : warnings) {
    if (std::find(merged.begin(), merged.end(), w) == merged.end()) merged.push_back(w);
  }
  Json record = *meta;
  record["memoryCheckpointId"] = checkpoint_id;
  record["memoryFinalized"] = state == "finalized";
  record["memoryFinalizeState"] = state;
  record["warnings"] = to_json(merged);
  dispatch::write_meta(job_id, record);
  lock.release();
  return warnings;
}

void append_warnings(const std::string& job_id, const std::vector<std::string>& new_warnings) {
  if (new_warnings.empty()) return;
  // Read, merge and write under the job lock, so a warning another process
  // adds at the same moment is not lost to our merged list.
  storage::FileLock lock = dispatch::job_lock(job_id);
  const auto meta = dispatch::get_job(job_id);
  if (!meta) {
    lock.release();
    return;
  }
  const std::vector<std::string> old = stored_warnings(*meta);
  std::vector<std::string> merged;
  for (const auto* list : {&old, &new_warnings}) {
    for (const auto& w : *list) {
      if (std::find(merged.begin(), merged.end(), w) == merged.end()) merged.push_back(w);
    }
  }
  const Json current = meta->contains("warnings") ? (*meta)["warnings"] : Json(nullptr);
  if (to_json(merged) != (text::truthy(current) ? current : Json::array())) {
    Json record = *meta;
    record["warnings"] = to_json(merged);
    dispatch::write_meta(job_id, record);
  }
  lock.release();
}

}  // namespace kestrova::dispatch
