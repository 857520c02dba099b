#include "kestrova/handoff/pending.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/handoff/profiles.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::handoff {

using json::Json;

namespace {

// The member `key`, or none when `offer` lacks it.
std::optional<Json> member(const Json& offer, const char* key) {
  auto it = offer.find(key);
  if (it == offer.end()) return std::nullopt;
  return *it;
}

void write_offers(const std::vector<Json>& offers) {
  Json list = Json::array();
  for (const Json& o : offers) list.push_back(o);
  fs::atomic_write(pending_path(), json::dump(list, json::pretty(2)) + "\n",
                   [](const std::filesystem::path& src, const std::filesystem::path& dst) {
                     fsutil::replace_with_retry(src, dst);
                   });
}

storage::FileLock lock_offers() {
  return storage::file_lock(PENDING_LOCK, PENDING_LOCK_TIMEOUT_SECONDS);
}

}  // namespace

std::filesystem::path pending_path() {
  return detail::current_settings().home / "pending-handoffs.json";
}

std::vector<Json> load_pending() {
  const std::optional<Json> doc = detail::read_json_file(pending_path());
  std::vector<Json> out;
  if (!doc || !doc->is_array()) return out;
  for (const Json& item : *doc) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

void record_pending(const HandoffNotice& notice, const std::string& session_id,
                    const std::optional<std::string>& cwd) {
  storage::FileLock lock = lock_offers();
  std::vector<Json> kept;
  for (Json& offer : load_pending()) {
    const bool same =
        member(offer, "cli") == Json(notice.cli) && member(offer, "session_id") == Json(session_id);
    if (!same) kept.push_back(std::move(offer));
  }
  Json offer = Json::object();
  offer["cli"] = notice.cli;
  offer["session_id"] = session_id;
  offer["cwd"] = cwd ? Json(*cwd) : Json(nullptr);
  offer["at"] = time::now_iso();
  offer["triggerUsage"] = notice.trigger_usage();
  Json names = Json::array();
  for (const Successor& s : notice.successors) names.push_back(s.agent);
  offer["successors"] = std::move(names);
  kept.push_back(std::move(offer));
  detail::current_settings().ensure_dirs();
  if (kept.size() > MAX_PENDING) kept.erase(kept.begin(), kept.end() - MAX_PENDING);
  write_offers(kept);
}

void forget_pending(const Json& offer) {
  try {
    storage::FileLock lock = lock_offers();
    std::vector<Json> kept;
    for (Json& other : load_pending()) {
      const bool same = member(other, "cli") == member(offer, "cli") &&
                        member(other, "session_id") == member(offer, "session_id");
      if (!same) kept.push_back(std::move(other));
    }
    write_offers(kept);
  } catch (const OsError&) {
    // The successor already runs; an offer left behind is only offered again.
  }
}

}  // namespace kestrova::handoff
