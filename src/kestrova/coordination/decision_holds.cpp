#include "kestrova/coordination/decision_holds.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"
#include "kestrova/coordination/records.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::coordination {

namespace {

constexpr std::string_view kTokenPattern = "[A-Za-z0-9][A-Za-z0-9_.:/#@-]*";
constexpr std::string_view kOptionPattern = "[a-z][a-z0-9_-]*";

// The thirteen members of a stored hold, in the order a new hold is built.
constexpr std::array<const char*, 13> kStoredFields = {
    "hold_id",    "owner",          "request_id", "reason_code", "subject",
    "options",    "correlation_id", "status",     "selection",   "version",
    "created_at", "resolved_at",    "resolved_by"};
// The projection: the stored fields less `request_id`.
constexpr std::array<const char*, 12> kProjectedFields = {
    "hold_id", "owner",     "reason_code", "subject",    "options",     "correlation_id",
    "status",  "selection", "version",     "created_at", "resolved_at", "resolved_by"};

bool is_token(const std::string& s) {
  return regex::cached(kTokenPattern).full_match(s);
}
bool is_option(const std::string& s) {
  return regex::cached(kOptionPattern).full_match(s);
}

Json member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

bool text_within(const Json& value, std::size_t max, bool token) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  const std::size_t n = text::length(s);
  return n >= 1 && n <= max && (!token || is_token(s));
}

bool no_control_chars(const std::string& s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string validated_token(const Json& value, const std::string& field, std::size_t max_length) {
  if (!value.is_string()) throw InvalidArgument(field + " must be a string");
  std::string cleaned = text::strip(value.get<std::string>());
  const std::size_t n = text::length(cleaned);
  if (n == 0 || n > max_length || !is_token(cleaned)) {
    throw InvalidArgument(field + " must be 1-" + std::to_string(max_length) +
                          " characters using letters, numbers, and . _ : / # @ -");
  }
  return cleaned;
}

std::string validated_option(const Json& value) {
  if (!value.is_string()) throw InvalidArgument("each option must be a string");
  std::string cleaned = text::strip(value.get<std::string>());
  const std::size_t n = text::length(cleaned);
  if (n == 0 || n > 64 || !is_option(cleaned)) {
    throw InvalidArgument(
        "each option must be 1-64 lowercase characters using letters, numbers, _ or -");
  }
  return cleaned;
}

Json validated_options(const Json& options) {
  if (!options.is_array() || options.size() < 2 || options.size() > 8) {
    throw InvalidArgument("options must contain 2-8 values");
  }
  Json out = Json::array();
  for (const Json& entry : options) {
    std::string option = validated_option(entry);
    if (std::find(out.begin(), out.end(), Json(option)) != out.end()) {
      throw InvalidArgument("options must be unique");
    }
    out.push_back(std::move(option));
  }
  return out;
}

Json validated_version(const Json& expected_version) {
  if (!is_positive_integer(expected_version)) {
    throw InvalidArgument("expected_version must be a positive integer");
  }
  return expected_version;
}

Json empty_state() {
  Json state = Json::object();
  state["version"] = 1;
  state["holds"] = Json::object();
  return state;
}

void save_state(const Json& state) {
  save_state_file(holds_detail::state_path().string(), state);
}

// The next version of a hold, compared to and raised from the caller's view.
Json next_version(const Json& expected) {
  if (expected.is_number_unsigned()) return expected.get<std::uint64_t>() + 1;
  return expected.get<std::int64_t>() + 1;
}

Json change_result(bool changed, const Json& hold) {
  Json out = Json::object();
  out["changed"] = changed;
  out["hold"] = holds_detail::project_hold(hold);
  return out;
}

storage::FileLock lock_holds() {
  return storage::file_lock(kDecisionHoldsLock);
}

// The caller's hold under `hold_id`, or the refusal that hides other owners' holds.
Json& owned_hold(Json& state, const std::string& owner, const std::string& hold_id) {
  Json& holds = state["holds"];
  auto it = holds.find(hold_id);
  if (it == holds.end() || member(*it, "owner") != Json(owner)) {
    throw InvalidArgument("no such decision hold for this agent");
  }
  return *it;
}

void finish_hold(Json& hold, const char* status, const Json& expected, const std::string& owner) {
  hold["status"] = status;
  hold["version"] = next_version(expected);
  hold["resolved_at"] = time::now_iso();
  hold["resolved_by"] = owner;
}

}  // namespace

