// An entry the pinned host CLIs load from another scope than the user's:
// doctor quotes the one the host loads where it runs, setup mends one in the
// user's own files (Claude Code's local scope) and leaves a project's own
// file to the user with the host's command that clears it; after the step
// doctor names, the host's own listing connects.
#include <gtest/gtest.h>

#include <iostream>

#include "host_clis/real_host_clis.hpp"
#include "hosts/host_files.hpp"
#include "kestrova/base/json.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

// The host's row of `kestrova doctor --json` run in `folder`.
Json doctor_row(const BinaryResult& doctor, const std::string& cli) {
  const Json report = json::parse(doctor.out);
  for (const Json& row : report["clis"])
    if (row["cli"] == cli) return row;
  return Json::object();
}

// Claude Code's local scope overrides the user's in its project: doctor
// quotes the local entry, and a plain setup points it at this install in
// place (its keys kept, a backup first) so that Claude Code connects there.
TEST_F(RealHostClis, AClaudeLocalEntryIsJudgedAndMendedWhereItLoads) {
  const stdfs::path project = home().root() / "work" / "app";
  stdfs::create_directories(project);
  const std::string exe = (install_bin() / "kestrova").string();
  ASSERT_TRUE(kestrova({"setup", "--cli", "claude", "--no-hooks"}, false, project).ok());
  ASSERT_TRUE(cli("claude",
                  {"mcp", "add", "-s", "local", "kestrova", "-e", "MY_TOKEN=t0k", "--",
                   "/gone/bin/kestrova", "-m", "kestrova.server"},
                  project)
                  .ok());
  const BinaryResult before = cli("claude", {"mcp", "list"}, project);
  std::cout << "claude mcp list:\n" << before.out;
  ASSERT_NE(before.out.find("kestrova: /gone/bin/kestrova -m kestrova.server - \u2718"),
            std::string::npos)
      << before;

  const BinaryResult doctor = kestrova({"doctor", "--json"}, false, project);
  const Json row = doctor_row(doctor, "claude");
  EXPECT_EQ(doctor.exit_code, 1) << doctor;
  EXPECT_EQ(row["server_command"], "/gone/bin/kestrova") << row.dump(2);
  EXPECT_EQ(row["server_scope"], "local") << row.dump(2);
  const std::string plain = kestrova({"doctor"}, false, project).out;
  std::cout << "kestrova doctor:\n" << plain;
  EXPECT_NE(plain.find("the registered command /gone/bin/kestrova does not exist or is not "
                       "executable (its local-scope entry in " +
                       (user() / ".claude.json").string() +
                       ", which overrides your user-scope one here); run kestrova setup"),
            std::string::npos)
      << plain;

  const BinaryResult setup = kestrova({"setup", "--cli", "claude", "--no-hooks"}, false, project);
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_TRUE(setup.ok()) << setup;
  EXPECT_NE(setup.out.find("claude   configured"), std::string::npos) << setup;
  const Json entry = json::parse(
      read_text(user() / ".claude.json"))["projects"][project.string()]["mcpServers"]["kestrova"];
  EXPECT_EQ(entry["command"], exe) << entry;
  EXPECT_EQ(entry["env"]["MY_TOKEN"], "t0k") << entry;
  EXPECT_FALSE(hosts::testing::backups_of(user() / ".claude.json").empty());
  const BinaryResult after = cli("claude", {"mcp", "list"}, project);
  std::cout << "claude mcp list:\n" << after.out;
  EXPECT_NE(after.out.find("kestrova: " + exe + " -m kestrova.server - \u2714 Connected"),
            std::string::npos)
      << after;
  const BinaryResult healed = kestrova({"doctor", "--json"}, false, project);
  EXPECT_FALSE(doctor_row(healed, "claude").contains("server_problem")) << healed;
}

// Gemini's project settings override the user's: doctor quotes the project's
// entry, setup leaves the project's own file as it is and fails naming it and
// gemini's own command; after that command and a setup, gemini connects.
TEST_F(RealHostClis, AGeminiProjectEntryIsNamedWithTheHostsOwnCommand) {
  const stdfs::path project = home().root() / "work" / "site";
  stdfs::create_directories(project);
  const std::string exe = (install_bin() / "kestrova").string();
  ASSERT_TRUE(kestrova({"setup", "--no-hooks"}, false, project).ok());
  ASSERT_TRUE(cli("gemini",
                  {"mcp", "add", "-s", "project", "kestrova", "/gone/bin/kestrova", "-m",
                   "kestrova.server"},
                  project)
                  .ok());
  const stdfs::path file = project / ".gemini" / "settings.json";
  const std::string theirs = read_text(file);
  const BinaryResult before = cli("gemini", {"mcp", "list"}, project);
  ASSERT_NE((before.out + before.err).find("\u2717 kestrova: /gone/bin/kestrova"),
            std::string::npos)
      << before;

  const std::string step = file.string() +
                           " is the project's own file, shared through its repository, which "
                           "setup does not edit: run `gemini mcp remove -s project kestrova` in " +
                           project.string() + " (then kestrova setup), or point its command at " +
                           exe + " -m kestrova.server";
  const BinaryResult doctor = kestrova({"doctor"}, false, project);
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_EQ(doctor.exit_code, 1) << doctor;
  EXPECT_NE(doctor.out.find("FAIL: the registered command /gone/bin/kestrova does not exist"),
            std::string::npos)
      << doctor;
  EXPECT_NE(doctor.out.find(step), std::string::npos) << doctor;

  for (int run = 0; run < 2; ++run) {
    const BinaryResult setup = kestrova({"setup", "--no-hooks"}, false, project);
    std::cout << "kestrova setup:\n" << setup.out;
    EXPECT_EQ(setup.exit_code, 1) << setup;
    EXPECT_NE(setup.out.find(step), std::string::npos) << setup;
    EXPECT_EQ(setup.out.find("already_configured — PATH"), std::string::npos) << setup;
    EXPECT_EQ(read_text(file), theirs);
  }

  // The step, as doctor and setup name it.
  ASSERT_TRUE(cli("gemini", {"mcp", "remove", "-s", "project", "kestrova"}, project).ok());
  const BinaryResult setup = kestrova({"setup", "--no-hooks"}, false, project);
  EXPECT_TRUE(setup.ok()) << setup;
  const BinaryResult after = cli("gemini", {"mcp", "list"}, project);
  EXPECT_NE(
      (after.out + after.err).find("kestrova: " + exe + " -m kestrova.server (stdio) - Connected"),
      std::string::npos)
      << after;
  EXPECT_TRUE(kestrova({"doctor"}, false, project).ok());
}

