// The one writer of agents.json: insert or update one roster entry.
#include <sys/stat.h>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch {

namespace {

std::string entry_name(const Json& entry) {
  auto it = entry.find("name");
  if (it == entry.end() || it->is_null()) return {};
  return text::strip(it->is_string() ? it->get<std::string>() : text::py_str(*it));
}

// A value taken as a list: empty for absent, none or empty; a lone value as one item.
Json as_list(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !text::truthy(*it)) return Json::array();
  if (it->is_array()) return *it;
  return Json::array({*it});
}

Json member_or_null(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? Json(nullptr) : *it;
}

bool has_member(const Json& entry, const char* key) {
  return entry.find(key) != entry.end();
}

Json result(const char* action, const stdfs::path& path, const Json& agent) {
  Json out = Json::object();
  out["action"] = action;
  out["path"] = path.string();
  out["agent"] = agent;
  return out;
}

stdfs::path backup_path(const stdfs::path& path) {
  std::string stamp = time::format_utc(time::now(), "%Y%m%d-%H%M%S");
  return path.parent_path() / ("agents." + stamp + "." + ids::random_hex(6) + ".json.bak");
}

Json upsert_locked(const Json& entry, bool force, bool dry_run) {
  std::string name = entry_name(entry);
  if (name.empty()) throw InvalidArgument("agent name is required");
  stdfs::path path = user_config_path();
  std::optional<std::string> previous;
  std::error_code ec;
  if (stdfs::is_regular_file(path, ec)) previous = fsutil::read_state_file(path);
  Json doc = read_user_config(path);
  Json working = doc["agents"];
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < working.size(); ++i) {
    const Json& item = working[i];
    auto n = item.is_object() ? item.find("name") : item.end();
    if (item.is_object() && n != item.end() && n->is_string() && *n == name) {
      match = i;
      break;
    }
  }
  if (match && !force) {
    const Json& old = working[*match];
    bool same_bin = (has_member(old, "bin") == has_member(entry, "bin")) &&
                    member_or_null(old, "bin") == member_or_null(entry, "bin");
    bool same_caps = as_list(old, "capabilities") == as_list(entry, "capabilities");
    if (same_bin && same_caps) return result("already_configured", path, old);
    throw InvalidArgument("Agent '" + name + "' is already in " + path.string() +
                          ". Re-run with --force to update it.");
  }
  Json base = match ? working[*match] : Json::object();
  if (dry_run) {
    Json preview = base;
    for (const auto& [k, v] : entry.items()) preview[k] = v;
    return result(match ? "would_update" : "would_configure", path, preview);
  }
  Json stored = base;
  for (const auto& [k, v] : entry.items()) stored[k] = v;
  stored["name"] = name;
  (void)validate_raw(stored);
  const char* action = match ? "updated" : "configured";
  if (match)
    working[*match] = stored;
  else
    working.push_back(stored);
  doc["agents"] = working;

  fs::make_private_dirs(path.parent_path());
  fs::chmod_quiet(path.parent_path(), 0700);
  Json backup = nullptr;
  if (previous) {
    stdfs::path bak = backup_path(path);
    storage::atomic_private_write(bak, *previous);
    backup = bak.string();
  }
  storage::atomic_private_write(path, json::dump(doc, json::pretty(2)) + "\n");
  Json out = result(action, path, stored);
  out["backup"] = backup;
  return out;
}

}  // namespace

std::set<std::string> user_agent_names() {
  std::set<std::string> names;
  const stdfs::path path = user_config_path();
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return names;
  Json config;
  try {
    config = read_user_config(path);
  } catch (const InvalidArgument&) {
    return names;
  }
  const Json& agents = config["agents"];
  if (!agents.is_array()) return names;
  for (const Json& entry : agents) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || name->is_null()) continue;
    std::string text = text::py_str(*name);
    if (!text.empty()) names.insert(std::move(text));
  }
  return names;
}

Json upsert_user_agent(const Json& entry, bool force, bool dry_run) {
  if (entry_name(entry).empty()) throw InvalidArgument("agent name is required");
  // A dry run only reads, so it takes no lock: the lock's file would be the
  // one thing it wrote.
  if (dry_run) return upsert_locked(entry, force, dry_run);
  // Read, backup and write under one lock, so two registrations that race
  // cannot both start from the same old file and drop each other's entry.
  return storage::with_file_lock(detail::kAgentsLock, std::nullopt,
                                 [&] { return upsert_locked(entry, force, dry_run); });
}

}  // namespace kestrova::dispatch
