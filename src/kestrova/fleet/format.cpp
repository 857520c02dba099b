/*
 * Turns loosely typed snapshot values into HTML fragments, falling back to a dash or an empty text
 * where a value is missing or unreadable. Values go through text_of and then escape exactly once,
 * and the finished fragments are joined as they are. Times are first brought to one instant type
 * by parse_time, which the relative wording, the reset hint and the sorting share. Their printed
 * form comes from local_strftime and so depends on the machine's time zone. The caller passes the
 * current time in, so fragments built with the same instant agree with each other.
 */
#include "kestrova/fleet/format.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "kestrova/base/text.hpp"

namespace kestrova::fleet::detail {

namespace {

using namespace std::chrono;

// Keyed by the raw value, not by the shown label, so job.failed needs its own entry beside failed.
const std::map<std::string, std::string, std::less<>>& tones() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"running", "busy"},   {"pending", "wait"},       {"owned", "busy"},
      {"released", "mute"},  {"done", "good"},          {"passed", "good"},
      {"opened", "good"},    {"job.completed", "good"}, {"completed", "good"},
      {"failed", "bad"},     {"job.failed", "bad"},     {"timeout", "bad"},
      {"incomplete", "bad"}, {"cancelled", "mute"},     {"job.cancelled", "mute"},
      {"skipped", "mute"}};
  return table;
}

// Dotted event names need fixed wording because the general rule in pill only replaces underscores
// and capitalises, which would leave the dot visible.
const std::map<std::string, std::string, std::less<>>& labels() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"job.completed", "Finished"}, {"job.failed", "Failed"}, {"job.cancelled", "Cancelled"}};
  return table;
}

// The instants a datetime can hold: years 1 to 9999.
constexpr double kFirstSecond = -62135596800.0;
// Exclusive: this is the first second of year 10000, hence the >= in parse_time.
constexpr double kLastSecond = 253402300800.0;

double seconds_between(time::TimePoint from, time::TimePoint to) {
  return duration<double>(to - from).count();
}

}  // namespace

// Already markup, so it must be returned or joined as it is; passing it through escape would show
// the tags as text.
const char* const kMissing = "<span class='muted'>\u2014</span>";

// One pass over the input, so the ampersand of an inserted reference is not escaped again. Calling
// it twice does double up: < becomes &lt; and then &amp;lt;. Working by bytes is fine for UTF-8,
// whose multi-byte characters contain no ASCII bytes.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : text::py_str(value);
}

std::optional<time::TimePoint> parse_time(const Json& value) {
  if (value.is_number()) {
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds) || seconds < kFirstSecond || seconds >= kLastSecond) {
      return std::nullopt;
    }
    // The range check above keeps the product near 2.5e17 at most, well inside 64 bits, so the
    // cast cannot overflow.
    return time::TimePoint(microseconds(static_cast<std::int64_t>(std::nearbyint(seconds * 1e6))));
  }
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string text = text::replace_all(value.get<std::string>(), "Z", "+00:00");
  auto parsed = time::try_parse_iso(text);
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

