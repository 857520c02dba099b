// The listings of `kestrova-dispatch`: agents with their roster status, quota
// cooldowns, models and roles.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch::cli {

using json::Json;
using Args = std::vector<std::string>;

// The roster's rows, one per configured agent sorted by name, as the roster
// describes them (`probe_hosts` false: no host CLI is started).
using DescribeAgents = std::function<Json(bool probe_hosts)>;
// Set once at start-up by the layer that owns the roster. Unset, `agents`
// fails with a runtime error saying the roster is not in this build.
void set_describe_agents(DescribeAgents describe);

// Each command takes the words after its own and returns the exit status;
// the services' errors pass out unchanged.
int agents_command(const Args& rest);
int limits_command(const Args& rest);
int models_command(const Args& rest);
int roles_command(const Args& rest);

namespace detail {
// The bound of each agent's model discovery (default 10 s); tests shorten it.
void set_models_timeout(std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace kestrova::dispatch::cli
