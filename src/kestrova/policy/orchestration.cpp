#include "kestrova/policy/orchestration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/env.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::policy {

namespace {

constexpr std::array<std::string_view, 3> kModes = {"auto", "suggest", "off"};
constexpr std::array<std::string_view, 3> kOnComplete = {"pr", "branch", "none"};
// Settable keys, sorted: they are listed in this order in the refusal.
constexpr std::array<std::string_view, 5> kSettableKeys = {"announce", "avoidHumanFacingAgent",
                                                           "maxParallel", "mode", "onComplete"};
constexpr std::string_view kProjectField = "onComplete";
constexpr std::string_view kKeyPrefix = "orchestration.";
constexpr std::string_view kSinkMessage =
    "completionSinkCmd must be a JSON array of non-empty argv strings";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

[[noreturn]] void field_error(std::string_view field, std::string_view rule) {
  throw InvalidArgument(std::string(field) + ": " + std::string(rule));
}

std::string choice_field(const Json& v, std::string_view field, std::string_view rule,
                         bool (*allowed)(std::string_view)) {
  if (!v.is_string() || !allowed(v.get<std::string>())) field_error(field, rule);
  return v.get<std::string>();
}

bool bool_field(const Json& v, std::string_view field) {
  if (!v.is_boolean()) field_error(field, "must be a boolean");
  return v.get<bool>();
}

std::optional<std::string> on_complete_value(const Json& v, std::string_view field, bool nullable) {
  if (nullable && v.is_null()) return std::nullopt;
  return choice_field(v, field, "must be one of 'pr', 'branch', 'none'",
                      [](std::string_view s) { return one_of(kOnComplete, s); });
}

std::vector<std::string> coerce_sink_cmd(const Json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) field_error("completionSinkCmd", kSinkMessage);
  for (const Json& item : v) {
    if (!item.is_string()) field_error("completionSinkCmd", kSinkMessage);
    std::string trimmed = text::strip(item.get<std::string>());
    if (trimmed.empty()) field_error("completionSinkCmd", kSinkMessage);
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::pair<std::string, ProjectPolicy>> projects_field(const Json& v) {
  if (!v.is_object()) field_error("projects", "must be an object");
  std::vector<std::pair<std::string, ProjectPolicy>> out;
  for (const auto& [key, entry] : v.items()) {
    std::string where = "projects." + key;
    if (!entry.is_object()) field_error(where, "must be an object");
    ProjectPolicy p;
    if (entry.contains(kProjectField)) {
      p.on_complete = on_complete_value(entry.at(kProjectField), where + ".onComplete", true);
    }
    out.emplace_back(key, std::move(p));
  }
  return out;
}

// A regular file, or a link (dangling or not), which the read then refuses
// by name rather than taking the policy for absent.
bool is_plain_file(const stdfs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

std::string policy_text(const OrchestrationPolicy& policy) {
  return json::dump(policy.to_json(), json::pretty(2)) + "\n";
}

void write_policy_locked(const OrchestrationPolicy& policy, const stdfs::path& target) {
  storage::atomic_private_write(target, policy_text(policy));
}

void make_parent(const stdfs::path& target) {
  stdfs::path parent = target.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw_os_error(ec.value(), parent.string());
}

struct Alias {
  std::string_view token;
  std::string_view host;
};

// The alias table in trial order: longest token first, ties in table order.
constexpr std::array<Alias, 7> kClientAliases = {{
    {"antigravity", "agy"},
    {"claude", "claude"},
    {"gemini", "agy"},
    {"cursor", "cursor"},
    {"codex", "codex"},
    {"grok", "grok"},
    {"agy", "agy"},
}};

// The agents a host's human is using. Routing excludes agents by name, and a
// host is not always named like its agent: Cursor's host is "cursor" while its
// agent CLI is "cursor-agent", so its host name alone would exclude nothing.
std::vector<std::string> host_family(const std::string& host) {
  if (host.empty()) return {};
  if (host == "gemini") return {"gemini", "agy"};
  if (host == "agy") return {"agy", "gemini"};
  if (host == "cursor") return {"cursor", "cursor-agent"};
  if (host == "cursor-agent") return {"cursor-agent", "cursor"};
  return {host};
}

OrchestrationPolicy off_policy() {
  OrchestrationPolicy p;
  p.mode = "off";
  return p;
}

}  // namespace

Json OrchestrationPolicy::to_json() const {
  Json out = Json::object();
  out["mode"] = mode;
  out["announce"] = announce;
  out["maxParallel"] = max_parallel;
  out["avoidHumanFacingAgent"] = avoid_human_facing_agent;
  out["onComplete"] = on_complete;
  out["completionSinkCmd"] = Json::array();
  for (const std::string& arg : completion_sink_cmd) out["completionSinkCmd"].push_back(arg);
  out["projects"] = Json::object();
  for (const auto& [key, p] : projects) {
    Json entry = Json::object();
    entry["onComplete"] = p.on_complete ? Json(*p.on_complete) : Json(nullptr);
    out["projects"][key] = std::move(entry);
  }
  return out;
}

OrchestrationPolicy OrchestrationPolicy::from_json(const Json& data) {
  if (!data.is_object()) {
    throw InvalidArgument("OrchestrationPolicy: input must be a JSON object");
  }
  OrchestrationPolicy p;
  if (data.contains("mode")) {
    p.mode = choice_field(data.at("mode"), "mode", "must be one of 'auto', 'suggest', 'off'",
                          [](std::string_view s) { return one_of(kModes, s); });
  }
  if (data.contains("announce")) p.announce = bool_field(data.at("announce"), "announce");
  if (data.contains("maxParallel")) {
    const Json& v = data.at("maxParallel");
    if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 16) {
      field_error("maxParallel", "must be an integer between 1 and 16");
    }
    p.max_parallel = static_cast<int>(v.get<std::int64_t>());
  }
  if (data.contains("avoidHumanFacingAgent")) {
    p.avoid_human_facing_agent =
        bool_field(data.at("avoidHumanFacingAgent"), "avoidHumanFacingAgent");
  }
  if (data.contains("onComplete")) {
    p.on_complete = *on_complete_value(data.at("onComplete"), "onComplete", false);
  }
  if (data.contains("completionSinkCmd")) {
    p.completion_sink_cmd = coerce_sink_cmd(data.at("completionSinkCmd"));
  }
  if (data.contains("projects")) p.projects = projects_field(data.at("projects"));
  return p;
}

std::string validate_execution_mode(const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == "worker" || s == "orchestrator") return s;
  }
  throw InvalidArgument("execution_mode must be exactly 'worker' or 'orchestrator'");
}

