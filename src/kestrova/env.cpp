#include "kestrova/env.hpp"

#include <cstdlib>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"

extern char** environ;

namespace kestrova::env {

namespace {

std::optional<std::string> getenv_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> map_value(const EnvMap& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// One lookup rule for both sources: the current name wins whenever it is set,
// even to the empty text, so an empty value is how a user silences a legacy one.
template <typename Get>
std::optional<std::string> lookup_with_fallback(std::string_view name, Get get) {
  if (auto value = get(name)) return value;
  if (!is_prefixed(name)) return std::nullopt;
  return get(legacy_name(name));
}

std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  return text::strip(*value);
}

}  // namespace

bool is_prefixed(std::string_view name) noexcept {
  return name.substr(0, kPrefix.size()) == kPrefix;
}

std::string legacy_name(std::string_view name) {
  if (!is_prefixed(name)) {
    throw InvalidArgument("environment variable name must start with " + std::string(kPrefix) +
                          ": " + std::string(name));
  }
  return std::string(kLegacyPrefix) + std::string(name.substr(kPrefix.size()));
}

std::optional<std::string> env_lookup(std::string_view name) {
  return lookup_with_fallback(name, getenv_value);
}

std::optional<std::string> env_lookup(const EnvMap& env, std::string_view name) {
  return lookup_with_fallback(name, [&env](std::string_view n) { return map_value(env, n); });
}

std::string env_get(std::string_view name, std::string_view fallback) {
  return trimmed_or(env_lookup(name), fallback);
}

std::string env_get(const EnvMap& env, std::string_view name, std::string_view fallback) {
  return trimmed_or(env_lookup(env, name), fallback);
}

void drop_env(EnvMap& env, std::string_view name) {
  env.erase(std::string(name));
  env.erase(legacy_name(name));
}

EnvMap process_environment() {
  EnvMap out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // The first definition of a name is the one getenv() sees.
    out.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return out;
}

}  // namespace kestrova::env
