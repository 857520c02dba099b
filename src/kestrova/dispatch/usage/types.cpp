// Validation and export of the usage records.
#include "kestrova/dispatch/usage/types.hpp"

#include "kestrova/base/record.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::usage {

namespace {

using record::Bounds;
using record::Reader;

constexpr Bounds kPercent{0.0, 100.0};

// `id` and `label`: text, stripped, and something left.
std::string strip_required(Reader& r, std::string_view key) {
  if (!r.has(key)) {
    r.fail(key, "field required");
    return {};
  }
  std::string value = r.text(key);
  if (!r.raw(key)->is_string()) return value;
  std::string stripped = text::strip(value);
  if (stripped.empty()) r.fail(key, "must not be empty");
  return stripped;
}

// A time given as ISO text (naive read as UTC); none allowed when `nullable`.
std::optional<TimePoint> read_time(Reader& r, std::string_view key, bool nullable,
                                   std::optional<TimePoint> fallback = std::nullopt) {
  const Json* v = r.raw(key);
  if (v == nullptr) return fallback;
  if (v->is_null()) {
    if (!nullable) r.fail(key, "must be a date-time, not null");
    return std::nullopt;
  }
  if (v->is_string()) {
    if (auto parsed = time::try_parse_iso(v->get_ref<const std::string&>())) return parsed->instant;
  }
  r.fail(key, "must be an ISO 8601 date-time");
  return std::nullopt;
}

Json time_json(const std::optional<TimePoint>& t, bool json_ready) {
  if (!t) return nullptr;
  if (json_ready) return iso_z(*t);
  // Plain export keeps the instant; epoch seconds are the closest JSON value.
  return time::epoch_seconds(*t);
}

std::vector<UsageWindow> read_windows(Reader& r, std::string_view key) {
  std::vector<UsageWindow> out;
  const Json* v = r.raw(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    r.fail(key, "must be a list of windows, not " + record::type_word(*v));
    return out;
  }
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    if (!item.is_object()) {
      r.fail(std::string(key) + "." + std::to_string(i), "must be a window object");
      continue;
    }
    try {
      out.push_back(UsageWindow::from_json(item));
    } catch (const record::ValidationError& e) {
      for (const auto& fe : e.errors())
        r.fail(std::string(key) + "." + std::to_string(i) + "." + fe.field, fe.reason);
    }
  }
  return out;
}

Json windows_json(const std::vector<UsageWindow>& windows, bool json_ready, bool exclude_none) {
  Json list = Json::array();
  for (const auto& w : windows) list.push_back(w.to_json(json_ready, exclude_none));
  return list;
}

}  // namespace

