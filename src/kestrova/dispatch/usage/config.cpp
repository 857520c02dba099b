// Reading the usage settings; the file is never written here.
#include "kestrova/dispatch/usage/config.hpp"

#include <atomic>
#include <cerrno>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/record.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"

namespace kestrova::dispatch::usage {

namespace {

using record::Bounds;

// A regular file, following links as opening it would.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

namespace detail {

namespace {
std::atomic<int> g_polling_floor{MIN_POLLING_INTERVAL_SECONDS};
}  // namespace

int polling_floor_seconds() {
  return g_polling_floor.load(std::memory_order_relaxed);
}
void set_polling_floor_seconds(int seconds) {
  g_polling_floor.store(seconds, std::memory_order_relaxed);
}

std::optional<json::Json> read_agents_document(const std::filesystem::path& path) {
  if (!regular_file(path)) return std::nullopt;
  std::optional<std::string> read;
  try {
    read = fsutil::read_state_file(path);
  } catch (const OsError& e) {
    if (e.code() != EFBIG) throw;
    throw InvalidArgument("Your agents.json at " + path.string() + " is invalid: " + e.what());
  }
  if (!read) return std::nullopt;
  const std::string raw = std::move(*read);
  json::Json doc;
  try {
    doc = json::parse(raw);
  } catch (const JsonError& e) {
    throw InvalidArgument("Your agents.json at " + path.string() + " is invalid: " + e.what());
  } catch (const DecodeError& e) {
    // A byte-order mark reads as a parse fault; other bad bytes stay decoding errors.
    if (raw.rfind("\xEF\xBB\xBF", 0) == 0)
      throw InvalidArgument("Your agents.json at " + path.string() +
                            " is invalid: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 "
                            "column 1 (char 0)");
    throw;
  }
  if (!doc.is_object())
    throw InvalidArgument("Your agents.json at " + path.string() + " is not an object");
  return doc;
}

}  // namespace detail

UsageConfig UsageConfig::from_json(const json::Json& usage) {
  record::Reader r("UsageConfig", usage);
  UsageConfig c;
  c.enabled = r.boolean("enabled", true);
  // A null threshold means the default; a null or empty reserve means none.
  const json::Json* threshold = r.raw("defaultThresholdPercent");
  if (threshold == nullptr || threshold->is_null())
    c.defaultThresholdPercent = DEFAULT_THRESHOLD_PERCENT;
  else
    c.defaultThresholdPercent =
        static_cast<int>(r.integer("defaultThresholdPercent", DEFAULT_THRESHOLD_PERCENT, {1, 100}));
  const json::Json* reserve = r.raw("orchestratorReservePercent");
  if (reserve != nullptr &&
      !(reserve->is_string() && reserve->get_ref<const std::string&>().empty())) {
    if (auto v = r.optional_integer("orchestratorReservePercent", {1, 100}))
      c.orchestratorReservePercent = static_cast<int>(*v);
  }
  c.pollingIntervalSeconds = static_cast<int>(
      r.integer("pollingIntervalSeconds", DEFAULT_POLLING_INTERVAL_SECONDS,
                Bounds{detail::polling_floor_seconds(), MAX_POLLING_INTERVAL_SECONDS}));
  c.readers =
      r.nested<UsageReaderToggles>("readers", UsageReaderToggles{}, [](record::Reader& sub) {
        UsageReaderToggles t;
        t.cursor = sub.boolean("cursor", false);
        return t;
      });
  r.finish();
  return c;
}

json::Json UsageConfig::to_json() const {
  record::Writer out;
  out.add("enabled", enabled).add("defaultThresholdPercent", defaultThresholdPercent);
  out.add("orchestratorReservePercent", orchestratorReservePercent);
  out.add("pollingIntervalSeconds", pollingIntervalSeconds);
  out.add("readers", json::Json{{"cursor", readers.cursor}});
  return out.take();
}

std::filesystem::path user_config_path() {
  return config::dispatch_home(config::environment()) / "agents.json";
}

UsageConfig load_usage_config(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path file = path ? *path : user_config_path();
  auto doc = detail::read_agents_document(file);
  if (!doc) return UsageConfig{};
  auto it = doc->find("usage");
  if (it == doc->end() || it->is_null()) return UsageConfig{};
  if (!it->is_object()) throw InvalidArgument("usage in " + file.string() + " must be an object");
  return UsageConfig::from_json(*it);
}

std::optional<std::string> validate_reader_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string cleaned = text::lower(text::strip(*name));
  if (cleaned.empty()) return std::nullopt;
  for (auto known : KNOWN_READERS)
    if (cleaned == known) return cleaned;
  std::string list;
  for (std::size_t i = 0; i < KNOWN_READERS.size(); ++i)
    list += (i ? ", " : "") + std::string(KNOWN_READERS[i]);
  throw InvalidArgument("Unknown usage reader '" + *name + "'. Known readers: " + list);
}

bool reader_is_enabled(const std::optional<std::string>& reader_name,
                       const UsageConfig& usage_config) {
  if (reader_name && *reader_name == CURSOR_READER_NAME) return usage_config.readers.cursor;
  return true;
}

std::optional<std::string> reader_disabled_reason(const std::optional<std::string>& reader_name) {
  if (reader_name && *reader_name == CURSOR_READER_NAME)
    return std::string(CURSOR_READER_DISABLED_REASON);
  return std::nullopt;
}

int effective_threshold_percent(const UsageConfig& usage_config,
                                std::optional<std::int64_t> adapter_threshold) {
  return adapter_threshold ? static_cast<int>(*adapter_threshold)
                           : usage_config.defaultThresholdPercent;
}

int effective_reserve_percent(const UsageConfig& usage_config) {
  return usage_config.orchestratorReservePercent.value_or(usage_config.defaultThresholdPercent);
}

}  // namespace kestrova::dispatch::usage
