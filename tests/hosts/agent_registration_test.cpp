// Registering agents: the refusals, the roster file written through the
// roster writer, the MCP step against recorded and scripted host CLIs, and the
// verification of the executable.
#include "kestrova/hosts/agent_registration.hpp"

#include <gtest/gtest.h>

#include "hosts/host_files.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/hosts/host_status.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

using kestrova::testing::FakeCli;
using kestrova::testing::FakeScript;
using kestrova::testing::HomeTest;
using kestrova::testing::read_text;
using kestrova::testing::write_text;
using testing::backups_of;
using testing::snapshot_tree;

std::string compact(const Json& value) {
  return json::dump(value, json::compact());
}

// A runner that answers from a table keyed by the argument line (or by its
// first two words) and records every command it is given; lines it does not
// know fail with exit code 1.
struct RecordingRunner {
  std::map<std::string, CommandResult> answers;
  std::vector<std::string> ran;
  CommandRunner runner() {
    return [this](const std::string& bin, const std::vector<std::string>& args) {
      const std::string line = text::join(args, " ");
      ran.push_back(stdfs::path(bin).filename().string() + " " + line);
      auto it = answers.find(line);
      if (it == answers.end() && args.size() > 2) it = answers.find(args[0] + " " + args[1]);
      return it == answers.end() ? CommandResult{1, "", "", false} : it->second;
    };
  }
};

class AgentRegistration : public HomeTest {
 protected:
  AgentRegistration() {
    dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_SOURCE_DIR) /
                                      "src/kestrova/dispatch/agents/presets");
  }
  ~AgentRegistration() override { dispatch::detail::set_presets_dir(std::nullopt); }

  stdfs::path roster_file() { return home().dispatch_home() / "agents.json"; }
  stdfs::path user() { return home().user_home(); }
  // Finds the scripts of `fakes` only.
  Resolver resolver() {
    return [this](const std::string& name) -> std::optional<std::string> {
      const stdfs::path p = fakes.bin_dir() / name;
      if (stdfs::exists(p)) return p.string();
      return std::nullopt;
    };
  }
  RegisterOptions options(const std::string& name, const std::string& bin) {
    RegisterOptions o;
    o.name = name;
    o.bin_name = bin;
    o.resolver = resolver();
    o.user_home = user();
    o.runtime_exe = "/x/kestrova";
    return o;
  }
  // A CLI that manages MCP servers: its registration lives in the state file
  // "$s", which `list` reports and `mcp add` and `mcp remove` change.
  void mcp_cli(const std::string& name, const std::string& list) {
    FakeScript script;
    script.body = "s=" + (home().root() / ("state-" + name)).string() +
                  "\ncase \"$1 $2\" in\n  '--version ') echo '" + name +
                  " 2.0' ;;\n  'mcp --help') exit 0 ;;\n  'mcp list') " + list +
                  " ;;\n  'mcp add') touch \"$s\" ;;\n  'mcp remove') rm -f \"$s\" ;;\nesac\n";
    fakes.add(name, script);
  }
  std::vector<std::string> argv_of(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& call : fakes.calls(name)) out.push_back(text::join(call.args, " "));
    return out;
  }

  FakeCli fakes;
};

