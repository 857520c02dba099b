#include "kestrova/storage/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/console.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/group_sync.hpp"
#include "kestrova/storage/jsonl.hpp"

namespace kestrova::storage {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

namespace stdfs = std::filesystem;

// The state a file's content stands for: the object it holds with a missing
// agents_focus / custom_names appended empty, or a new state when it holds
// none. Bytes that are not UTF-8 fail with DecodeError.
json::Json state_of_text(const std::string& text) {
  if (!text::is_valid_utf8(text)) throw DecodeError(text::utf8_error_description(text));
  if (text.starts_with(kByteOrderMark)) return default_state();
  std::optional<json::Json> state = json::try_parse(text);
  if (!state || !state->is_object()) return default_state();
  if (!state->contains("agents_focus")) (*state)["agents_focus"] = json::Json::object();
  if (!state->contains("custom_names")) (*state)["custom_names"] = json::Json::object();
  return *std::move(state);
}

}  // namespace

json::Json default_state() {
  json::Json s = json::Json::object();
  s["active_project"] = "unknown";
  s["active_branch"] = "unknown";
  s["last_updated_by"] = nullptr;
  s["timestamp"] = utc_now();
  s["custom_names"] = json::Json::object();
  s["agents_focus"] = json::Json::object();
  return s;
}

std::string state_text(const json::Json& state) {
  return json::dump(state, json::pretty(2, false)) + "\n";
}

json::Json load_state() {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  // Only a missing file starts afresh and is saved; any other read failure is
  // passed on rather than replacing every agent's focus with a blank state.
  std::optional<std::string> text = fsutil::read_state_file(settings.state_file);
  if (!text) {
    json::Json fresh = default_state();
    save_state(fresh);
    return fresh;
  }
  return state_of_text(*text);
}

void save_state(const json::Json& state) {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  atomic_private_write(settings.state_file, state_text(state));
}

namespace {

// The state lock for an update; for a reader, none where the lock folder
// cannot be written (nothing is saved then).
std::optional<FileLock> lock_state(bool reader) {
  if (reader) return file_lock_for_read(kStateLock);
  return file_lock(kStateLock, std::nullopt);
}

// What is stored, for a reader that can save nothing.
json::Json read_stored_state() {
  const std::optional<std::string> seen = fsutil::read_state_file(config::settings().state_file);
  return seen ? state_of_text(*seen) : default_state();
}

// The last state a reader found stored in its own form, with the bytes it
// was read from: every agent's call reads the state, which seldom changes.
struct KnownState {
  std::string text;
  std::shared_ptr<const json::Json> state;
};
// Never destroyed: a thread still answering while the process ends may use it.
auto* known_mutex = new std::mutex;
auto* known_state = new std::optional<KnownState>;

std::shared_ptr<const json::Json> read_before(const std::string& text) {
  std::lock_guard hold(*known_mutex);
  if (!*known_state || (*known_state)->text != text) return nullptr;
  return (*known_state)->state;
}

std::shared_ptr<const json::Json> remember_read(const std::string& text, json::Json state) {
  std::lock_guard hold(*known_mutex);
  if (!*known_state || (*known_state)->text != text) {
    *known_state = KnownState{text, std::make_shared<const json::Json>(std::move(state))};
  }
  return (*known_state)->state;
}

}  // namespace

