#include "kestrova/coordination/action_ledger.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/standalone/state.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/jsonl.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::coordination {

namespace {

namespace stdfs = std::filesystem;

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole file as UTF-8 text; bytes that are not UTF-8 fail with DecodeError.
std::string read_utf8(const stdfs::path& path) {
  std::optional<std::string> read = fsutil::read_state_file(path);
  if (!read) throw_os_error(ENOENT, path.string());
  std::string content = std::move(*read);
  if (!text::is_valid_utf8(content)) throw DecodeError(text::utf8_error_description(content));
  return content;
}

stdfs::path ledger_path(const std::string& root) {
  return ledger_detail::directory() / (root + ".jsonl");
}
stdfs::path alias_path(const std::string& id) {
  return ledger_detail::directory() / (id + ".task");
}

storage::FileLock lock_ledger() {
  return storage::file_lock(kActionLedgerLock, kActionLedgerLockSeconds);
}

// A rewritten ledger escapes everything outside printable ASCII.
void rewrite_ledger(const stdfs::path& path, const std::vector<Json>& rows) {
  const std::size_t first = rows.size() > kMaxEntries ? rows.size() - kMaxEntries : 0;
  std::string out;
  for (std::size_t i = first; i < rows.size(); ++i) out += json::dump(rows[i]) + "\n";
  storage::atomic_private_write(path, out);
}

std::string timestamp_of(const Json& row) {
  if (row.is_object()) {
    auto it = row.find("timestamp");
    if (it != row.end() && it->is_string()) return it->get<std::string>();
  }
  // A row someone else wrote without a text time stamp sorts first.
  return {};
}

}  // namespace

namespace ledger_detail {

stdfs::path directory() {
  const stdfs::path dir = config::settings().home / "action-ledger";
  // A link in its place would carry the ledger's records outside the home.
  fs::refuse_linked_dir(dir);
  if (!fs::is_real_dir(dir)) fs::make_private_dirs(dir);
  return dir;
}

std::string canonical(const Json& task) {
  std::string current = task_id(task);
  std::set<std::string> visited;
  while (true) {
    if (!visited.insert(current).second) {
      throw InvalidArgument("action ledger task aliases contain a cycle");
    }
    const stdfs::path alias = alias_path(current);
    if (!fs::exists_nofollow(alias)) return current;
    current = task_id(text::strip(read_utf8(alias)));
  }
}

std::vector<Json> read_actions_locked(const Json& task) {
  const stdfs::path path = ledger_path(canonical(task));
  if (!fs::exists_nofollow(path)) return {};
  std::string content = read_utf8(path);
  // Bytes after the last line feed are an append that never completed.
  const std::size_t end = content.rfind('\n');
  content.resize(end == std::string::npos ? 0 : end + 1);
  std::vector<Json> rows;
  std::size_t number = 0;
  for (const std::string& line : text::splitlines(content)) {
    ++number;
    try {
      rows.push_back(json::parse(line));
    } catch (const JsonError& e) {
      // The parser's text names neither the ledger nor the line.
      throw JsonError("The action ledger " + text::repr(path.string()) + " is unreadable at line " +
                      std::to_string(number) + " (" + e.what() +
                      "); mend or remove that line, or move the file aside to start it again");
    }
  }
  return rows;
}

}  // namespace ledger_detail

std::string task_id(const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if ((s.size() == 32 || s.size() == 64) && is_lower_hex(s)) return s;
  }
  throw InvalidArgument("task_id must be a memory session ID or lifecycle digest");
}

Json record_action(const Json& task, const Json& agent, const Json& kind, const Json& summary,
                   const Json& target) {
  task_id(task);
  Json row = Json::object();
  row["timestamp"] = storage::utc_now();
  row["agent"] = clean(agent);
  row["kind"] = clean(kind);
  row["summary"] = clean(summary);
  row["target"] = clean(target);
  if (row["kind"].get_ref<const std::string&>().empty() ||
      row["summary"].get_ref<const std::string&>().empty()) {
    throw InvalidArgument("kind and summary must not be empty");
  }
  storage::FileLock lock = lock_ledger();
  const std::string root = ledger_detail::canonical(task);
  std::vector<Json> rows = ledger_detail::read_actions_locked(root);
  const stdfs::path path = ledger_path(root);
  if (rows.size() < kMaxEntries) {
    // Cut away a line a crash left unfinished, so it cannot swallow this row.
    fs::truncate_to_last_line(path);
    storage::append_jsonl(path, row);
  } else {
    rows.push_back(row);
    rewrite_ledger(path, rows);
  }
  lock.release();
  return row;
}

std::vector<Json> read_actions(const Json& task) {
  task_id(task);  // a bad id needs no wait for the lock
  return storage::with_file_lock(kActionLedgerLock, kActionLedgerLockSeconds,
                                 [&] { return ledger_detail::read_actions_locked(task); });
}

void bind_task(const Json& session_id, const Json& task) {
  task_id(session_id);
  task_id(task);
  storage::FileLock lock = lock_ledger();
  const std::string source = ledger_detail::canonical(session_id);
  const std::string target = ledger_detail::canonical(task);
  if (source == target) return;
  std::vector<Json> rows = ledger_detail::read_actions_locked(target);
  const std::size_t target_rows = rows.size();
  for (Json& row : ledger_detail::read_actions_locked(source)) {
    // A merge that failed after rewriting the target already holds these rows.
    const auto end = rows.begin() + static_cast<std::ptrdiff_t>(target_rows);
    if (std::find(rows.begin(), end, row) == end) rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return timestamp_of(a) < timestamp_of(b); });
  rewrite_ledger(ledger_path(target), rows);
  storage::atomic_private_write(alias_path(source), target + "\n");
  std::error_code ec;
  if (!stdfs::remove(ledger_path(source), ec) && ec) {
    throw_os_error(ec.value(), ledger_path(source).string());
  }
  lock.release();
}

std::string session_task(const std::string& agent, const std::string& session_id) {
  const std::string digest = standalone::session_digest(agent, session_id);
  const stdfs::path alias = alias_path(digest);
  // Only the record's memory session matters here, wherever the store keeps it.
  const std::optional<Json> state = standalone::find_state(digest);
  std::string task;
  if (fs::exists_nofollow(alias)) {
    task = ledger_detail::canonical(text::strip(read_utf8(alias)));
  } else {
    const char* env_task = std::getenv(kTaskEnv);
    if (env_task && *env_task) {
      task = task_id(std::string(env_task));
    } else if (fs::exists_nofollow(ledger_path(digest))) {
      task = digest;
    } else if (state && state->is_object() &&
               text::truthy(state->value("memory_session_id", Json()))) {
      task = task_id((*state)["memory_session_id"]);
    } else {
      task = digest;
    }
    if (task != digest) bind_task(digest, task);
  }
  if (state && state->is_object()) {
    const Json memory = state->value("memory_session_id", Json());
    if (text::truthy(memory) && memory != Json(task)) bind_task(memory, task);
  }
  return task;
}

}  // namespace kestrova::coordination
