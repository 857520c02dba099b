#include "kestrova/handoff/profiles.hpp"

#include <map>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/dispatch/usage/readers/antigravity.hpp"
#include "kestrova/dispatch/usage/readers/claude.hpp"
#include "kestrova/dispatch/usage/readers/codex.hpp"
#include "kestrova/dispatch/usage/readers/cursor.hpp"
#include "kestrova/dispatch/usage/readers/grok.hpp"
#include "kestrova/dispatch/usage/readers/opencode_go.hpp"
#include "kestrova/fsutil.hpp"

namespace kestrova::handoff {

namespace readers = dispatch::usage::readers;
using dispatch::usage::UsageConfig;

namespace {

template <class Reader, class Options>
ReaderFactory factory_of() {
  return [](double timeout_seconds) -> std::unique_ptr<dispatch::usage::UsageReader> {
    Options options;
    options.request_timeout_seconds = json::Json(timeout_seconds);
    return std::make_unique<Reader>(std::move(options));
  };
}

// Claude Code renews an expired login before it reads; inside a hook the
// time-out is the whole budget, and a renewal must not start when too little
// of it is left (the reader then keeps to the cached reading).
ReaderFactory claude_factory() {
  return [](double timeout_seconds) -> std::unique_ptr<dispatch::usage::UsageReader> {
    readers::ClaudeOptions options;
    options.request_timeout_seconds = json::Json(timeout_seconds);
    options.budget_seconds = timeout_seconds;
    return std::make_unique<readers::ClaudeOAuthUsageReader>(std::move(options));
  };
}

std::vector<CliProfile> build_profiles() {
  std::vector<CliProfile> p;
  p.push_back({"codex", "Codex",
               factory_of<readers::CodexOAuthUsageReader, readers::CodexOptions>(), "codex",
               "openai:default", "codex-oauth", "codex-oauth-wham-usage", true});
  p.push_back({"claude", "Claude Code", claude_factory(), "claude", "anthropic:default",
               "claude-oauth", "claude-oauth-usage", true});
  p.push_back({"grok", "Grok CLI",
               factory_of<readers::GrokOAuthUsageReader, readers::GrokOptions>(),
               std::string(readers::grok::PROVIDER), "xai:default",
               std::string(readers::grok::READER_NAME), "grok-oauth-billing", false});
  p.push_back({"cursor", "Cursor",
               factory_of<readers::CursorOAuthUsageReader, readers::CursorOptions>(),
               std::string(readers::cursor::PROVIDER), "cursor:default",
               std::string(readers::cursor::READER_NAME), "cursor-oauth-period-usage", false});
  p.push_back({"agy", "Antigravity CLI",
               factory_of<readers::AntigravityOAuthUsageReader, readers::AntigravityOptions>(),
               std::string(readers::antigravity::PROVIDER), "google:default",
               std::string(readers::antigravity::READER_NAME), "antigravity-oauth-quota-summary",
               false});
  p.push_back({"opencode", "OpenCode",
               factory_of<readers::OpenCodeGoUsageReader, readers::OpenCodeGoOptions>(),
               std::string(readers::opencode_go::PROVIDER), "opencode-go:default",
               std::string(readers::opencode_go::READER_NAME), "opencode-go-usage", false});
  return p;
}

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, ReaderFactory>& overrides() {
  static std::map<std::string, ReaderFactory> m;
  return m;
}

}  // namespace

const std::vector<CliProfile>& PROFILES() {
  static const std::vector<CliProfile> table = build_profiles();
  return table;
}

const CliProfile* find_profile(std::string_view cli) {
  for (const CliProfile& p : PROFILES()) {
    if (p.name == cli) return &p;
  }
  return nullptr;
}

std::optional<std::string> profile_key(const std::optional<std::string>& name,
                                       const std::optional<std::string>& family) {
  if (name && find_profile(*name)) return name;
  if (family && find_profile(*family)) return family;
  return std::nullopt;
}

std::optional<UsageConfig> try_load_usage_config() {
  try {
    return dispatch::usage::load_usage_config();
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
}

bool usage_checks_enabled(const std::string& memory_mode) {
  if (memory_mode == "off") return false;
  const std::optional<UsageConfig> config = try_load_usage_config();
  return config && config->enabled;
}

std::unique_ptr<dispatch::usage::UsageReader> make_reader(const CliProfile& profile,
                                                          double timeout_seconds) {
  ReaderFactory factory;
  {
    std::lock_guard<std::mutex> guard(override_mutex());
    auto it = overrides().find(profile.name);
    if (it != overrides().end()) factory = it->second;
  }
  if (!factory) factory = profile.reader_factory;
  return factory(timeout_seconds);
}

namespace detail {

const CliProfile& profile(std::string_view cli) {
  const CliProfile* found = find_profile(cli);
  if (!found) {
    throw InvalidArgument("no quota handoff profile for CLI '" + std::string(cli) + "'");
  }
  return *found;
}

bool reader_opted_in(const CliProfile& profile, const std::optional<UsageConfig>& config) {
  if (!config) return profile.default_reader != dispatch::usage::CURSOR_READER_NAME;
  return dispatch::usage::reader_is_enabled(profile.default_reader, *config);
}

bool reader_opted_in(const CliProfile& profile) {
  return reader_opted_in(profile, try_load_usage_config());
}

const config::Settings& current_settings() {
  return config::settings();
}

std::optional<json::Json> read_json_file(const stdfs::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    return json::parse(fsutil::read_state_file(path).value_or(""));
  } catch (const OsError&) {
    return std::nullopt;
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

void set_reader_factory(const std::string& cli, ReaderFactory factory) {
  std::lock_guard<std::mutex> guard(override_mutex());
  if (factory) {
    overrides()[cli] = std::move(factory);
  } else {
    overrides().erase(cli);
  }
}

}  // namespace detail

}  // namespace kestrova::handoff
