// Building the adapter set from the presets and the user's overlays.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/usage/config.hpp"

namespace kestrova::dispatch {

namespace {

// What identifies one file's content cheaply: an atomic replace changes the
// inode, an edit in place the time or the size.
struct Stamp {
  std::string path;
  bool exists = false;
  long long ino = 0, size = 0, mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp(const stdfs::path& p) {
  Stamp s;
  s.path = p.string();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return s;
  s.exists = true;
  s.ino = static_cast<long long>(st.st_ino);
  s.size = static_cast<long long>(st.st_size);
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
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

struct Cache {
  std::mutex mutex;
  std::vector<Stamp> stamps;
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
  std::vector<Stamp> stamps;
  stamps.push_back(stamp(dir));
  for (const auto& p : presets) stamps.push_back(stamp(p));
  stamps.push_back(stamp(user_path));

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
