// The reader table, the safe read and the per-key cached read.
#include "kestrova/dispatch/usage/registry.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/usage/evaluate.hpp"

namespace kestrova::dispatch::usage {

namespace {

using CacheKey = std::tuple<std::string, std::string, bool>;

// The table holds every known name from the start; the readers themselves
// are installed at start-up, and a name without one reads as unavailable.
struct Registry {
  std::mutex table_mutex;
  std::map<std::string, ReaderFactory> readers;
  std::mutex cache_mutex;  // guards `cache` and `read_locks`
  std::map<CacheKey, std::pair<double, UsageReadResult>> cache;
  std::map<CacheKey, std::shared_ptr<std::mutex>> read_locks;
  std::function<double()> clock;
  double retry_pause = 0.1;
  double retry_request_timeout = 3.0;

  Registry() {
    for (auto name : KNOWN_READERS) readers.emplace(std::string(name), ReaderFactory{});
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

double now_seconds() {
  Registry& r = registry();
  std::function<double()> clock;
  {
    std::lock_guard<std::mutex> guard(r.cache_mutex);
    clock = r.clock;
  }
  if (clock) return clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::optional<UsageReadResult> cached_result(const CacheKey& key, double max_age) {
  double now = now_seconds();
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.cache_mutex);
  auto it = r.cache.find(key);
  if (it == r.cache.end()) return std::nullopt;
  if (now - it->second.first >= max_age) {
    r.cache.erase(it);
    return std::nullopt;
  }
  return it->second.second;  // a copy: callers never share the cached record
}

void store_result(const CacheKey& key, const UsageReadResult& result) {
  double now = now_seconds();
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.cache_mutex);
  r.cache[key] = {now, result};
}

std::shared_ptr<std::mutex> read_lock(const CacheKey& key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.cache_mutex);
  auto& lock = r.read_locks[key];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

std::string label(const std::optional<std::string>& value) {
  return value && !value->empty() ? *value : std::string("unknown");
}

UsageReadResult read_through_factory(const std::string& cleaned, const SafeReadOptions& options,
                                     const std::string& provider, const std::string& scope) {
  ReaderFactory factory;
  {
    std::lock_guard<std::mutex> guard(registry().table_mutex);
    auto it = registry().readers.find(cleaned);
    if (it != registry().readers.end()) factory = it->second;
  }
  if (!factory)
    return UsageReadResult::unavailable(provider, scope, "usage reader unavailable", cleaned);
  // `provider` only labels our own results: no reader constructor takes it.
  ReaderArgs args = options.extra.is_object() ? options.extra : json::Json::object();
  if (options.account_scope) args["account_scope"] = *options.account_scope;
  std::unique_ptr<UsageReader> reader = factory(args);
  if (!reader)
    return UsageReadResult::unavailable(provider, scope, "usage reader returned invalid result",
                                        cleaned);
  return reader->read();
}

}  // namespace

void register_reader(const std::string& name, ReaderFactory factory) {
  auto cleaned = validate_reader_name(name);
  if (!cleaned) throw InvalidArgument("reader name must not be empty");
  {
    std::lock_guard<std::mutex> guard(registry().table_mutex);
    registry().readers[*cleaned] = std::move(factory);
  }
  detail::clear_usage_cache();
}

std::vector<std::string> known_readers() {
  std::lock_guard<std::mutex> guard(registry().table_mutex);
  std::vector<std::string> names;
  for (const auto& [name, factory] : registry().readers) names.push_back(name);
  return names;  // std::map keeps them sorted
}

UsageReadResult safe_read(const std::optional<std::string>& reader_name,
                          const SafeReadOptions& options) {
  const std::string provider = label(options.provider);
  const std::string scope = label(options.account_scope);
  const std::optional<std::string> as_passed = reader_name;
  try {
    auto cleaned = validate_reader_name(reader_name);
    if (!cleaned)
      return UsageReadResult::unavailable(provider, scope, "usage reader not configured");
    UsageConfig config = options.usage_config ? *options.usage_config : load_usage_config();
    // With usage reading switched off no provider endpoint is contacted at all.
    if (!config.enabled)
      return UsageReadResult::unavailable(provider, scope, "usage reading disabled in agents.json",
                                          cleaned);
    if (!reader_is_enabled(cleaned, config)) {
      auto why = reader_disabled_reason(cleaned);
      return UsageReadResult::unavailable(provider, scope, why ? *why : "usage reader not enabled",
                                          cleaned);
    }
    return read_through_factory(*cleaned, options, provider, scope);
  } catch (const InvalidArgument&) {
    return UsageReadResult::unavailable(provider, scope, "usage reader configuration invalid",
                                        as_passed);
  } catch (const std::exception&) {
    return UsageReadResult::unavailable(provider, scope, "usage reader failed", as_passed);
  }
}

UsageReadResult read_usage_for_adapter(const Seat& seat,
                                       const std::optional<UsageConfig>& usage_config) {
  const std::string& scope = seat.scope;
  if (!seat.usage_reader || seat.usage_reader->empty())
    return UsageReadResult::unavailable(seat.name, scope, "usage reader not configured");
  UsageConfig config = usage_config ? *usage_config : load_usage_config();
  std::string reader_name = text::lower(text::strip(*seat.usage_reader));
  if (!config.enabled) {
    // Nothing is read while usage reading is off, and that answer is not
    // cached, so switching it back on takes effect at once.
    return safe_read(reader_name, {.account_scope = scope, .usage_config = config});
  }
  CacheKey key{reader_name, scope, reader_is_enabled(reader_name, config)};
  double max_age = static_cast<double>(config.pollingIntervalSeconds);
  if (auto hit = cached_result(key, max_age)) return *hit;

  std::shared_ptr<std::mutex> lock = read_lock(key);
  std::lock_guard<std::mutex> held(*lock);
  if (auto hit = cached_result(key, max_age)) return *hit;
  SafeReadOptions options;
  options.account_scope = scope;
  options.usage_config = config;
  UsageReadResult result = safe_read(reader_name, options);
  if (result.status == "unavailable" && reader_is_enabled(reader_name, config)) {
    double pause, retry_timeout;
    {
      std::lock_guard<std::mutex> guard(registry().cache_mutex);
      pause = registry().retry_pause;
      retry_timeout = registry().retry_request_timeout;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    options.extra = json::Json{{"request_timeout_seconds", retry_timeout}};
    result = safe_read(reader_name, options);
  }
  store_result(key, result);
  return result;
}

ThresholdEvaluation evaluate_adapter_threshold(const Seat& seat,
                                               const std::optional<UsageConfig>& usage_config,
                                               const std::optional<UsageReadResult>& result) {
  UsageConfig config = usage_config ? *usage_config : load_usage_config();
  UsageReadResult observation = result ? *result : read_usage_for_adapter(seat, config);
  int threshold = effective_threshold_percent(config, seat.threshold_percent);
  return evaluate_threshold(observation, static_cast<double>(threshold));
}

namespace detail {

void set_usage_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> guard(registry().cache_mutex);
  registry().clock = std::move(clock);
}

void set_retry_pause(double seconds) {
  std::lock_guard<std::mutex> guard(registry().cache_mutex);
  registry().retry_pause = seconds;
}

void set_retry_request_timeout(double seconds) {
  std::lock_guard<std::mutex> guard(registry().cache_mutex);
  registry().retry_request_timeout = seconds;
}

void clear_usage_cache() {
  std::lock_guard<std::mutex> guard(registry().cache_mutex);
  registry().cache.clear();
}

void reset_readers() {
  {
    std::lock_guard<std::mutex> guard(registry().table_mutex);
    for (auto& [name, factory] : registry().readers) factory = ReaderFactory{};
  }
  clear_usage_cache();
}

}  // namespace detail

}  // namespace kestrova::dispatch::usage
