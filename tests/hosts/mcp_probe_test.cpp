// The MCP capability probe, the presence check and the host matcher, over a
// runner that answers from a script and records every command it is asked.
#include "kestrova/hosts/mcp_probe.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kestrova::hosts {
namespace {

using Args = std::vector<std::string>;

// Answers each argument list from `answers` ("mcp --help" style keys); any
// other command fails with exit 1 and no output. Records what it ran.
struct ScriptedRunner {
  std::map<std::string, CommandResult> answers;
  std::vector<std::string> ran;

  CommandRunner runner() {
    return [this](const std::string& bin, const Args& args) {
      std::string key;
      for (const std::string& arg : args) key += (key.empty() ? "" : " ") + arg;
      ran.push_back(bin + " " + key);
      auto found = answers.find(key);
      return found == answers.end() ? CommandResult{1, "", "", false} : found->second;
    };
  }
};

const Resolver kFound = [](const std::string& name) -> std::optional<std::string> {
  return "/opt/bin/" + name;
};

CommandResult exited(int code, std::string out = "", std::string err = "") {
  return {code, std::move(out), std::move(err), false};
}
CommandResult timed_out(std::string out = "") {
  return {1, std::move(out), "Command timed out after 30 seconds", true};
}

struct ProbeCase {
  const char* what;
  std::map<std::string, CommandResult> answers;
  bool capable;
  std::size_t commands;
};

TEST(McpProbe, CapabilityAnswersAndTheCommandsItTakes) {
  const std::string usage =
      "Usage: tool mcp [list|add|remove]\nerror: unexpected argument '--json'";
  const std::vector<ProbeCase> cases = {
      {"help works, even silent", {{"mcp --help", exited(0)}}, true, 1},
      {"help fails, JSON listing works whatever it prints",
       {{"mcp list --json", exited(0, "garbage")}},
       true,
       2},
      {"failing JSON listing naming the entry",
       {{"mcp list --json", exited(1, R"({"mcpServers": {"kestrova": {}}})")}},
       true,
       2},
      {"failing JSON listing naming the former entry",
       {{"mcp list --json", exited(1, R"({"mcpServers": {"parlowen": {}}})")}},
       true,
       2},
      {"failing text listing with the entry on stderr",
       {{"mcp list", exited(3, "", "  kestrova: stopped")}},
       true,
       3},
      {"usage wording with mcp and add", {{"mcp list --json", exited(2, "", usage)}}, true, 2},
      {"\"address\" counts as add", {{"mcp list --json", exited(2, "MCP address")}}, true, 2},
      {"wording that also says unknown",
       {{"mcp list --json", exited(2, "", "unknown command mcp; try add")}},
       false,
       3},
      {"JSON listing times out", {{"mcp list --json", timed_out()}}, false, 2},
      {"a time-out whose output still names the entry",
       {{"mcp list --json", timed_out(R"({"kestrova": 1})")}},
       true,
       2},
      {"everything fails without a sign", {{"mcp --help", exited(1, "no")}}, false, 3},
      {"help times out, text listing works",
       {{"mcp --help", timed_out()}, {"mcp list", exited(0)}},
       true,
       3},
  };
  for (const ProbeCase& c : cases) {
    ScriptedRunner fake{c.answers, {}};
    EXPECT_EQ(probe_mcp_capable("tool", fake.runner(), kFound), c.capable) << c.what;
    EXPECT_EQ(fake.ran.size(), c.commands) << c.what;
    if (!fake.ran.empty()) {
      EXPECT_EQ(fake.ran.front(), "/opt/bin/tool mcp --help") << c.what;
    }
  }
}

TEST(McpProbe, AnUnresolvedCliIsNeverStarted) {
  for (const Resolver& missing :
       {Resolver([](const std::string&) { return std::nullopt; }),
        Resolver([](const std::string&) { return std::optional<std::string>(""); })}) {
    ScriptedRunner fake{{{"mcp --help", exited(0)}}, {}};
    EXPECT_FALSE(probe_mcp_capable("tool", fake.runner(), missing));
    EXPECT_TRUE(fake.ran.empty());
  }
}

TEST(McpProbe, PresenceAnswersAndTheCommandsItTakes) {
  const std::vector<ProbeCase> cases = {
      {"JSON listing works and is empty", {{"mcp list --json", exited(0, "{}")}}, false, 1},
      {"JSON listing names the entry",
       {{"mcp list --json", exited(0, "[{\"name\": \"kestrova\"}]")}},
       true,
       1},
      {"failing JSON listing naming the entry",
       {{"mcp list --json", exited(1, R"({"kestrova": {}})")}},
       true,
       1},
      {"a banner that is not JSON, then the text listing",
       {{"mcp list --json", exited(0, "Servers:")}, {"mcp list", exited(0, "kestrova: ok")}},
       true,
       2},
      {"the text listing sees stderr too",
       {{"mcp list", exited(1, "", "\x1b[1m- KESTROVA\x1b[0m")}},
       true,
       2},
      {"only the former entry", {{"mcp list --json", exited(0, R"({"parlowen": {}})")}}, false, 1},
      {"former entry in the text listing", {{"mcp list", exited(0, "parlowen: ok")}}, false, 2},
      {"JSON listing times out", {{"mcp list --json", timed_out()}}, false, 1},
      {"both listings fail", {}, false, 2},
  };
  for (const ProbeCase& c : cases) {
    ScriptedRunner fake{c.answers, {}};
    EXPECT_EQ(mcp_already_configured("/opt/bin/tool", fake.runner()), c.capable) << c.what;
    EXPECT_EQ(fake.ran.size(), c.commands) << c.what;
    if (!fake.ran.empty()) {
      EXPECT_EQ(fake.ran.front(), "/opt/bin/tool mcp list --json") << c.what;
    }
  }
}

TEST(McpProbe, JsonDocuments) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"", false},     {"null", true}, {" [1, 2] \n", true}, {"{", false},
      {"\"x\"", true}, {"12", true},   {"true", true},       {"{} {}", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_json(text), expected) << text;
}

TEST(McpProbe, HostMatching) {
  struct Case {
    const char* name;
    const char* bin;
    HostPlatform platform;
    std::optional<std::string> host;
  };
  const HostPlatform posix = HostPlatform::posix, windows = HostPlatform::windows;
  const std::vector<Case> cases = {
      {"claude", "claude", posix, "claude"},
      {"mine", "cursor-agent", posix, "cursor"},
      {"mine", "/usr/local/bin/codex", posix, "codex"},
      {"mine", "/usr/local/bin/codex/", posix, "codex"},
      {"mine", "codex.exe", posix, std::nullopt},
      {"gemini", "gemini", posix, std::nullopt},
      {"claude", "codex", posix, "codex"},  // the codex row comes first
      {"Codex", "tool", posix, std::nullopt},
      {"mine", "C:\\tools\\grok", windows, "grok"},
      {"mine", "C:grok", windows, "grok"},
      {"mine", "C:\\tools\\grok", posix, std::nullopt},
      {"opencode", "x", posix, "opencode"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(match_mcp_cli(c.name, c.bin, c.platform), c.host) << c.name << " " << c.bin;
}

}  // namespace
}  // namespace kestrova::hosts
