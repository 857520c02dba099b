// PATH discovery of agent CLIs: leaf names and the PATH scan under both
// platforms' rules over temporary trees, candidates, suggestions and the
// probed discovery rows, and fake agents on PATH whose call logs show that
// nothing outside the seed list is ever started.
#include "kestrova/hosts/discovery.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "hosts/fake_agents.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

namespace stdfs = std::filesystem;
using Names = std::vector<std::string>;
using kestrova::testing::FakeCli;
using kestrova::testing::write_text;

// Each suggestion as "<roster name> <executable>".
Names suggestions(const DiscoveryOptions& options) {
  Names out;
  for (const CliCandidate& c : suggest_unknown_clis(options)) out.push_back(c.name + " " + c.bin);
  return out;
}

TEST(Discovery, LeafNamesUnderEachPlatformsRules) {
  const HostPlatform posix = HostPlatform::posix, windows = HostPlatform::windows;
  const std::string stem41 = "a" + std::string(40, 'b');
  struct Case {
    std::string file;
    HostPlatform platform;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"codex", windows, std::nullopt},  // no extension
      {"codex.ps1", windows, std::nullopt},
      {"Codex.EXE", windows, "codex"},
      {"tool.exe.cmd", windows, "tool"},
      {"Tool.EXE.cmd", windows, "tool"},
      {"aider.Bat", windows, "aider"},
      {"x.com", windows, std::nullopt},  // one letter
      {"tool1.5.exe", windows, std::nullopt},
      {stem41 + ".exe", windows, stem41},
      {stem41 + "c.exe", windows, std::nullopt},
      {"ssh-agent.exe", windows, std::nullopt},  // deny-listed though "agent" hints
      {".exe", windows, std::nullopt},
      {"..hidden.exe", windows, std::nullopt},
      {"my_llm.exe", windows, "my_llm"},
      {"aider", posix, "aider"},
      {"my_llm", posix, "my_llm"},
      {"aider.exe", posix, std::nullopt},  // the whole name, dot included
      {"Aider", posix, std::nullopt},
      {"ssh-agent", posix, std::nullopt},
      {"kestrova-dispatch", posix, std::nullopt},
      {stem41, posix, stem41},
      {"9lives", posix, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(leaf_cli_name(c.file, c.platform), c.name)
        << c.file << (c.platform == windows ? " (windows)" : " (posix)");
}

TEST(Discovery, AgentLikeNames) {
  for (const char* name : {"my-llm", "amp-cli", "llm_tool", "xcodex", "agentic", "pi", "amp"})
    EXPECT_TRUE(looks_like_agent_cli(name)) << name;
  for (const char* name : {"example", "gptq", "ampere", "bash", "ssh-agent", "gpg-agent", "ls"})
    EXPECT_FALSE(looks_like_agent_cli(name)) << name;
  for (const std::string& name : Names{"a", "my-agent", std::string(63, 'a')})
    EXPECT_TRUE(is_agent_name(name)) << name;
  for (const std::string& name : Names{"", "my_agent", "Agent", "1a", std::string(64, 'a')})
    EXPECT_FALSE(is_agent_name(name)) << name;
}

class PathScan : public testing::HomeTest {
 protected:
  stdfs::path file(const std::string& rel, bool executable = true) {
    const stdfs::path path = write_text(home().root() / "tree" / rel, "#!/bin/sh\nexit 0\n");
    stdfs::permissions(path, executable ? stdfs::perms::owner_all : stdfs::perms::owner_read);
    return path;
  }
  std::string dir(const std::string& rel) { return (home().root() / "tree" / rel).string(); }
};

TEST_F(PathScan, PosixCountsExecutableRegularFilesAndTheFirstDirectoryWins) {
  const stdfs::path first = file("a/aider");
  file("b/aider");
  file("a/goose", false);  // not executable
  stdfs::create_directories(dir("a/amp"));
  file("b/my-llm");
  stdfs::create_symlink(first, dir("b/crush"));
  file("b/Notes.txt");
  const std::string path_env = dir("a") + "::" + dir("missing") + ":" + dir("b/my-llm") + ":" +
                               dir("b") + ":" + dir("a/aider");
  const PathBins found = path_cli_names(path_env, HostPlatform::posix);
  const PathBins want = {
      {"aider", first.string()}, {"crush", dir("b") + "/crush"}, {"my-llm", dir("b") + "/my-llm"}};
  EXPECT_EQ(found, want);
}

TEST_F(PathScan, WindowsCountsExtensionsOnlyAndSkipsSystemDirectories) {
  file("Windows/System32/wbem/aider.exe");
  file("Program Files/WindowsApps/x/goose.exe");
  file("tools/syswow64-old/amp.exe");
  file("first/aider.cmd", false);  // the extension alone decides
  file("second/aider.exe");
  file("second/codex");
  file("second/codex.ps1");
  file("second/Goose.EXE");
  file("second/Tool.EXE.cmd");
  const std::string path_env =
      dir("Windows/System32/wbem") + ";" + dir("Program Files/WindowsApps/x") + ";" +
      dir("tools/syswow64-old") + ";;" + dir("first") + ";" + dir("second") + ";" + dir("nowhere");
  const PathBins found = path_cli_names(path_env, HostPlatform::windows);
  const PathBins want = {{"aider", dir("first") + "/aider.cmd"},
                         {"goose", dir("second") + "/Goose.EXE"},
                         {"tool", dir("second") + "/Tool.EXE.cmd"}};
  EXPECT_EQ(found, want);
}

// Candidates over a supplied PATH map, a resolver that knows a fixed set of
// names and paths, and a runner that records what it would start.
class Candidates : public testing::HomeTest {
 protected:
  Candidates() {
    dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_SOURCE_DIR) /
                                      "src/kestrova/dispatch/agents/presets");
  }
  ~Candidates() override { dispatch::detail::set_presets_dir(std::nullopt); }

  DiscoveryOptions options() {
    DiscoveryOptions o;
    o.path_bins = bins;
    o.resolver = [this](const std::string& name) -> std::optional<std::string> {
      if (resolvable.count(name)) return name.front() == '/' ? name : "/r/" + name;
      return std::nullopt;
    };
    o.runner = [this](const std::string& bin, const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> hold(lock);
      ran.push_back(bin + " " + text::join(args, " "));
      return CommandResult{bin == "/r/goose" ? 0 : 1, "", "", false};
    };
    return o;
  }
  void on_path(const std::string& name, bool resolves_by_name = true) {
    bins[name] = "/p/" + name + ".exe";
    resolvable.insert(resolves_by_name ? name : bins[name]);
  }

  PathBins bins;
  std::set<std::string> resolvable;
  std::mutex lock;
  Names ran;
};

