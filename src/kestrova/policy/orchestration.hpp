// The orchestration policy (`orchestration.json`), worker and caller
// recognition, the exclusion list of automatic routing and the MCP server's
// instructions text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::policy {

using json::Json;
namespace stdfs = std::filesystem;

// Name of the lock that serialises every write of the policy file.
inline constexpr std::string_view kOrchestrationLock = "orchestration";

// The per-repository override: none means the global `onComplete` applies.
struct ProjectPolicy {
  std::optional<std::string> on_complete;
};

// The validated policy record; field order is the file's key order.
struct OrchestrationPolicy {
  std::string mode = "auto";  // "auto", "suggest" or "off"
  bool announce = true;
  int max_parallel = 3;  // 1..16
  bool avoid_human_facing_agent = true;
  std::string on_complete = "branch";  // "pr", "branch" or "none"
  std::vector<std::string> completion_sink_cmd;
  std::vector<std::pair<std::string, ProjectPolicy>> projects;  // key order kept

  // The seven fields under their camelCase names; project entries as
  // {"onComplete": value or null}.
  Json to_json() const;
  // Validates `data` (must be an object); unknown keys are dropped, absent keys
  // take defaults. Fails with InvalidArgument whose message names the field.
  static OrchestrationPolicy from_json(const Json& data);
};

// `value` when it is exactly "worker" or "orchestrator"; else InvalidArgument
// "execution_mode must be exactly 'worker' or 'orchestrator'".
std::string validate_execution_mode(const Json& value);

// `orchestration.json` in the home of the installed settings.
stdfs::path policy_path();

// The policy at `path` (default `policy_path()`); defaults when no regular file
// is there. JSON or record faults fail with InvalidArgument "Invalid
// orchestration policy at <path>: <reason>"; bytes that are not UTF-8 fail with
// the DecodeError's own message; OS read errors pass through.
OrchestrationPolicy load_policy(const std::optional<stdfs::path>& path = std::nullopt);

// Writes `policy` (indent 2, ASCII-escaped, final line feed) owner-only and
// atomically under the lock "orchestration"; returns the path written.
stdfs::path save_policy(const OrchestrationPolicy& policy,
                        const std::optional<stdfs::path>& path = std::nullopt);

// The text under which a repository's override is stored: `repo_root` with "~"
// expanded, made absolute with links resolved as far as it exists; none for an
// empty root.
std::optional<std::string> project_key(const std::optional<std::string>& repo_root);

// The on-complete mode for `repo_root`: its override when set, else the global.
std::string project_on_complete(const std::optional<std::string>& repo_root,
                                const OrchestrationPolicy* policy = nullptr);

// The field a settable key names (an "orchestration." prefix is removed once);
// else InvalidArgument "Unknown orchestration setting '<key>'. Allowed: ...".
std::string resolve_policy_key(std::string_view key);

// Sets one field (globally, or for the repository `project`) to `value`, which
// must already have the field's type. Load, validation and save happen under
// one hold of the lock "orchestration", so concurrent updates never lose one.
// Returns the record as saved.
OrchestrationPolicy update_policy(std::string_view key, const Json& value,
                                  const std::optional<stdfs::path>& path = std::nullopt,
                                  const std::optional<std::string>& project = std::nullopt);

// True when KESTROVA_WORKER (legacy PARLOWEN_WORKER) is "1", "true" or "yes",
// trimmed and in any case. Reads the environment at every call.
bool is_worker_process();

// The host CLI named inside a client's declared name ("claude-code" gives
// "claude"); none when no known alias occurs.
std::optional<std::string> normalize_client_name(const std::optional<std::string>& name);

// What a tool call knows of its MCP client: the parameters of the client's
// initialisation (or, for a stateless request, an object whose `clientInfo` is
// the request's declared client), null when there are none.
struct RequestContext {
  Json client_params = nullptr;
};

// The calling host CLI from `ctx`'s `clientInfo.name`; none when `ctx` is null
// or any link of that chain is missing.
std::optional<std::string> caller_cli_from_context(const RequestContext* ctx);

// The calling host: `caller_cli` when it is not empty (a text of blanks still
// counts, and gives no host), else KESTROVA_CALLER_CLI; trimmed, lower-cased.
std::string caller_host(const std::optional<std::string>& caller_cli = std::nullopt);

// The given names (blank ones left out), then, while the policy avoids the
// human-facing agent, the calling host's agents (`caller_cli`, else
// KESTROVA_CALLER_CLI): "gemini" and "agy" for either, "cursor" and
// "cursor-agent" for either, else the host alone. Loads the policy when
// `policy` is null.
std::vector<std::string> effective_exclusions(
    const std::optional<std::vector<std::string>>& values,
    const OrchestrationPolicy* policy = nullptr,
    const std::optional<std::string>& caller_cli = std::nullopt);

// The fixed instructions of a delegated worker.
extern const std::string_view kWorkerInstructions;

// The server's instructions: the worker text in a worker process, else the
// orchestrator text for `policy` (loaded when null; an invalid saved policy
// describes mode "off" and ends with a note carrying the error).
std::string server_instructions(const OrchestrationPolicy* policy = nullptr);

// The saved policy's fields plus `worker_mode`; for an invalid saved policy the
// defaults with mode "off", `worker_mode` and `error`.
Json policy_snapshot();

}  // namespace kestrova::policy
