// Keeping the answers of the state and fact tools inside the answer bound: the
// fields that grow with other agents, with the truth files and with what a
// remote side prints are cut, with a note of what was cut.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrova/base/text.hpp"
#include "kestrova/bus/events.hpp"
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

// What `value` adds to an event's logged line.
std::size_t logged_share(const Json& value) {
  return json::dump(value, json::jsonl()).size();
}

// A bound of the bytes of `value` in its indented text form at `depth`, got
// without writing it: a string's byte may take six (an escape), a number at
// most 32, and every member or item its line's indent, line feed and
// separators.
std::size_t indented_bound(const Json& value, std::size_t depth) {
  const auto text_bound = [](const std::string& s) { return 2 + 6 * s.size(); };
  const std::size_t per_line = 2 * (depth + 1) + 4;
  switch (value.type()) {
    case Json::value_t::string:
      return text_bound(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::size_t n = 2 * depth + 4;
      for (const Json& item : value) n += per_line + indented_bound(item, depth + 1);
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2 * depth + 4;
      for (const auto& [key, member] : value.items()) {
        n += per_line + text_bound(key) + 2 + indented_bound(member, depth + 1);
      }
      return n;
    }
    default:
      return 32;
  }
}

// A bound of `wire_share(value)`: the structured copy takes no more than the
// indented text, and that text, quoted once more inside the text copy, at
// most six bytes for each of its bytes.
std::size_t wire_share_bound(const Json& value) {
  return 7 * indented_bound(value, 0) + 256;
}

// A size kept under `limit`: estimated from the last exact measure minus what
// was cut since, and measured again once the estimate says it fits. A
// `bound` within the limit stands for the measure: the answer fits without
// being written out to be measured.
class Budget {
 public:
  Budget(std::function<std::size_t()> measure, std::size_t limit, std::size_t bound = SIZE_MAX)
      : measure_(std::move(measure)),
        limit_(limit),
        estimate_(bound <= limit ? bound : measure_()) {}
  bool fits() {
    if (estimate_ > limit_) return false;
    if (!exact_) estimate_ = measure_();
    exact_ = true;
    return estimate_ <= limit_;
  }
  void saved(std::size_t bytes) {
    estimate_ -= std::min(bytes, estimate_);
    exact_ = false;
  }

 private:
  std::function<std::size_t()> measure_;
  std::size_t limit_;
  std::size_t estimate_;
  bool exact_ = true;  // nothing was cut since the last measure
};

// The budget of the object answer `out`.
Budget answer_budget(const Json& out) {
  return Budget([&out] { return wire_share(out); }, kMaxResultBytes, wire_share_bound(out));
}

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

// A conflict warning cut to fit keeps this many characters.
constexpr std::size_t kCutWarningChars = 1000;

// `warning` cut to its first kCutWarningChars characters and a mark of the rest.
std::string shortened(const std::string& warning) {
  const std::size_t chars = text::length(warning);
  return text::prefix(warning, kCutWarningChars) + " \u2026 (" +
         std::to_string(chars - kCutWarningChars) + " more characters)";
}

// Cuts the largest texts of the list `warnings` to their first
// kCutWarningChars characters until `budget` fits; `size` measures what one
// member adds. Returns how many were cut.
std::size_t shorten_warnings(Json& warnings, Budget& budget,
                             const std::function<std::size_t(const Json&)>& size) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (text::length(warnings[i].get_ref<const std::string&>()) > kCutWarningChars) {
      order.push_back(i);
    }
  }
  std::vector<std::size_t> sizes(warnings.size());
  for (const std::size_t i : order) sizes[i] = size(warnings[i]);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::size_t cut = 0;
  for (const std::size_t i : order) {
    if (budget.fits()) break;
    Json shorter(shortened(warnings[i].get<std::string>()));
    const std::size_t shorter_size = size(shorter);
    if (shorter_size >= sizes[i]) continue;
    budget.saved(sizes[i] - shorter_size);
    warnings[i] = std::move(shorter);
    ++cut;
  }
  return cut;
}

