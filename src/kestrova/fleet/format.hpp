// The dashboard's value formatters: each turns one snapshot value into a ready,
// escaped HTML fragment (times, job ids, status pills, cells, links).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::fleet::detail {

using json::Json;

// `text` HTML-escaped in quote mode: & < > " and ' as references.
std::string escape(std::string_view text);
// A value as the page writes it: a text unchanged, anything else as Python's str().
std::string text_of(const Json& value);
// The muted em dash that stands for a missing value.
extern const char* const kMissing;

// `value` as an instant: epoch seconds for a number (not a boolean), ISO-8601
// for a non-empty text ("Z" read as "+00:00", naive as UTC); else none.
std::optional<time::TimePoint> parse_time(const Json& value);
// `t` in the machine's local time zone, formatted with strftime `pattern`.
std::string local_strftime(time::TimePoint t, const char* pattern);

// A relative time ("just now", "5 min ago", "3 h ago", "05 Mar, 14:07",
// "05 Mar 2025") with the full local time as tooltip; the dash when unreadable.
std::string when(const Json& value, time::TimePoint now);
// The tail of a job id after its last hyphen ("#a1b2c3"), the full id as tooltip.
std::string job(const Json& value);
// A status pill: a fixed or capitalised label, coloured by `tone` or the raw
// value's tone (mute when unknown). The dash for null.
std::string pill(const Json& value, std::string_view tone = {});
// A plain cell: "Yes"/"No" for booleans, the dash for null, else escaped text.
std::string cell(const Json& value);
// A pull-request link labelled "#" and the last path segment.
std::string link(const Json& value);
// The same maps, latest first by the instant under `key`; unreadable last; stable.
std::vector<Json> newest_first(const std::vector<Json>& items, const std::string& key);
// " class='<name>'" when `on`, else "".
std::string class_attr(std::string_view name, bool on);
// An id-safe form of `title`: lower case, every non-alphanumeric a hyphen,
// hyphens trimmed from both ends.
std::string slug(std::string_view title);
// " · <span title='...'>resets in 3 h 5 min</span>", or "" for a reset time
// that is missing, unreadable or not in the future.
std::string reset_in(const Json& value, time::TimePoint now);

}  // namespace kestrova::fleet::detail
