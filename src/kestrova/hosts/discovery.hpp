// Finding agent CLIs on PATH without starting anything unrecognised: seed-listed
// names that the roster does not know yet are probed and become discovery rows;
// other agent-like names are only reported as suggestions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/mcp_probe.hpp"

namespace kestrova::hosts {

// CLI name -> the executable to resolve: a full path from the PATH scan, or
// the bare name for a seed that only the resolver found.
using PathBins = std::map<std::string, std::string>;

// The agent CLIs discovery may run; six of them are host-table CLIs and never
// discovered.
const std::set<std::string>& seed_bins();
// Executables that are never agent CLIs (shells, package managers, system
// agents, this product's own programs), however agent-like their names look.
const std::set<std::string>& cli_denylist();
// The most discovery rows, and the most suggestions, one call gives.
inline constexpr std::size_t MAX_DISCOVERED = 40;

// The CLI name of the directory entry `filename`, or none. Windows: only
// .com/.bat/.cmd/.exe count, the stem lower-cased (a trailing ".exe" of it
// dropped). POSIX: the whole file name (executability is the scan's test).
// Deny-listed names and names outside [a-z][a-z0-9_-]{1,40} give none.
std::optional<std::string> leaf_cli_name(const std::string& filename,
                                         HostPlatform platform = kHostPlatform);

// The PATH map of `path_env` (none: PATH of this process's settings), split
// at ":" (POSIX) or ";" (Windows, where directories naming system32, syswow64,
// windowsapps or systemapps are skipped). The first occurrence of a name wins;
// directories that cannot be listed are skipped silently. POSIX counts only
// regular files with an execute bit; Windows only the extension decides.
PathBins path_cli_names(const std::optional<std::string>& path_env = std::nullopt,
                        HostPlatform platform = kHostPlatform);

// Whether `name` looks like an agent CLI: never a deny-listed name, always a
// seed, else a name hint ("agent", "codex", ...) anywhere or "amp", "gpt" or
// "llm" as a whole "-"/"_" segment.
bool looks_like_agent_cli(const std::string& name);
// Whether `name` has the roster's agent-name shape: [a-z][a-z0-9-]{0,62}.
bool is_agent_name(const std::string& name);

struct CliCandidate {
  std::string name;  // as found, underscores kept
  std::string bin;   // the bare name when it resolves, else the recorded path
};

struct DiscoveryOptions {
  Resolver resolver;                      // empty: the PATH lookup
  CommandRunner runner;                   // empty: the plain runner (probes only)
  std::optional<PathBins> path_bins;      // in place of the PATH scan; never changed
  HostPlatform platform = kHostPlatform;  // the scan's rules
};

// The agent-like names on PATH that neither the adapter table nor the host
// table knows and that resolve, in name order. Runs nothing; the adapter
// table's errors pass out unchanged.
std::vector<CliCandidate> candidate_clis(const DiscoveryOptions& options);

// The candidates outside the seed list, at most MAX_DISCOVERED, in name
// order: the roster name ("_" shown as "-") and the executable as found. None
// of them is ever started.
std::vector<CliCandidate> suggest_unknown_clis(const DiscoveryOptions& options = {});

struct DiscoveredCli {
  std::string name;  // the roster name ("_" shown as "-")
  std::string bin;   // the bare name when it resolves, else its full path
  bool mcp_capable = false;
  // {name, bin, mcp_capable}.
  json::Json to_json() const;
};

// The seed-listed candidates (at most MAX_DISCOVERED, in name order), each
// probed once for an MCP-management command through one probe cache (the
// runner's own when it already is one), up to PROBE_WORKERS at a time.
std::vector<DiscoveredCli> discover_agent_clis(const DiscoveryOptions& options = {});

}  // namespace kestrova::hosts