// Leaves out the last members of the list `items` until `budget` fits;
// returns how many went.
std::size_t leave_out_last(Json& items, Budget& budget,
                           const std::function<std::size_t(const Json&)>& size) {
  std::size_t gone = 0;
  while (!items.empty() && !budget.fits()) {
    budget.saved(size(items.back()) + 2);
    items.erase(items.size() - 1);
    ++gone;
  }
  return gone;
}

// Leaves out the last of the caller's own paths, when nothing else is left
// to cut: a focus at the limits in characters that the wire escapes long
// cannot travel whole.
void cut_own_paths(Json& focus, const std::string& agent, Budget& budget, Json& notes) {
  auto entry = focus.find(agent);
  if (entry == focus.end() || !entry->is_object()) return;
  auto paths = entry->find("paths");
  if (paths == entry->end() || !paths->is_array()) return;
  const std::size_t had = paths->size();
  const std::size_t cut =
      leave_out_last(*paths, budget, [](const Json& v) { return wire_share(Json::array({v})); });
  if (cut == 0) return;
  notes.push_back("local_state.agents_focus: the last " + std::to_string(cut) + " of your " +
                  plural(had, "path", "paths") +
                  " were left out to fit the answer; the whole state is in " +
                  config::settings().state_file.string());
}

}  // namespace

void fit_focus_answer(Json& out) {
  Budget budget = answer_budget(out);
  if (budget.fits()) return;
  Json& warnings = out["warnings"];
  // A member of a list travels in the structured copy and, quoted once more,
  // in the indented text copy.
  const auto share = [](const Json& v) { return wire_share(Json::array({v})); };
  const std::size_t shortened_count = shorten_warnings(warnings, budget, share);
  const std::size_t left_out = leave_out_last(warnings, budget, share);
  const std::string where =
      "; the other agents' whole focus entries are in " + config::settings().state_file.string();
  Json notes = Json::array();
  if (shortened_count > 0) {
    notes.push_back("warnings: " + plural(shortened_count, "warning was", "warnings were") +
                    " cut to the first " + std::to_string(kCutWarningChars) +
                    " characters to fit the answer" + where);
  }
  if (left_out > 0) {
    notes.push_back("warnings: the last " + plural(left_out, "warning was", "warnings were") +
                    " left out to fit the answer" + where);
  }
  if (!notes.empty()) out["truncated"] = std::move(notes);
}

void fit_focus_event(Json& payload) {
  Budget budget([&payload] { return logged_share(payload); }, bus::kMaxPayloadBytes);
  if (budget.fits()) return;
  const auto share = [](const Json& v) { return logged_share(v); };
  shorten_warnings(payload["warnings"], budget, share);
  // Then the last paths (their number stays in the payload), and only then
  // whole warnings, each of which names a conflict.
  const std::size_t paths_cut = leave_out_last(payload["paths"], budget, share);
  if (paths_cut > 0) payload["paths_omitted"] = paths_cut;
  const std::size_t warnings_cut = leave_out_last(payload["warnings"], budget, share);
  if (warnings_cut > 0) payload["warnings_omitted"] = warnings_cut;
}

std::string cut_remote_output(const std::string& text) {
  if (text.size() <= kMaxRemoteOutput) return text;
  return utf8_prefix(text, kMaxRemoteOutput) + "\n[Remote output cut to its first " +
         std::to_string(kMaxRemoteOutput) + " of " + std::to_string(text.size()) +
         " bytes to fit the answer]";
}

void fit_sync_context(Json& out, const std::string& agent) {
  Budget budget = answer_budget(out);
  if (budget.fits()) return;
  Json notes = Json::array();
  Json& state = out["local_state"];
  if (state.is_object() && state.contains("agents_focus") && state["agents_focus"].is_object()) {
    cut_other_focus(state["agents_focus"], agent, budget, notes);
  }
  if (!budget.fits() && out["compiled_truth"].is_object()) {
    cut_truth(out["compiled_truth"], budget, notes);
  }
  if (!budget.fits() && state.is_object() && state.contains("agents_focus") &&
      state["agents_focus"].is_object()) {
    cut_own_paths(state["agents_focus"], agent, budget, notes);
  }
  // What is left over the bound (a state file edited by hand, say) meets the
  // protocol's last guard.
  if (!notes.empty()) out["truncated"] = std::move(notes);
}

}  // namespace kestrova::server
