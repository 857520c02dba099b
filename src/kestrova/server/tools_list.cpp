// The orchestrator's catalogue tool `list`: agents with their live status, the
// models of each agent, or the configured roles.
#include <algorithm>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/server/mcp_bundles.hpp"
#include "kestrova/server/tools.hpp"
#include "kestrova/storage/state.hpp"

namespace kestrova::server {

namespace {

// Answers the `list` tool by kind: list_catalog_tool lets check_bundle refuse a bad combination,
// then hands over to list_agents, list_models or list_roles. Agents come back as a JSON array that
// joins each roster row to its adapter record by name, while models and roles come back as
// newline-joined text. Refusals and unknown agents become strings starting with "Error: ", but a
// missing roster hook or adapter record is thrown as RuntimeError.
Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json agent_row(const Json& roster_row, const dispatch::AdapterConfig& adapter) {
  Json row = Json::object();
  row["name"] = roster_row["name"];
  row["display_name"] = roster_row["display_name"];
  row["family"] = roster_row["family"];
  // Mirrors `binary_present`, so an agent can be available here while `routable` or
  // `mcp_installed` says otherwise.
  row["available"] = roster_row["binary_present"];
  row["binary_present"] = roster_row["binary_present"];
  row["mcp_installed"] = roster_row["mcp_installed"];
  row["mcp_detail"] = roster_row["mcp_detail"];
  row["routable"] = roster_row["routable"];
  row["source"] = roster_row["source"];
  row["capabilities"] = roster_row["capabilities"];
  row["routing_priority"] = roster_row["routing_priority"];
  row["default_model"] = optional_text(adapter.defaultModel);
  row["efforts"] = adapter.efforts;
  return row;
}

void append_models(std::vector<std::string>& lines, const dispatch::AdapterConfig& adapter) {
  lines.push_back("Models for " + adapter.name + ":");
  std::vector<std::string> models = dispatch::list_models(adapter);
  if (models.empty()) {
    lines.push_back("  (none discovered)");
    return;
  }
  for (const std::string& model : models) {
    // The optional is tested before it is read, so an adapter without a default marks no line. A
    // default that is absent from the discovered models is not added to the list either.
    bool is_default = adapter.defaultModel && *adapter.defaultModel == model;
    lines.push_back("  " + model + (is_default ? "  (default)" : ""));
  }
}

}  // namespace

Json list_agents(const std::string& agent_name) {
  const DispatchHooks& hooks = dispatch_hooks();
  if (!hooks.describe_agents) throw RuntimeError("the agent roster is not available");
  dispatch::AdapterSet adapters = dispatch::load_adapters();
  Json rows = hooks.describe_agents();
  Json out = Json::array();
  for (const Json& roster_row : rows) {
    const std::string name = roster_row["name"].get<std::string>();
    const dispatch::AdapterConfig* adapter = dispatch::find_adapter(adapters, name);
    // One unmatched roster row fails the whole call: no partial list is returned and no audit line
    // is written.
    if (adapter == nullptr) throw RuntimeError("No adapter record for roster agent " + name);
    out.push_back(agent_row(roster_row, *adapter));
  }
  storage::log_audit(agent_name, "list_agents", "count=" + std::to_string(out.size()));
  return out;
}

std::string list_models(const Json& agent) {
  config::settings().ensure_dirs();
  dispatch::AdapterSet chosen;
  // Null, a non-string or an empty string selects every adapter; only a non-empty string is
  // resolved to a single one.
  if (agent.is_string() && !agent.get<std::string>().empty()) {
    try {
      chosen.push_back(dispatch::resolve_adapter(agent.get<std::string>()));
    } catch (const dispatch::UnknownAgentError& e) {
      return std::string("Error: ") + e.what();
    }
  } else {
    chosen = dispatch::load_adapters();
  }
  std::vector<std::string> lines;
  for (const dispatch::AdapterConfig& adapter : chosen) append_models(lines, adapter);
  return text::join(lines, "\n");
}

std::string list_roles() {
  config::settings().ensure_dirs();
  dispatch::RoleMap roles = dispatch::load_roles();
  if (roles.empty()) {
    return "No roles are configured; add a 'roles' block to " +
           dispatch::user_config_path().string();
  }
  // The name column is at least 10 wide and grows to the longest name. With roles "dev" and
  // "code-reviewer" the width is 13, so "dev" gets 10 spaces of padding. Taking the maximum over
  // the same map also keeps the unsigned subtraction below from wrapping.
  std::size_t width = 10;
  for (const auto& [name, role] : roles) width = std::max(width, text::length(name));
  std::vector<std::string> lines;
  for (const auto& [name, role] : roles) {
    std::vector<std::string> parts;
    parts.push_back(name + std::string(width - text::length(name), ' ') + " -> " + role.agent);
    if (role.model && !role.model->empty()) parts.push_back("model: " + *role.model);
    if (role.effort && !role.effort->empty()) parts.push_back("effort: " + *role.effort);
    lines.push_back(text::join(parts, "   "));
  }
  return text::join(lines, "\n");
}

Json list_catalog_tool(const Json& args, const CallContext&) {
  namespace b = bundles;
  const std::string kind = args["kind"].get<std::string>();
  Json provided = Json::object();
  provided["agent"] = args["agent"];
  std::string refusal =
      b::check_bundle("list", kind, b::LIST_KINDS, b::LIST_FIELDS, nullptr, provided);
  if (!refusal.empty()) return "Error: " + refusal;
  if (kind == "agents") return list_agents(args["agent_name"].get<std::string>());
  if (kind == "models") return list_models(args["agent"]);
  // Every kind other than the two above lands here, so a new kind needs its own branch before this
  // line.
  return list_roles();
}

}  // namespace kestrova::server
