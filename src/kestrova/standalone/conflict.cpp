// Focus conflict detection between local agents.
#include "kestrova/standalone/conflict.hpp"

#include <algorithm>
#include <chrono>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::standalone {

namespace {

const std::set<std::string>& stopwords() {
  static const std::set<std::string> words = {
      "about",     "add",         "added",    "adding",    "and",       "are",          "bug",
      "bugs",      "change",      "changes",  "changing",  "code",      "coding",       "edit",
      "editing",   "feature",     "features", "file",      "files",     "fix",          "fixes",
      "fixing",    "focus",       "for",      "from",      "implement", "implementing", "improve",
      "improving", "into",        "issue",    "issues",    "more",      "new",          "old",
      "refactor",  "refactoring", "rewrite",  "rewriting", "some",      "task",         "tasks",
      "that",      "the",         "then",     "this",      "update",    "updated",      "updating",
      "using",     "was",         "when",     "where",     "will",      "with",         "work",
      "working"};
  return words;
}

bool token_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool token_char(char c) {
  return token_start(c) || c == '_' || c == '.' || c == '/' || c == '-';
}

const char* type_name(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  if (v.is_null()) return "NoneType";
  return "str";
}

// The entry's time stamp as an instant; none when it cannot be judged.
std::optional<time::TimePoint> entry_time(const Json& entry) {
  auto it = entry.find("timestamp");
  if (it == entry.end() || !text::truthy(*it)) return std::nullopt;
  if (!it->is_string()) {
    throw InvalidArgument(std::string("fromisoformat: argument must be str, not ") +
                          type_name(*it));
  }
  auto parsed = time::try_parse_iso(it->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

bool is_fresh(const Json& entry, long long stale_seconds, time::TimePoint now) {
  if (!entry.is_object()) return false;
  std::optional<time::TimePoint> at = entry_time(entry);
  if (!at) return false;
  const double age = std::chrono::duration<double>(now - *at).count();
  return age >= 0 && age <= static_cast<double>(stale_seconds);
}

std::string normalise_path(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::size_t first = p.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = p.find_last_not_of('/');
  return text::lower(p.substr(first, last - first + 1));
}

// Whether two paths, each already normalised, are the same or one lies under
// the other.
bool overlaps(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;
  auto under = [](const std::string& x, const std::string& y) {
    return x.size() > y.size() && x.compare(0, y.size(), y) == 0 && x[y.size()] == '/';
  };
  return under(a, b) || under(b, a);
}

const std::string& path_text(const Json& v) {
  if (!v.is_string()) {
    throw InvalidArgument(std::string("'") + type_name(v) + "' object has no attribute 'replace'");
  }
  return v.get_ref<const std::string&>();
}

// The stored paths of an entry, as iterating the stored value gives them.
std::vector<Json> stored_paths(const Json& entry) {
  std::vector<Json> out;
  auto it = entry.find("paths");
  if (it == entry.end() || !text::truthy(*it)) return out;
  if (it->is_array()) {
    for (const Json& p : *it) out.push_back(p);
  } else if (it->is_object()) {
    for (const auto& [k, v] : it->items()) out.emplace_back(k);
  } else if (it->is_string()) {
    for (char32_t cp : text::to_code_points(it->get_ref<const std::string&>())) {
      std::string one;
      text::append_utf8(one, cp);
      out.emplace_back(std::move(one));
    }
  } else {
    throw InvalidArgument(std::string("'") + type_name(*it) + "' object is not iterable");
  }
  return out;
}

std::string shown(const Json& v, std::string_view when_empty) {
  if (!text::truthy(v)) return std::string(when_empty);
  return v.is_string() ? v.get<std::string>() : text::py_str(v);
}

Json member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? Json(nullptr) : *it;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::set<std::string> tokenize_focus(std::string_view focus) {
  const std::string lowered = text::lower(focus);
  std::set<std::string> tokens;
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!token_start(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < lowered.size() && token_char(lowered[j])) ++j;
    if (j - i >= 2) {
      std::string token = lowered.substr(i, j - i);
      if (token.size() >= 3 && !stopwords().count(token)) tokens.insert(std::move(token));
      i = j;
    } else {
      ++i;
    }
  }
  return tokens;
}

std::vector<std::string> list_active_agents(const Json& agents_focus, long long stale_seconds,
                                            std::optional<time::TimePoint> now) {
  if (!agents_focus.is_object()) throw InvalidArgument("agents_focus must be an object");
  const time::TimePoint at = now.value_or(time::now());
  std::vector<std::string> names;
  for (const auto& [name, entry] : agents_focus.items()) {
    if (is_fresh(entry, stale_seconds, at)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> detect_focus_conflicts(const std::string& agent_name,
                                                const std::string& project, const std::string&,
                                                const std::string& focus, const Json& agents_focus,
                                                const std::vector<std::string>& paths,
                                                long long stale_seconds,
                                                std::optional<time::TimePoint> now) {
  if (!agents_focus.is_object()) throw InvalidArgument("agents_focus must be an object");
  const time::TimePoint at = now.value_or(time::now());
  const std::set<std::string> mine = tokenize_focus(focus);
  // Each path is normalised once, not once per pair: an agent may claim
  // hundreds of long paths against as many of every other agent.
  std::vector<std::string> my_paths;
  my_paths.reserve(paths.size());
  for (const std::string& p : paths) my_paths.push_back(normalise_path(p));
  std::vector<std::string> warnings;
  for (const auto& [name, entry] : agents_focus.items()) {
    if (name == agent_name || !is_fresh(entry, stale_seconds, at)) continue;
    Json other_project = member(entry, "project");
    if (!text::truthy(other_project)) {
      other_project = entry.contains("active_project") ? entry["active_project"] : Json(nullptr);
    }
    if (!other_project.is_null() &&
        !(other_project.is_string() && other_project.get_ref<const std::string&>() == project)) {
      continue;
    }
    std::set<std::string> noted;
    const std::vector<Json> theirs = stored_paths(entry);
    if (!my_paths.empty()) {
      std::vector<std::string> their_paths;
      their_paths.reserve(theirs.size());
      for (const Json& their_path : theirs)
        their_paths.push_back(normalise_path(path_text(their_path)));
      for (const std::string& my_path : my_paths) {
        for (std::size_t i = 0; i < theirs.size(); ++i) {
          if (overlaps(my_path, their_paths[i])) noted.insert(theirs[i].get<std::string>());
        }
      }
    }
    if (!noted.empty()) {
      warnings.push_back("CONFLICT WARNING: Agent '" + name + "' claims paths: " +
                         join(std::vector<std::string>(noted.begin(), noted.end()), ", "));
      continue;
    }
    const std::string other_focus = shown(member(entry, "focus"), "");
    std::vector<std::string> shared;
    for (const std::string& token : tokenize_focus(other_focus)) {
      if (mine.count(token)) shared.push_back(token);
    }
    if (shared.empty()) continue;
    const std::string shown_project =
        text::truthy(other_project) ? shown(other_project, "") : project;
    warnings.push_back("CONFLICT WARNING: Agent '" + name + "' is active in project '" +
                       shown_project + "' (branch '" + shown(member(entry, "branch"), "?") +
                       "') focusing on '" + other_focus + "'. Your focus '" + focus +
                       "' may overlap on: " + join(shared, ", ") + ".");
  }
  return warnings;
}

}  // namespace kestrova::standalone
