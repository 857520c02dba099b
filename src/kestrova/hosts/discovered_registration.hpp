// Setup's roster step: every agent CLI that PATH discovery recognises lands in
// the user roster (and, where its CLI manages MCP servers, gets the Kestrova
// server); other agent-like names are only suggested, never started.
#pragma once

#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/onboarding.hpp"

namespace kestrova::hosts {

// One setup action per discovered CLI, in discovery order ({cli, action,
// detail}: the roster action with "PATH discovery; roster=...; mcp=...", or
// "error" when registration refused it), then one "suggested" action per
// unrecognised agent-like name. Every probe goes through one probe cache (the
// request's runner when it already is one); the probes run up to
// PROBE_WORKERS at a time, the registrations one after another. Discovery's
// errors and the registrations' errors other than refusals pass out.
std::vector<Json> register_discovered_clis(const DiscoveryRequest& request);

}  // namespace kestrova::hosts
