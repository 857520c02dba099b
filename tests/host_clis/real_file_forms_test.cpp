// Host files in the forms their hosts accept but a plain writer would not
// expect: Codex's dotted keys and inline tables, a UTF-8 byte-order mark.
// Setup edits them in the user's own form (or names the file and the step
// where the host itself refuses it), and afterwards the host's own listing
// shows kestrova.
#include <gtest/gtest.h>

#include <iostream>

#include "host_clis/real_host_clis.hpp"
#include "kestrova/base/json.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

// `text` with every line ended by CRLF.
std::string crlf(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
    text.insert(at, "\r");
  return text;
}

bool every_line_crlf(const std::string& text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    if (at == 0 || text[at - 1] != '\r') return false;
  return true;
}

struct CodexForm {
  const char* name;
  std::string toml;               // the user's file, its command one that is gone
  std::vector<std::string> kept;  // lines of the user's that stay byte for byte
  bool windows = false;           // written with CRLF line ends, which stay
};

// Each form Codex lists: after a plain setup the entry starts this install,
// every key and line of the user's stays, the file keeps its form (no
// [mcp_servers.kestrova] header appears where the user had none), and doctor
// no longer fails.
TEST_F(RealHostClis, ACodexEntryInEachTomlFormIsMendedInThatForm) {
  const std::string exe = (install_bin() / "kestrova").string();
  const stdfs::path file = user() / ".codex/config.toml";
  const std::vector<CodexForm> forms = {
      {"dotted at the top level",
       "# my Codex settings\nmodel = \"gpt-5.5\"\n"
       "mcp_servers.kestrova.command = \"/gone/bin/kestrova\"\n"
       "mcp_servers.kestrova.args = [\"-m\", \"kestrova.server\"]\n"
       "mcp_servers.kestrova.env = { MY_TOKEN = \"user-token\" }\n"
       "mcp_servers.kestrova.startup_timeout_sec = 40\n",
       {"# my Codex settings", "model = \"gpt-5.5\"",
        "mcp_servers.kestrova.startup_timeout_sec = 40"}},
      {"an inline table in [mcp_servers]",
       "[mcp_servers]\n"
       "kestrova = { command = \"/gone/bin/kestrova\", args = [\"-m\", \"kestrova.server\"], "
       "env = { MY_TOKEN = \"user-token\" }, startup_timeout_sec = 40 }  # mine\n"
       "\n[mcp_servers.other]\ncommand = \"other\"\n",
       {"[mcp_servers]", "[mcp_servers.other]", "command = \"other\""}},
      {"an inline env table",
       "[mcp_servers.kestrova]\ncommand = \"/gone/bin/kestrova\"\n"
       "args = [\"-m\", \"kestrova.server\"]\nstartup_timeout_sec = 40\n"
       "env = { MY_TOKEN = \"user-token\" }  # mine\n",
       {"startup_timeout_sec = 40"},
       true},
      {"dotted env keys",
       "[mcp_servers.kestrova]\ncommand = \"/gone/bin/kestrova\"\n"
       "args = [\"-m\", \"kestrova.server\"]\nenv.MY_TOKEN = \"user-token\"\n"
       "startup_timeout_sec = 40\n",
       {"env.MY_TOKEN = \"user-token\"", "startup_timeout_sec = 40"}},
  };
  for (const CodexForm& form : forms) {
    SCOPED_TRACE(form.name);
    stdfs::remove_all(user() / ".codex");
    const std::string mine = form.windows ? crlf(form.toml) : form.toml;
    write_text(file, mine);
    const BinaryResult before = cli("codex", {"mcp", "list"});
    ASSERT_TRUE(before.ok()) << before;
    ASSERT_NE(before.out.find("/gone/bin/kestrova"), std::string::npos) << before;
    const BinaryResult doctor = kestrova({"doctor"});
    EXPECT_NE(doctor.out.find("issue    codex: the registered command /gone/bin/kestrova does not "
                              "exist or is not executable; run kestrova setup\n"),
              std::string::npos)
        << doctor;

    const BinaryResult setup = kestrova({"setup", "--cli", "codex", "--no-hooks"});
    std::cout << form.name << ": kestrova setup:\n" << setup.out;
    EXPECT_TRUE(setup.ok()) << setup;
    const std::string after = read_text(file);
    std::cout << "config.toml:\n" << after;
    for (const std::string& line : form.kept)
      EXPECT_NE(after.find(line + (form.windows ? "\r\n" : "\n")), std::string::npos)
          << line << "\n"
          << after;
    EXPECT_NE(after.find("MY_TOKEN = \"user-token\""), std::string::npos) << after;
    if (form.toml.find("[mcp_servers.kestrova]") == std::string::npos) {
      EXPECT_EQ(after.find("[mcp_servers.kestrova"), std::string::npos) << after;
    }
    if (form.windows) {
      EXPECT_TRUE(every_line_crlf(after)) << after;
    }

    const BinaryResult listed = cli("codex", {"mcp", "list"});
    std::cout << "codex mcp list:\n" << listed.out;
    ASSERT_TRUE(listed.ok()) << listed;
    EXPECT_NE(listed.out.find("kestrova  " + exe + "  -m kestrova.server"), std::string::npos)
        << listed;
    const BinaryResult got = cli("codex", {"mcp", "get", "kestrova", "--json"});
    ASSERT_TRUE(got.ok()) << got;
    const Json entry = json::parse(got.out);
    EXPECT_EQ(entry["transport"]["command"], exe);
    EXPECT_EQ(entry["transport"]["env"]["MY_TOKEN"], "user-token");
    EXPECT_EQ(entry["startup_timeout_sec"], 40.0);
    EXPECT_EQ(entry["tool_timeout_sec"], 3600.0);
    const BinaryResult strict =
        cli("codex", {"app-server", "--strict-config", "--print-startup-config"});
    EXPECT_TRUE(strict.ok()) << strict;
    const BinaryResult healthy = kestrova({"doctor"});
    EXPECT_EQ(healthy.out.find("issue    codex"), std::string::npos) << healthy;
  }
}

