// The built program's setup, register and doctor rows where a host cannot
// take the registration as asked: a registration that failed (no hooks for
// that host), the Grok CLI on npm (registered by hand, per project), a host
// file setup refuses to write through (named by doctor too).
#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"

namespace kestrova::hosts {
namespace {

namespace stdfs = std::filesystem;

using kestrova::testing::BinaryOptions;
using kestrova::testing::BinaryResult;
using kestrova::testing::FakeCli;
using kestrova::testing::FakeScript;
using kestrova::testing::HomeTest;
using kestrova::testing::kestrova_binary;
using kestrova::testing::read_text;
using kestrova::testing::run_as;
using kestrova::testing::run_binary;
using kestrova::testing::write_text;

class SetupRows : public HomeTest {
 protected:
  stdfs::path user() { return home().user_home(); }

  BinaryResult kestrova(const std::vector<std::string>& args,
                        const std::optional<stdfs::path>& cwd = std::nullopt) {
    BinaryOptions options;
    options.cwd = cwd;
    return run_binary("kestrova", args, options);
  }

  static std::string row_line(const std::string& out, const std::string& label) {
    for (const std::string& line : text::splitlines(out))
      if (text::starts_with(line, "  " + label + " ")) return line;
    return "";
  }

  FakeCli fakes;
};

// A host whose registration ends in an error row gets no hooks, and its hook
// row says why; the host whose registration took gets its hooks.
TEST_F(SetupRows, NoHooksForAHostWhoseRegistrationFailed) {
  FakeScript codex;
  codex.read_stdin = false;
  codex.body =
      "case \"$1 $2\" in\n  'mcp list') echo '[]';;\n"
      "  'mcp add') echo 'Error: failed to write config.toml' >&2; exit 1;;\nesac\n";
  fakes.add("codex", codex);
  FakeScript claude;
  claude.read_stdin = false;
  claude.body =
      "case \"$1 $2\" in\n  'mcp list') [ -f \"$0.added\" ] && echo 'kestrova: k - "
      "\xe2\x9c\x94 Connected';;\n  'mcp add') touch \"$0.added\";;\nesac\n";
  fakes.add("claude", claude);
  const BinaryResult setup = kestrova({"setup", "--cli", "codex", "--cli", "claude"});
  EXPECT_EQ(setup.exit_code, 1) << setup;
  EXPECT_EQ(row_line(setup.out, "codex"),
            "  codex    error \u2014 Error: failed to write config.toml")
      << setup;
  EXPECT_EQ(row_line(setup.out, "codex-hook"),
            "  codex-hook skipped \u2014 codex has no Kestrova MCP entry (its row says error), so "
            "its hooks were not written; the kestrova setup that registers it adds them")
      << setup;
  EXPECT_FALSE(stdfs::exists(user() / ".codex/hooks.json"));
  // Nothing asks the user to trust hooks that were not written.
  EXPECT_EQ(setup.out.find("run /hooks"), std::string::npos) << setup;
  EXPECT_EQ(row_line(setup.out, "claude"), "  claude   configured") << setup;
  EXPECT_TRUE(text::starts_with(row_line(setup.out, "claude-hook"), "  claude-hook configured"))
      << setup;
  EXPECT_NE(read_text(user() / ".claude/settings.json").find("kestrova"), std::string::npos);

  // A listing that fails stops the registration before any add: a dry run
  // knows it then, and answers as the real run.
  codex.body =
      "case \"$1 $2\" in\n  'mcp list') echo 'Error: invalid config.toml' >&2; exit 1;;\nesac\n";
  fakes.add("codex", codex);
  const BinaryResult dry = kestrova({"setup", "--cli", "codex", "--dry-run"});
  EXPECT_EQ(row_line(dry.out, "codex"), "  codex    error \u2014 Error: invalid config.toml")
      << dry;
  EXPECT_TRUE(text::starts_with(row_line(dry.out, "codex-hook"), "  codex-hook skipped")) << dry;
}

// The Grok CLI on npm: no `mcp list --json`, servers only from the project's
// .grok/settings.json, an `mcp add -a` that cannot take "-m". A stand-in
// behaves so: `mcp add-json <name> <json>` writes the project's file, `mcp
// list` reads only that file, and `mcp add ... -a -m ...` leaves "args": true,
// after which the listing crashes.
void add_npm_grok(const FakeCli& fakes) {
  FakeScript grok;
  grok.read_stdin = false;
  grok.body =
      "f=.grok/settings.json\n"
      "case \"$1 $2\" in\n"
      "  'mcp list')\n"
      "    [ \"$3\" = --json ] && { echo \"error: unknown option '--json'\" >&2; exit 1; }\n"
      "    [ -f \"$f\" ] || { echo 'No MCP servers configured'; exit 0; }\n"
      "    grep -q '\"args\": *true' \"$f\" && { echo 'TypeError: (server.transport.args || "
      "[]).join is not a function' >&2; exit 1; }\n"
      "    echo 'Configured MCP servers:'; echo; echo \"kestrova: \xe2\x9c\x97 Disconnected\";"
      " exit 0;;\n"
      "  'mcp add-json') mkdir -p .grok; printf '{\"mcpServers\": {\"%s\": {\"name\": \"%s\", "
      "\"transport\": %s}}}\\n' \"$3\" \"$3\" \"$4\" > \"$f\"; echo \"Added MCP server: $3\";"
      " exit 0;;\n"
      "  'mcp add') echo \"error: unknown option '$3'\" >&2; exit 1;;\n"
      "esac\n"
      "[ \"$1\" = --version ] && { echo '0.0.34'; exit 0; }\nexit 1\n";
  fakes.add("grok", grok);
}

// Setup's and register's row for that grok name a command that works; doctor
// counts the entry only where grok loads it and otherwise says it cannot
// verify it.
TEST_F(SetupRows, GrokIsRegisteredByHandWhereItLoadsItsServers) {
  add_npm_grok(fakes);
  const stdfs::path project = home().root() / "project";
  stdfs::create_directories(project);
  const BinaryResult setup = kestrova({"setup", "--cli", "grok"}, project);
  EXPECT_EQ(setup.exit_code, 0) << setup;
  const std::string row = row_line(setup.out, "grok");
  const std::string lead =
      "  grok     manual_setup \u2014 this grok does not support `mcp list --json` (error: unknown "
      "option '--json'); register kestrova in it by hand: in each project you use grok in, run ";
  const std::string tail =
      " (this grok loads MCP servers only from the project's .grok/settings.json)";
  ASSERT_TRUE(text::starts_with(row, lead) && text::ends_with(row, tail)) << setup;
  const std::string command = row.substr(lead.size(), row.size() - lead.size() - tail.size());

  // `kestrova register` gives the same row and succeeds.
  const BinaryResult registered =
      kestrova({"register", "--name", "grok", "--bin", "grok", "--json"}, project);
  EXPECT_EQ(registered.exit_code, 0) << registered;
  const json::Json report = json::parse(registered.out);
  EXPECT_EQ(report["mcp"]["action"], "manual_setup") << registered.out;
  EXPECT_EQ("  grok     manual_setup \u2014 " + report["mcp"]["detail"].get<std::string>(), row);

  // The step as the row gives it, run by the user in the project.
  const std::vector<std::string> argv = text::shlex_split(command);
  ASSERT_EQ(argv.size(), 5u) << command;
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"grok", "mcp", "add-json", "kestrova"}));
  const json::Json entry = json::parse(argv[4]);
  EXPECT_EQ(entry["command"], kestrova_binary().string());
  EXPECT_EQ(entry["args"], json::Json::array({"-m", "kestrova.server"}));
  EXPECT_EQ(entry["env"]["KESTROVA_CALLER_CLI"], "grok");
  BinaryOptions in_project;
  in_project.cwd = project;
  const stdfs::path grok = fakes.bin_dir() / "grok";
  ASSERT_TRUE(
      run_as(grok, "grok", std::vector<std::string>(argv.begin() + 1, argv.end()), in_project)
          .ok());
  const BinaryResult listed = run_as(grok, "grok", {"mcp", "list"}, in_project);
  EXPECT_TRUE(listed.ok()) << listed;
  EXPECT_NE(listed.out.find("kestrova: "), std::string::npos) << listed;

  // Doctor in the project counts it; from the home folder, where grok lists
  // nothing, it cannot verify the entry, though the user's settings name it.
  json::Json doctor = json::parse(kestrova({"doctor", "--json"}, project).out);
  json::Json grok_row;
  for (const json::Json& r : doctor["clis"])
    if (r["cli"] == "grok") grok_row = r;
  EXPECT_EQ(grok_row["configured"], true) << grok_row.dump(2);
  EXPECT_EQ(grok_row["detail"], "registered by hand in " +
                                    (project / ".grok/settings.json").string() +
                                    ", which grok loads here");
  for (const json::Json& w : doctor["warnings"])
    EXPECT_FALSE(text::starts_with(w.get<std::string>(), "grok: ")) << w;

  write_text(user() / ".grok/settings.json", read_text(project / ".grok/settings.json"));
  EXPECT_NE(run_as(grok, "grok", {"mcp", "list"}).out.find("No MCP servers configured"),
            std::string::npos);
  doctor = json::parse(kestrova({"doctor", "--json"}).out);
  for (const json::Json& r : doctor["clis"])
    if (r["cli"] == "grok") grok_row = r;
  EXPECT_EQ(grok_row["configured"], false) << grok_row.dump(2);
  bool warned = false;
  for (const json::Json& w : doctor["warnings"])
    warned = warned || text::starts_with(w.get<std::string>(),
                                         "grok: Kestrova cannot verify its entry here: " +
                                             (user() / ".grok/settings.json").string() +
                                             " names kestrova, but this grok loads MCP servers "
                                             "only from the project's .grok/settings.json");
  EXPECT_TRUE(warned) << doctor["warnings"].dump(2);
}

