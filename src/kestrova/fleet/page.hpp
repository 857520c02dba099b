// The read-only dashboard page: one self-refreshing HTML document rendered
// from a fleet snapshot, with no script and no form.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::fleet {

using json::Json;

// The whole document for `snapshot` (only fields the contract already
// projected), with relative times against `now` (default: the clock) and the
// update `notice` when non-empty. InvalidArgument "unsupported fleet snapshot
// contract" for another contract or schema; a missing section fails too.
std::string render_dashboard(const Json& snapshot,
                             std::optional<time::TimePoint> now = std::nullopt,
                             const std::optional<std::string>& notice = std::nullopt);

namespace detail {

extern const char* const kCss;
extern const char* const kMark;

// One candidate column of a table: item key, header label, value formatter.
struct Column {
  std::string key;
  std::string label;
  std::function<std::string(const Json&)> format;
};

struct TableOptions {
  std::string items_key = "items";
  // Empty-state text; none leaves a section without rows out altogether.
  std::optional<std::string> empty = "Nothing to show right now.";
  std::string sort_key;  // non-empty: rows newest first by this field
  bool wide = false;
};

// One snapshot section as a <section>: heading with its count, then the empty
// note or a table of the columns that have a value in some row, the rows from
// the ninth on behind a script-free show-more switch.
std::string table(const std::string& title, const Json& section, const std::vector<Column>& columns,
                  const TableOptions& options = {});
// The "Agents" panel, or "" when `section` is not a map.
std::string agents_strip(const Json& section, time::TimePoint now);
// One agent card.
std::string agent_card(const Json& item, time::TimePoint now);
// One figure of the summary strip.
std::string stat(const std::string& label, long long value, const std::string& tone);

}  // namespace detail

}  // namespace kestrova::fleet