TEST_F(AgentRegistration, RefusalsComeBeforeAnyWriteWithTheirOwnMessages) {
  write_text(roster_file(), R"({"agents": [{"name": "mine", "bin": "mine"}]})");
  fakes.print("mine", "mine 1.0\n");
  struct Case {
    const char* name;
    const char* bin;
    std::optional<std::vector<std::string>> capabilities;
    std::int64_t priority;
    std::string message;
  } cases[] = {
      {"",
       "x",
       {},
       40,
       "agent name must be lowercase letters, digits, and hyphens, starting with a letter"},
      {"9lives",
       "x",
       {},
       40,
       "agent name must be lowercase letters, digits, and hyphens, starting with a letter"},
      {"my_agent",
       "x",
       {},
       40,
       "agent name must be lowercase letters, digits, and hyphens, starting with a letter"},
      {"a123456789012345678901234567890123456789012345678901234567890123",
       "x",
       {},
       40,
       "agent name must be lowercase letters, digits, and hyphens, starting with a letter"},
      {"ok", "   ", {}, 101, "bin is required"},
      {"ok", "x", {}, 101, "routing priority must be between 0 and 100"},
      {"ok", "x", {}, -1, "routing priority must be between 0 and 100"},
      {"codex", "my-codex", std::vector<std::string>{"bogus"}, 40,
       "'codex' is a bundled agent with bin 'codex'. Use --force to overlay it in the user "
       "roster."},
      {"ok", "x", std::vector<std::string>{"security", "Bogus", "nope"}, 40,
       "Unknown capability: bogus, nope. Known: architecture, coding, debugging, devops, general, "
       "large-context, multimodal, reasoning, refactoring, repository, research, review, security, "
       "testing, writing"},
      {"ok", "x", std::vector<std::string>{"coding", "Security", "multimodal"}, 40,
       "Capability security, multimodal changes routing trust and requires --confirm"},
      {"mine",
       "other-bin",
       {},
       40,
       "Agent 'mine' is already in " + roster_file().string() +
           ". Re-run with --force to update it."},
  };
  // The roster and the host files; the product home may get its lock files.
  auto files = [this] {
    return std::make_pair(snapshot_tree(home().dispatch_home()), snapshot_tree(user()));
  };
  const auto before = files();
  for (const Case& c : cases) {
    RecordingRunner recorded;
    RegisterOptions o = options(c.name, c.bin);
    o.capabilities = c.capabilities;
    o.routing_priority = c.priority;
    o.runner = recorded.runner();
    try {
      register_agent(o);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    EXPECT_TRUE(recorded.ran.empty()) << c.name;
  }
  EXPECT_EQ(files(), before);
}

TEST(RegisterCapabilities, AppliedListsAndWeights) {
  struct Case {
    std::optional<std::vector<std::string>> requested;
    bool confirm;
    std::vector<std::string> applied;
    std::vector<std::pair<std::string, std::int64_t>> weights;
  } cases[] = {
      {std::nullopt, false, {"general"}, {}},
      {std::vector<std::string>{}, false, {"general"}, {}},
      {std::vector<std::string>{"coding", " Coding ", "review", ""},
       false,
       {"general", "coding", "review"},
       {{"coding", 80}, {"review", 70}}},
      {std::vector<std::string>{"testing", "general", "debugging", "repository", "writing"},
       false,
       {"general", "testing", "debugging", "repository", "writing"},
       {{"testing", 70}, {"debugging", 70}, {"repository", 70}, {"writing", 50}}},
      {std::vector<std::string>{"security"}, true, {"general", "security"}, {{"security", 50}}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> applied = resolve_register_capabilities(c.requested, c.confirm);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(capability_weights(applied), c.weights);
  }
}

TEST_F(AgentRegistration, VerificationReadsTheFirstLineOfTheVersion) {
  fakes.print("tool", "");
  struct Case {
    const char* bin;
    CommandResult result;
    const char* expected;
  } cases[] = {
      {"absent",
       {},
       R"({"binary_present":false,"version":null,"detail":"'absent' is not on PATH"})"},
      {"tool",
       {0, "  tool 1.2\nbuild 7\n", "", false},
       R"({"binary_present":true,"version":"tool 1.2","detail":null})"},
      {"tool",
       {1, "", "", false},
       R"({"binary_present":true,"version":null,"detail":"--version failed"})"},
      {"tool",
       {1, "", "tool 0.9 [deprecated]\n", false},
       R"({"binary_present":true,"version":"tool 0.9 [deprecated]","detail":null})"},
      {"tool",
       {2, "\n", " boom \n", false},
       R"({"binary_present":true,"version":null,"detail":"boom"})"},
      {"tool", {0, "", "", false}, R"({"binary_present":true,"version":null,"detail":null})"},
  };
  for (const Case& c : cases) {
    RecordingRunner recorded;
    recorded.answers["--version"] = c.result;
    EXPECT_EQ(compact(verify_binary(c.bin, recorded.runner(), resolver())), c.expected);
    EXPECT_EQ(recorded.ran.size(), std::string(c.bin) == "absent" ? 0u : 1u);
  }
}

TEST_F(AgentRegistration, ANewAgentLandsInTheRosterBesideABackupOfTheOldFile) {
  const std::string old_roster = "{\"agents\": [{\"name\": \"other\", \"bin\": \"other\"}]}\n";
  write_text(roster_file(), old_roster);
  // On PATH, no MCP management: the help probe and both listings fail.
  fakes.add("my-agent", {.out = "my-agent 2.0\n",
                         .exit_code = 0,
                         .body = "[ \"$1\" = "
                                 "--version ] || exit 1"});
  RegisterOptions o = options(" My-Agent ", " my-agent ");
  o.capabilities = std::vector<std::string>{"Review", "coding", "review"};
  o.family = " Team X ";
  o.routing_priority = 55;
  const Json report = register_agent(o);

  EXPECT_EQ(read_text(roster_file()), R"({
  "agents": [
    {
      "name": "other",
      "bin": "other"
    },
    {
      "name": "my-agent",
      "bin": "my-agent",
      "displayName": "my-agent",
      "family": "team x",
      "input": "stdin",
      "capabilities": [
        "general",
        "review",
        "coding"
      ],
      "capabilityWeights": {
        "review": 70,
        "coding": 80
      },
      "routingPriority": 55
    }
  ]
}
)");
  const auto backups = backups_of(roster_file());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), old_roster);
  EXPECT_EQ(testing::mode_of(roster_file()), 0600);
  EXPECT_EQ(report["roster"]["action"], "configured");
  EXPECT_EQ(report["roster"]["backup"], backups[0].string());
  Json summary = report;
  summary.erase("roster");
  EXPECT_EQ(compact(summary),
            R"({"ok":true,"version":"1.1.5","dry_run":false,"mcp":{"action":"skipped",)"
            R"("cli":"my-agent","detail":"no MCP-management command for this CLI; dispatch )"
            R"(registration still landed in the user roster"},"verify":{"binary_present":true,)"
            R"("version":"my-agent 2.0","detail":null,"mcp_installed":false,"routable":true},)"
            R"("capabilities":["general","review","coding"],"path":")" +
                roster_file().string() + R"("})");
  // The help probe, both listings, then --version: nothing asked twice.
  EXPECT_EQ(argv_of("my-agent"),
            (std::vector<std::string>{"mcp --help", "mcp list --json", "mcp list", "--version"}));

  // The same agent again, only the priority changed: nothing is written.
  const auto after_first = snapshot_tree(home().dispatch_home());
  o.routing_priority = 90;
  EXPECT_EQ(register_agent(o)["roster"]["action"], "already_configured");
  EXPECT_EQ(snapshot_tree(home().dispatch_home()), after_first);
  // With --force an existing entry is replaced in its place.
  o.force = true;
  o.bin_name = "my-agent-next";
  const Json forced = register_agent(o);
  EXPECT_EQ(forced["roster"]["action"], "updated");
  EXPECT_EQ(forced["verify"]["routable"], false);
  EXPECT_EQ(forced["verify"]["detail"], "'my-agent-next' is not on PATH");
  EXPECT_EQ(forced["mcp"]["action"], "skipped");
  EXPECT_EQ(forced["ok"], true);
  const Json stored = json::parse(read_text(roster_file()))["agents"];
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["bin"], "my-agent-next");
  EXPECT_EQ(stored[1]["routingPriority"], 90);
}

