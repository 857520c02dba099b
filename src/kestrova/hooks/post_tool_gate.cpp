#include "kestrova/hooks/post_tool_gate.hpp"

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::hooks {

namespace {

using json::Json;

// The gate's map; anything unreadable counts as empty, and the next write
// replaces it with a valid object.
Json read_gate(const std::filesystem::path& path) {
  try {
    std::optional<std::string> text = fsutil::read_state_file(path);
    if (!text) return Json::object();
    std::optional<Json> value = json::try_parse(*text);
    if (value && value->is_object()) return std::move(*value);
  } catch (const std::exception&) {
  }
  return Json::object();
}

// Replaces the file whole, owner-only, so a link planted at its name is
// replaced instead of written through; false on any file-system refusal.
bool write_gate(const std::filesystem::path& path, const Json& gate) {
  try {
    fs::make_private_dirs(path.parent_path());
    storage::atomic_private_write(path, json::dump(gate));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::filesystem::path gate_path(const std::string& adapter) {
  return config::default_home() / (adapter + "-post-tool-checks.json");
}

bool post_tool_gate_open(const std::string& adapter, const std::string& session_id,
                         double interval) {
  const std::filesystem::path path = gate_path(adapter);
  const double now = time::epoch_seconds(time::now());
  Json gate = read_gate(path);
  auto it = gate.find(session_id);
  if (it != gate.end()) {
    if (it->is_number()) {
      const double elapsed = now - it->get<double>();
      if (elapsed >= 0 && elapsed < interval) return false;
    }
    gate.erase(it);
  }
  gate[session_id] = now;
  if (gate.size() > kMaxGatedSessions) {
    Json kept = Json::object();
    std::size_t skip = gate.size() - kMaxGatedSessions;
    for (auto member = gate.begin(); member != gate.end(); ++member) {
      if (skip > 0) {
        --skip;
        continue;
      }
      kept[member.key()] = *member;
    }
    gate = std::move(kept);
  }
  return write_gate(path, gate);
}

}  // namespace kestrova::hooks