namespace {

// A state error that names the file and what the user can do about it.
[[noreturn]] void throw_state_error(const std::string& problem, const std::filesystem::path& path,
                                    const std::string& cause = "") {
  const std::string where = text::repr(path.string());
  std::string message = problem + ": ";
  // An operating-system error names the file already.
  if (cause.find(where) == std::string::npos) message += where + (cause.empty() ? "" : ": ");
  message += cause + "; mend the file, or move it aside to start again with no holds";
  throw DecisionHoldStateError(message);
}

}  // namespace

namespace holds_detail {

std::filesystem::path state_path() {
  return config::settings().home / "decision-holds.json";
}

namespace {

// The state a file's bytes hold, or the error that says why they cannot be
// trusted.
Json state_of_text(const std::string& text, const std::filesystem::path& path) {
  Json parsed;
  try {
    // A change counter has no upper bound: a hold far past 64 bits stays exact.
    parsed = json::parse(text, json::ParseOptions{true});
  } catch (const InvalidArgument& e) {
    // Not JSON, a byte-order mark, or bytes that are not UTF-8.
    throw_state_error("decision hold state is unreadable", path, e.what());
  }
  if (!parsed.is_object() || parsed.size() != 2 || !parsed.contains("version") ||
      !parsed.contains("holds") || !equals_one(parsed["version"])) {
    throw_state_error("decision hold state has an unsupported schema", path);
  }
  const Json& holds = parsed["holds"];
  if (!holds.is_object()) throw_state_error("decision hold state is malformed", path);
  for (const auto& [key, hold] : holds.items()) {
    if (!hold.is_object() || !stored_hold_is_valid(key, hold)) {
      throw_state_error("decision hold state is malformed", path);
    }
  }
  Json state = Json::object();
  state["version"] = 1;
  state["holds"] = holds;
  return state;
}

// The last state this process read, with the bytes it was read from: every
// agent's sync context lists its holds, and the file of a busy home holds
// many more than the few that change.
struct KnownHolds {
  std::string text;
  std::shared_ptr<const Json> state;
};
// Never destroyed: a thread still answering while the process ends may use it.
auto* known_mutex = new std::mutex;
auto* known_holds = new std::optional<KnownHolds>;
// A file larger than this is parsed for each read, as it comes: every server
// would otherwise hold its bytes and their parse for as long as it runs.
constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;

}  // namespace

std::shared_ptr<const Json> load_state_shared() {
  const std::filesystem::path path = state_path();
  std::error_code ec;
  // A link is read, so that the read refuses it by name.
  if (!fs::is_symlink(path) && !std::filesystem::is_regular_file(path, ec)) {
    return std::make_shared<const Json>(empty_state());
  }
  std::string text;
  try {
    text = fsutil::read_state_file(path).value_or("");
  } catch (const OsError& e) {
    throw_state_error("decision hold state is unreadable", path, e.what());
  }
  {
    std::lock_guard hold(*known_mutex);
    if (*known_holds && (*known_holds)->text == text) return (*known_holds)->state;
  }
  auto state = std::make_shared<const Json>(state_of_text(text, path));
  if (text.size() > kMaxKeptBytes) return state;
  std::lock_guard hold(*known_mutex);
  *known_holds = KnownHolds{std::move(text), state};
  return state;
}

Json load_state() {
  return *load_state_shared();
}

bool stored_hold_is_valid(const std::string& key, const Json& hold) {
  if (!hold.is_object() || hold.size() != kStoredFields.size()) return false;
  for (const char* field : kStoredFields) {
    if (!hold.contains(field)) return false;
  }
  const Json options = member(hold, "options");
  const Json status = member(hold, "status");
  const Json selection = member(hold, "selection");
  const bool finished = status == Json("resolved") || status == Json("cancelled");
  if (hold["hold_id"] != Json(key) || !text::starts_with(key, "hold-") || !is_token(key)) {
    return false;
  }
  const Json& owner = hold["owner"];
  if (!owner.is_string()) return false;
  const std::size_t owner_length = text::length(owner.get_ref<const std::string&>());
  if (owner_length < 1 || owner_length > 100) return false;
  if (!no_control_chars(owner.get_ref<const std::string&>())) return false;
  if (!text_within(hold["request_id"], 128, true) || !text_within(hold["reason_code"], 64, true) ||
      !text_within(hold["subject"], 200, true)) {
    return false;
  }
  if (!options.is_array() || options.size() < 2 || options.size() > 8) return false;
  std::set<std::string> seen;
  for (const Json& option : options) {
    if (!option.is_string()) return false;
    const std::string& s = option.get_ref<const std::string&>();
    if (text::length(s) > 64 || !is_option(s) || !seen.insert(s).second) return false;
  }
  const Json& correlation = hold["correlation_id"];
  if (!correlation.is_null() && !text_within(correlation, 200, true)) return false;
  if (status != Json("pending") && !finished) return false;
  if (status == Json("resolved")) {
    if (std::find(options.begin(), options.end(), selection) == options.end()) return false;
  } else if (!selection.is_null()) {
    return false;
  }
  if (!is_positive_integer(hold["version"])) return false;
  const Json& created = hold["created_at"];
  if (!created.is_string() || created.get_ref<const std::string&>().empty()) return false;
  if (finished) {
    return hold["resolved_at"].is_string() && hold["resolved_by"] == owner;
  }
  return hold["resolved_at"].is_null() && hold["resolved_by"].is_null();
}

Json project_hold(const Json& hold) {
  Json out = Json::object();
  for (const char* field : kProjectedFields) out[field] = member(hold, field);
  if (!out["options"].is_array()) out["options"] = Json::array();
  return out;
}

}  // namespace holds_detail

