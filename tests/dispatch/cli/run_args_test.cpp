// The grammar of `run`: what each word sets, and every argument error as the
// real binary reports it.
#include "kestrova/dispatch/cli/run_args.hpp"

#include <gtest/gtest.h>

#include "dispatch/cli/cli_fixture.hpp"

namespace kestrova::dispatch::cli {
namespace {

using Words = std::vector<std::string>;

RunOptions parse(const Words& words) {
  return parse_run_args(words);
}

TEST(RunArgsTest, WordsSetTheirKeys) {
  const RunOptions plain = parse({"codex", "fix", "the bug"});
  EXPECT_EQ(plain.agent, "codex");
  EXPECT_EQ(plain.role, std::nullopt);
  EXPECT_EQ(plain.prompt, "fix the bug");
  EXPECT_EQ(plain.memory_mode, "auto");
  EXPECT_EQ(plain.on_limit, "stop");
  EXPECT_TRUE(plain.checks.empty() && plain.required_capabilities.empty() &&
              plain.exclude_agents.empty());
  EXPECT_FALSE(plain.write || plain.background || plain.worktree);

  const RunOptions mixed = parse(
      {"--write", "auto",         "--check", "make test",        "a",          "--model",
       "m1",      "--write",      "b",       "--check",          "lint",       "--model",
       "m2",      "--capability", "coding",  "--exclude-agent",  "x",          "--effort",
       "high",    "--cwd",        "/w",      "--memory-project", "k",          "--memory-mode",
       "off",     "--on-limit",   "handoff", "--background",     "--worktree", "-v",
       "-"});
  EXPECT_EQ(mixed.agent, "auto");
  EXPECT_EQ(mixed.prompt, "a b -v -");
  EXPECT_EQ(mixed.checks, (Words{"make test", "lint"}));
  EXPECT_EQ(mixed.model, "m2");
  EXPECT_EQ(mixed.required_capabilities, Words{"coding"});
  EXPECT_EQ(mixed.exclude_agents, Words{"x"});
  EXPECT_EQ(mixed.effort, "high");
  EXPECT_EQ(mixed.cwd, "/w");
  EXPECT_EQ(mixed.memory_project, "k");
  EXPECT_EQ(mixed.memory_mode, "off");
  EXPECT_EQ(mixed.on_limit, "handoff");
  EXPECT_TRUE(mixed.write && mixed.background && mixed.worktree);

  const RunOptions role = parse({"--role", "reviewer", "codex", "look"});
  EXPECT_EQ(role.agent, std::nullopt);
  EXPECT_EQ(role.role, "reviewer");
  EXPECT_EQ(role.prompt, "codex look");

  const RunOptions dashes = parse({"--", "codex", "--write", "--x"});
  EXPECT_EQ(dashes.agent, "codex");
  EXPECT_EQ(dashes.prompt, "--write --x");
  EXPECT_FALSE(dashes.write);
  EXPECT_EQ(parse({"--model", "--", "codex", "t"}).model, "--");

  // Only the two ends of the joined text are trimmed, Python's white space included.
  EXPECT_EQ(parse({"codex", "\u00a0 a", "", " ", "b\u3000"}).prompt, "a    b");
}

class RunArgsErrorsTest : public test::CliHome {};

TEST_F(RunArgsErrorsTest, EveryArgumentErrorEndsTheProcessWithItsMessage) {
  const std::string usage = std::string(kRunUsage) + "\n";
  const std::string unknown = " (put task text that starts with -- after a bare --)\n";
  const std::string on_limit = "--on-limit must be stop or handoff\n";
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, usage},
      {{"codex"}, usage},
      {{"--role", "reviewer"}, usage},
      {{"codex", "", "  \u00a0"}, usage},
      {{"codex", "task", "--model"}, "--model needs a value\n" + usage},
      {{"codex", "task", "--check"}, "--check needs a value\n" + usage},
      {{"codex", "task", "--model=x"}, "unknown option --model=x" + unknown + usage},
      {{"codex", "task", "--on-limit", "Stop"}, on_limit + usage},
      {{"codex", "--on-limit", "never"}, on_limit + usage},
      {{"--on-limit", "never", "codex", "t", "--bogus"},
       "unknown option --bogus" + unknown + usage},
  };
  for (const auto& [words, err] : cases) {
    Words argv{"run"};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = dispatch(argv);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, err) << r;
    EXPECT_EQ(r.out, "") << r;
  }
  EXPECT_FALSE(std::filesystem::exists(home().dispatch_home() / "jobs"));
}

}  // namespace
}  // namespace kestrova::dispatch::cli