TEST_F(Candidates, SeedsAreProbedAndOtherAgentLikeNamesOnlySuggested) {
  for (const char* name :
       {"aider", "goose", "cursor-agent", "codex", "my-llm", "qwen_code", "example", "agentic"})
    on_path(name);
  on_path("crush", false);           // only its recorded path resolves
  bins["xcodex"] = "/p/xcodex.exe";  // resolves neither way
  resolvable.insert("amp");          // a seed that only the resolver finds
  const PathBins before = bins;

  const std::vector<DiscoveredCli> rows = discover_agent_clis(options());
  Names shown;
  for (const DiscoveredCli& row : rows) shown.push_back(json::dump(row.to_json(), json::compact()));
  EXPECT_EQ(shown, (Names{R"({"name":"aider","bin":"aider","mcp_capable":false})",
                          R"({"name":"amp","bin":"amp","mcp_capable":false})",
                          // The bare name does not resolve: the recorded path stays the bin.
                          R"({"name":"crush","bin":"/p/crush.exe","mcp_capable":false})",
                          R"({"name":"goose","bin":"goose","mcp_capable":true})"}));
  // The roster name takes "-"; the executable is the one found.
  EXPECT_EQ(suggestions(options()),
            (Names{"agentic agentic", "my-llm my-llm", "qwen-code qwen_code"}));
  EXPECT_EQ(bins, before);  // the caller's map is never changed

  // Three failing commands for the seeds without MCP management, one for
  // goose; nothing for any other name.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (Names{"/p/crush.exe mcp --help", "/p/crush.exe mcp list",
                        "/p/crush.exe mcp list --json", "/r/aider mcp --help", "/r/aider mcp list",
                        "/r/aider mcp list --json", "/r/amp mcp --help", "/r/amp mcp list",
                        "/r/amp mcp list --json", "/r/goose mcp --help"}));
}