// A host file setup refuses to write through is named by doctor, with the
// step that clears it; once taken, setup writes and doctor is quiet on it.
TEST_F(SetupRows, DoctorNamesTheHostFileSetupRefuses) {
  fakes.add("opencode", {});
  const stdfs::path dir = user() / ".config/opencode";
  stdfs::create_directories(dir);
  const stdfs::path link = dir / "opencode.json";
  const stdfs::path target = user() / "dotfiles/opencode.json";
  stdfs::create_symlink(target, link);

  const BinaryResult setup = kestrova({"setup", "--cli", "opencode"});
  EXPECT_EQ(setup.exit_code, 1) << setup;
  EXPECT_NE(setup.out.find(link.string() + " is a symbolic link to " + target.string() +
                           ", which does not exist; nothing was written"),
            std::string::npos)
      << setup;
  const std::string problem =
      "opencode: " + link.string() + " is a symbolic link to " + target.string() +
      ", which does not exist; setup refuses to write through it: remove the link or create the "
      "file it points to, then run kestrova setup";
  json::Json doctor = json::parse(kestrova({"doctor", "--json"}).out);
  EXPECT_EQ(doctor["ok"], false);
  EXPECT_NE(std::find(doctor["issues"].begin(), doctor["issues"].end(), json::Json(problem)),
            doctor["issues"].end())
      << doctor["issues"].dump(2);
  const BinaryResult text_report = kestrova({"doctor"});
  EXPECT_NE(text_report.out.find("  issue    " + problem + "\n"), std::string::npos) << text_report;

  // A folder where the file should be is refused and named alike.
  stdfs::remove(link);
  stdfs::create_directories(dir / "opencode.jsonc");
  doctor = json::parse(kestrova({"doctor", "--json"}).out);
  EXPECT_NE(std::find(doctor["issues"].begin(), doctor["issues"].end(),
                      json::Json("opencode: " + (dir / "opencode.jsonc").string() +
                                 " is not a regular file; setup refuses to replace it: move it "
                                 "out of the way, then run kestrova setup")),
            doctor["issues"].end())
      << doctor["issues"].dump(2);
  stdfs::remove(dir / "opencode.jsonc");

  // The step taken: the file the link points to is created.
  stdfs::create_symlink(target, link);
  write_text(target, "{}\n");
  EXPECT_TRUE(kestrova({"setup", "--cli", "opencode"}).ok());
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_NE(read_text(target).find("kestrova"), std::string::npos);
  doctor = json::parse(kestrova({"doctor", "--json"}).out);
  for (const json::Json& issue : doctor["issues"])
    EXPECT_EQ(issue.get<std::string>().find("symbolic link"), std::string::npos) << issue;

  // The hooks file of a configured host is judged alike.
  FakeScript claude;
  claude.read_stdin = false;
  claude.body = "case \"$1 $2\" in\n  'mcp list') echo 'kestrova: k';;\nesac\n";
  fakes.add("claude", claude);
  const stdfs::path settings = user() / ".claude/settings.json";
  stdfs::create_directories(settings.parent_path());
  stdfs::create_symlink(user() / "dotfiles/claude-settings.json", settings);
  doctor = json::parse(kestrova({"doctor", "--json"}).out);
  EXPECT_NE(std::find(doctor["issues"].begin(), doctor["issues"].end(),
                      json::Json("claude: " + settings.string() + " is a symbolic link to " +
                                 (user() / "dotfiles/claude-settings.json").string() +
                                 ", which does not exist; setup refuses to write through it: "
                                 "remove the link or create the file it points to, then run "
                                 "kestrova setup")),
            doctor["issues"].end())
      << doctor["issues"].dump(2);
}

}  // namespace
}  // namespace kestrova::hosts
