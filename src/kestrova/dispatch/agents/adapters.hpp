// The adapter record of every agent CLI (shipped presets overlaid by the
// user's agents.json), roles, invocation building, models and the roster writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/usage/config.hpp"

namespace kestrova::dispatch {

using json::Json;
namespace stdfs = std::filesystem;

// The record of one agent CLI; fields in declaration (and export) order.
struct AdapterConfig {
  std::string name;
  std::string bin;
  std::optional<std::string> displayName;
  std::optional<std::string> family;
  std::string input = "stdin";  // "stdin" or "arg"
  std::vector<std::string> runArgs;
  std::vector<std::string> writeArgs;
  std::vector<std::string> modelArgs;
  std::vector<std::string> detectArgs{"--version"};
  std::optional<std::vector<std::string>> authCheckArgs;
  std::optional<std::string> loginHint;
  std::optional<std::string> installHint;
  std::int64_t timeoutMs = 600000;
  std::optional<std::string> defaultModel;
  std::vector<std::string> efforts;
  std::vector<std::string> effortArgs;
  std::optional<std::vector<std::string>> modelsArgs;
  std::vector<std::string> models;
  std::vector<std::string> capabilities;
  std::vector<std::pair<std::string, std::int64_t>> capabilityWeights;  // in order
  std::int64_t routingPriority = 0;
  std::optional<std::string> quotaScope;
  std::vector<std::string> quotaErrorPatterns;
  std::int64_t quotaCooldownSeconds = 18000;
  std::optional<std::string> usageReader;
  std::optional<std::int64_t> usageThresholdPercent;
  bool enabled = true;

  // Validates a map of field values: field checks (all failures together),
  // then the cross-field rules (first failure, its exact message). Fails with
  // record::ValidationError.
  static AdapterConfig from_json(const Json& data);
  // All 27 fields, none as null, normalised values.
  Json to_json() const;
  // The weight of `capability`, or none.
  std::optional<std::int64_t> weight(std::string_view capability) const;
  bool operator==(const AdapterConfig&) const = default;
};

// A named role: an agent with an optional model and effort.
struct RoleConfig {
  std::string name;
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> effort;

  static RoleConfig from_json(const Json& data);
  Json to_json() const;
  bool operator==(const RoleConfig&) const = default;
};

// The adapter set: records in the order their names were first stored.
using AdapterSet = std::vector<AdapterConfig>;
// The role map: records under their member names, in file order.
using RoleMap = std::vector<std::pair<std::string, RoleConfig>>;

// The record stored under `name`, or null.
const AdapterConfig* find_adapter(const AdapterSet& set, std::string_view name);

// Whether a whole model or effort name is safe to pass as an argument: an
// ASCII letter or digit, then letters, digits and . _ / : -.
bool is_safe_model(std::string_view value);
// The 24 default keys laid under every raw adapter entry.
const Json& adapter_defaults();
// Retired agent names and their live names ("gemini" -> "agy").
const std::map<std::string, std::string>& retired_agent_aliases();

// An agent name that is not configured. Prints its message bare.
class UnknownAgentError : public NotFound {
 public:
  UnknownAgentError(const std::string& name, const std::vector<std::string>& available);
};
// A role name that is not configured.
class UnknownRoleError : public NotFound {
 public:
  UnknownRoleError(const std::string& name, const std::vector<std::string>& available);
};

// The shipped presets: beside the executable ("presets"), else
// "<exe dir>/../share/kestrova/presets" once installed. Neither created nor checked.
stdfs::path presets_dir();
// agents.json in the dispatch home, which the usage settings share.
using usage::user_config_path;
// "gemini" in any case and spacing maps to "agy"; every other name unchanged.
std::string canonical_agent_name(const std::string& name);

// The agents.json top-level object with `agents` always a list; a missing
// file gives {"agents": []}. Fails with the shared invalid-JSON texts and
// "agents in <path> is not an array".
Json read_user_config(const stdfs::path& path);
// The names of the user's own entries in agents.json (objects with a non-empty
// name, as stored). A file that cannot be read as a roster gives none:
// loading the adapters or writing the roster reports it.
std::set<std::string> user_agent_names();
// One raw adapter map over the defaults, validated; "Adapter missing
// name/bin: <map>" when either is absent or empty.
AdapterConfig validate_raw(const Json& data);
// The presets overlaid by agents.json, disabled adapters included. Reads the
// files afresh whenever one of them changed on disk.
AdapterSet load_adapters();
// The adapter of `name` (retired names mapped); UnknownAgentError otherwise.
AdapterConfig resolve_adapter(const std::string& name);

// The roles of agents.json, checked against the adapter set.
RoleMap load_roles();
// The role configured under exactly `name`; UnknownRoleError otherwise.
RoleConfig resolve_role(const std::string& name);

// What one agent run needs.
struct Invocation {
  std::string bin;
  std::vector<std::string> args;
  std::optional<std::string> input;  // the prompt in "stdin" mode
  std::int64_t timeoutMs = 600000;
  std::optional<std::string> requestedEffort;
  std::optional<std::string> effectiveEffort;
  std::vector<std::string> warnings;
  Json to_json() const;
};

// Assembles runArgs, writeArgs (when `write`), model and effort arguments and
// the prompt. Fails with InvalidArgument for an unusable model or a malformed effort.
Invocation build_invocation(const AdapterConfig& adapter, const std::string& prompt,
                            const std::optional<std::string>& model = std::nullopt,
                            const std::optional<std::string>& effort = std::nullopt,
                            bool write = false);
// Resolve a portable effort request without breaking incompatible CLIs:
// (effective effort, warning), at most one set.
std::pair<std::optional<std::string>, std::optional<std::string>> resolve_effort(
    const AdapterConfig& adapter, const std::optional<std::string>& requested);
// The models the CLI's own listing prints, else a copy of `models`. Never fails.
std::vector<std::string> list_models(const AdapterConfig& adapter,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Insert or update a user roster entry in agents.json, under a named lock,
// after a backup of the previous file; a dry run only reads (no lock either).
// Returns {action, path, agent[, backup]}.
Json upsert_user_agent(const Json& entry, bool force = false, bool dry_run = false);

namespace detail {
// Points presets_dir() at `dir` (tests); none restores the lookup.
void set_presets_dir(std::optional<stdfs::path> dir);
// The lock name that serialises writers of agents.json.
inline constexpr std::string_view kAgentsLock = "dispatch-agents-config";
}  // namespace detail

}  // namespace kestrova::dispatch