// A project's .mcp.json that Claude Code loads (the folder trusted and the
// server approved, as the user's answers to its dialogs leave them) is the
// project's own file: setup leaves it, and names it and Claude Code's own
// command; after that command and a setup, Claude Code connects.
TEST_F(RealHostClis, AClaudeProjectEntryIsNamedWithTheHostsOwnCommand) {
  const stdfs::path project = home().root() / "work" / "tool";
  stdfs::create_directories(project);
  const std::string exe = (install_bin() / "kestrova").string();
  ASSERT_TRUE(kestrova({"setup", "--cli", "claude", "--no-hooks"}, false, project).ok());
  ASSERT_TRUE(cli("claude",
                  {"mcp", "add", "-s", "project", "kestrova", "--", "/gone/bin/kestrova", "-m",
                   "kestrova.server"},
                  project)
                  .ok());
  Json config = json::parse(read_text(user() / ".claude.json"));
  Json& answers = config["projects"][project.string()];
  answers["hasTrustDialogAccepted"] = true;
  answers["enabledMcpjsonServers"] = Json::array({"kestrova"});
  write_text(user() / ".claude.json", json::dump(config, json::pretty(2)) + "\n");
  const BinaryResult before = cli("claude", {"mcp", "list"}, project);
  ASSERT_NE(before.out.find("kestrova: /gone/bin/kestrova -m kestrova.server - \u2718"),
            std::string::npos)
      << before;
  const stdfs::path file = project / ".mcp.json";
  const std::string theirs = read_text(file);
  const std::string step = file.string() +
                           " is the project's own file, shared through its repository, which "
                           "setup does not edit: run `claude mcp remove kestrova -s project` in " +
                           project.string();
  const BinaryResult doctor = kestrova({"doctor"}, false, project);
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_NE(doctor.out.find("FAIL: the registered command /gone/bin/kestrova does not exist"),
            std::string::npos)
      << doctor;
  EXPECT_NE(doctor.out.find(step), std::string::npos) << doctor;
  const BinaryResult setup = kestrova({"setup", "--cli", "claude", "--no-hooks"}, false, project);
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_EQ(setup.exit_code, 1) << setup;
  EXPECT_NE(setup.out.find(step), std::string::npos) << setup;
  EXPECT_EQ(read_text(file), theirs);

  ASSERT_TRUE(cli("claude", {"mcp", "remove", "kestrova", "-s", "project"}, project).ok());
  EXPECT_TRUE(kestrova({"setup", "--cli", "claude", "--no-hooks"}, false, project).ok());
  const BinaryResult after = cli("claude", {"mcp", "list"}, project);
  EXPECT_NE(after.out.find("kestrova: " + exe + " -m kestrova.server - \u2714 Connected"),
            std::string::npos)
      << after;
}

// `setup --cli gemini` sets up the Gemini CLI, as a plain setup does when it
// finds it on PATH, and only it.
TEST_F(RealHostClis, SetupCliGeminiRegistersTheGeminiCli) {
  const std::string exe = (install_bin() / "kestrova").string();
  const BinaryResult setup = kestrova({"setup", "--cli", "gemini"});
  std::cout << "kestrova setup --cli gemini:\n" << setup.out;
  EXPECT_TRUE(setup.ok()) << setup;
  EXPECT_NE(setup.out.find("  gemini   configured"), std::string::npos) << setup;
  for (const char* other : {"  codex ", "  claude ", "  opencode "})
    EXPECT_EQ(setup.out.find(other), std::string::npos) << other << "\n" << setup;
  const BinaryResult listed = cli("gemini", {"mcp", "list"});
  EXPECT_NE((listed.out + listed.err)
                .find("kestrova: " + exe + " -m kestrova.server (stdio) - Connected"),
            std::string::npos)
      << listed;
}

}  // namespace
}  // namespace kestrova::testing