const std::string kBom = "\xEF\xBB\xBF";

bool has_bom(const stdfs::path& file) {
  return text::starts_with(read_text(file), kBom);
}

// A UTF-8 byte-order mark: Claude Code, OpenCode and Codex accept one in
// their files (tried with each), so setup reads past it, writes the file with
// it and the host's listing connects. Gemini refuses its own settings with
// one: setup and doctor name the file and the step, and after the step the
// listing connects.
TEST_F(RealHostClis, AByteOrderMarkIsKeptWhereTheHostAcceptsItAndNamedWhereItIsRefused) {
  const std::string exe = (install_bin() / "kestrova").string();
  write_text(user() / ".claude.json", kBom + "{\"numStartups\": 3}\n");
  write_text(user() / ".claude/settings.json", kBom + "{\"env\": {\"MINE\": \"1\"}}\n");
  write_text(user() / ".codex/config.toml", kBom + "model = \"gpt-5.5\"\n");
  write_text(user() / ".config/opencode/opencode.jsonc", kBom + "{\n  // mine\n  \"mcp\": {}\n}\n");
  const BinaryResult setup =
      kestrova({"setup", "--cli", "claude", "--cli", "codex", "--cli", "opencode"});
  std::cout << "kestrova setup:\n" << setup.out << setup.err;
  EXPECT_TRUE(setup.ok()) << setup;
  EXPECT_EQ((setup.out + setup.err).find("BOM"), std::string::npos) << setup;
  for (const char* rel :
       {".claude/settings.json", ".codex/config.toml", ".config/opencode/opencode.jsonc"})
    EXPECT_TRUE(has_bom(user() / rel)) << rel << "\n" << read_text(user() / rel);
  EXPECT_NE(read_text(user() / ".claude/settings.json").find("\"MINE\": \"1\""), std::string::npos);
  EXPECT_NE(read_text(user() / ".config/opencode/opencode.jsonc").find("// mine"),
            std::string::npos);
  EXPECT_NE(read_text(user() / ".codex/config.toml").find("model = \"gpt-5.5\""),
            std::string::npos);
  const BinaryResult codex = cli("codex", {"mcp", "get", "kestrova", "--json"});
  ASSERT_TRUE(codex.ok()) << codex;
  EXPECT_EQ(json::parse(codex.out)["transport"]["command"], exe);
  const BinaryResult opencode = cli("opencode", {"mcp", "list"});
  std::cout << "opencode mcp list:\n" << opencode.out;
  EXPECT_NE(opencode.out.find("kestrova"), std::string::npos) << opencode;
  EXPECT_NE(opencode.out.find("connected"), std::string::npos) << opencode;
  const BinaryResult claude = cli("claude", {"mcp", "list"});
  std::cout << "claude mcp list:\n" << claude.out;
  EXPECT_NE(claude.out.find("kestrova: " + exe + " -m kestrova.server - \u2714 Connected"),
            std::string::npos)
      << claude;

  const stdfs::path settings = user() / ".gemini/settings.json";
  const std::string plain = read_text(settings);
  write_text(settings, kBom + plain);
  const BinaryResult refused = cli("gemini", {"mcp", "list"});
  ASSERT_FALSE(refused.ok()) << refused;
  const std::string problem = "gemini refuses " + settings.string() +
                              ": it begins with a UTF-8 byte-order mark, which gemini does not "
                              "accept; remove the mark (the first three bytes of the file), then "
                              "run kestrova setup";
  const BinaryResult gemini_setup = kestrova({"setup", "--cli", "gemini"});
  std::cout << "kestrova setup --cli gemini:\n" << gemini_setup.out;
  EXPECT_EQ(gemini_setup.exit_code, 1) << gemini_setup;
  EXPECT_NE(gemini_setup.out.find(problem), std::string::npos) << gemini_setup;
  EXPECT_EQ(gemini_setup.out.find("no MCP-management command"), std::string::npos) << gemini_setup;
  const BinaryResult doctor = kestrova({"doctor"});
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_NE(doctor.out.find("issue    gemini: " + problem), std::string::npos) << doctor;
  EXPECT_EQ(doctor.out.find("MCP registration unsupported"), std::string::npos) << doctor;
  // The step, then setup and gemini agree.
  write_text(settings, plain);
  const BinaryResult again = kestrova({"setup", "--cli", "gemini"});
  EXPECT_TRUE(again.ok()) << again;
  const BinaryResult listed = cli("gemini", {"mcp", "list"});
  EXPECT_NE((listed.out + listed.err)
                .find("kestrova: " + exe + " -m kestrova.server (stdio) - Connected"),
            std::string::npos)
      << listed;
}

