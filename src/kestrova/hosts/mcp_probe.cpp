#include "kestrova/hosts/mcp_probe.hpp"

#include <fstream>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/hosts/host_status.hpp"

namespace kestrova::hosts {

namespace {

using Args = std::vector<std::string>;

const std::vector<Args>& listings() {
  static const std::vector<Args> both = {{"mcp", "list", "--json"}, {"mcp", "list"}};
  return both;
}

std::string combined(const CommandResult& result) {
  return result.stdout_text + "\n" + result.stderr_text;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// A listing that names either entry, even while it fails, shows MCP
// management; so does a usage message naming the mcp family with an add
// command, unless it complains of an unknown command.
bool listing_shows_management(const CommandResult& result) {
  const std::string all = combined(result);
  if (json_has_kestrova(result.stdout_text) || text_has_kestrova(all) ||
      json_has_legacy(result.stdout_text) || text_has_legacy(all))
    return true;
  const std::string lowered = text::lower(all);
  return contains(lowered, "mcp") && contains(lowered, "add") && !contains(lowered, "unknown");
}

// The status detail when it says something, else `fallback`.
std::string detail_or(const Json& status, const std::string& fallback) {
  const auto found = status.find("detail");
  if (found != status.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
    return found->get<std::string>();
  return fallback;
}

// The last path component of `bin_name`; a trailing separator is ignored and,
// under Windows rules, both slashes separate and a drive prefix goes.
std::string bin_leaf(const std::string& bin_name, HostPlatform platform) {
  const std::string separators = platform == HostPlatform::windows ? "\\/" : "/";
  std::string path = bin_name;
  if (platform == HostPlatform::windows && path.size() >= 2 && path[1] == ':')
    path = path.substr(2);
  while (path.size() > 1 && separators.find(path.back()) != std::string::npos) path.pop_back();
  const std::size_t cut = path.find_last_of(separators);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<std::string> settings_file_refusal(const std::string& cli,
                                                 const std::string& bin_name,
                                                 const CommandRunner& runner,
                                                 const Resolver& resolver) {
  const std::optional<std::string> resolved = resolver(bin_name);
  if (!resolved || resolved->empty()) return std::nullopt;
  const CommandResult result = runner(*resolved, {"mcp", "list"});
  if (result.returncode == 0) return std::nullopt;
  static const regex::Regex refused(R"(^\s*Error in (/[^\n]*?\.json): ([^\n]*?)\s*$)",
                                    {.multiline = true});
  const auto m = refused.search(result.stderr_text + "\n" + result.stdout_text);
  if (!m) return std::nullopt;
  const std::string path = m->str(1);
  std::string reason = m->str(2);
  // The host quotes the start of the file; the file's content is not shown.
  if (const std::size_t quoted = reason.find(", \""); quoted != std::string::npos)
    reason.resize(quoted);
  char head[3] = {};
  std::ifstream file(path, std::ios::binary);
  if (file && file.read(head, 3) && std::string_view(head, 3) == "\xEF\xBB\xBF")
    return cli + " refuses " + path + ": it begins with a UTF-8 byte-order mark, which " + cli +
           " does not accept; remove the mark (the first three bytes of the file), then run "
           "kestrova setup";
  return cli + " refuses " + path + ": " + reason + "; fix that file as " + cli +
         " says, then run kestrova setup";
}

bool probe_mcp_capable(const std::string& bin_name, const CommandRunner& runner,
                       const Resolver& resolver) {
  const std::optional<std::string> resolved = resolver(bin_name);
  if (!resolved || resolved->empty()) return false;
  // The help question first: it does not boot the CLI's configuration and
  // plugins the way a listing does.
  if (runner(*resolved, {"mcp", "--help"}).returncode == 0) return true;
  for (const Args& listing : listings()) {
    const CommandResult result = runner(*resolved, Args(listing));
    if (result.returncode == 0 || listing_shows_management(result)) return true;
    if (result.timed_out) return false;
  }
  return false;
}

bool mcp_already_configured(const std::string& resolved, const CommandRunner& runner) {
  for (const Args& listing : listings()) {
    const CommandResult result = runner(resolved, Args(listing));
    if (json_has_kestrova(result.stdout_text) || text_has_kestrova(combined(result))) return true;
    if (result.timed_out) return false;
    // A JSON listing that worked is the answer; one that failed or printed
    // something else (a CLI that ignores "--json") leaves it to the text one.
    if (listing.back() == "--json" && result.returncode == 0 && is_json(result.stdout_text))
      return false;
  }
  return false;
}

bool is_json(std::string_view text) {
  return json::try_parse(text).has_value();
}

std::optional<std::string> match_mcp_cli(const std::string& name, const std::string& bin_name,
                                         HostPlatform platform) {
  const std::string leaf = bin_leaf(bin_name, platform);
  for (const CliSpec& host_cli : cli_specs()) {
    if (!host_cli.add_style) continue;
    if (name == host_cli.name || leaf == host_cli.bin || bin_name == host_cli.bin)
      return host_cli.name;
  }
  return std::nullopt;
}

std::pair<bool, std::string> roster_mcp_columns(const dispatch::AdapterConfig& adapter,
                                                const CommandRunner& runner,
                                                const Resolver& resolver,
                                                const UserHome& user_home) {
  const std::optional<std::string> host = match_mcp_cli(adapter.name, adapter.bin);
  if (!host) {
    const std::optional<std::string> resolved = resolver(adapter.bin);
    if (resolved && !resolved->empty() && mcp_already_configured(*resolved, runner))
      return {true, "configured"};
    if (probe_mcp_capable(adapter.bin, runner, resolver))
      return {false, "installed, not configured"};
    return {false, "no MCP-management command for this CLI"};
  }
  const Json status = cli_status(*host, {runner, resolver, user_home, true});
  if (!status.value("installed", false)) return {false, *host + " is not installed"};
  if (!status.value("supported", false))
    return {false, detail_or(status, "MCP registration unsupported")};
  if (status.value("configured", false)) return {true, detail_or(status, "configured")};
  return {false, detail_or(status, "installed, not configured")};
}

}  // namespace kestrova::hosts
