// The shared local state file (`local-state.json`) and the audit log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::storage {

// Name of the lock that guards every read-modify-write of the state file.
inline constexpr std::string_view kStateLock = "state";

// A new state: active_project and active_branch "unknown", last_updated_by
// null, timestamp now, custom_names and agents_focus empty, in that order.
json::Json default_state();

// Reads the state file. A missing file gives a new state, which is saved. Text
// that is not JSON (a byte-order mark included) or not an object gives a new
// state without rewriting the file; a missing agents_focus / custom_names is
// appended empty. A read error fails with its OsError, so a transient fault
// never replaces the shared state; bytes that are not UTF-8 fail with
// DecodeError. Takes no lock.
json::Json load_state();

// Replaces the state file whole with `state` (indent 2, non-ASCII kept, a final
// line feed). Takes no lock.
void save_state(const json::Json& state);

// The text `save_state` writes for `state`.
std::string state_text(const json::Json& state);

// Runs `body(state)` holding the lock "state": loads the state, hands it to
// `body` to change in place and saves it when `body` returns normally (also
// when unchanged). When `body` fails nothing is saved and the failure passes
// on; the lock is released on every path.
template <class Body>
decltype(auto) locked_state(Body&& body) {
  FileLock lock = file_lock(kStateLock, std::nullopt);
  json::Json state = load_state();
  if constexpr (std::is_void_v<std::invoke_result_t<Body, json::Json&>>) {
    std::forward<Body>(body)(state);
    save_state(state);
    lock.release();
  } else {
    auto result = std::forward<Body>(body)(state);
    save_state(state);
    lock.release();
    return result;
  }
}

// The state for a reader: what `locked_state` hands a body that changes
// nothing, written back as read. On a read-only home the write-back (and the
// save of a new state for a missing file) is left out: a read needs none.
json::Json read_locked_state();

// Appends {timestamp, agent, action, details} to the audit log. Takes no lock.
// Never fails: on a read-only home, which can hold no new line, it writes
// nothing; an audit log that cannot take the line (a link, a folder, a FIFO,
// a full disk) is said once per process on standard error, and the call it
// records still answers.
void log_audit(std::string_view agent_name, std::string_view action, std::string_view details);
// `log_audit` without the sync: returns the open audit log, for the caller to
// force to disk with `fs::sync_and_close` (an empty one on a read-only home).
fs::Fd append_audit(std::string_view agent_name, std::string_view action, std::string_view details);
// Forces the audit log open as `fd` to disk and closes it; a failure is said
// as `log_audit` says it, never thrown.
void sync_audit(fs::Fd& fd);

// What keeps the audit log from taking lines, as a sentence naming the file
// and the step (doctor shows it); none when it is a writable regular file or
// missing. Looks only; writes nothing.
std::optional<std::string> audit_problem();

}  // namespace kestrova::storage