TEST_F(Candidates, KnownAgentsAreNeitherDiscoveredNorSuggested) {
  home().write(
      "dispatch/agents.json",
      R"({"agents": [{"name": "Aider", "bin": "aider"}, {"name": "mine", "bin": "GOOSE"}]})");
  for (const char* name : {"aider", "goose", "mine", "opencode", "grok", "my-agent"}) on_path(name);
  EXPECT_TRUE(discover_agent_clis(options()).empty());
  EXPECT_EQ(suggestions(options()), (Names{"my-agent my-agent"}));
  EXPECT_TRUE(ran.empty());
}

TEST_F(Candidates, SuggestionsStopAtForty) {
  for (int i = 0; i < 45; ++i)
    on_path("llm-" + std::string(1, char('a' + i / 10)) + std::to_string(i % 10));
  const Names suggested = suggestions(options());
  ASSERT_EQ(suggested.size(), MAX_DISCOVERED);
  EXPECT_EQ(suggested.front(), "llm-a0 llm-a0");
  EXPECT_EQ(suggested.back(), "llm-d9 llm-d9");
  EXPECT_TRUE(discover_agent_clis(options()).empty());
  EXPECT_TRUE(ran.empty());
}

TEST_F(Candidates, ABrokenRosterFailsBeforeAnyProbe) {
  on_path("aider");
  home().write("dispatch/agents.json", "{not json");
  EXPECT_THROW(discover_agent_clis(options()), InvalidArgument);
  EXPECT_THROW(suggest_unknown_clis(options()), InvalidArgument);
  EXPECT_TRUE(ran.empty());
}

// The real scan, resolver and runner over fake agents on the test home's PATH.
class FakeAgentsOnPath : public testing::HomeTest {
 protected:
  FakeAgentsOnPath() {
    dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_SOURCE_DIR) /
                                      "src/kestrova/dispatch/agents/presets");
    testing::add_agent_cli(fakes, "aider");  // mcp --help works
    testing::add_agent_cli(fakes, "goose",
                           {.help_code = 1, .list_json_code = 2, .list_text_code = 1});
    testing::add_agent_cli(fakes, "amp", {.help_code = 1, .list_json = "[]"});
    testing::add_agent_cli(fakes, "my-llm");
    testing::add_agent_cli(fakes, "ssh-agent");
  }
  ~FakeAgentsOnPath() override { dispatch::detail::set_presets_dir(std::nullopt); }

  Names argv_log(const std::string& name) {
    Names out;
    for (const auto& call : fakes.calls(name)) out.push_back(text::join(call.args, " "));
    return out;
  }

  FakeCli fakes;
};

TEST_F(FakeAgentsOnPath, OnlySeedsAreStartedEachProbedOnce) {
  // The test home's own folder only: the system's are on PATH too.
  const PathBins bins = path_cli_names(home().bin_dir().string());
  EXPECT_EQ(bins.size(), 4u);  // ssh-agent is deny-listed from the start
  DiscoveryOptions o;
  o.path_bins = bins;
  Names shown;
  for (const DiscoveredCli& row : discover_agent_clis(o))
    shown.push_back(row.name + " " + row.bin + (row.mcp_capable ? " mcp" : ""));
  EXPECT_EQ(shown, (Names{"aider aider mcp", "amp amp mcp", "goose goose"}));
  EXPECT_EQ(suggestions(o), (Names{"my-llm my-llm"}));
  EXPECT_EQ(argv_log("aider"), (Names{"mcp --help"}));
  EXPECT_EQ(argv_log("amp"), (Names{"mcp --help", "mcp list --json"}));
  EXPECT_EQ(argv_log("goose"), (Names{"mcp --help", "mcp list --json", "mcp list"}));
  EXPECT_TRUE(argv_log("my-llm").empty());
  EXPECT_TRUE(argv_log("ssh-agent").empty());
}

}  // namespace
}  // namespace kestrova::hosts