TEST_F(AgentRegistration, ADryRunWritesNothingAndARunAfterItIsAlreadyConfigured) {
  mcp_cli("goose", "[ -f \"$s\" ] && echo '{\"kestrova\": {}}' || echo '{}'");
  RegisterOptions o = options("goose", "goose");
  o.dry_run = true;
  const auto before = snapshot_tree(home().root() / "dispatch");
  const Json dry = register_agent(o);
  EXPECT_EQ(snapshot_tree(home().root() / "dispatch"), before);
  EXPECT_FALSE(stdfs::exists(roster_file()));
  EXPECT_EQ(dry["roster"]["action"], "would_configure");
  EXPECT_EQ(dry["mcp"]["action"], "would_configure");
  EXPECT_EQ(
      dry["mcp"]["command"],
      (std::vector<std::string>{"mcp", "add", "--scope", "user", "-e", "KESTROVA_CALLER_CLI=goose",
                                "-e", "KESTROVA_HOME=" + home().home().string(), "kestrova", "--",
                                "/x/kestrova", "-m", "kestrova.server"}));
  EXPECT_EQ(dry["verify"]["mcp_installed"], true);
  EXPECT_EQ(dry["ok"], true);
  // Only read-only probes ran.
  EXPECT_EQ(argv_of("goose"),
            (std::vector<std::string>{"mcp --help", "mcp list --json", "--version"}));

  o.dry_run = false;
  const Json done = register_agent(o);
  EXPECT_EQ(done["roster"]["action"], "configured");
  EXPECT_EQ(done["roster"]["backup"], nullptr);
  EXPECT_EQ(compact(done["mcp"]), R"({"action":"configured","cli":"goose"})");
  const Json again = register_agent(o);
  EXPECT_EQ(again["roster"]["action"], "already_configured");
  EXPECT_EQ(compact(again["mcp"]), R"({"action":"already_configured","cli":"goose"})");
  EXPECT_EQ(again["verify"]["mcp_installed"], true);
}

