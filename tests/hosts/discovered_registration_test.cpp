// Setup's roster step inside real setup runs: fake seed agents on a private
// PATH land in a real agents.json with the MCP server where their CLI manages
// one, agent-like names are only suggested, and the argv logs show that each
// read-only probe of a seed runs once per run and nothing else is started.
#include "kestrova/hosts/discovered_registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "hosts/fake_agents.hpp"
#include "hosts/host_files.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/hosts/agent_registration.hpp"
#include "kestrova/hosts/discovery.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

namespace stdfs = std::filesystem;
using Names = std::vector<std::string>;
using kestrova::testing::FakeScript;

class SetupDiscovery : public kestrova::testing::HomeTest {
 protected:
  SetupDiscovery() {
    dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_SOURCE_DIR) /
                                      "src/kestrova/dispatch/agents/presets");
    set_setup_discovery(&register_discovered_clis);
    kestrova::testing::add_agent_cli(fakes, "aider");  // manages MCP servers
    kestrova::testing::add_agent_cli(fakes, "amp", {.help_code = 1, .list_json = "[]"});
    kestrova::testing::add_agent_cli(fakes, "goose",
                                     {.help_code = 1, .list_json_code = 2, .list_text_code = 1});
    kestrova::testing::add_agent_cli(fakes, "my-llm");
    kestrova::testing::add_agent_cli(fakes, "ssh-agent");
  }
  ~SetupDiscovery() override {
    dispatch::detail::set_presets_dir(std::nullopt);
    set_setup_discovery({});
  }

  Json run_setup(bool dry_run = false) {
    SetupOptions o;
    o.dry_run = dry_run;
    o.user_home = home().user_home();
    o.policy_file = home().home() / "orchestration.json";
    o.runtime_exe = "/x/kestrova";
    o.path_bins = path_cli_names(home().bin_dir().string());
    return setup(o);
  }
  // The roster step's actions ("cli action: detail"), in report order.
  static Names discovery_rows(const Json& report) {
    Names out;
    for (const Json& row : report["actions"]) {
      const std::string detail = row.value("detail", "");
      if (detail.rfind("PATH discovery", 0) == 0 || row["action"] == "suggested")
        out.push_back(row["cli"].get<std::string>() + " " + row["action"].get<std::string>() +
                      ": " + detail);
    }
    return out;
  }
  Names argv_log(const std::string& name) {
    Names out;
    for (const auto& call : fakes.calls(name)) out.push_back(text::join(call.args, " "));
    std::sort(out.begin(), out.end());
    return out;
  }

  kestrova::testing::FakeCli fakes;
};

const std::string kSkipped =
    "no MCP-management command for this CLI; dispatch registration still landed in the user "
    "roster";
const char* const kSuggestion =
    "my-llm suggested: looks like an agent CLI but is not recognised; add it with "
    "'kestrova register --name my-llm --bin my-llm'";

TEST_F(SetupDiscovery, SeedsLandInTheRosterAndOtherNamesAreOnlySuggested) {
  const Json report = run_setup();
  EXPECT_EQ(
      discovery_rows(report),
      (Names{"aider configured: PATH discovery; roster=configured; mcp=configured",
             "amp configured: PATH discovery; roster=configured; mcp=configured",
             "goose configured: PATH discovery; roster=configured; mcp=skipped (" + kSkipped + ")",
             kSuggestion}))
      << report.dump(2);
  const Json roster =
      Json::parse(kestrova::testing::read_text(home().dispatch_home() / "agents.json"));
  Names entries;
  for (const Json& entry : roster["agents"])
    entries.push_back(entry["name"].get<std::string>() + " " +
                      json::dump(entry["capabilities"], json::compact()));
  EXPECT_EQ(entries, (Names{R"(aider ["general","coding"])", R"(amp ["general","coding"])",
                            R"(goose ["general","coding"])"}));
  const auto adds = [&](const std::string& name) {
    const Names log = argv_log(name);
    return std::count_if(log.begin(), log.end(),
                         [](const std::string& call) { return call.rfind("mcp add ", 0) == 0; });
  };
  EXPECT_EQ(adds("aider"), 1);
  EXPECT_EQ(adds("amp"), 1);
  EXPECT_EQ(adds("goose"), 0);
  EXPECT_TRUE(argv_log("my-llm").empty());
  EXPECT_TRUE(argv_log("ssh-agent").empty());

  // A second run finds every seed in the roster: nothing is registered again.
  const Json again = run_setup();
  EXPECT_EQ(discovery_rows(again), (Names{kSuggestion}));
}

TEST_F(SetupDiscovery, ADryRunProbesEachSeedOnceAndWritesNothing) {
  const Json report = run_setup(true);
  EXPECT_EQ(
      discovery_rows(report),
      (Names{"aider would_configure: PATH discovery; roster=would_configure; mcp=would_configure",
             "amp would_configure: PATH discovery; roster=would_configure; mcp=would_configure",
             "goose would_configure: PATH discovery; roster=would_configure; mcp=skipped (" +
                 kSkipped + ")",
             kSuggestion}))
      << report.dump(2);
  EXPECT_FALSE(stdfs::exists(home().dispatch_home() / "agents.json"));
  // Every probe, a failed one too, runs once across discovery, warm-up and
  // registration.
  EXPECT_EQ(argv_log("aider"), (Names{"--version", "mcp --help", "mcp list --json"}));
  EXPECT_EQ(argv_log("amp"), (Names{"--version", "mcp --help", "mcp list --json"}));
  EXPECT_TRUE(argv_log("my-llm").empty());
}

