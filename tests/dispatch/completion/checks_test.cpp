// Review checks through the real /bin/sh.
#include "kestrova/dispatch/completion/checks.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/text.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch {
namespace {

using kestrova::testing::TempDirectory;

TEST(ReviewChecks, EachCommandGivesOneRecordInOrder) {
  TempDirectory dir;
  struct Case {
    const char* command;
    bool passed;
    std::optional<std::int64_t> exit_code;
    std::string output;
  };
  const std::string long_out(5000, 'x');
  const std::vector<Case> cases = {
      {"exit 1", false, 1, ""},
      {"echo out; echo err >&2", true, 0, "out\nerr\n"},
      {"printf 'a\\r\\nb\\rc'", true, 0, "a\nb\nc"},
      {"printf 'bad \\377 byte'", true, 0, "bad \xEF\xBF\xBD byte"},
      {"head -c 5000 /dev/zero | tr '\\0' x", true, 0, std::string(2000, 'x')},
      {"head -c 2000 /dev/zero | tr '\\0' y", true, 0, std::string(2000, 'y')},
      {"kill -9 $$", false, -9, ""},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.emplace_back(c.command);
  commands.emplace_back("exit 1");  // the same command again runs again
  const std::vector<CheckResult> results = run_checks(dir.path().string(), commands, 20000);
  ASSERT_EQ(results.size(), commands.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].name, cases[i].command);
    EXPECT_EQ(results[i].passed, cases[i].passed) << cases[i].command;
    EXPECT_EQ(results[i].exit_code, cases[i].exit_code) << cases[i].command;
    EXPECT_EQ(results[i].output, cases[i].output) << cases[i].command;
    EXPECT_FALSE(results[i].timed_out);
  }
  EXPECT_EQ(results.back().exit_code, 1);
  EXPECT_TRUE(run_checks(dir.path().string(), {}).empty());
}

TEST(ReviewChecks, TimeOutsStartFailuresAndLeftoverProcesses) {
  TempDirectory dir;
  const auto results =
      run_checks(dir.path().string(),
                 {"echo before; sleep 30", "sleep 30 > /dev/null 2>&1 & echo started; exit 0",
                  "(sleep 30; echo late) & echo quick"},
                 1500, std::chrono::milliseconds(300));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].timed_out);
  EXPECT_FALSE(results[0].exit_code);
  EXPECT_FALSE(results[0].passed);
  EXPECT_EQ(results[0].output, "before\n");
  EXPECT_GE(results[0].duration_ms, 1500);
  EXPECT_EQ(results[0].to_json().dump(),
            R"({"name":"echo before; sleep 30","passed":false,"exitCode":null,"output":"before\n",)"
            R"("durationMs":)" +
                std::to_string(results[0].duration_ms) + R"(,"timedOut":true})");
  // A background process that lets go of the output does not hold the check.
  EXPECT_TRUE(results[1].passed);
  EXPECT_EQ(results[1].output, "started\n");
  // One that keeps the pipe open is cut off after the shell ends: the shell's
  // status decides, and the leftover is killed with the check's group.
  EXPECT_TRUE(results[2].passed);
  EXPECT_EQ(results[2].output, "quick\n");
  EXPECT_LT(results[2].duration_ms, 10000);

  const auto missing = run_checks((dir / "nowhere").string(), {"true"});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].passed);
  EXPECT_FALSE(missing[0].exit_code);
  EXPECT_FALSE(missing[0].timed_out);
  EXPECT_EQ(missing[0].output.rfind("Check could not be started: ", 0), 0u) << missing[0].output;
}

}  // namespace
}  // namespace kestrova::dispatch