std::string iso_z(TimePoint t) {
  std::string s = time::iso_utc(t);
  if (text::ends_with(s, "+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

UsageWindow UsageWindow::make(const std::string& id, const std::string& label, double used_percent,
                              std::optional<TimePoint> reset_at) {
  Json data = {{"id", id}, {"label", label}, {"used_percent", used_percent}};
  UsageWindow w = from_json(data);
  w.reset_at = reset_at;
  return w;
}

UsageWindow UsageWindow::from_json(const Json& data) {
  Reader r("UsageWindow", data);
  UsageWindow w;
  w.id = strip_required(r, "id");
  w.label = strip_required(r, "label");
  w.used_percent = r.real("used_percent", std::nullopt, kPercent);
  w.reset_at = read_time(r, "reset_at", true);
  r.finish();
  return w;
}

Json UsageWindow::to_json(bool json_ready, bool exclude_none) const {
  record::Writer out(exclude_none);
  out.add("id", id).add("label", label).add("used_percent", used_percent);
  out.add("reset_at", time_json(reset_at, json_ready));
  return out.take();
}

UsageReadResult UsageReadResult::available(const std::string& provider,
                                           const std::string& account_scope,
                                           const std::string& reader, const std::string& source,
                                           std::vector<UsageWindow> windows) {
  UsageReadResult r;
  r.status = "available";
  r.provider = provider;
  r.account_scope = account_scope;
  r.reader = reader;
  r.source = source;
  r.windows = std::move(windows);
  r.observed_at = time::now();
  return r;
}

UsageReadResult UsageReadResult::unavailable(const std::string& provider,
                                             const std::string& account_scope,
                                             const std::string& reason,
                                             std::optional<std::string> reader) {
  UsageReadResult r;
  r.status = "unavailable";
  r.provider = provider;
  r.account_scope = account_scope;
  r.reason = reason;
  r.reader = std::move(reader);
  r.observed_at = time::now();
  return r;
}

UsageReadResult UsageReadResult::from_json(const Json& data) {
  Reader r("UsageReadResult", data);
  UsageReadResult out;
  out.status = r.choice("status", {"available", "unavailable"});
  out.provider = r.text("provider");
  out.account_scope = r.text("account_scope");
  out.reader = r.optional_text("reader");
  out.source = r.optional_text("source");
  out.windows = read_windows(r, "windows");
  out.reason = r.optional_text("reason");
  out.observed_at = read_time(r, "observed_at", false, time::now()).value_or(TimePoint{});
  r.finish();
  return out;
}

Json UsageReadResult::to_json(bool json_ready, bool exclude_none) const {
  record::Writer out(exclude_none);
  out.add("status", status).add("provider", provider).add("account_scope", account_scope);
  out.add("reader", reader).add("source", source);
  out.add("windows", windows_json(windows, json_ready, exclude_none));
  out.add("reason", reason).add("observed_at", time_json(observed_at, json_ready));
  return out.take();
}

void ThresholdEvaluation::validate() const {
  // Windows were validated when they were built; only the evaluation's own
  // fields need checking here.
  Json data = {{"status", status},
               {"threshold_percent", threshold_percent},
               {"provider", provider},
               {"account_scope", account_scope}};
  Reader r("ThresholdEvaluation", data);
  r.choice("status", {"below_threshold", "at_threshold", "unavailable"});
  r.real("threshold_percent", std::nullopt, kPercent);
  r.finish();
}

ThresholdEvaluation ThresholdEvaluation::from_json(const Json& data) {
  Reader r("ThresholdEvaluation", data);
  ThresholdEvaluation e;
  e.status = r.choice("status", {"below_threshold", "at_threshold", "unavailable"});
  e.threshold_percent = r.real("threshold_percent", std::nullopt, kPercent);
  e.provider = r.text("provider");
  e.account_scope = r.text("account_scope");
  e.windows = read_windows(r, "windows");
  if (const Json* t = r.raw("triggering_window"); t != nullptr && !t->is_null()) {
    Json wrapped = {{"triggering_window", Json::array({*t})}};
    Reader sub("ThresholdEvaluation", wrapped);
    auto one = read_windows(sub, "triggering_window");
    for (const auto& fe : sub.errors()) r.fail(fe.field, fe.reason);
    if (!one.empty()) e.triggering_window = one.front();
  }
  e.earliest_reset_at = read_time(r, "earliest_reset_at", true);
  e.reason = r.optional_text("reason");
  e.fetched_at = read_time(r, "fetched_at", true);
  e.source = r.optional_text("source");
  r.finish();
  return e;
}

Json ThresholdEvaluation::to_json(bool json_ready, bool exclude_none) const {
  record::Writer out(exclude_none);
  out.add("status", status).add("threshold_percent", threshold_percent);
  out.add("provider", provider).add("account_scope", account_scope);
  out.add("windows", windows_json(windows, json_ready, exclude_none));
  out.add("triggering_window",
          triggering_window ? triggering_window->to_json(json_ready, exclude_none) : Json(nullptr));
  out.add("earliest_reset_at", time_json(earliest_reset_at, json_ready));
  out.add("reason", reason).add("fetched_at", time_json(fetched_at, json_ready));
  out.add("source", source);
  return out.take();
}

Json ThresholdEvaluation::to_public_dict() const {
  Json out = to_json(true, true);
  for (Json& w : out["windows"])
    if (w.is_object()) w.erase("raw");
  return out;
}

}  // namespace kestrova::dispatch::usage
