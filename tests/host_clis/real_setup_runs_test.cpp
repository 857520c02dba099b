// Whole setup runs against the pinned host CLIs: a file a host's own command
// rewrites during the run gets one backup, of what the user had; two setups
// started at once both end true.
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "host_clis/real_host_clis.hpp"
#include "hosts/host_files.hpp"
#include "kestrova/base/json.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

// `codex mcp add` rewrites config.toml, then setup edits it (variables,
// time-out, approval): one backup, holding the user's own file.
TEST_F(RealHostClis, OneBackupPerFilePerRunOfWhatTheUserHad) {
  const stdfs::path file = user() / ".codex" / "config.toml";
  const std::string mine = "# mine\nmodel = \"gpt-5\"\n";
  write_text(file, mine);
  const BinaryResult setup = kestrova({"setup", "--cli", "codex", "--no-hooks"});
  std::cout << "kestrova setup:\n" << setup.out;
  ASSERT_TRUE(setup.ok()) << setup;
  const std::vector<stdfs::path> backups = hosts::testing::backups_of(file);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), mine);
  EXPECT_NE(setup.out.find("  backup   " + backups[0].string()), std::string::npos) << setup;
}

// Two setups at once: one waits for the other and then finds its work done,
// so neither fails on an entry the other just added.
TEST_F(RealHostClis, TwoSetupsAtOnceBothEndTrue) {
  const std::vector<std::string> args{"setup", "--cli", "codex", "--cli", "claude", "--no-hooks"};
  std::future<BinaryResult> other = std::async(std::launch::async, [&] { return kestrova(args); });
  const BinaryResult mine = kestrova(args);
  const BinaryResult theirs = other.get();
  for (const BinaryResult* run : {&mine, &theirs}) {
    std::cout << "kestrova setup:\n" << run->out;
    EXPECT_TRUE(run->ok()) << *run;
    EXPECT_EQ(run->out.find("already exists"), std::string::npos) << *run;
  }
  const std::string exe = (install_bin() / "kestrova").string();
  const BinaryResult claude = cli("claude", {"mcp", "list"});
  EXPECT_NE(claude.out.find("kestrova: " + exe + " -m kestrova.server - \u2714 Connected"),
            std::string::npos)
      << claude;
  const BinaryResult codex = cli("codex", {"mcp", "get", "kestrova", "--json"});
  ASSERT_TRUE(codex.ok()) << codex;
  EXPECT_EQ(json::parse(codex.out)["transport"]["command"], exe) << codex;
}

}  // namespace
}  // namespace kestrova::testing