std::string local_strftime(time::TimePoint t, const char* pattern) {
  // Rounds down rather than towards zero, so half a second before the epoch becomes -1 and stays
  // in 1969 UTC.
  const std::time_t seconds =
      static_cast<std::time_t>(floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buf[128];
  // strftime returns 0 when the result does not fit the buffer, which makes the returned text
  // empty.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

std::string when(const Json& value, time::TimePoint now) {
  const auto moment = parse_time(value);
  if (!moment) return kMissing;
  // A moment ahead of now, for example from clock skew, counts as zero seconds old and reads "just
  // now".
  const double seconds = std::max(0.0, seconds_between(*moment, now));
  std::string shown;
  if (seconds < 60) {
    shown = "just now";
  } else if (seconds < 3600) {
    shown = std::to_string(static_cast<long long>(seconds / 60)) + " min ago";
  } else if (seconds < 86400) {
    shown = std::to_string(static_cast<long long>(seconds / 3600)) + " h ago";
  } else if (local_strftime(*moment, "%Y") == local_strftime(now, "%Y")) {
    shown = local_strftime(*moment, "%d %b, %H:%M");
  } else {
    shown = local_strftime(*moment, "%d %b %Y");
  }
  return "<span title='" + escape(local_strftime(*moment, "%a %d %b %Y, %H:%M:%S %Z")) + "'>" +
         escape(shown) + "</span>";
}

std::string job(const Json& value) {
  if (!text::truthy(value)) return kMissing;
  const std::string full = text_of(value);
  // Without a hyphen the whole id is shown; an id ending in one leaves just "#".
  const std::size_t hyphen = full.rfind('-');
  const std::string tail = hyphen == std::string::npos ? full : full.substr(hyphen + 1);
  return "<span class='id' title='" + escape(full) + "'>#" + escape(tail) + "</span>";
}

std::string pill(const Json& value, std::string_view tone) {
  if (value.is_null()) return kMissing;
  const std::string raw = text_of(value);
  auto fixed = labels().find(raw);
  const std::string label =
      fixed != labels().end() ? fixed->second : text::capitalize(text::replace_all(raw, "_", " "));
  // The tone goes into the class attribute as given, so callers pass a plain class name. An empty
  // tone means a lookup by raw value: "in_progress" has no entry and becomes a mute "In progress".
  std::string chosen(tone);
  if (chosen.empty()) {
    auto known = tones().find(raw);
    chosen = known != tones().end() ? known->second : "mute";
  }
  return "<span class='pill " + chosen + "'>" + escape(label) + "</span>";
}

std::string cell(const Json& value) {
  if (value.is_null()) return kMissing;
  // Must come before text_of, which would write a boolean the Python way, as True or False.
  if (value.is_boolean()) return value.get<bool>() ? "Yes" : "No";
  return escape(text_of(value));
}

std::string link(const Json& value) {
  if (!text::truthy(value)) return kMissing;
  const std::string url = text_of(value);
  const std::size_t slash = url.rfind('/');
  const std::string label = slash == std::string::npos ? url : url.substr(slash + 1);
  return "<a href='" + escape(url) + "' target='_blank' rel='noreferrer'>#" + escape(label) +
         "</a>";
}

std::vector<Json> newest_first(const std::vector<Json>& items, const std::string& key) {
  static const time::TimePoint floor_instant = time::parse_iso("0001-01-01T00:00:00+00:00").instant;
  // Sorts instants paired with positions, so each time is parsed once and no map is moved during
  // the sort.
  std::vector<std::pair<time::TimePoint, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto it = items[i].find(key);
    const auto moment = it == items[i].end() ? std::nullopt : parse_time(*it);
    keys.emplace_back(moment.value_or(floor_instant), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  out.reserve(items.size());
  for (const auto& [moment, index] : keys) out.push_back(items[index]);
  return out;
}

std::string class_attr(std::string_view name, bool on) {
  return on ? " class='" + std::string(name) + "'" : std::string();
}

std::string slug(std::string_view title) {
  std::string out;
  // Goes by code points, so a multi-byte letter is judged whole. Runs of hyphens are kept:
  // "Finished, not yet read" gives "finished--not-yet-read".
  for (char32_t cp : text::to_code_points(text::lower(title))) {
    if (text::is_alnum(cp)) {
      text::append_utf8(out, cp);
    } else {
      out += '-';
    }
  }
  return text::strip_chars(out, "-");
}

std::string reset_in(const Json& value, time::TimePoint now) {
  const auto moment = parse_time(value);
  if (!moment) return "";
  const double seconds = seconds_between(now, *moment);
  if (seconds <= 0) return "";
  std::string shown;
  if (seconds < 3600) {
    // The last minute is raised to 1, so 30 seconds left reads "in 1 min" rather than "in 0 min".
    shown = "in " + std::to_string(std::max(1LL, static_cast<long long>(seconds / 60))) + " min";
  } else if (seconds < 172800) {
    const long long whole = static_cast<long long>(seconds);
    const long long hours = whole / 3600;
    const long long rest = whole % 3600;
    shown = "in " + std::to_string(hours) + " h";
    // Minutes appear only below ten hours: 11100 s is 3 h with 300 s left, so "in 3 h 5 min",
    // while 36300 s reads just "in 10 h".
    if (hours < 10 && rest >= 60) shown += " " + std::to_string(rest / 60) + " min";
  } else {
    shown = local_strftime(*moment, "%d %b");
  }
  return " \u00b7 <span title='" + escape(local_strftime(*moment, "%a %d %b %Y, %H:%M %Z")) +
         "'>resets " + escape(shown) + "</span>";
}

}  // namespace kestrova::fleet::detail