TEST_F(AgentRegistration, APresetWithItsOwnBinWritesNoRosterEntryAndTheHostSeesTheNewServer) {
  // Claude lists only the former product's entry: that does not stop the
  // registration, and the old entry is left alone.
  mcp_cli(
      "claude",
      "echo 'parlowen: old-server - \xe2\x9c\x93 Connected'; [ -f \"$s\" ] && echo 'kestrova: k'"
      "; exit 0");
  RegisterOptions o = options("claude", "claude");
  o.capabilities = std::vector<std::string>{"not-a-capability"};
  const Json report = register_agent(o);
  EXPECT_FALSE(stdfs::exists(roster_file()));
  EXPECT_EQ(report["roster"]["action"], "already_configured");
  EXPECT_EQ(report["roster"]["path"], roster_file().string());
  EXPECT_EQ(report["roster"]["agent"],
            dispatch::find_adapter(dispatch::load_adapters(), "claude")->to_json());
  EXPECT_EQ(report["capabilities"], report["roster"]["agent"]["capabilities"]);
  EXPECT_EQ(compact(report["mcp"]), R"({"action":"configured","cli":"claude"})");
  // The add made the cache forget the first listing: the re-check asked again.
  EXPECT_EQ(report["verify"]["mcp_installed"], true);
  const std::vector<std::string> argv = argv_of("claude");
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "mcp list");
  EXPECT_EQ(
      text::starts_with(argv[1], "mcp add --scope user kestrova -e KESTROVA_CALLER_CLI=claude"),
      true)
      << argv[1];
  EXPECT_EQ(argv[2], "--version");
  EXPECT_EQ(argv[3], "mcp list");
  const Json status = cli_status("claude", {.resolver = resolver(), .user_home = user()});
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["legacy"], true);
}

TEST_F(AgentRegistration, ACallersProbeCacheServesTheWholeRegistration) {
  fakes.print("tool", "");
  RecordingRunner recorded;
  recorded.answers["--version"] = {0, "tool 3\n", "", false};
  recorded.answers["mcp --help"] = {0, "", "", false};
  recorded.answers["mcp list --json"] = {0, "{}", "", false};
  const CommandRunner cache = with_probe_cache(recorded.runner());
  // What set-up asks ahead of registration, through the same cache.
  EXPECT_EQ(verify_binary("tool", cache, resolver())["version"], "tool 3");
  RegisterOptions o = options("tool", "tool");
  o.runner = cache;
  o.dry_run = true;
  const Json report = register_agent(o);
  EXPECT_EQ(report["mcp"]["action"], "would_configure");
  EXPECT_EQ(report["verify"]["version"], "tool 3");
  EXPECT_EQ(recorded.ran, (std::vector<std::string>{"tool --version", "tool mcp --help",
                                                    "tool mcp list --json"}));
}

