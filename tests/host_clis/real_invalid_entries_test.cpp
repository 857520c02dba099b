// Entries the pinned host CLIs refuse or cannot start while their files look
// fine: Claude Code skipping an entry as invalid, OpenCode listing one as
// failed. Doctor says what the host says with the step; setup mends what it
// owns and names the user's key it cannot; after the step, the host's own
// listing connects.
#include <gtest/gtest.h>

#include <iostream>

#include "host_clis/real_host_clis.hpp"
#include "kestrova/base/json.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

void set_claude_entry_key(const stdfs::path& file, const std::string& key, const Json& value) {
  Json doc = json::parse(read_text(file));
  if (value.is_null())
    doc["mcpServers"]["kestrova"].erase(key);
  else
    doc["mcpServers"]["kestrova"][key] = value;
  write_text(file, json::dump(doc, json::pretty(2)) + "\n");
}

// A key of the user's that Claude Code refuses: doctor and setup name it and
// setup fails, never "already exists"; once the user fixes it, setup and
// Claude Code agree. A key Kestrova owns that Claude Code refuses is mended
// by a plain setup.
TEST_F(RealHostClis, AClaudeEntrySkippedAsInvalidIsNamedOrMended) {
  const std::string exe = (install_bin() / "kestrova").string();
  const stdfs::path file = user() / ".claude.json";
  ASSERT_TRUE(kestrova({"setup", "--cli", "claude", "--no-hooks"}).ok());
  set_claude_entry_key(file, "timeout", "two hours");
  const BinaryResult listed = cli("claude", {"mcp", "list"});
  std::cout << "claude mcp list:\n" << listed.out;
  const std::string reason = "timeout: expected number, received string";
  ASSERT_NE(listed.out.find(reason), std::string::npos) << listed;

  const std::string problem =
      "claude skips its kestrova entry in " + file.string() + " as invalid: " + reason;
  const std::string step =
      "the key timeout of that entry is yours, not Kestrova's: fix it as claude says or remove "
      "it, then run kestrova setup";
  const BinaryResult doctor = kestrova({"doctor"});
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_NE(doctor.out.find("  claude   configured \u2014 FAIL: " + problem), std::string::npos)
      << doctor;
  EXPECT_NE(doctor.out.find("issue    claude: " + problem + "; " + step), std::string::npos)
      << doctor;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "--cli", "claude", "--no-hooks"},
        std::vector<std::string>{"setup", "--cli", "claude", "--no-hooks", "--force"}}) {
    const BinaryResult setup = kestrova(args);
    std::cout << "kestrova " << text::join(args, " ") << ":\n" << setup.out;
    EXPECT_EQ(setup.exit_code, 1) << setup;
    EXPECT_NE(setup.out.find("claude   error \u2014 " + problem + "; " + step), std::string::npos)
        << setup;
    EXPECT_EQ(setup.out.find("already exists"), std::string::npos) << setup;
  }

  // The user's step, then a key that is Kestrova's, which setup mends.
  set_claude_entry_key(file, "timeout", nullptr);
  set_claude_entry_key(file, "args", "-m kestrova.server");
  ASSERT_NE(cli("claude", {"mcp", "list"}).out.find("args: expected array"), std::string::npos);
  const BinaryResult doctor_args = kestrova({"doctor"});
  EXPECT_NE(doctor_args.out.find("args: expected array, received string; run kestrova setup"),
            std::string::npos)
      << doctor_args;
  const BinaryResult setup = kestrova({"setup", "--cli", "claude", "--no-hooks"});
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_TRUE(setup.ok()) << setup;
  const BinaryResult after = cli("claude", {"mcp", "list"});
  EXPECT_NE(after.out.find("kestrova: " + exe + " -m kestrova.server - \u2714 Connected"),
            std::string::npos)
      << after;
}

// OpenCode's own listing is asked, not only its file: an entry it lists as
// failed is doctor's failure, and setup mends it until OpenCode connects.
TEST_F(RealHostClis, AnOpenCodeEntryItListsFailedIsReportedAndMended) {
  const std::string exe = (install_bin() / "kestrova").string();
  ASSERT_TRUE(kestrova({"setup", "--cli", "opencode", "--no-hooks"}).ok());
  const stdfs::path file = user() / ".config/opencode/opencode.jsonc";
  std::string text = read_text(file);
  const std::size_t at = text.find("\"" + exe + "\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, exe.size() + 2, "\"/bin/false\"");
  write_text(file, text);
  const BinaryResult failing = cli("opencode", {"mcp", "list"});
  std::cout << "opencode mcp list:\n" << failing.out;
  ASSERT_NE(failing.out.find("failed"), std::string::npos) << failing;

  const BinaryResult doctor = kestrova({"doctor"});
  std::cout << "kestrova doctor:\n" << doctor.out;
  EXPECT_EQ(doctor.exit_code, 1) << doctor;
  EXPECT_NE(doctor.out.find("  opencode configured \u2014 FAIL: its MCP listing reports the entry "
                            "failing: "),
            std::string::npos)
      << doctor;
  EXPECT_NE(doctor.out.find("issue    opencode: its MCP listing reports the entry failing: "),
            std::string::npos)
      << doctor;

  const BinaryResult setup = kestrova({"setup", "--cli", "opencode", "--no-hooks"});
  std::cout << "kestrova setup:\n" << setup.out;
  EXPECT_TRUE(setup.ok()) << setup;
  EXPECT_NE(setup.out.find("opencode configured"), std::string::npos) << setup;
  const BinaryResult after = cli("opencode", {"mcp", "list"});
  const std::size_t line = after.out.find("kestrova");
  ASSERT_NE(line, std::string::npos) << after;
  EXPECT_NE(after.out.substr(line, after.out.find('\n', line) - line).find("connected"),
            std::string::npos)
      << after;
  EXPECT_TRUE(kestrova({"doctor"}).out.find("issue    opencode") == std::string::npos);
}

}  // namespace
}  // namespace kestrova::testing
