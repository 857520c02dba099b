// Which scope's entry a host loads where it runs: Claude Code's local entry
// (under the repository's top folder), the nearest .mcp.json, the user's;
// Gemini's project settings, never the user's own file taken for them.
#include "kestrova/hosts/entry_scope.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::TempDirectory;
using kestrova::testing::write_text;

std::string entry_with(const std::string& command) {
  return R"({"kestrova": {"command": ")" + command + R"("}})";
}

std::vector<std::string> scopes_of(const std::vector<ScopedEntry>& found) {
  std::vector<std::string> out;
  for (const ScopedEntry& entry : found) out.push_back(entry.scope + " " + *entry.command);
  return out;
}

TEST(EntryScope, ClaudeCodeTakesLocalThenTheNearestProjectFileThenTheUsers) {
  TempDirectory dir;
  const stdfs::path home = dir / "home";
  const stdfs::path repo = dir / "repo";
  const stdfs::path deep = repo / "a" / "b";
  stdfs::create_directories(repo / ".git");
  stdfs::create_directories(deep);
  write_text(home / ".claude.json", R"({"mcpServers": )" + entry_with("/u") +
                                        R"(, "projects": {")" + repo.string() +
                                        R"(": {"mcpServers": )" + entry_with("/l") + "}}}");
  write_text(repo / ".mcp.json", R"({"mcpServers": )" + entry_with("/far") + "}");
  write_text(repo / "a" / ".mcp.json", R"({"mcpServers": )" + entry_with("/near") + "}");
  EXPECT_EQ(scopes_of(scoped_entries("claude", home, deep)),
            (std::vector<std::string>{"local /l", "project /near", "user /u"}));
  // The host's listing names the one it loaded (an untrusted folder loads
  // the user's): that one is judged.
  EXPECT_EQ(loaded_entry("claude", home, "kestrova: /u - Not checked", deep)->scope, "user");
  EXPECT_EQ(loaded_entry("claude", home, "", deep)->scope, "local");
  const std::optional<ScopedEntry> shared =
      loaded_entry("claude", home, "kestrova: /near -m kestrova.server - \u2718 Failed", deep);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->shared);
  EXPECT_EQ(shared->file, repo / "a" / ".mcp.json");
  EXPECT_EQ(scopes_of(scoped_entries("claude", home, dir.path())),
            (std::vector<std::string>{"user /u"}));
}

TEST(EntryScope, GeminiProjectSettingsAreTheFoldersOwnNeverTheUsers) {
  TempDirectory dir;
  const stdfs::path home = dir / "home";
  const stdfs::path site = dir / "site";
  write_text(home / ".gemini" / "settings.json", R"({"mcpServers": )" + entry_with("/u") + "}");
  write_text(site / ".gemini" / "settings.json", R"({"mcpServers": )" + entry_with("/p") + "}");
  EXPECT_EQ(scopes_of(scoped_entries("gemini", home, site)),
            (std::vector<std::string>{"project /p", "user /u"}));
  EXPECT_EQ(scopes_of(scoped_entries("gemini", home, home)), (std::vector<std::string>{"user /u"}));
  EXPECT_TRUE(scoped_entries("codex", home, site).empty());
}

}  // namespace
}  // namespace kestrova::hosts
