// Environment variable names: every `KESTROVA_X` falls back to its legacy
// `PARLOWEN_X` name, and a child's environment is cleared under both.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::env {

using EnvMap = std::map<std::string, std::string>;

inline constexpr std::string_view kPrefix = "KESTROVA_";
inline constexpr std::string_view kLegacyPrefix = "PARLOWEN_";

// Whether `name` begins with `KESTROVA_` exactly (letter case counts).
bool is_prefixed(std::string_view name) noexcept;

// `PARLOWEN_` followed by the rest of `name` after `KESTROVA_`. Fails with
// InvalidArgument "environment variable name must start with KESTROVA_: <name>".
std::string legacy_name(std::string_view name);

// The raw value of `name` in the process environment, else (for a prefixed
// name) of its legacy name; none when neither is set. A set but empty value
// counts as set and hides the legacy name.
std::optional<std::string> env_lookup(std::string_view name);
// The same over the map `env` instead of the process environment.
std::optional<std::string> env_lookup(const EnvMap& env, std::string_view name);

// `env_lookup(name)` with surrounding white space removed, or `fallback`
// (unchanged) when no applicable name is set.
std::string env_get(std::string_view name, std::string_view fallback = "");
std::string env_get(const EnvMap& env, std::string_view name, std::string_view fallback = "");

// Removes `name` and its legacy name from `env`; missing entries are no error.
// A name that is not prefixed is removed and then fails as `legacy_name` does.
void drop_env(EnvMap& env, std::string_view name);

// The process environment as a map (read afresh at each call).
EnvMap process_environment();

}  // namespace kestrova::env
