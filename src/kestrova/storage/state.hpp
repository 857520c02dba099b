// The shared local state file (`local-state.json`) and the audit log.
#pragma once

#include <functional>
#include <memory>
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

namespace detail {
// One update of the shared state (see `locked_state`): `body` changes the state
// it is handed. Returns the state as saved. With `reader`, a write that only
// brings the file to the state's text (a missing, damaged or hand-written file)
// is left out on a read-only home.
json::Json update_state(const std::function<void(json::Json&)>& body, bool reader);
}  // namespace detail

// Runs `body(state)` on the shared state and saves what it leaves, losing no
// other process's update. The state is read without the lock and `body`
// changes it; the new text is written to a temporary file and synced, and
// only its rename happens under the lock "state", once the file is seen to
// hold still the bytes the state was read from. When it does not, `body` runs
// again on the newer state (and after two such rounds the whole read, change
// and write is done under the lock). A state whose text is already the file's
// is not written. So `body` may run more than once, each time on a fresh
// state, and must change nothing but the state; the result of its last run
// is returned. When `body` fails nothing is saved and the failure passes on.
template <class Body>
std::invoke_result_t<Body, json::Json&> locked_state(Body&& body) {
  using Result = std::invoke_result_t<Body, json::Json&>;
  if constexpr (std::is_void_v<Result>) {
    detail::update_state([&](json::Json& state) { body(state); }, false);
  } else {
    std::optional<Result> result;
    detail::update_state([&](json::Json& state) { result.emplace(body(state)); }, false);
    return std::move(*result);
  }
}

// The state for a reader: what `locked_state` hands a body that changes
// nothing. The file is written only where that state's text is not what it
// holds (missing, damaged, lacking a map, or not in the form written here),
// and on a read-only home not even then: a read needs no write. A state the
// file holds as it is costs no lock.
json::Json read_state();
// The same state, shared rather than copied: a reader that finds the bytes
// the last reader of this process found gets the very same object.
std::shared_ptr<const json::Json> read_state_shared();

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
