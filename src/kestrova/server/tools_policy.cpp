// The policy tool: `get_orchestration_policy`.
#include <optional>
#include <string>

#include "kestrova/config.hpp"
#include "kestrova/env.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

// Answers with the policy snapshot plus a `caller_cli` entry, taken from the request when that
// names a non-empty host and otherwise from the environment, and audits the snapshot's mode.
Json get_orchestration_policy_tool(const Json& args, const CallContext& ctx) {
  config::settings().ensure_dirs();
  Json snapshot = policy::policy_snapshot();
  std::optional<std::string> host = policy::caller_cli_from_context(&ctx.request);
  if (host && !host->empty()) {
    snapshot["caller_cli"] = *host;
  } else {
    // The registration's own value, exactly as written there.
    std::optional<std::string> raw = env::env_lookup("KESTROVA_CALLER_CLI");
    // A missing value becomes null, while an empty one stays an empty string, so the two can be
    // told apart.
    snapshot["caller_cli"] = raw ? Json(*raw) : Json(nullptr);
  }
  storage::log_audit(args["agent_name"].get<std::string>(), "get_orchestration_policy",
                     "mode=" + snapshot.value("mode", std::string()));
  return snapshot;
}

}  // namespace kestrova::server
