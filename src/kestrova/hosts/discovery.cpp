#include "kestrova/hosts/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"

namespace kestrova::hosts {

namespace {

namespace stdfs = std::filesystem;

const std::vector<std::string>& skip_dir_parts() {
  static const std::vector<std::string> parts = {"system32", "syswow64", "windowsapps",
                                                 "systemapps"};
  return parts;
}

bool has_executable_extension(const std::string& extension) {
  static const std::set<std::string> extensions = {".com", ".bat", ".cmd", ".exe"};
  return extensions.count(text::ascii_lower(extension)) > 0;
}

const regex::Regex& cli_name_re() {
  static const regex::Regex re("^[a-z][a-z0-9_-]{1,40}$");
  return re;
}

std::string dashed(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

bool resolves(const Resolver& resolver, const std::string& name) {
  const std::optional<std::string> found = resolver(name);
  return found && !found->empty();
}

// A regular file (through links) that someone may execute.
bool is_executable_file(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool skipped_directory(const std::string& directory, HostPlatform platform) {
  if (platform != HostPlatform::windows) return false;
  const std::string lowered = text::lower(directory);
  return std::any_of(
      skip_dir_parts().begin(), skip_dir_parts().end(),
      [&](const std::string& part) { return lowered.find(part) != std::string::npos; });
}

// The names the adapter table and the host table already serve.
struct Known {
  std::set<std::string> names;
  std::set<std::string> bins;
  bool has(const std::string& name) const { return names.count(name) || bins.count(name); }
};

Known known_clis() {
  Known known;
  for (const dispatch::AdapterConfig& adapter : dispatch::load_adapters()) {
    known.names.insert(text::lower(adapter.name));
    known.bins.insert(text::lower(adapter.bin));
  }
  for (const CliSpec& host_cli : cli_specs()) {
    known.names.insert(host_cli.name);
    known.bins.insert(text::lower(host_cli.bin));
  }
  return known;
}

Resolver resolver_of(const DiscoveryOptions& options) {
  return options.resolver ? options.resolver : default_resolver();
}

}  // namespace

const std::set<std::string>& seed_bins() {
  static const std::set<std::string> seeds = {
      "agy",      "aider",        "amp",   "claude", "codex",     "continue", "copilot",
      "crush",    "cursor-agent", "droid", "gemini", "goose",     "grok",     "hermes",
      "openclaw", "opencode",     "pi",    "qwen",   "qwen-code", "windsurf"};
  return seeds;
}

const std::set<std::string>& cli_denylist() {
  static const std::set<std::string> denied = {"aws",
                                               "az",
                                               "bash",
                                               "bat",
                                               "cargo",
                                               "cat",
                                               "choco",
                                               "cmake",
                                               "cmd",
                                               "code",
                                               "conda",
                                               "curl",
                                               "dir",
                                               "dirmngr-client",
                                               "docker",
                                               "explorer",
                                               "fail2ban-client",
                                               "fd",
                                               "find",
                                               "fish",
                                               "gcc",
                                               "gcloud",
                                               "gh",
                                               "git",
                                               "go",
                                               "gpg-agent",
                                               "gpg-connect-agent",
                                               "gpg-wks-client",
                                               "grep",
                                               "java",
                                               "javac",
                                               "kestrova",
                                               "kestrova-claude-hook",
                                               "kestrova-codex-hook",
                                               "kestrova-dispatch",
                                               "kubectl",
                                               "less",
                                               "ls",
                                               "make",
                                               "more",
                                               "node",
                                               "notepad",
                                               "npm",
                                               "npx",
                                               "nvim",
                                               "pam_timestamp_check",
                                               "parlowen",
                                               "parlowen-codex-hook",
                                               "parlowen-dispatch",
                                               "pip",
                                               "pip3",
                                               "pipx",
                                               "pkttyagent",
                                               "powershell",
                                               "pwsh",
                                               "pytest",
                                               "python",
                                               "python3",
                                               "pythonw",
                                               "rg",
                                               "ruff",
                                               "rustc",
                                               "scoop",
                                               "scp",
                                               "sh",
                                               "ssh",
                                               "ssh-agent",
                                               "systemd-tty-ask-password-agent",
                                               "tar",
                                               "taskkill",
                                               "tasklist",
                                               "unzip",
                                               "uv",
                                               "uvx",
                                               "vim",
                                               "wget",
                                               "where",
                                               "which",
                                               "winget",
                                               "zip",
                                               "zsh"};
  return denied;
}

std::optional<std::string> leaf_cli_name(const std::string& filename, HostPlatform platform) {
  std::string name = filename;
  if (platform == HostPlatform::windows) {
    // The extension starts at the last dot that is not one of the leading ones.
    const std::size_t first = filename.find_first_not_of('.');
    const std::size_t dot = filename.rfind('.');
    if (first == std::string::npos || dot == std::string::npos || dot <= first) return std::nullopt;
    if (!has_executable_extension(filename.substr(dot))) return std::nullopt;
    name = text::lower(filename.substr(0, dot));
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
      name.resize(name.size() - 4);
  }
  if (cli_denylist().count(name) || !cli_name_re().full_match(name)) return std::nullopt;
  return name;
}

PathBins path_cli_names(const std::optional<std::string>& path_env, HostPlatform platform) {
  std::string path_text;
  if (path_env) {
    path_text = *path_env;
  } else {
    const config::EnvMap& env = config::environment();
    const auto found = env.find("PATH");
    if (found != env.end()) path_text = found->second;
  }
  PathBins bins;
  for (const std::string& directory :
       text::split(path_text, platform == HostPlatform::windows ? ";" : ":")) {
    if (directory.empty() || skipped_directory(directory, platform)) continue;
    std::error_code ec;
    stdfs::directory_iterator entries(directory, ec);
    for (; !ec && entries != stdfs::directory_iterator(); entries.increment(ec)) {
      const stdfs::path file = entries->path();
      const std::optional<std::string> name = leaf_cli_name(file.filename().string(), platform);
      if (!name || bins.count(*name)) continue;
      if (platform != HostPlatform::windows && !is_executable_file(file)) continue;
      bins.emplace(*name, (stdfs::path(directory) / file.filename()).string());
    }
  }
  return bins;
}

bool looks_like_agent_cli(const std::string& name) {
  static const regex::Regex hint(
      "(agent|aider|claude|codex|continue|copilot|crush|cursor|droid|gemini|goose|grok|hermes|"
      "opencode|openclaw|qwen|windsurf)");
  static const regex::Regex hint_word("(?:^|[-_])(amp|gpt|llm)(?:$|[-_])");
  if (cli_denylist().count(name)) return false;
  if (seed_bins().count(name)) return true;
  return hint.search(name).has_value() || hint_word.search(name).has_value();
}

bool is_agent_name(const std::string& name) {
  static const regex::Regex re("^[a-z][a-z0-9-]{0,62}$");
  return re.full_match(name);
}

std::vector<CliCandidate> candidate_clis(const DiscoveryOptions& options) {
  const Resolver resolver = resolver_of(options);
  const Known known = known_clis();
  PathBins names =
      options.path_bins ? *options.path_bins : path_cli_names(std::nullopt, options.platform);
  // A seed the scan missed (one in a skipped directory, say) still counts
  // when the resolver finds it.
  for (const std::string& seed : seed_bins())
    if (!names.count(seed) && resolves(resolver, seed)) names.emplace(seed, seed);
  std::vector<CliCandidate> candidates;
  for (const auto& [name, bin] : names) {
    if (known.has(name) || !looks_like_agent_cli(name)) continue;
    const bool by_name = resolves(resolver, name);
    if (!by_name && !resolves(resolver, bin)) continue;
    if (!is_agent_name(dashed(name))) continue;
    candidates.push_back({name, by_name ? name : bin});
  }
  return candidates;
}

std::vector<CliCandidate> suggest_unknown_clis(const DiscoveryOptions& options) {
  std::vector<CliCandidate> out;
  for (CliCandidate& candidate : candidate_clis(options)) {
    if (out.size() == MAX_DISCOVERED) break;
    if (seed_bins().count(candidate.name)) continue;
    // The roster name takes "-" for "_"; the executable keeps the name it
    // was found under, or the suggested entry could never be started.
    candidate.name = dashed(candidate.name);
    out.push_back(std::move(candidate));
  }
  return out;
}

json::Json DiscoveredCli::to_json() const {
  json::Json row = json::Json::object();
  row["name"] = name;
  row["bin"] = bin;
  row["mcp_capable"] = mcp_capable;
  return row;
}

std::vector<DiscoveredCli> discover_agent_clis(const DiscoveryOptions& options) {
  const Resolver resolver = resolver_of(options);
  const CommandRunner runner = with_probe_cache(options.runner ? options.runner : default_runner());
  std::vector<CliCandidate> seeds;
  for (CliCandidate& candidate : candidate_clis(options)) {
    if (seeds.size() == MAX_DISCOVERED) break;
    if (seed_bins().count(candidate.name)) seeds.push_back(std::move(candidate));
  }
  const std::vector<bool> capable = run_parallel(
      [&](const CliCandidate& candidate) {
        return probe_mcp_capable(candidate.bin, runner, resolver);
      },
      seeds);
  std::vector<DiscoveredCli> rows;
  // The bin is what resolves: the bare name, or the path the scan recorded
  // when the bare name does not, so the roster entry stays routable.
  for (std::size_t i = 0; i < seeds.size(); ++i)
    rows.push_back({dashed(seeds[i].name), seeds[i].bin, capable[i]});
  return rows;
}

}  // namespace kestrova::hosts
