#include "kestrova/manage/manage.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <set>

#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "manage_fixture.hpp"
#include "support/binary.hpp"
#include "support/fake_cli.hpp"
#include "support/loopback_server.hpp"
#include "support/mount_namespace.hpp"
#include "support/terminal.hpp"

namespace kestrova::manage {
namespace {

using kestrova::testing::run_binary;
using kestrova::testing::run_module;
using testing::run_main;
namespace stdfs = std::filesystem;

class ManageEntryTest : public testing::ManageTest {};

TEST_F(ManageEntryTest, NoCommandPrintsTheHelpAndFails) {
  auto r = run_main({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("usage: kestrova [-h] [--version]", 0), 0u) << r.out;
  for (const char* command :
       {"update", "setup", "doctor", "register", "agents", "import-parlowen", "config", "worker",
        "submit", "status", "fleet", "dashboard", "resume", "memory"}) {
    EXPECT_NE(r.out.find(std::string("    ") + command), std::string::npos) << command;
  }
}

TEST_F(ManageEntryTest, ServicesOfThisBuildThatAreMissingSaySo) {
  const std::vector<std::vector<std::string>> lines = {{"setup", "--mode", "auto"},
                                                       {"doctor"},
                                                       {"register", "--name", "a", "--bin", "b"},
                                                       {"agents"},
                                                       {"resume"},
                                                       {"worker", "--once"},
                                                       {"submit", "--repo", "r", "--prompt", "p"},
                                                       {"status"},
                                                       {"fleet"},
                                                       {"dashboard", "--no-open"}};
  for (const auto& words : lines) {
    auto r = run_main(words);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, words.front() + ": not available in this build\n");
  }
}

TEST_F(ManageEntryTest, EveryEntryNameRunsTheSameCommand) {
  // The launcher, the two module names and the MCP server's entry with arguments.
  std::vector<kestrova::testing::BinaryResult> runs = {
      run_binary("kestrova", {"config", "maxParallel"}),
      run_module("kestrova.manage", {"config", "maxParallel"}),
      run_module("kestrova.cli", {"config", "maxParallel"}),
      run_module("kestrova.server", {"config", "maxParallel"}),
  };
  for (const auto& r : runs) {
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, "3\n") << r;
    EXPECT_EQ(r.err, "");
  }
  auto usage = run_binary("kestrova", {"setup", "--bogus"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  auto help = run_module("kestrova.cli", {"memory", "prune", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Actually delete"), std::string::npos);
  auto version = run_binary("kestrova", {"--version"});
  EXPECT_EQ(version.out, "Kestrova 1.1.5\n");
  auto empty = run_module("kestrova.manage", {});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_NE(empty.out.find("usage: kestrova"), std::string::npos);
}

TEST_F(ManageEntryTest, SetupDoctorAndTheRemoteQueueAreThisBuildsServices) {
  // No host CLI on this PATH: doctor reports that and exits 1; a dry set-up
  // writes nothing; the local queue has no jobs yet.
  auto doctor = run_binary("kestrova", {"doctor", "--no-probe", "--json"});
  EXPECT_EQ(doctor.exit_code, 1) << doctor;
  const json::Json report = json::parse(doctor.out);
  EXPECT_EQ(report["ok"], false);
  EXPECT_TRUE(report.contains("clis")) << doctor.out;
  auto setup = run_binary("kestrova", {"setup", "--mode", "auto", "--dry-run"});
  EXPECT_EQ(setup.exit_code, 0) << setup;
  EXPECT_EQ(setup.out.rfind("DRY RUN", 0), 0u) << setup.out;
  EXPECT_NE(setup.out.find("No policy or CLI configuration was changed."), std::string::npos);
  auto status = run_binary("kestrova", {"status"});
  EXPECT_EQ(status.exit_code, 0) << status;
  EXPECT_EQ(status.out, "No remote jobs found.\n");
}

// What every file under the test's folders is, recursively.
std::set<std::string> tree_of(const stdfs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root))
    out.insert(entry.path().string());
  return out;
}

// Doctor "changes nothing" and a dry run of setup runs "without writing
// anything": neither makes a folder, a lock or the memory store in a home no
// one has used yet. Setup's options each say what they do.
TEST_F(ManageEntryTest, DoctorAndADrySetupWriteNothing) {
  const std::set<std::string> before = tree_of(home().root());
  EXPECT_EQ(run_binary("kestrova", {"doctor", "--no-probe"}).exit_code, 1);
  EXPECT_EQ(run_binary("kestrova", {"setup", "--dry-run"}).exit_code, 0);
  std::set<std::string> after = tree_of(home().root());
  // The update check keeps its answer for a day, whoever asked.
  after.erase((home().home() / "update-check.json").string());
  EXPECT_EQ(after, before);
  const auto help = run_binary("kestrova", {"setup", "--help"});
  for (const char* text :
       {"Orchestration mode saved in the policy (default: auto)",
        "Set up only this host CLI (repeatable; default: every host, then the agent CLIs on PATH)",
        "Show what setup would change, without writing anything",
        "Register Kestrova again where it is already configured",
        "Do not scan PATH for extra coding-agent CLIs"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  EXPECT_NE(help.out.find("gemini"), std::string::npos) << help.out;
}

// The built program says what the build made it: doctor's `frozen` and the
// update command's road both follow the build option, never a test's setting.
TEST_F(ManageEntryTest, TheBuildsFrozenFlagReachesDoctorAndUpdate) {
  auto doctor = run_binary("kestrova", {"doctor", "--no-probe", "--json"});
  const json::Json report = json::parse(doctor.out);
  EXPECT_EQ(report["frozen"], KESTROVA_EXPECT_FROZEN != 0) << doctor.out;

  kestrova::testing::LoopbackServer site;
  site.reply("GET", "/kestrova/download/latest.json", 200, R"({"version": "1.1.5"})");
  // The installer comes from the official site; a proxy on a closed loopback
  // port keeps that download on this machine, where it fails at once.
  auto update = run_binary(
      "kestrova", {"update", "--force"},
      {.env = home().env_with({{"KESTROVA_DOWNLOAD_BASE", site.url() + "/kestrova/download"},
                               {"https_proxy", "http://127.0.0.1:9"},
                               {"no_proxy", "127.0.0.1"}})});
  EXPECT_EQ(update.exit_code, 1) << update;
  EXPECT_NE(update.out.find("Kestrova 1.1.5 is available"), std::string::npos) << update;
  if (KESTROVA_EXPECT_FROZEN) {
    // The download failed, so nothing ran: no announcement, and the cause once.
    EXPECT_EQ(update.out.find("Running the official installer"), std::string::npos) << update;
    EXPECT_EQ(update.err.rfind("Could not start the installer: Failed to connect to 127.0.0.1 "
                               "port 9",
                               0),
              0u)
        << update;
    EXPECT_EQ(update.err.find("Couldn't connect"), std::string::npos) << update;
    EXPECT_NE(update.err.find("\nRun it yourself: curl -fsSL --proto '=https' "), std::string::npos)
        << update;
    EXPECT_EQ(update.out.find("source checkout"), std::string::npos) << update;
  } else {
    EXPECT_NE(update.out.find("This Kestrova runs from a source checkout"), std::string::npos)
        << update;
  }
}

// With its report sent to a file, set-up still asks its question where the
// user types, and only the report reaches the file.
TEST_F(ManageEntryTest, SetupAsksOnTheTerminalAndReportsOnStandardOutput) {
  const std::string question = "Orchestration mode [auto/suggest/off] (auto): ";
  const auto run = kestrova::testing::run_on_terminal({"setup", "--dry-run"}, home().env(),
                                                      home().root(), {{question, "suggest"}});
  EXPECT_EQ(run.exit_code, 0) << run.terminal << "\n--- out\n" << run.out;
  EXPECT_NE(run.terminal.find(question), std::string::npos) << run.terminal;
  EXPECT_EQ(run.out.find("Orchestration mode ["), std::string::npos) << run.out;
  EXPECT_EQ(run.out.rfind("DRY RUN", 0), 0u) << run.out;

  // End of input (Ctrl+D at the prompt) is no answer: the default mode.
  const auto ended = kestrova::testing::run_on_terminal({"setup", "--dry-run"}, home().env(),
                                                        home().root(), {{question, "\x04"}});
  EXPECT_EQ(ended.exit_code, 0) << ended.terminal << "\n--- out\n" << ended.out;
  EXPECT_NE(ended.out.find(" orchestration mode: auto\n"), std::string::npos) << ended.out;
  EXPECT_EQ(ended.terminal.find("EOF"), std::string::npos) << ended.terminal;
}

// On a home that is mounted read-only, each command names that cause at once,
// instead of waiting for a lock it can never take or printing an errno.
TEST_F(ManageEntryTest, AReadOnlyHomeIsNamedAtOnce) {
  if (!kestrova::testing::can_unshare_mounts())
    GTEST_SKIP() << kestrova::testing::kNoMountNamespace;
  // A home that has been used: its folders, policy and memory database exist.
  ASSERT_TRUE(run_binary("kestrova", {"config", "mode", "suggest"}).ok());
  ASSERT_TRUE(run_binary("kestrova", {"memory", "stats"}).ok());
  const std::string root = home().root().string();
  process::RunOptions options;
  // A lock wait would show as the run's time-out, not as a slow pass.
  options.env = home().env_with({{"KESTROVA_LOCK_TIMEOUT", "300"}});
  options.cwd = root;
  options.timeout = std::chrono::seconds(60);
  // The writes; the reads answer from what is stored (read_only_memory_test).
  const std::vector<std::vector<std::string>> commands = {
      {"config", "mode", "off"},
      {"setup", "--mode", "auto"},
  };
  for (const auto& words : commands) {
    std::vector<std::string> argv = {kestrova::testing::kestrova_binary().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = kestrova::testing::run_in_mount_namespace(
        "mount --bind '" + root + "' '" + root + "'\nmount -o remount,bind,ro '" + root + "'", argv,
        options);
    const std::string shown = words[0] + "\nstatus " + std::to_string(r.exit_code) + "\n--- out\n" +
                              r.out + "--- err\n" + r.err;
    EXPECT_FALSE(r.timed_out) << shown;
    EXPECT_NE(r.exit_code, 0) << shown;
    EXPECT_NE(r.err.find(" is read-only"), std::string::npos) << shown;
    EXPECT_EQ(r.err.find("Could not acquire lock"), std::string::npos) << shown;
    EXPECT_EQ(r.err.find("[Errno"), std::string::npos) << shown;
  }
}

// On a full disk the failed write names the file it was for and the step,
// where it said only "[Errno 28] No space left on device".
TEST_F(ManageEntryTest, AFullDiskNamesTheFileAndTheStep) {
  if (!kestrova::testing::can_unshare_mounts())
    GTEST_SKIP() << kestrova::testing::kNoMountNamespace;
  const stdfs::path h = home().home();
  stdfs::create_directories(h);
  process::RunOptions options;
  options.env = home().env();
  options.cwd = home().root().string();
  options.timeout = std::chrono::seconds(60);
  // A small file system in place of the home, its folders and the policy's
  // lock file made (so that the lock is taken in the page it has), then filled.
  const std::string setup = "mount -t tmpfs -o size=256k tmpfs '" + h.string() + "'\ncd '" +
                            h.string() +
                            "'\nmkdir compiled-truth .locks spools\n"
                            "printf 'x\\n' > .locks/orchestration.lock\n"
                            "dd if=/dev/zero of=fill bs=4096 2>/dev/null || true";
  const auto r = kestrova::testing::run_in_mount_namespace(
      setup, {kestrova::testing::kestrova_binary().string(), "config", "mode", "off"}, options);
  const std::string shown =
      "status " + std::to_string(r.exit_code) + "\n--- out\n" + r.out + "--- err\n" + r.err;
  EXPECT_NE(r.exit_code, 0) << shown;
  EXPECT_NE(r.err.find("No space left on device: '" + (h / "orchestration.json").string() +
                       "'; free space on its disk, then try again"),
            std::string::npos)
      << shown;
}

// A home below a plain file cannot be made: each command names the true
// cause, the file that is no folder, not "File exists".
TEST_F(ManageEntryTest, AHomeBelowAFileIsNotADirectory) {
  const stdfs::path file = kestrova::testing::write_text(home().root() / "afile", "");
  const std::string below = (file / "k").string();
  const auto env = home().env_with({{"KESTROVA_HOME", below}});
  const std::vector<std::vector<std::string>> commands = {
      {"memory", "stats"},         {"fleet"},
      {"doctor", "--no-probe"},    {"config", "mode", "off"},
      {"setup", "--mode", "auto"}, {"-m", "kestrova.server"},
  };
  for (const auto& words : commands) {
    const auto r = run_binary("kestrova", words, {.input = std::string("{}\n"), .env = env});
    const std::string both = r.out + r.err;
    EXPECT_NE(both.find("[Errno 20] Not a directory: '" + below + "'"), std::string::npos)
        << words[0] << "\n"
        << r;
    EXPECT_EQ(both.find("Errno 17"), std::string::npos) << words[0] << "\n" << r;
  }
  EXPECT_TRUE(stdfs::is_regular_file(file));
}

TEST_F(ManageEntryTest, RegisterLandsAnAgentOrRefusesWithStatusTwo) {
  kestrova::testing::FakeCli fakes;
  fakes.add("my-agent", {.out = "my-agent 2.0\n", .body = "[ \"$1\" = --version ] || exit 1"});
  const std::string roster = (home().dispatch_home() / "agents.json").string();
  auto refused = run_binary("kestrova", {"register", "--name", "my-agent", "--bin", "my-agent",
                                         "--capability", "security"});
  EXPECT_EQ(refused.exit_code, 2) << refused;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Register failed: Capability security changes routing trust and requires --confirm\n");
  EXPECT_FALSE(stdfs::exists(roster));

  auto landed = run_binary("kestrova", {"register", "--name", "my-agent", "--bin", "my-agent",
                                        "--capability", "coding"});
  EXPECT_EQ(landed.exit_code, 0) << landed;
  EXPECT_EQ(landed.out,
            "Kestrova 1.1.5 register configured\n"
            "  roster   configured \u2014 " +
                roster +
                "\n"
                "  mcp      my-agent skipped \u2014 no MCP-management command for this CLI; "
                "dispatch registration still landed in the user roster\n"
                "  binary   yes (my-agent 2.0)\n"
                "  mcp-in   no\n"
                "  routable yes\n"
                "  caps     general, coding\n");
  EXPECT_EQ(landed.err, "");
  EXPECT_TRUE(stdfs::exists(roster));
}

TEST_F(ManageEntryTest, AgentsListsTheRosterOfThisBuild) {
  auto text = run_binary("kestrova", {"agents"});
  EXPECT_EQ(text.exit_code, 0) << text;
  EXPECT_NE(text.out.find("             not probed\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nUser roster: " + (home().dispatch_home() / "agents.json").string()),
            std::string::npos)
      << text.out;
  auto as_json = run_binary("kestrova", {"agents", "--json"});
  EXPECT_EQ(as_json.exit_code, 0);
  EXPECT_EQ(as_json.out.rfind("[\n  {\n    \"name\": ", 0), 0u) << as_json.out;
}

TEST_F(ManageEntryTest, UnexpectedErrorsEndWithStatusOne) {
  // A policy file that is not JSON is not a refusal of reading: the entry
  // reports it as an unexpected error.
  kestrova::testing::write_text(home().home() / "orchestration.json", "{nope");
  auto r = run_binary("kestrova", {"config"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Invalid orchestration policy at "), std::string::npos) << r;
}

}  // namespace
}  // namespace kestrova::manage