TEST_F(SetupDiscovery, GeminiGetsItsOwnAddFormAndStaysOutOfTheRoster) {
  kestrova::testing::add_agent_cli(fakes, "gemini");
  const Json report = run_setup();
  const std::string row =
      "gemini configured: PATH discovery; roster=skipped ('gemini' is the retired name of agy, "
      "which dispatch never routes to); mcp=configured";
  EXPECT_EQ(discovery_rows(report)[2], row) << report.dump(2);
  Names adds;
  for (const auto& call : fakes.calls("gemini"))
    if (call.args.size() > 1 && call.args[1] == "add") adds.push_back(text::join(call.args, " "));
  EXPECT_EQ(adds, (Names{"mcp add --scope user --timeout 3600000 -e KESTROVA_CALLER_CLI=gemini "
                         "-e KESTROVA_HOME=" +
                         home().home().string() + " kestrova /x/kestrova -- -m kestrova.server"}));
  const Json roster =
      Json::parse(kestrova::testing::read_text(home().dispatch_home() / "agents.json"));
  for (const Json& entry : roster["agents"]) EXPECT_NE(entry["name"], "gemini");
  // It is still looked at (and found in place) by the next run.
  const Json again = run_setup();
  EXPECT_EQ(discovery_rows(again),
            (Names{"gemini already_configured: PATH discovery; roster=skipped ('gemini' is the "
                   "retired name of agy, which dispatch never routes to); mcp=already_configured",
                   kSuggestion}));
}

TEST_F(SetupDiscovery, AFailedOrUnconfirmedAddIsAnErrorRowWithTheFirstLine) {
  kestrova::testing::add_agent_cli(
      fakes, "crush",
      {.add_code = 1,
       .add_err = "Not enough non-option arguments: got 1, need at least 2\n"
                  "Usage: crush mcp add <name> <command>\n  --scope  ...\n"});
  // An add that exits 0 but leaves no entry behind.
  FakeScript silent;
  silent.read_stdin = false;
  silent.body =
      "case \"$*\" in\n  --version) echo qwen 1;;\n  'mcp --help') exit 0;;\n"
      "  'mcp list --json') echo '{}';;\n  'mcp add '*) exit 0;;\n  *) exit 1;;\nesac\n";
  fakes.add("qwen", silent);
  const Json report = run_setup();
  EXPECT_EQ(report["ok"], false);
  Names rows = discovery_rows(report);
  EXPECT_EQ(rows[2],
            "crush error: PATH discovery; roster=configured; mcp=error (Not enough non-option "
            "arguments: got 1, need at least 2)");
  EXPECT_EQ(rows[4],
            "qwen error: PATH discovery; roster=configured; mcp=error (`mcp add` exited 0 but "
            "`mcp list` does not show kestrova; register kestrova in it by hand: the command "
            "/x/kestrova -m kestrova.server with KESTROVA_CALLER_CLI=qwen in its environment)")
      << report.dump(2);
}

// The suggested command works as printed: its --bin is the executable on
// PATH, also for a name whose roster form takes "-" for "_".
TEST_F(SetupDiscovery, ASuggestionNamesTheExecutableThatIsOnPath) {
  kestrova::testing::add_agent_cli(fakes, "llm_tool");
  const Json report = run_setup();
  const std::string row =
      "llm-tool suggested: looks like an agent CLI but is not recognised; add it with "
      "'kestrova register --name llm-tool --bin llm_tool'";
  const Names rows = discovery_rows(report);
  EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << report.dump(2);
  RegisterOptions followed;
  followed.name = "llm-tool";
  followed.bin_name = "llm_tool";
  followed.user_home = home().user_home();
  followed.runtime_exe = "/x/kestrova";
  const Json registered = register_agent(followed);
  EXPECT_EQ(registered["verify"]["binary_present"], true) << registered.dump(2);
  EXPECT_EQ(registered["verify"]["routable"], true) << registered.dump(2);
  const dispatch::AdapterSet agents = dispatch::load_adapters();
  const dispatch::AdapterConfig* entry = dispatch::find_adapter(agents, "llm-tool");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->bin, "llm_tool");
}

TEST_F(SetupDiscovery, TheManagementSetupRegistersWhatItFindsThroughTheRealBinary) {
  const auto state = testing::snapshot_tree(home().home());
  const kestrova::testing::BinaryResult run =
      kestrova::testing::run_binary("kestrova", {"setup", "--dry-run"});
  // A dry run writes nothing at all: no roster, and not even a lock file.
  EXPECT_EQ(testing::snapshot_tree(home().home()), state);
  EXPECT_EQ(run.exit_code, 0) << run;
  EXPECT_NE(run.out.find("aider    would_configure \u2014 PATH discovery; "
                         "roster=would_configure; mcp=would_configure\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("my-llm   suggested"), std::string::npos) << run.out;
  EXPECT_FALSE(stdfs::exists(home().dispatch_home() / "agents.json"));
  EXPECT_TRUE(argv_log("my-llm").empty());
}

}  // namespace
}  // namespace kestrova::hosts
