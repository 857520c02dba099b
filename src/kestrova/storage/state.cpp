#include "kestrova/storage/state.hpp"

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

// The file's content as a state object, or none when the content is not one.
std::optional<json::Json> state_from_text(const std::string& text) {
  if (!text::is_valid_utf8(text)) throw DecodeError(text::utf8_error_description(text));
  if (text.starts_with(kByteOrderMark)) return std::nullopt;
  std::optional<json::Json> value = json::try_parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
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
  std::optional<json::Json> state = state_from_text(*text);
  if (!state) return default_state();
  if (!state->contains("agents_focus")) (*state)["agents_focus"] = json::Json::object();
  if (!state->contains("custom_names")) (*state)["custom_names"] = json::Json::object();
  return *std::move(state);
}

void save_state(const json::Json& state) {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  atomic_private_write(settings.state_file, state_text(state));
}

json::Json read_locked_state() {
  std::optional<FileLock> held = file_lock_for_read(kStateLock);
  if (!held) {
    // Where nothing can be written the answer is what is stored, and nothing
    // is saved without the lock.
    try {
      return load_state();
    } catch (const OsError& e) {
      if (!means_unwritable(e)) throw;
      return default_state();
    }
  }
  FileLock lock = std::move(*held);
  json::Json state;
  try {
    state = load_state();
    save_state(state);
  } catch (const OsError& e) {
    if (!means_unwritable(e)) throw;
    // The load fails only at saving the new state of a missing file.
    if (state.is_null()) state = default_state();
  }
  lock.release();
  return state;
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
