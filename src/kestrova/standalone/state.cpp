// Standalone session state files, identities and budgets.
#include "kestrova/standalone/state.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::standalone {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<double()>& clock_override() {
  static std::function<double()> clock;
  return clock;
}

// The four rules shared by both validators, first failure wins.
std::string validate_name(const Json& value, std::string_view field, std::size_t max) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
      text::length(value.get_ref<const std::string&>()) > max) {
    throw InvalidArgument(std::string(field) + " must be a non-empty string up to " +
                          std::to_string(max) + " characters");
  }
  const std::string& s = value.get_ref<const std::string&>();
  const std::vector<char32_t> cps = text::to_code_points(s);
  for (char32_t cp : cps) {
    if (text::is_space(cp))
      throw InvalidArgument(std::string(field) + " must not contain whitespace");
  }
  for (char32_t cp : cps) {
    if (cp < 32) throw InvalidArgument(std::string(field) + " must not contain control characters");
  }
  if (s.find("..") != std::string::npos || s.find('/') != std::string::npos ||
      s.find('\\') != std::string::npos) {
    throw InvalidArgument(std::string(field) + " must not contain path separators");
  }
  return s;
}

stdfs::path sessions_dir() {
  return config::settings().home / std::string(kSessionsSubdir);
}

json::DumpOptions state_format() {
  json::DumpOptions o;
  o.item_separator = ",";
  o.key_separator = ":";
  o.ensure_ascii = false;
  return o;
}

}  // namespace

double monotonic_now() {
  {
    std::lock_guard<std::mutex> guard(clock_mutex());
    if (clock_override()) return clock_override()();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_monotonic_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> guard(clock_mutex());
  clock_override() = std::move(clock);
}

std::string validate_adapter(const Json& adapter) {
  return validate_name(adapter, "adapter", kAdapterMax);
}

std::string validate_external_session_id(const Json& external_session_id) {
  return validate_name(external_session_id, "external_session_id", kExternalIdMax);
}

std::string session_digest(std::string_view adapter, std::string_view external_session_id) {
  std::string input(adapter);
  input += '\0';
  input += external_session_id;
  return hash::sha256_hex(input);
}

std::string lock_name(std::string_view digest) {
  return "standalone-session-" + std::string(digest);
}

stdfs::path state_path(std::string_view digest) {
  const stdfs::path dir = sessions_dir();
  // A link in its place would put every session's record wherever it leads.
  fs::refuse_linked_dir(dir);
  fs::make_private_dirs(dir);
  fs::chmod_quiet(dir, 0700);
  return dir / (std::string(digest) + ".json");
}

stdfs::path done_path(std::string_view digest) {
  return sessions_dir() / std::string(kDoneSubdir) / (std::string(digest) + ".json");
}

std::optional<Json> load_state(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  try {
    bytes = fsutil::read_state_file(path).value_or("");
  } catch (const OsError&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(bytes)) {
    throw DecodeError(text::utf8_error_description(bytes));
  }
  // A byte-order mark is a character the JSON reader refuses: not a record.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  std::optional<Json> parsed = json::try_parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<Json> find_state(std::string_view digest) {
  if (auto live = load_state(sessions_dir() / (std::string(digest) + ".json"))) return live;
  return load_state(done_path(digest));
}

void save_state(const stdfs::path& path, const Json& state) {
  storage::atomic_private_write(path, json::dump(state, state_format()));
}

bool state_matches(const Json& state, std::string_view adapter,
                   std::string_view external_session_id) {
  if (!state.is_object()) return false;
  auto text_equals = [&](const char* key, std::string_view want) {
    auto it = state.find(key);
    return it != state.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  return text_equals("adapter", adapter) && text_equals("external_session_id", external_session_id);
}

bool is_resumable(const Json& state) {
  auto it = state.find("lifecycle_state");
  if (it == state.end() || !it->is_string() || it->get_ref<const std::string&>() != "active") {
    return false;
  }
  auto id = state.find("memory_session_id");
  return id != state.end() && text::truthy(*id);
}

std::string utc_now() {
  return time::now_iso();
}

time::Parsed parse_timestamp(const Json& value) {
  if (!value.is_string()) {
    throw InvalidArgument("fromisoformat: argument must be str");
  }
  return time::parse_iso(value.get_ref<const std::string&>());
}

Deadline operation_deadline(const Json& timeout_seconds) {
  if (timeout_seconds.is_null()) return std::nullopt;
  const char* message = "timeout_seconds must be a non-negative number or None";
  if (!timeout_seconds.is_number() || timeout_seconds.is_boolean()) throw InvalidArgument(message);
  const double value = timeout_seconds.get<double>();
  if (!std::isfinite(value) || value < 0) throw InvalidArgument(message);
  return monotonic_now() + value;
}

double remaining_timeout(Deadline deadline, double cap) {
  if (!deadline) return cap;
  return std::min(cap, std::max(0.0, *deadline - monotonic_now()));
}

int remaining_db_timeout_ms(Deadline deadline) {
  const double seconds = remaining_timeout(deadline, kDbBusyTimeoutMs / 1000.0);
  return std::min(kDbBusyTimeoutMs, static_cast<int>(seconds * 1000.0));
}

void require_budget(Deadline deadline) {
  if (deadline && monotonic_now() >= *deadline) throw LockTimeout(std::string(kDeadlineExhausted));
}

}  // namespace kestrova::standalone
