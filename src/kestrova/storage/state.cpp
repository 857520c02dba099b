#include "kestrova/storage/state.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"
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

namespace detail {

json::Json update_state(const std::function<void(json::Json&)>& body, bool reader) {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  // Rounds in which another writer may slip in between the read and the
  // rename before the whole update is done under the lock: each lost round
  // costs a write and a sync, and the locked one always ends.
  constexpr int kUnlockedRounds = 2;
  for (int round = 0;; ++round) {
    std::optional<FileLock> lock;
    if (round >= kUnlockedRounds) lock.emplace(file_lock(kStateLock, std::nullopt));
    const std::optional<std::string> seen = fsutil::read_state_file(settings.state_file);
    json::Json state = seen ? state_of_text(*seen) : default_state();
    body(state);
    const std::string text = state_text(state);
    if (seen && *seen == text) {
      // A write would have brought the file back to owner-only; a file left
      // as it is is brought there alone.
      struct stat st {};
      if (::lstat(settings.state_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & 07777) != 0600) {
        fs::chmod_quiet(settings.state_file, 0600);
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
      if (!reader || e.code() != EROFS) throw;
      return state;
    }
    if (!lock) {
      lock.emplace(file_lock(kStateLock, std::nullopt));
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
    fs::remove_stale_temp_files(settings.state_file.parent_path());
    return state;
  }
}

}  // namespace detail

json::Json read_state() {
  return detail::update_state([](json::Json&) {}, true);
}

void log_audit(std::string_view agent_name, std::string_view action, std::string_view details) {
  fs::Fd fd = append_audit(agent_name, action, details);
  fs::sync_and_close(fd);
}

fs::Fd append_audit(std::string_view agent_name, std::string_view action,
                    std::string_view details) {
  json::Json record = json::Json::object();
  record["timestamp"] = utc_now();
  record["agent"] = std::string(agent_name);
  record["action"] = std::string(action);
  record["details"] = std::string(details);
  try {
    return append_jsonl_unsynced(config::settings().audit_file, record);
  } catch (const OsError& e) {
    if (e.code() != EROFS) throw;
    return fs::Fd();
  }
}

}  // namespace kestrova::storage
