#include "kestrova/handoff/usage_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/handoff/profiles.hpp"
#include "kestrova/storage/atomic_write.hpp"

namespace kestrova::handoff {

using json::Json;

namespace {

// The stored member as text when it is truthy, else `fallback`.
std::string stored_or(const Json& doc, const char* key, const std::string& fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || !text::truthy(*it)) return fallback;
  return it->is_string() ? it->get<std::string>() : text::py_str(*it);
}

std::optional<std::string> optional_text(const std::optional<std::string>& v) {
  return v;
}

Json nullable(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The parsed stamp of a cache document, naive times read as UTC; none otherwise.
std::optional<time::TimePoint> stamp_of(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("fetched_at");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto parsed = time::try_parse_iso(it->get<std::string>());
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

double seconds_between(time::TimePoint later, time::TimePoint earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

void name_thread(const std::string& name) {
  // Thread names are limited to 15 bytes on Linux.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// What the prefetch worker and its caller share; it lives until both let go.
struct PrefetchSlot {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  std::optional<UsageReadResult> result;
};

}  // namespace

std::filesystem::path cache_path(const std::string& cli) {
  return detail::current_settings().home / (cli + "-standalone-usage-cache.json");
}

void write_cache(const UsageReadResult& result, const std::string& cli) {
  detail::current_settings().ensure_dirs();
  const std::filesystem::path path = cache_path(cli);
  fs::make_private_dirs(path.parent_path());
  Json doc = Json::object();
  doc["fetched_at"] = time::now_iso();
  doc["status"] = result.status;
  doc["provider"] = result.provider;
  doc["account_scope"] = result.account_scope;
  doc["reason"] = nullable(result.reason);
  doc["reader"] = nullable(optional_text(result.reader));
  doc["source"] = nullable(result.source);
  Json windows = Json::array();
  for (const UsageWindow& w : result.windows) windows.push_back(detail::serialize_window(w));
  doc["windows"] = std::move(windows);
  const std::string body = json::dump(doc, json::jsonl()) + "\n";

  // A fresh temporary name of our own, so a link planted under a guessable
  // name is never opened and the cache never becomes a link.
  storage::atomic_private_write(path, body);
}

std::optional<UsageReadResult> read_cache(const std::string& cli, double max_age_seconds) {
  const CliProfile& profile = detail::profile(cli);
  const std::optional<Json> stored = detail::read_json_file(cache_path(cli));
  if (!stored) return std::nullopt;
  const Json& doc = *stored;
  if (!doc.is_object() || doc.value("status", Json()) != Json("available")) return std::nullopt;
  const std::optional<time::TimePoint> fetched = stamp_of(doc);
  if (!fetched) return std::nullopt;
  const double age = seconds_between(time::now(), *fetched);
  if (age < 0 || age > max_age_seconds) return std::nullopt;

  std::vector<UsageWindow> windows;
  auto raw = doc.find("windows");
  if (raw != doc.end() && raw->is_array()) {
    for (const Json& item : *raw) {
      if (!item.is_object()) continue;
      if (auto w = detail::deserialize_window(item)) windows.push_back(std::move(*w));
    }
  }
  if (windows.empty()) return std::nullopt;
  UsageReadResult result = UsageReadResult::available(
      stored_or(doc, "provider", profile.default_provider),
      stored_or(doc, "account_scope", profile.default_scope),
      stored_or(doc, "reader", profile.default_reader),
      stored_or(doc, "source", profile.default_source), std::move(windows));
  result.observed_at = *fetched;
  return result;
}

std::optional<double> cache_age_seconds(const std::string& cli) {
  try {
    const std::optional<std::string> bytes = fsutil::read_state_file(cache_path(cli));
    if (!bytes) return std::nullopt;
    const std::optional<time::TimePoint> fetched = stamp_of(json::parse(*bytes));
    if (!fetched) return std::nullopt;
    return seconds_between(time::now(), *fetched);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void prefetch_usage(const std::string& cli, double timeout_seconds) {
  const CliProfile& profile = detail::profile(cli);
  const double bound = detail::bounded_prefetch_seconds(timeout_seconds);
  if (bound <= 0) return;
  auto slot = std::make_shared<PrefetchSlot>();
  std::thread worker([slot, &profile, bound] {
    name_thread(profile.name + "-usage-prefetch");
    std::optional<UsageReadResult> answer;
    try {
      answer = make_reader(profile, bound)->read();
    } catch (const std::exception&) {
      answer.reset();
    }
    std::lock_guard<std::mutex> guard(slot->mutex);
    slot->result = std::move(answer);
    slot->done = true;
    slot->signal.notify_all();
  });
  // The hook must not wait for a hung provider, nor be kept alive by one.
  worker.detach();
  std::optional<UsageReadResult> result;
  {
    std::unique_lock<std::mutex> lock(slot->mutex);
    const bool arrived = slot->signal.wait_for(lock, std::chrono::duration<double>(bound),
                                               [&] { return slot->done; });
    if (!arrived) return;
    result = slot->result;
  }
  if (result && result->status == "available") write_cache(*result, cli);
}

namespace detail {

double bounded_prefetch_seconds(double timeout_seconds) {
  if (!(timeout_seconds > 0)) return 0;
  return std::max(MIN_PREFETCH_SECONDS, std::min(timeout_seconds, MAX_PREFETCH_SECONDS));
}

Json serialize_window(const UsageWindow& window) {
  Json out = Json::object();
  out["id"] = window.id;
  out["label"] = window.label;
  out["used_percent"] = window.used_percent;
  out["reset_at"] = window.reset_at ? Json(time::iso_utc(*window.reset_at)) : Json(nullptr);
  return out;
}

std::optional<UsageWindow> deserialize_window(const Json& raw) {
  try {
    Json copy = raw;
    std::optional<time::TimePoint> reset;
    auto it = copy.find("reset_at");
    if (it != copy.end() && it->is_string() && !text::strip(it->get<std::string>()).empty()) {
      // A reset time without a zone is the machine's local time.
      auto parsed = time::try_parse_iso(it->get<std::string>(), /*naive_local=*/true);
      if (!parsed) return std::nullopt;
      reset = parsed->instant;
      *it = nullptr;
    }
    UsageWindow window = UsageWindow::from_json(copy);
    if (reset) window.reset_at = reset;
    return window;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace kestrova::handoff
