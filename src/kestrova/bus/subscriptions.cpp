// Per-agent subscriptions kept in the bus's subscriptions file.
#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/bus/log_file.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::bus {

namespace {

// The file's JSON value; none when missing, unreadable or not JSON. Bytes that
// are not UTF-8 are a decoding error, not an unreadable file.
std::optional<json::Json> read_subscriptions(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = fsutil::read_state_file(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  if (!text::is_valid_utf8(*text)) throw DecodeError(text::utf8_error_description(*text));
  return json::try_parse(*text);
}

}  // namespace

json::Json EventBus::subscribe(const std::string& agent_name,
                               const std::optional<std::vector<TypeText>>& event_types) const {
  const std::filesystem::path path = subscriptions_file();
  detail::ensure_parent_dir(path);
  json::Json types = json::Json::array();
  if (event_types) {
    for (const auto& t : *event_types) types.push_back(t.value);
  }

  storage::FileLock lock = storage::file_lock(kSubscriptionsLock, std::nullopt);
  json::Json all = read_subscriptions(path).value_or(json::Json::object());
  if (!all.is_object()) {
    throw RuntimeError("Subscriptions file does not hold a JSON object: " + path.string());
  }
  json::Json entry = json::Json::object();
  entry["agent_name"] = agent_name;
  entry["event_types"] = std::move(types);
  entry["updated_at"] = utc_now_iso();
  all[agent_name] = entry;  // an existing entry keeps its place
  // Replaced whole, so a write cut short never loses every stored subscription.
  storage::atomic_private_write(path, json::dump(all, json::pretty(2, false)));
  lock.release();
  return entry;
}

std::optional<json::Json> EventBus::get_subscription(const std::string& agent_name) const {
  std::optional<json::Json> all = read_subscriptions(subscriptions_file());
  if (!all || !all->is_object() || !all->contains(agent_name)) return std::nullopt;
  const json::Json& entry = (*all)[agent_name];
  if (!entry.is_object()) {
    throw RuntimeError("Subscription entry of " + text::repr(agent_name) + " is not an object");
  }
  if (!entry.contains("event_types")) return std::nullopt;
  return entry["event_types"];
}

}  // namespace kestrova::bus
