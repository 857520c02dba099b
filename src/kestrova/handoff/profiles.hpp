// The human-facing agent CLIs whose own seat the quota hooks watch: their
// profiles, the usage switches, and where the hook-side files live.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/dispatch/usage/registry.hpp"

namespace kestrova::handoff {

namespace stdfs = std::filesystem;

// Builds a new usage reader whose provider requests wait at most the given
// number of seconds (the readers clamp it to 0.05..30).
using ReaderFactory = std::function<std::unique_ptr<dispatch::usage::UsageReader>(double)>;

// One human-facing CLI: its key, its name for people, its usage reader and the
// labels that reader's readings carry.
struct CliProfile {
  std::string name;
  std::string display;
  ReaderFactory reader_factory;
  std::string default_provider;
  std::string default_scope;
  std::string default_reader;
  std::string default_source;
  bool hooked = false;
};

// The six profiles in their fixed order: codex, claude, grok, cursor, agy, opencode.
const std::vector<CliProfile>& PROFILES();

// The profile of exactly `cli`, or null.
const CliProfile* find_profile(std::string_view cli);

// The adapter's own `name` when it is a profile key, else its `family` when
// that is one, else none. Keys compare exactly.
std::optional<std::string> profile_key(const std::optional<std::string>& name,
                                       const std::optional<std::string>& family);

// The usage settings of agents.json, or none when they are invalid (an
// InvalidArgument of the loader). Errors of reading the file itself pass out.
std::optional<dispatch::usage::UsageConfig> try_load_usage_config();

// The master switch: false for `memory_mode` "off" (nothing read), else the
// configuration's `enabled`; an invalid configuration counts as off.
bool usage_checks_enabled(const std::string& memory_mode);

// A new reader of `profile` with the request time-out `timeout_seconds`; the
// reader is the one a test put in place of the profile's own, if any.
std::unique_ptr<dispatch::usage::UsageReader> make_reader(const CliProfile& profile,
                                                          double timeout_seconds);

namespace detail {
// The profile of exactly `cli`; InvalidArgument "no quota handoff profile for
// CLI '<cli>'" otherwise.
const CliProfile& profile(std::string_view cli);

// Whether the profile's reader may run: false only for the Cursor reader while
// its switch is off. `config` none stands for an invalid configuration, which
// leaves Cursor off and every other reader on.
bool reader_opted_in(const CliProfile& profile,
                     const std::optional<dispatch::usage::UsageConfig>& config);
// The same with the configuration loaded afresh.
bool reader_opted_in(const CliProfile& profile);

// The settings record of this process, looked up at every use.
const config::Settings& current_settings();

// The JSON document of a hook-side file; none when it is not a regular file,
// cannot be read or is not JSON. Bytes that are not UTF-8 fail with DecodeError.
std::optional<json::Json> read_json_file(const stdfs::path& path);

// Puts `factory` in place of the reader factory of `cli` (tests); an empty
// function restores the profile's own.
void set_reader_factory(const std::string& cli, ReaderFactory factory);
}  // namespace detail

}  // namespace kestrova::handoff