// Each row: the host, what its commands answer, the options and the record
// the MCP step gives, with the commands it ran.
TEST_F(AgentRegistration, TheMcpStepOfHostsAndOtherCLIs) {
  for (const char* name : {"claude", "grok", "cursor-agent", "tool"}) fakes.print(name, "");
  const CommandResult ok{0, "", "", false};
  const CommandResult listed{0, "kestrova: k\n", "", false};
  const CommandResult grok_listed{0, R"([{"name": "kestrova"}])", "", false};
  struct Case {
    const char* cli;  // a host key, or "generic:<bin>"
    std::map<std::string, CommandResult> answers;
    bool force;
    bool dry_run;
    std::string record;
    std::vector<std::string> ran;
  } cases[] = {
      {"codex",
       {},
       false,
       false,
       R"({"action":"skipped","cli":"codex","detail":"codex is not installed; MCP was not registered"})",
       {}},
      {"claude",
       {{"mcp list", {1, "", "boom\n", false}}},
       false,
       false,
       R"({"action":"error","cli":"claude","detail":"boom"})",
       {"claude mcp list"}},
      {"grok",
       {{"mcp list --json", grok_listed}},
       false,
       false,
       R"({"action":"already_configured","cli":"grok"})",
       {"grok mcp list --json"}},
      {"grok",
       {{"mcp list --json", grok_listed}, {"mcp remove kestrova", ok}, {"mcp add", ok}},
       true,
       false,
       R"({"action":"configured","cli":"grok"})",
       {"grok mcp list --json", "grok mcp remove kestrova",
        "grok mcp add --scope user -e KESTROVA_CALLER_CLI=grok -e KESTROVA_HOME=$HOME kestrova -- "
        "/x/kestrova -m kestrova.server"}},
      {"grok",
       {{"mcp list --json", grok_listed}},
       true,
       false,
       R"({"action":"error","cli":"grok","detail":"remove failed"})",
       {"grok mcp list --json", "grok mcp remove kestrova"}},
      {"claude",
       {{"mcp list", listed}},
       true,
       true,
       R"({"action":"would_configure","cli":"claude","command":["mcp","add","--scope","user",)"
       R"("kestrova","-e","KESTROVA_CALLER_CLI=claude","-e","KESTROVA_HOME=$HOME","--",)"
       R"("/x/kestrova","-m","kestrova.server"]})",
       {"claude mcp list"}},
      {"claude",
       {{"mcp list", {0, "", "", false}}, {"mcp add", {1, " Error: scope\n  user \n", "", false}}},
       false,
       false,
       R"({"action":"error","cli":"claude","detail":"Error: scope"})",
       {"claude mcp list",
        "claude mcp add --scope user kestrova -e KESTROVA_CALLER_CLI=claude -e "
        "KESTROVA_HOME=$HOME -- /x/kestrova -m kestrova.server"}},
      {"cursor",
       {},
       false,
       true,
       R"({"cli":"cursor","action":"would_configure","path":"$USER/.cursor/mcp.json"})",
       {}},
      {"generic:absent",
       {},
       false,
       false,
       R"({"action":"skipped","cli":"mine","detail":"'absent' is not on PATH; MCP was not registered"})",
       {}},
      {"generic:tool",
       {{"mcp list --json", {0, "{}", "", false}}, {"mcp --help", ok}},
       true,
       false,
       R"({"action":"error","cli":"mine","detail":"generic mcp add failed"})",
       {"tool mcp --help", "tool mcp list --json", "tool mcp remove kestrova",
        "tool mcp add --scope user -e KESTROVA_CALLER_CLI=mine -e KESTROVA_HOME=$HOME kestrova "
        "-- /x/kestrova -m kestrova.server"}},
      {"generic:tool",
       {{"mcp --help", ok}, {"mcp list --json", {0, R"({"kestrova": {}})", "", false}}},
       false,
       false,
       R"({"action":"already_configured","cli":"mine"})",
       {"tool mcp --help", "tool mcp list --json", "tool mcp list"}},
  };
  const std::string home_dir = home().home().string();
  for (const Case& c : cases) {
    RecordingRunner recorded;
    recorded.answers = c.answers;
    McpStepOptions o{.dry_run = c.dry_run,
                     .force = c.force,
                     .runner = recorded.runner(),
                     .resolver = resolver(),
                     .user_home = user(),
                     .runtime_exe = "/x/kestrova"};
    const std::string cli = c.cli;
    const Json record = text::starts_with(cli, "generic:")
                            ? ensure_generic_mcp("mine", cli.substr(8), o)
                            : ensure_mcp(cli, o);
    const std::string expected =
        text::replace_all(text::replace_all(c.record, "$HOME", home_dir), "$USER", user().string());
    EXPECT_EQ(compact(record), expected) << cli;
    std::vector<std::string> ran;
    for (const std::string& line : c.ran) ran.push_back(text::replace_all(line, "$HOME", home_dir));
    EXPECT_EQ(recorded.ran, ran) << cli;
  }
  EXPECT_FALSE(stdfs::exists(user() / ".cursor"));
}

}  // namespace
}  // namespace kestrova::hosts
