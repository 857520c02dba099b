// Recovery of standalone sessions whose host never reported their end.
#include <dirent.h>
#include <algorithm>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/standalone/detail.hpp"
#include "kestrova/standalone/lifecycle.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::standalone {

namespace {

using detail::text_member;

struct Candidate {
  time::TimePoint activity;
  std::string external_id;
};

long long positive_integer(const Json& value, const char* name) {
  if (!value.is_number_integer() || value.is_boolean()) {
    throw InvalidArgument(std::string(name) + " must be an integer");
  }
  // A value beyond 64 bits reads as a double and fails above; a huge one still counts.
  const long long n =
      value.is_number_unsigned() && value.get<unsigned long long>() > 0x7fffffffffffffffULL
          ? 0x7fffffffffffffffLL
          : value.get<long long>();
  if (n <= 0) throw InvalidArgument(std::string(name) + " must be positive");
  return n;
}

bool recoverable(const Json& state) {
  const std::string s = text_member(state, "lifecycle_state");
  return s == "active" || s == "finalizing";
}

// The record's last activity (or its start); none when it is not a readable time.
// A time without an offset is taken as UTC, as the focus records are.
std::optional<time::TimePoint> activity_time(const Json& state) {
  Json value = state.contains("last_activity_at") ? state["last_activity_at"] : Json(nullptr);
  if (!text::truthy(value))
    value = state.contains("started_at") ? state["started_at"] : Json(nullptr);
  if (!value.is_string()) return std::nullopt;
  auto parsed = time::try_parse_iso(value.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

// The names of the live state files, in directory order.
std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      names.push_back(std::move(name));
    }
  }
  ::closedir(d);
  return names;
}

// A session's lock taken by the scan, and whether the scan made its lock
// file. Once the scan has moved the session's record out of the live folder
// it removes a lock file it made, so thousands of finalised records leave no
// lock file each behind.
class ScanLock {
 public:
  ScanLock(const std::string& digest, double timeout_seconds)
      : made_(!fs::exists_nofollow(storage::lock_file_path(lock_name(digest)))),
        lock_(storage::file_lock(lock_name(digest), timeout_seconds)) {}

  // Ends the hold once the session's record has left the live folder.
  void release_moved() {
    if (made_) {
      lock_.release_and_remove();
    } else {
      lock_.release();
    }
  }

 private:
  bool made_;
  storage::FileLock lock_;
};

bool budget_spent(Deadline deadline) {
  try {
    require_budget(deadline);
    return false;
  } catch (const LockTimeout&) {
    return true;
  }
}

// Finalised records still in the live folder (written before records moved on
// being finalised) go to the done folder as the scan meets them. Each is one
// rename under its lock, not a rewrite, so thousands of them cost a start
// little and the next scan reaches the active records at once.
class Tidier {
 public:
  Tidier(stdfs::path live_dir, Deadline deadline)
      : live_dir_(std::move(live_dir)), deadline_(deadline) {}

  // Moves `name` (the record of `digest`) if its lock is free right now.
  void tidy(const std::string& name, const std::string& digest) {
    if (!done_dir_ready()) return;
    try {
      ScanLock lock(digest, remaining_timeout(deadline_, 0.05));
      const stdfs::path live = live_dir_ / name;
      std::optional<Json> state = load_state(live);
      if (state && text_member(*state, "lifecycle_state") == "finalized") {
        fs::rename_over(live, live_dir_ / std::string(kDoneSubdir) / name);
        lock.release_moved();
      }
    } catch (const std::exception&) {
      // Busy or unwritable: the record stays where it is and is met again next time.
    }
  }

 private:
  // The done folder, made once per scan; without it nothing is moved.
  bool done_dir_ready() {
    if (!ready_) {
      try {
        const stdfs::path done = live_dir_ / std::string(kDoneSubdir);
        fs::refuse_linked_dir(done);
        fs::make_private_dirs(done);
        ready_ = true;
      } catch (const std::exception&) {
        ready_ = false;
      }
    }
    return *ready_;
  }