stdfs::path policy_path() {
  return config::settings().orchestration_file;
}

OrchestrationPolicy load_policy(const std::optional<stdfs::path>& path) {
  stdfs::path target = path.value_or(policy_path());
  if (!is_plain_file(target)) return OrchestrationPolicy{};
  std::string where = "Invalid orchestration policy at " + target.string() + ": ";
  std::optional<std::string> read;
  try {
    read = fsutil::read_state_file(target);
  } catch (const OsError& e) {
    // A policy too large to be one, or a link in its place, is an invalid
    // policy, not a fault: the server still starts and says so.
    if (e.code() != EFBIG && e.code() != ELOOP) throw;
    throw InvalidArgument(where + e.what());
  }
  if (!read) return OrchestrationPolicy{};
  const std::string raw = std::move(*read);
  if (!text::is_valid_utf8(raw)) throw DecodeError(text::utf8_error_description(raw));
  Json data;
  try {
    data = json::parse(raw);
  } catch (const JsonError& e) {
    throw InvalidArgument(where + e.what());
  } catch (const DecodeError& e) {
    // A byte-order mark is not skipped: the file is not a policy.
    throw InvalidArgument(where + e.what());
  }
  try {
    return OrchestrationPolicy::from_json(data);
  } catch (const InvalidArgument& e) {
    throw InvalidArgument(where + e.what());
  }
}

