#include "kestrova/hosts/discovered_registration.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/hosts/agent_registration.hpp"
#include "kestrova/hosts/discovery.hpp"
#include "kestrova/hosts/mcp_probe.hpp"

namespace kestrova::hosts {

namespace {

Json action(const std::string& cli, const std::string& what, const std::string& detail) {
  Json record = Json::object();
  record["cli"] = cli;
  record["action"] = what;
  record["detail"] = detail;
  return record;
}

std::string text_member(const Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : "";
}

// The probes registration will ask, asked ahead on the pool so the serial
// registrations find them answered. A probe that fails here is simply asked
// again by the registration.
bool warm(const DiscoveredCli& item, const CommandRunner& runner, const Resolver& resolver) {
  try {
    verify_binary(item.bin, runner, resolver);
    const std::optional<std::string> resolved = resolver(item.bin);
    if (resolved && !resolved->empty() && item.mcp_capable)
      mcp_already_configured(*resolved, runner);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// A CLI whose name is a retired agent name (gemini, now agy) would land in
// the roster as an agent dispatch never routes to: only its MCP entry is
// written, and the row says why the roster was left alone.
Json mcp_only(const DiscoveredCli& item, const DiscoveryRequest& request,
              const CommandRunner& runner, const Resolver& resolver) {
  const McpStepOptions step{.dry_run = request.dry_run,
                            .force = request.force,
                            .runner = runner,
                            .resolver = resolver,
                            .user_home = request.user_home,
                            .runtime_exe = request.runtime_exe};
  const Json mcp = ensure_generic_mcp(item.name, item.bin, step);
  const std::string what = text_member(mcp, "action");
  std::string detail = "PATH discovery; roster=skipped ('" + item.name +
                       "' is the retired name of " + dispatch::canonical_agent_name(item.name) +
                       ", which dispatch never routes to); mcp=" + what;
  const std::string mcp_detail = text_member(mcp, "detail");
  if (!mcp_detail.empty()) detail += " (" + mcp_detail + ")";
  return action(item.name, what == "skipped" ? "skipped" : what, detail);
}

Json registered(const DiscoveredCli& item, const DiscoveryRequest& request,
                const CommandRunner& runner, const Resolver& resolver) {
  if (dispatch::canonical_agent_name(item.name) != item.name)
    return mcp_only(item, request, runner, resolver);
  RegisterOptions options;
  options.name = item.name;
  options.bin_name = item.bin;
  options.capabilities = std::vector<std::string>{"coding"};
  options.dry_run = request.dry_run;
  options.force = request.force;
  options.runner = runner;
  options.resolver = resolver;
  options.user_home = request.user_home;
  options.runtime_exe = request.runtime_exe;
  Json report;
  try {
    report = register_agent(options);
  } catch (const InvalidArgument& e) {
    return action(item.name, "error", std::string("PATH discovery failed: ") + e.what());
  }
  const std::string roster = text_member(report["roster"], "action");
  const Json mcp =
      report.contains("mcp") && report["mcp"].is_object() ? report["mcp"] : Json::object();
  std::string detail = "PATH discovery; roster=" + roster + "; mcp=" + text_member(mcp, "action");
  const std::string mcp_detail = text_member(mcp, "detail");
  if (!mcp_detail.empty()) detail += " (" + mcp_detail + ")";
  // A failed MCP step fails the row, whatever the roster did.
  return action(item.name, text_member(mcp, "action") == "error" ? "error" : roster, detail);
}

}  // namespace

std::vector<Json> register_discovered_clis(const DiscoveryRequest& request) {
  const CommandRunner runner = with_probe_cache(request.runner ? request.runner : default_runner());
  const Resolver resolver = request.resolver ? request.resolver : default_resolver();
  const DiscoveryOptions found{resolver, runner, request.path_bins};
  std::vector<DiscoveredCli> discovered = discover_agent_clis(found);
  if (request.only)
    discovered.erase(std::remove_if(discovered.begin(), discovered.end(),
                                    [&](const DiscoveredCli& item) {
                                      return std::find(request.only->begin(), request.only->end(),
                                                       item.name) == request.only->end();
                                    }),
                     discovered.end());
  run_parallel([&](const DiscoveredCli& item) { return warm(item, runner, resolver); }, discovered);
  std::vector<Json> actions;
  for (const DiscoveredCli& item : discovered)
    actions.push_back(registered(item, request, runner, resolver));
  if (request.only) {
    // A CLI asked for by name that is not there gets its row all the same.
    for (const std::string& name : *request.only) {
      const bool seen = std::any_of(discovered.begin(), discovered.end(),
                                    [&](const DiscoveredCli& item) { return item.name == name; });
      if (!seen) {
        Json row = Json::object();
        row["cli"] = name;
        row["action"] = "not_installed";
        actions.push_back(std::move(row));
      }
    }
    return actions;
  }
  for (const CliCandidate& suggested : suggest_unknown_clis(found))
    actions.push_back(action(suggested.name, "suggested",
                             "looks like an agent CLI but is not recognised; add it with "
                             "'kestrova register --name " +
                                 suggested.name + " --bin " + suggested.bin + "'"));
  return actions;
}

}  // namespace kestrova::hosts