// A byte that is not UTF-8 in Codex's file: Codex's own reason, which names
// the file and the place, is what setup and doctor say.
TEST_F(RealHostClis, ABadByteInCodexsFileIsSaidWithCodexsReason) {
  const stdfs::path file = user() / ".codex/config.toml";
  write_text(file, "model = \"gpt\xff\"\n");
  const BinaryResult listed = cli("codex", {"mcp", "list"});
  ASSERT_FALSE(listed.ok()) << listed;
  const std::string reason = "Failed to read config file " + file.string() +
                             ": invalid utf-8 sequence of 1 bytes from index 12";
  ASSERT_NE(listed.err.find(reason), std::string::npos) << listed;
  const BinaryResult setup = kestrova({"setup", "--cli", "codex"});
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_EQ(setup.exit_code, 1) << setup;
  EXPECT_NE(setup.out.find(reason), std::string::npos) << setup;
  const BinaryResult doctor = kestrova({"doctor"});
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_NE(doctor.out.find(reason), std::string::npos) << doctor;
  EXPECT_EQ(read_text(file), "model = \"gpt\xff\"\n");
}

// A host file linked into a dotfiles folder stays a link: gemini's own add
// replaces the link by a plain file, and setup puts the result into the
// link's target and the link back; where doctor's question made gemini do so,
// doctor says it with the step. The other hosts' files, written by their
// own commands or by setup, stay links too.
TEST_F(RealHostClis, ALinkedHostFileStaysALink) {
  const std::string exe = (install_bin() / "kestrova").string();
  const stdfs::path dotfiles = user() / "dotfiles";
  struct Linked {
    const char* rel;
    const char* name;
  } linked[] = {{".gemini/settings.json", "gemini.json"},
                {".codex/config.toml", "codex.toml"},
                {".claude.json", "claude.json"},
                {".claude/settings.json", "claude-settings.json"},
                {".config/opencode/opencode.json", "opencode.json"}};
  for (const Linked& l : linked) {
    const stdfs::path at = user() / l.rel;
    const std::string content =
        stdfs::exists(at) ? read_text(at)
                          : (text::ends_with(l.rel, ".toml") ? std::string("model = \"m\"\n")
                                                             : std::string("{}\n"));
    stdfs::remove(at);
    write_text(dotfiles / l.name, content);
    stdfs::create_directories(at.parent_path());
    stdfs::create_symlink(dotfiles / l.name, at);
  }
  // Gemini migrates the settings the test's user wrote on any command, its
  // listing too: doctor, which asks it, says what became of the link and the
  // step, which the user then takes.
  const stdfs::path settings = user() / ".gemini/settings.json";
  const BinaryResult asked = kestrova({"doctor"});
  std::cout << "kestrova doctor:\n" << asked.out;
  EXPECT_NE(asked.out.find("issue    gemini: gemini replaced the link " + settings.string() +
                           " (to " + (dotfiles / "gemini.json").string() +
                           ") by a plain file when asked for its list, so " +
                           (dotfiles / "gemini.json").string() +
                           " no longer holds its settings: move " + settings.string() + " over " +
                           (dotfiles / "gemini.json").string() + " and link it again (ln -s " +
                           (dotfiles / "gemini.json").string() + " " + settings.string() + ")"),
            std::string::npos)
      << asked;
  ASSERT_FALSE(stdfs::is_symlink(settings));
  stdfs::rename(settings, dotfiles / "gemini.json");
  stdfs::create_symlink(dotfiles / "gemini.json", settings);
  const BinaryResult setup = kestrova(
      {"setup", "--cli", "claude", "--cli", "codex", "--cli", "opencode", "--cli", "gemini"});
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_TRUE(setup.ok()) << setup;
  for (const Linked& l : linked) {
    EXPECT_TRUE(stdfs::is_symlink(user() / l.rel)) << l.rel;
    EXPECT_EQ(stdfs::read_symlink(user() / l.rel), dotfiles / l.name) << l.rel;
  }
  EXPECT_NE(read_text(dotfiles / "gemini.json").find(exe), std::string::npos)
      << read_text(dotfiles / "gemini.json");
  EXPECT_NE(read_text(dotfiles / "codex.toml").find(exe), std::string::npos);
  EXPECT_NE(read_text(dotfiles / "opencode.json").find(exe), std::string::npos);
  EXPECT_NE(read_text(dotfiles / "claude-settings.json").find("kestrova"), std::string::npos);
  expect_hosts_accept(install_bin() / "kestrova");
  // Only Codex's own trust of new hooks, which the user gives in Codex, is left.
  const BinaryResult doctor = kestrova({"doctor"});
  for (const std::string& line : text::split(doctor.out, "\n"))
    if (line.find("  issue ") != std::string::npos) {
      EXPECT_NE(line.find("Codex has not trusted the Kestrova hooks yet"), std::string::npos)
          << doctor;
    }
}

}  // namespace
}  // namespace kestrova::testing