stdfs::path save_policy(const OrchestrationPolicy& policy, const std::optional<stdfs::path>& path) {
  stdfs::path target = path.value_or(policy_path());
  make_parent(target);
  storage::with_file_lock(kOrchestrationLock, std::nullopt,
                          [&] { write_policy_locked(policy, target); });
  return target;
}

std::optional<std::string> project_key(const std::optional<std::string>& repo_root) {
  if (!repo_root || repo_root->empty()) return std::nullopt;
  stdfs::path expanded = config::expand_user(config::settings().env, *repo_root);
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(expanded, ec);
  if (ec) return expanded.string();
  stdfs::path resolved = stdfs::weakly_canonical(absolute, ec);
  if (ec) return expanded.string();
  // A part that does not exist keeps a trailing "/" through weakly_canonical;
  // "/r/" and "/r" must give one key.
  std::string key = resolved.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string project_on_complete(const std::optional<std::string>& repo_root,
                                const OrchestrationPolicy* policy) {
  OrchestrationPolicy loaded;
  if (policy == nullptr) {
    loaded = load_policy();
    policy = &loaded;
  }
  if (std::optional<std::string> key = project_key(repo_root)) {
    for (const auto& [stored, p] : policy->projects) {
      if (stored == *key && p.on_complete) return *p.on_complete;
    }
  }
  return policy->on_complete;
}

std::string resolve_policy_key(std::string_view key) {
  if (one_of(kSettableKeys, key)) return std::string(key);
  if (text::starts_with(key, kKeyPrefix)) {
    std::string_view rest = key.substr(kKeyPrefix.size());
    if (one_of(kSettableKeys, rest)) return std::string(rest);
  }
  std::vector<std::string> allowed(kSettableKeys.begin(), kSettableKeys.end());
  throw InvalidArgument("Unknown orchestration setting '" + std::string(key) +
                        "'. Allowed: " + text::join(allowed, ", "));
}

OrchestrationPolicy update_policy(std::string_view key, const Json& value,
                                  const std::optional<stdfs::path>& path,
                                  const std::optional<std::string>& project) {
  std::string field = resolve_policy_key(key);
  stdfs::path target = path.value_or(policy_path());
  // One hold across load, change and write: an update that started from an
  // older file would otherwise silently drop a concurrent one.
  return storage::with_file_lock(kOrchestrationLock, std::nullopt, [&] {
    Json map = load_policy(target).to_json();
    if (!project) {
      map[field] = value;
    } else {
      if (field != kProjectField) {
        throw InvalidArgument("'" + field + "' cannot be set per project. Per-project settings: " +
                              std::string(kProjectField));
      }
      std::optional<std::string> pkey = project_key(project);
      if (!pkey) throw InvalidArgument("A project override needs a repository path");
      Json entry = map["projects"].contains(*pkey) ? map["projects"][*pkey] : Json::object();
      entry[field] = value;
      map["projects"][*pkey] = std::move(entry);
    }
    OrchestrationPolicy record = OrchestrationPolicy::from_json(map);
    // Only an update that is saved may create the file's folder.
    make_parent(target);
    write_policy_locked(record, target);
    return record;
  });
}

bool is_worker_process() {
  std::string v = text::lower(text::strip(env::env_get("KESTROVA_WORKER")));
  return v == "1" || v == "true" || v == "yes";
}

std::optional<std::string> normalize_client_name(const std::optional<std::string>& name) {
  std::string value = text::lower(text::strip(name.value_or("")));
  if (value.empty()) return std::nullopt;
  for (const Alias& a : kClientAliases) {
    if (value.find(a.token) != std::string::npos) return std::string(a.host);
  }
  return std::nullopt;
}

std::optional<std::string> caller_cli_from_context(const RequestContext* ctx) {
  if (ctx == nullptr || !ctx->client_params.is_object()) return std::nullopt;
  auto info = ctx->client_params.find("clientInfo");
  if (info == ctx->client_params.end() || !info->is_object()) return std::nullopt;
  auto name = info->find("name");
  if (name == info->end() || !name->is_string()) return std::nullopt;
  return normalize_client_name(name->get<std::string>());
}

std::string caller_host(const std::optional<std::string>& caller_cli) {
  const std::string host =
      caller_cli && !caller_cli->empty() ? *caller_cli : env::env_get("KESTROVA_CALLER_CLI");
  return text::lower(text::strip(host));
}

std::vector<std::string> effective_exclusions(const std::optional<std::vector<std::string>>& values,
                                              const OrchestrationPolicy* policy,
                                              const std::optional<std::string>& caller_cli) {
  std::vector<std::string> result;
  for (const std::string& v : values.value_or(std::vector<std::string>{})) {
    if (!text::strip(v).empty()) result.push_back(v);
  }
  OrchestrationPolicy loaded;
  if (policy == nullptr) {
    loaded = load_policy();
    policy = &loaded;
  }
  const std::string host = caller_host(caller_cli);
  std::set<std::string> present;
  for (const std::string& v : result) present.insert(text::lower(v));
  if (policy->avoid_human_facing_agent) {
    for (const std::string& member : host_family(host)) {
      if (present.insert(member).second) result.push_back(member);
    }
  }
  return result;
}

const std::string_view kWorkerInstructions =
    "You are a delegated worker, not the human-facing orchestrator. Complete the assigned task "
    "locally, stay within its authorization and working-directory boundaries, verify your "
    "result, and return it to the parent. Do not call delegate_task or recursively assign work "
    "to another CLI.";

std::string server_instructions(const OrchestrationPolicy* policy) {
  if (is_worker_process()) return std::string(kWorkerInstructions);
  std::string note;
  OrchestrationPolicy in_force;
  if (policy != nullptr) {
    in_force = *policy;
  } else {
    try {
      in_force = load_policy();
    } catch (const InvalidArgument& e) {
      in_force = off_policy();
      note = std::string(" The saved orchestration policy is invalid: ") + e.what();
    }
  }
  std::string out =
      "Kestrova is available for orchestration. The CLI currently talking to the human owns task "
      "decomposition, authorization boundaries, worker coordination, verification, final "
      "integration, and the final response. Orchestration mode is '";
  out += in_force.mode;
  out +=
      "'. In auto mode, delegate bounded independent work when that materially helps; keep tiny "
      "or blocking work local. In suggest mode, preview a route and offer it without launching. "
      "In off mode, work locally unless the human explicitly requests delegation. Use "
      "list(kind='agents') and route_task when useful; delegate_task automatically selects an "
      "installed capable worker and avoids the human-facing CLI when identified. Use that "
      "decision's agent and recommendedEffort. recommendedEffort is low, medium, or high and is "
      "chosen locally from the task. Do not spend a model turn choosing the effort level. Do not "
      "end the turn while delegated work is still running: launch everything you intend to run, "
      "then call job(action='wait') on each job until it returns. That is the completion ping "
      "and it saves the human polling for status. Waiting on one job before launching the next "
      "would serialise work you meant to run in parallel. Never broaden the human's "
      "permissions. ";
  out += in_force.announce ? "Briefly announce useful delegation."
                           : "Do not announce routine delegation.";
  out += " Run at most ";
  out += std::to_string(in_force.max_parallel);
  out += " automatically delegated jobs concurrently.";
  out += note;
  return out;
}

Json policy_snapshot() {
  Json out;
  std::optional<std::string> error;
  try {
    out = load_policy().to_json();
  } catch (const InvalidArgument& e) {
    out = off_policy().to_json();
    error = e.what();
  }
  out["worker_mode"] = is_worker_process();
  if (error) out["error"] = *error;
  return out;
}

}  // namespace kestrova::policy