Json create_hold(const Json& agent_name, const Json& request_id, const Json& reason_code,
                 const Json& subject, const Json& options, const Json& correlation_id) {
  Json requested = Json::object();
  requested["owner"] = validated_agent_name(agent_name);
  requested["request_id"] = validated_token(request_id, "request_id", 128);
  requested["reason_code"] = validated_token(reason_code, "reason_code", 64);
  requested["subject"] = validated_token(subject, "subject", 200);
  requested["options"] = validated_options(options);
  requested["correlation_id"] = correlation_id.is_null()
                                    ? Json(nullptr)
                                    : Json(validated_token(correlation_id, "correlation_id", 200));
  storage::FileLock lock = lock_holds();
  Json state = holds_detail::load_state();
  for (const auto& [id, stored] : state["holds"].items()) {
    if (stored["owner"] != requested["owner"] || stored["request_id"] != requested["request_id"]) {
      continue;
    }
    for (const auto& [field, value] : requested.items()) {
      if (stored[field] != value) {
        throw InvalidArgument("request_id already belongs to a different hold");
      }
    }
    Json result = change_result(false, stored);
    lock.release();
    return result;
  }
  Json hold = Json::object();
  hold["hold_id"] = "hold-" + ids::uuid4_hex();
  for (const auto& [field, value] : requested.items()) hold[field] = value;
  hold["status"] = "pending";
  hold["selection"] = nullptr;
  hold["version"] = 1;
  hold["created_at"] = time::now_iso();
  hold["resolved_at"] = nullptr;
  hold["resolved_by"] = nullptr;
  state["holds"][hold["hold_id"].get<std::string>()] = hold;
  save_state(state);
  lock.release();
  return change_result(true, hold);
}

