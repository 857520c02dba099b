#include "kestrova/hosts/entry_scope.hpp"

#include <system_error>

#include "kestrova/base/text.hpp"
#include "kestrova/hosts/cli_table.hpp"
#include "kestrova/hosts/host_config.hpp"
#include "kestrova/hosts/registration.hpp"

namespace kestrova::hosts {

namespace {

stdfs::path folder_of(const std::optional<stdfs::path>& project) {
  std::error_code ec;
  stdfs::path folder = project ? *project : stdfs::current_path(ec);
  const stdfs::path absolute = stdfs::absolute(folder, ec);
  return ec ? folder : absolute.lexically_normal();
}

// The top folder of the git repository `folder` is in, else `folder`: the
// project Claude Code keeps local-scope entries under.
stdfs::path repository_top(const stdfs::path& folder) {
  std::error_code ec;
  for (stdfs::path at = folder; !at.empty(); at = at.parent_path()) {
    if (stdfs::exists(at / ".git", ec)) return at;
    if (at == at.parent_path()) break;
  }
  return folder;
}

std::optional<ScopedEntry> entry_in(const stdfs::path& file, std::vector<std::string> parents,
                                    const std::string& scope, bool shared, bool jsonc) {
  const JsonObjectRead read = read_json_object(file, jsonc);
  if (!read.data || !read.original_text) return std::nullopt;
  const Json* at = &*read.data;
  for (const std::string& parent : parents) {
    at = json_member(*at, parent);
    if (!at) return std::nullopt;
  }
  const Json* entry = json_member(*at, SERVER_NAME);
  if (!entry || !entry->is_object()) return std::nullopt;
  ScopedEntry out{scope, file, std::move(parents), *entry, shared, std::nullopt};
  const Json* command = json_member(*entry, "command");
  if (command && command->is_string() && !command->get_ref<const std::string&>().empty())
    out.command = command->get<std::string>();
  return out;
}

// The product's line of a listing shows `command` (as a word of its own).
bool listing_shows(std::string_view listing, const std::string& command) {
  for (const std::string& line : text::splitlines(listing)) {
    if (text::lower(line).find(SERVER_NAME) == std::string::npos) continue;
    for (const std::string& word : text::split_whitespace(line))
      if (word == command) return true;
  }
  return false;
}

}  // namespace

std::vector<ScopedEntry> scoped_entries(const std::string& cli_name, const UserHome& user_home,
                                        const std::optional<stdfs::path>& project) {
  std::vector<ScopedEntry> out;
  const auto add = [&out](std::optional<ScopedEntry> found) {
    if (found) out.push_back(std::move(*found));
  };
  const stdfs::path folder = folder_of(project);
  const stdfs::path home = home_dir(user_home);
  if (cli_name == "claude") {
    const stdfs::path file = claude_user_config_path(user_home);
    add(entry_in(file, {"projects", repository_top(folder).string(), "mcpServers"}, "local", false,
                 false));
    for (stdfs::path at = folder; !at.empty(); at = at.parent_path()) {
      if (std::optional<ScopedEntry> found =
              entry_in(at / ".mcp.json", {"mcpServers"}, "project", true, false)) {
        add(std::move(found));
        break;
      }
      if (at == at.parent_path()) break;
    }
    add(entry_in(file, {"mcpServers"}, "user", false, false));
  } else if (cli_name == "gemini") {
    const stdfs::path user_file = home / ".gemini" / "settings.json";
    const stdfs::path project_file = folder / ".gemini" / "settings.json";
    std::error_code ec;
    if (project_file.lexically_normal() != user_file.lexically_normal() &&
        !stdfs::equivalent(project_file, user_file, ec))
      add(entry_in(project_file, {"mcpServers"}, "project", true, true));
    add(entry_in(user_file, {"mcpServers"}, "user", false, true));
  }
  return out;
}

std::optional<ScopedEntry> loaded_entry(const std::string& cli_name, const UserHome& user_home,
                                        std::string_view listing,
                                        const std::optional<stdfs::path>& project) {
  std::vector<ScopedEntry> found = scoped_entries(cli_name, user_home, project);
  if (found.empty()) return std::nullopt;
  for (ScopedEntry& entry : found)
    if (entry.command && listing_shows(listing, *entry.command)) return std::move(entry);
  return std::move(found.front());
}

std::string shared_entry_step(const std::string& cli_name, const ScopedEntry& found,
                              const std::string& exe) {
  // The folder whose project file it is: .mcp.json sits in it, Gemini's
  // settings one folder down.
  stdfs::path folder = found.file.parent_path();
  if (folder.filename() == ".gemini") folder = folder.parent_path();
  const std::string remove = cli_name == "claude" ? "claude mcp remove kestrova -s project"
                                                  : cli_name + " mcp remove -s project kestrova";
  return found.file.string() +
         " is the project's own file, shared through its repository, which setup does not "
         "edit: run `" +
         remove + "` in " + folder.string() + " (then kestrova setup), or point its command at " +
         text::shlex_join({exe}) + " -m kestrova.server";
}

}  // namespace kestrova::hosts