namespace detail {

namespace {

// update_state; a reader given `shared` is handed the state there, shared
// with the next reader of the same bytes, in place of the returned copy.
json::Json update_state_of(const std::function<void(json::Json&)>& body, bool reader,
                           std::shared_ptr<const json::Json>* shared) {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  // Rounds in which another writer may slip in between the read and the
  // rename before the whole update is done under the lock: each lost round
  // costs a write and a sync, and the locked one always ends.
  constexpr int kUnlockedRounds = 2;
  for (int round = 0;; ++round) {
    std::optional<FileLock> lock;
    if (round >= kUnlockedRounds) {
      std::optional<FileLock> taken = lock_state(reader);
      // A reader on a home whose lock folder cannot be written: nothing can
      // be saved, and the answer is what is stored.
      if (!taken) return read_stored_state();
      lock.emplace(std::move(*taken));
    }
    const std::optional<std::string> seen = fsutil::read_state_file(settings.state_file);
    // A reader that finds the very bytes it last found in their own form
    // takes the state it made of them then: nothing to parse or to write.
    std::shared_ptr<const json::Json> known = reader && seen ? read_before(*seen) : nullptr;
    json::Json state;
    if (!known || !shared) state = known ? *known : seen ? state_of_text(*seen) : default_state();
    body(state);
    const std::string text = known ? *seen : state_text(state);
    if (seen && *seen == text) {
      if (reader && shared) {
        *shared = known ? std::move(known) : remember_read(*seen, std::move(state));
      } else if (reader && !known) {
        remember_read(*seen, state);
      }
      // A write would have brought the file back to owner-only; a file left
      // as it is is brought there alone, only ever narrowed: a read never
      // adds a permission (a file the user made read-only stays so).
      struct stat st {};
      if (::lstat(settings.state_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & 07777 & ~0600u) != 0) {
        fs::chmod_quiet(settings.state_file, st.st_mode & 0600u);
      }
      if (lock) lock->release();
      return state;
    }
    // The slow part, the write and the sync of the new text, comes before the
    // lock: agents' calls then wait on each other only for a rename.
    std::optional<fs::PendingWrite> pending;
    try {
      pending.emplace(settings.state_file, text);
    } catch (const OsError& e) {
      if (!means_unwritable(e)) throw;
      if (reader) return state;
      // A writer that cannot write is told what it could not lock, as every
      // writer is: the lock folder is what the user can make writable.
      if (!lock) file_lock(kStateLock, std::nullopt).release();
      throw;
    }
    if (!lock) {
      std::optional<FileLock> taken = lock_state(reader);
      if (!taken) return state;
      lock.emplace(std::move(*taken));
      // Put in place only over the bytes it was made from: a write another
      // process made meanwhile would be lost.
      if (fsutil::read_state_file(settings.state_file) != seen) {
        lock->release();
        continue;
      }
    }
    pending->put_in_place([](const stdfs::path& src, const stdfs::path& dst) {
      fsutil::replace_with_retry(src, dst);
    });
    lock->release();
    fs::remove_stale_temp_files_of(settings.state_file);
    return state;
  }
}

}  // namespace

json::Json update_state(const std::function<void(json::Json&)>& body, bool reader) {
  return update_state_of(body, reader, nullptr);
}

}  // namespace detail

json::Json read_state() {
  return detail::update_state([](json::Json&) {}, true);
}

std::shared_ptr<const json::Json> read_state_shared() {
  std::shared_ptr<const json::Json> shared;
  json::Json state = detail::update_state_of([](json::Json&) {}, true, &shared);
  if (!shared) shared = std::make_shared<const json::Json>(std::move(state));
  return shared;
}

namespace {

// What to do about an audit log that cannot take a line, said once.
std::string audit_step(const std::filesystem::path& path) {
  return "the tools answer without it; replace " + text::repr(path.string()) +
         " with a regular file (or remove it) for the audit to go on";
}

// The audit is a record beside the work: a fault of its file is said once on
// standard error, and every call it would have recorded still answers.
void report_audit_fault(const std::filesystem::path& path, const OsError& e) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  console::write_err("Warning: the audit log cannot be written (" + std::string(e.what()) + "); " +
                     audit_step(path) + "\n");
}

}  // namespace

void log_audit(std::string_view agent_name, std::string_view action, std::string_view details) {
  fs::Fd fd = append_audit(agent_name, action, details);
  sync_audit(fd);
}

void sync_audit(fs::Fd& fd) {
  try {
    // Many servers of one home log at once: one sync serves all their lines.
    sync_appended(fd, config::settings().audit_file);
  } catch (const OsError& e) {
    report_audit_fault(config::settings().audit_file, e);
  }
}

fs::Fd append_audit(std::string_view agent_name, std::string_view action,
                    std::string_view details) {
  json::Json record = json::Json::object();
  record["timestamp"] = utc_now();
  record["agent"] = std::string(agent_name);
  record["action"] = std::string(action);
  record["details"] = std::string(details);
  const std::filesystem::path& path = config::settings().audit_file;
  try {
    return append_jsonl_unsynced(path, record);
  } catch (const OsError& e) {
    // A read-only home holds no new line, and that is no fault of the file:
    // a read-only mount, or modes that keep this user from writing the
    // home's folder (a file alone refused in a writable folder is the fault).
    const bool home_unwritable =
        e.code() == EROFS ||
        (means_unwritable(e) && ::access(path.parent_path().c_str(), W_OK) != 0);
    if (!home_unwritable) report_audit_fault(path, e);
    return fs::Fd();
  }
}

std::optional<std::string> audit_problem() {
  const std::filesystem::path& path = config::settings().audit_file;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "the audit log " + text::repr(path.string()) +
           " cannot be examined: " + std::strerror(errno) + "; " + audit_step(path);
  }
  std::string what;
  if (S_ISLNK(st.st_mode)) {
    what = "is a symbolic link, which is never followed";
  } else if (!S_ISREG(st.st_mode)) {
    what = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
  } else if (::access(path.c_str(), W_OK) != 0 && errno != EROFS) {
    const int err = errno;
    // As for a line the audit cannot take: modes that keep this user from
    // writing the home's folder are no fault of the file.
    if (::access(path.parent_path().c_str(), W_OK) != 0) return std::nullopt;
    what = "cannot be written: " + std::string(std::strerror(err));
  } else {
    return std::nullopt;
  }
  return "the audit log " + text::repr(path.string()) + " " + what + "; " + audit_step(path);
}

}  // namespace kestrova::storage
