// Start and resume of standalone sessions.
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/memory/bootstrap.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/sessions.hpp"
#include "kestrova/standalone/context.hpp"
#include "kestrova/standalone/detail.hpp"
#include "kestrova/standalone/lifecycle.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::standalone {

namespace {

using detail::text_member;

std::mutex& resolver_mutex() {
  static std::mutex m;
  return m;
}

ProjectResolver& resolver_slot() {
  static ProjectResolver resolver;
  return resolver;
}

ProjectResolution resolve_project(const std::optional<std::string>& memory_project,
                                  const std::string& mode,
                                  const std::optional<std::string>& workspace, double git_timeout) {
  ProjectResolver resolver;
  {
    std::lock_guard<std::mutex> guard(resolver_mutex());
    resolver = resolver_slot();
  }
  if (!resolver) throw RuntimeError("no memory project resolver is installed");
  return resolver(memory_project, mode, workspace, git_timeout);
}

void validate_source(const Json& source) {
  if (source.is_string()) {
    const std::string& s = source.get_ref<const std::string&>();
    if (s == "startup" || s == "resume" || s == "clear" || s == "compact") return;
  }
  throw InvalidArgument("source must be one of: clear, compact, resume, startup");
}

std::string validate_mode(const Json& mode) {
  if (mode.is_string()) {
    const std::string& s = mode.get_ref<const std::string&>();
    if (s == "auto" || s == "explicit" || s == "off") return s;
  }
  throw InvalidArgument("memory_mode must be one of: auto, explicit, off");
}

long long validate_stale_after(const Json& value) {
  if (!value.is_number_integer() || value.is_boolean()) {
    throw InvalidArgument("stale_after_seconds must be an integer");
  }
  if (value.is_number_unsigned()) return 1;  // any unsigned value reaching here is positive
  const long long n = value.get<long long>();
  if (n <= 0) throw InvalidArgument("stale_after_seconds must be positive");
  return n;
}

using Result = StandaloneSessionStart;

Result no_memory(Warnings& warnings, std::optional<std::string> project_key = std::nullopt) {
  Result r;
  r.project_key = std::move(project_key);
  r.warnings = std::move(warnings);
  return r;
}

Json bootstrap_within(const std::string& project_key, Deadline deadline) {
  require_budget(deadline);
  memory::MemoryBusyTimeout bound(Json(remaining_db_timeout_ms(deadline)));
  return memory::memory_bootstrap(project_key, Json(kBootstrapBudgetChars));
}

Result resume(Json& state, const stdfs::path& path, const Json& source, Deadline deadline,
              Warnings& warnings) {
  const Json& stored_id = state["memory_session_id"];
  const std::string session_id =
      stored_id.is_string() ? stored_id.get<std::string>() : text::py_str(stored_id);
  const Json project = state.contains("project_key") ? state["project_key"] : Json(nullptr);
  Json bootstrap = Json::object();
  if (project.is_string() && !project.get_ref<const std::string&>().empty()) {
    try {
      bootstrap = bootstrap_within(project.get<std::string>(), deadline);
    } catch (const std::exception& e) {
      warnings.push_back(std::string("standalone session bootstrap degraded: ") + e.what());
    }
  }
  state["source"] = source;
  state["last_activity_at"] = utc_now();
  try {
    save_state(path, state);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("standalone session state degraded: ") + e.what());
  }
  Result r;
  r.memory_session_id = session_id;
  if (project.is_string()) r.project_key = project.get<std::string>();
  r.context = format_context_prefix(bootstrap, session_id);
  r.resumed = true;
  r.warnings = std::move(warnings);
  return r;
}

// The record a new session writes, members in their stored order.
Json new_record(const std::string& adapter, const std::string& external_id,
                const std::string& session_id, const ProjectResolution& project, const Json& source,
                long long stale_after) {
  const std::string now = utc_now();
  Json record = Json::object();
  record["adapter"] = adapter;
  record["external_session_id"] = external_id;
  record["memory_session_id"] = session_id;
  record["project_key"] = *project.key;
  record["project_source"] = project.source ? Json(*project.source) : Json(nullptr);
  record["lifecycle_state"] = "active";
  record["source"] = source;
  record["started_at"] = now;
  record["last_activity_at"] = now;
  record["terminal_status"] = nullptr;
  record["stale_after_seconds"] = stale_after;
  return record;
}

}  // namespace

void set_project_resolver(ProjectResolver resolver) {
  std::lock_guard<std::mutex> guard(resolver_mutex());
  resolver_slot() = std::move(resolver);
}