  stdfs::path live_dir_;
  Deadline deadline_;
  std::optional<bool> ready_;
};

}  // namespace

Warnings recover_stale_sessions(const Json& adapter_value, const RecoveryOptions& options) {
  const std::string adapter = validate_adapter(adapter_value);
  std::optional<std::string> exclude;
  if (options.exclude_external_session_id && !options.exclude_external_session_id->is_null()) {
    exclude = validate_external_session_id(*options.exclude_external_session_id);
  }
  const long long stale_after =
      positive_integer(options.stale_after_seconds, "stale_after_seconds");
  const long long limit = positive_integer(options.limit, "limit");
  const Deadline deadline = operation_deadline(options.timeout_seconds);
  Warnings warnings;
  const stdfs::path dir = config::settings().home / std::string(kSessionsSubdir);
  fs::refuse_linked_dir(dir);
  if (!fs::is_real_dir(dir)) return warnings;
  const time::TimePoint cutoff =
      time::now() - std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::duration<double>(static_cast<double>(stale_after)));

  auto add_warning = [&warnings](const std::string& w) {
    if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
  };
  auto load_or_warn = [&](const stdfs::path& path) -> std::optional<Json> {
    try {
      return load_state(path);
    } catch (const DecodeError& e) {
      add_warning("standalone session recovery skipped: " + path.filename().string() + ": " +
                  e.what());
      return std::nullopt;
    }
  };

  std::vector<Candidate> candidates;
  Tidier tidier(dir, deadline);
  // A scan cut short by the budget still recovers what it met.
  bool cut_short = false;
  for (const std::string& name : listing(dir)) {
    if (budget_spent(deadline)) {
      cut_short = true;
      break;
    }
    std::optional<Json> state = load_or_warn(dir / name);
    if (!state || text_member(*state, "adapter") != adapter) continue;
    const Json ext =
        state->contains("external_session_id") ? (*state)["external_session_id"] : Json(nullptr);
    std::string external_id;
    try {
      external_id = validate_external_session_id(ext);
    } catch (const InvalidArgument&) {
      continue;
    }
    const std::string digest = session_digest(adapter, external_id);
    if (name != digest + ".json") continue;
    if (text_member(*state, "lifecycle_state") == "finalized") {
      tidier.tidy(name, digest);
      continue;
    }
    if (!recoverable(*state)) continue;
    if (exclude && *exclude == external_id) continue;
    std::optional<time::TimePoint> activity = activity_time(*state);
    if (!activity || *activity > cutoff) continue;
    candidates.push_back({*activity, external_id});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.activity < b.activity; });
  if (candidates.size() > static_cast<unsigned long long>(limit)) {
    candidates.resize(static_cast<std::size_t>(limit));
  }

  for (const Candidate& candidate : candidates) {
    require_budget(deadline);
    const std::string digest = session_digest(adapter, candidate.external_id);
    const stdfs::path path = state_path(digest);
    Warnings session_warnings;
    {
      ScanLock lock(digest, remaining_timeout(deadline, kLockTimeoutSeconds));
      std::optional<Json> state = load_or_warn(path);
      if (!state || !state_matches(*state, adapter, candidate.external_id)) continue;
      if (!recoverable(*state)) continue;
      std::optional<time::TimePoint> activity = activity_time(*state);
      if (!activity || *activity > cutoff) continue;
      std::string end_status = "stale";
      const std::string stored = text_member(*state, "terminal_status");
      if (text_member(*state, "lifecycle_state") == "finalizing" && !stored.empty()) {
        end_status = stored;
      }
      finalize_state(*state, digest, end_status, session_warnings, deadline);
      // A finalised record normally leaves the live folder.
      if (!fs::exists_nofollow(path)) lock.release_moved();
    }
    for (const std::string& w : session_warnings) add_warning(w);
  }
  if (cut_short) require_budget(deadline);
  return warnings;
}

}  // namespace kestrova::standalone