Json list_holds(const Json& agent_name, const Json& status, const Json& limit) {
  const std::string owner = validated_agent_name(agent_name);
  static const std::set<std::string> filters = {"pending", "resolved", "cancelled", "all"};
  if (!status.is_string() || !filters.contains(status.get<std::string>())) {
    throw InvalidArgument("status must be pending, resolved, cancelled, or all");
  }
  const std::int64_t max = validated_limit(limit);
  const std::string filter = status.get<std::string>();
  std::vector<Json> found;
  // A listing changes nothing, and every save replaces the file in one step,
  // so a load sees one whole state without the lock: readers never queue
  // behind the writers' read-change-write.
  const std::shared_ptr<const Json> state = holds_detail::load_state_shared();
  for (const auto& [id, hold] : state->at("holds").items()) {
    if (hold["owner"] != Json(owner)) continue;
    if (filter != "all" && hold["status"] != Json(filter)) continue;
    found.push_back(holds_detail::project_hold(hold));
  }
  std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
    const auto& ca = a["created_at"].get_ref<const std::string&>();
    const auto& cb = b["created_at"].get_ref<const std::string&>();
    if (ca != cb) return ca < cb;
    return a["hold_id"].get_ref<const std::string&>() < b["hold_id"].get_ref<const std::string&>();
  });
  const bool truncated = static_cast<std::int64_t>(found.size()) > max;
  if (truncated) found.resize(static_cast<std::size_t>(max));
  Json out = Json::object();
  out["owner"] = owner;
  out["status"] = status;
  out["holds"] = Json::array();
  for (Json& hold : found) out["holds"].push_back(std::move(hold));
  out["count"] = out["holds"].size();
  out["truncated"] = truncated;
  return out;
}

Json resolve_hold(const Json& agent_name, const Json& hold_id, const Json& expected_version,
                  const Json& selection) {
  const std::string owner = validated_agent_name(agent_name);
  const std::string id = validated_token(hold_id, "hold_id", 64);
  const Json expected = validated_version(expected_version);
  const std::string choice = validated_option(selection);
  storage::FileLock lock = lock_holds();
  Json state = holds_detail::load_state();
  Json& hold = owned_hold(state, owner, id);
  if (hold["status"] == Json("resolved")) {
    if (hold["selection"] != Json(choice)) {
      throw InvalidArgument("decision hold is already resolved differently");
    }
    return change_result(false, hold);
  }
  if (hold["status"] == Json("cancelled")) throw InvalidArgument("decision hold is cancelled");
  if (hold["version"] != expected) throw InvalidArgument("decision hold version is stale");
  const Json& options = hold["options"];
  if (std::find(options.begin(), options.end(), Json(choice)) == options.end()) {
    throw InvalidArgument("selection must be one of the hold options");
  }
  hold["selection"] = choice;
  finish_hold(hold, "resolved", expected, owner);
  save_state(state);
  lock.release();
  return change_result(true, hold);
}

Json cancel_hold(const Json& agent_name, const Json& hold_id, const Json& expected_version) {
  const std::string owner = validated_agent_name(agent_name);
  const std::string id = validated_token(hold_id, "hold_id", 64);
  const Json expected = validated_version(expected_version);
  storage::FileLock lock = lock_holds();
  Json state = holds_detail::load_state();
  Json& hold = owned_hold(state, owner, id);
  if (hold["status"] == Json("cancelled")) return change_result(false, hold);
  if (hold["status"] == Json("resolved"))
    throw InvalidArgument("decision hold is already resolved");
  if (hold["version"] != expected) throw InvalidArgument("decision hold version is stale");
  finish_hold(hold, "cancelled", expected, owner);
  save_state(state);
  lock.release();
  return change_result(true, hold);
}

}  // namespace kestrova::coordination
