// Keeping the answers of the state and fact tools inside the answer bound: the
// fields that grow with other agents, with the truth files and with what a
// remote side prints are cut, with a note of what was cut.
#include <algorithm>
#include <string>
#include <vector>

#include "kestrova/config.hpp"
#include "kestrova/server/protocol.hpp"
#include "kestrova/server/tools.hpp"

namespace kestrova::server {

namespace {

constexpr std::size_t kMaxRemoteOutput = 64u * 1024u;
// A note names at most this many truth files; the rest are counted.
constexpr std::size_t kMaxNamedFiles = 20;

// `text` cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t keep = bytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep);
}

// What `value` adds to the wire form of an object answer: it travels twice,
// in the structured copy and inside the indented text copy.
std::size_t wire_share(const Json& value) {
  return result_wire_bytes(ResultKind::object, value);
}

// The answer's size, estimated from the last exact measure minus what was cut
// since; measured again once the estimate says it fits.
class Budget {
 public:
  explicit Budget(const Json& out) : out_(out), estimate_(wire_share(out)) {}
  bool fits() {
    if (estimate_ > kMaxResultBytes) return false;
    estimate_ = wire_share(out_);
    return estimate_ <= kMaxResultBytes;
  }
  void saved(std::size_t bytes) { estimate_ -= std::min(bytes, estimate_); }

 private:
  const Json& out_;
  std::size_t estimate_;
};

struct Sized {
  std::string key;
  std::size_t bytes;
};

// The members of `map` other than `skip`, largest first, sized by the whole
// member or, with `member`, by that non-empty list inside it.
std::vector<Sized> largest_first(const Json& map, const std::string& skip, const char* member) {
  std::vector<Sized> out;
  for (const auto& [key, value] : map.items()) {
    if (key == skip) continue;
    const Json& part = member == nullptr ? value : value.value(member, Json());
    if (member != nullptr && (!value.is_object() || !part.is_array() || part.empty())) continue;
    out.push_back({key, wire_share(part)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Sized& a, const Sized& b) { return a.bytes > b.bytes; });
  return out;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Cuts the other agents' focus: first their paths, then whole entries.
void cut_other_focus(Json& focus, const std::string& agent, Budget& budget, Json& notes) {
  const std::string state_file = config::settings().state_file.string();
  // Cuts `member` of the largest entries first (their whole entries without
  // one) until the answer fits, and notes what went.
  const auto cut_largest = [&](const char* member, const char* what) {
    std::size_t cut = 0;
    for (const Sized& entry : largest_first(focus, agent, member)) {
      if (budget.fits()) break;
      if (member != nullptr) {
        focus[entry.key][member] = Json::array();
      } else {
        focus.erase(entry.key);
      }
      budget.saved(entry.bytes);
      ++cut;
    }
    if (cut > 0) {
      notes.push_back(std::string("local_state.agents_focus: the ") + what + " of " +
                      plural(cut, "other agent", "other agents") +
                      " were left out to fit the answer; the whole state is in " + state_file);
    }
  };
  cut_largest("paths", "paths");
  cut_largest(nullptr, "entries");
}

// Cuts the texts of the largest truth files; their names stay in
// `compiled_truth_keys`.
void cut_truth(Json& truth, Budget& budget, Json& notes) {
  std::vector<std::string> cut;
  for (const Sized& file : largest_first(truth, std::string(), nullptr)) {
    if (budget.fits()) break;
    truth.erase(file.key);
    budget.saved(file.bytes);
    cut.push_back(file.key);
  }
  if (cut.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < cut.size() && i < kMaxNamedFiles; ++i) {
    names += (i == 0 ? "" : ", ") + cut[i] + ".md";
  }
  if (cut.size() > kMaxNamedFiles)
    names += " and " + std::to_string(cut.size() - kMaxNamedFiles) + " more";
  notes.push_back("compiled_truth: the text of " + plural(cut.size(), "file", "files") + " (" +
                  names +
                  ") was left out to fit the answer (the names stay in compiled_truth_keys); "
                  "read them whole in " +
                  config::settings().compiled_truth_dir.string());
}

}  // namespace

std::string cut_remote_output(const std::string& text) {
  if (text.size() <= kMaxRemoteOutput) return text;
  return utf8_prefix(text, kMaxRemoteOutput) + "\n[Remote output cut to its first " +
         std::to_string(kMaxRemoteOutput) + " of " + std::to_string(text.size()) +
         " bytes to fit the answer]";
}

void fit_sync_context(Json& out, const std::string& agent) {
  Budget budget(out);
  if (budget.fits()) return;
  Json notes = Json::array();
  Json& state = out["local_state"];
  if (state.is_object() && state.contains("agents_focus") && state["agents_focus"].is_object()) {
    cut_other_focus(state["agents_focus"], agent, budget, notes);
  }
  if (!budget.fits() && out["compiled_truth"].is_object()) {
    cut_truth(out["compiled_truth"], budget, notes);
  }
  // What is left over the bound (the caller's own entry, say) meets the
  // protocol's last guard.
  if (!notes.empty()) out["truncated"] = std::move(notes);
}

}  // namespace kestrova::server
