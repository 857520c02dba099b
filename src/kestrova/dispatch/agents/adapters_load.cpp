// Building the adapter set from the presets and the user's overlays.
#include <algorithm>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/usage/config.hpp"

namespace kestrova::dispatch {

namespace {

// The stamp of a preset file, the presets folder or the user's overlay (none
// when it is missing): one that moved means the set is built again.
std::optional<fs::FileStamp> stamp(const stdfs::path& p) {
  try {
    return fs::stamp_path(p);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::vector<stdfs::path> preset_files(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return files;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const auto& p = entry.path();
    if (p.extension() == ".json" && p.filename().string().size() > 5) {
      std::error_code fec;
      if (!stdfs::is_directory(p, fec)) files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

void store(AdapterSet& set, AdapterConfig record) {
  for (auto& a : set) {
    if (a.name == record.name) {
      a = std::move(record);
      return;
    }
  }
  set.push_back(std::move(record));
}

AdapterSet build_set(const std::vector<stdfs::path>& presets, const stdfs::path& user_path) {
  AdapterSet set;
  for (const auto& file : presets) store(set, validate_raw(json::parse(fs::read_file(file))));
  auto doc = usage::detail::read_agents_document(user_path);
  if (!doc) return set;
  auto agents = doc->find("agents");
  if (agents == doc->end() || !agents->is_array()) return set;
  for (const Json& entry : *agents) {
    if (!entry.is_object()) continue;
    Json merged = adapter_defaults();
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) {
      if (const AdapterConfig* base = find_adapter(set, name->get_ref<const std::string&>())) {
        Json fields = base->to_json();
        for (const auto& [k, v] : fields.items()) merged[k] = v;
      }
    }
    for (const auto& [k, v] : entry.items()) merged[k] = v;
    store(set, validate_raw(merged));
  }
  return set;
}

// The adapter set as this process last built it. It trusts the stamps of the
// presets folder, each preset file and the user's overlay, taken before they
// were read: a file added, removed, replaced or written moves one of them
// (an edit within the tick of the file system's clock that keeps the size
// excepted, see file_stamp.hpp), and the set is built again.
struct Cache {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<fs::FileStamp>>> stamps;
  std::optional<AdapterSet> set;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

Json read_user_config(const stdfs::path& path) {
  auto doc = usage::detail::read_agents_document(path);
  if (!doc) return Json{{"agents", Json::array()}};
  auto agents = doc->find("agents");
  if (agents == doc->end() || agents->is_null()) {
    (*doc)["agents"] = Json::array();
  } else if (!agents->is_array()) {
    throw InvalidArgument("agents in " + path.string() + " is not an array");
  }
  return *doc;
}

AdapterConfig validate_raw(const Json& data) {
  auto given = [&](const char* key) {
    auto it = data.find(key);
    return it != data.end() && text::truthy(*it);
  };
  if (!data.is_object() || !given("name") || !given("bin"))
    throw InvalidArgument("Adapter missing name/bin: " + text::py_str(data));
  Json merged = adapter_defaults();
  for (const auto& [k, v] : data.items()) merged[k] = v;
  return AdapterConfig::from_json(merged);
}

AdapterSet load_adapters() {
  stdfs::path dir = presets_dir();
  std::vector<stdfs::path> presets = preset_files(dir);
  stdfs::path user_path = user_config_path();
  std::vector<std::pair<std::string, std::optional<fs::FileStamp>>> stamps;
  stamps.emplace_back(dir.string(), stamp(dir));
  for (const auto& p : presets) stamps.emplace_back(p.string(), stamp(p));
  stamps.emplace_back(user_path.string(), stamp(user_path));

  Cache& c = cache();
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    if (c.set && c.stamps == stamps) return *c.set;
  }
  // A failure is never cached: the next call reads and reports it again.
  AdapterSet set = build_set(presets, user_path);
  std::lock_guard<std::mutex> guard(c.mutex);
  c.stamps = std::move(stamps);
  c.set = set;
  return set;
}

AdapterConfig resolve_adapter(const std::string& name) {
  AdapterSet set = load_adapters();
  if (const AdapterConfig* found = find_adapter(set, canonical_agent_name(name))) return *found;
  std::vector<std::string> names;
  for (const auto& a : set) names.push_back(a.name);
  std::sort(names.begin(), names.end());
  throw UnknownAgentError(name, names);
}

}  // namespace kestrova::dispatch