StandaloneSessionStart start_standalone_session(const Json& adapter_value,
                                                const Json& external_session_id,
                                                const std::optional<std::string>& workspace,
                                                const StartOptions& options) {
  const std::string adapter = validate_adapter(adapter_value);
  const std::string external_id = validate_external_session_id(external_session_id);
  validate_source(options.source);
  const long long stale_after = validate_stale_after(options.stale_after_seconds);
  const Deadline deadline = operation_deadline(options.timeout_seconds);
  Warnings warnings;
  const std::string mode = validate_mode(options.memory_mode);
  if (mode == "off") {
    if (options.memory_project) {
      warnings.emplace_back("session memory disabled by memory_mode='off'; memory_project ignored");
    }
    return no_memory(warnings);
  }

  RecoveryOptions recovery;
  recovery.exclude_external_session_id = Json(external_id);
  recovery.stale_after_seconds = stale_after;
  if (deadline) {
    const double cap = options.timeout_seconds.get<double>() * kReapBudgetShare;
    recovery.timeout_seconds = remaining_timeout(deadline, cap);
  }
  try {
    for (std::string& w : recover_stale_sessions(adapter, recovery))
      warnings.push_back(std::move(w));
  } catch (const std::exception& e) {
    warnings.push_back(std::string("standalone stale-session recovery degraded: ") + e.what());
  }

  const std::string digest = session_digest(adapter, external_id);
  const stdfs::path path = state_path(digest);
  try {
    require_budget(deadline);
  } catch (const LockTimeout& e) {
    warnings.push_back(std::string("standalone session start skipped: ") + e.what());
    return no_memory(warnings);
  }
  storage::FileLock lock =
      storage::file_lock(lock_name(digest), remaining_timeout(deadline, kLockTimeoutSeconds));
  std::optional<detail::LoadedState> loaded = detail::load_any(digest);
  if (loaded) {
    Json& state = loaded->state;
    if (!state_matches(state, adapter, external_id)) {
      warnings.emplace_back("standalone session state identity mismatch; memory disabled");
      return no_memory(warnings);
    }
    if (text_member(state, "lifecycle_state") == "finalizing") {
      std::string retry = text_member(state, "terminal_status");
      if (retry.empty()) retry = "stale";
      finalize_state(state, digest, retry, warnings, deadline);
      if (text_member(state, "lifecycle_state") != "finalized") return no_memory(warnings);
    } else if (is_resumable(state)) {
      return resume(state, loaded->path, options.source, deadline, warnings);
    }
  }

  ProjectResolution project;
  try {
    project = resolve_project(options.memory_project, mode, workspace,
                              remaining_timeout(deadline, kGitTimeoutSeconds));
  } catch (const InvalidArgument&) {
    throw;
  } catch (const std::exception& e) {
    warnings.push_back(std::string("standalone session project resolution degraded: ") + e.what());
    return no_memory(warnings);
  }
  for (const std::string& w : project.warnings) warnings.push_back(w);
  if (!project.key) return no_memory(warnings);

  std::optional<Json> bootstrap;
  try {
    bootstrap = bootstrap_within(*project.key, deadline);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("standalone session bootstrap degraded: ") + e.what());
  }

  std::string session_id;
  try {
    require_budget(deadline);
    memory::MemoryBusyTimeout bound(Json(remaining_db_timeout_ms(deadline)));
    memory::SessionStartArgs args;
    args.project_key = *project.key;
    args.agent = adapter;
    args.goal = std::string(kStandaloneGoal);
    session_id = memory::session_start(args);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("standalone session start degraded: ") + e.what());
    return no_memory(warnings, project.key);
  }

  try {
    save_state(path,
               new_record(adapter, external_id, session_id, project, options.source, stale_after));
  } catch (const std::exception& e) {
    warnings.push_back(std::string("standalone session state degraded: ") + e.what());
    // The unsaved session is closed within the same budget, never past the host's time-out.
    try {
      memory::MemoryBusyTimeout bound(Json(remaining_db_timeout_ms(deadline)));
      memory::session_end(session_id, "failed");
    } catch (const std::exception& cleanup) {
      warnings.push_back(std::string("standalone session cleanup degraded: ") + cleanup.what());
    }
    return no_memory(warnings, project.key);
  }
  // The new record replaces any finalised one kept for this pair.
  std::error_code ec;
  stdfs::remove(done_path(digest), ec);

  Result r;
  r.memory_session_id = session_id;
  r.project_key = project.key;
  if (bootstrap) {
    try {
      r.context = format_context_prefix(*bootstrap, session_id);
    } catch (const std::exception& e) {
      warnings.push_back(std::string("standalone session context formatting degraded: ") +
                         e.what());
    }
  }
  r.warnings = std::move(warnings);
  return r;
}

}  // namespace kestrova::standalone
