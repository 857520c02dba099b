#include <gtest/gtest.h>

#include "kestrova/base/process.hpp"
#include "support/fake_cli.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {
namespace {

class FakeCliTest : public HomeTest {
 protected:
  process::RunResult run(const std::vector<std::string>& argv, std::optional<std::string> input,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    process::RunOptions options;
    options.env = env();
    options.cwd = home().root().string();
    options.input = std::move(input);
    options.timeout = timeout;
    return process::run(argv, options);
  }
  FakeCli cli;
};

TEST_F(FakeCliTest, PrintsExitsAndRecordsEachCall) {
  cli.add("agent", {.out = "it's \"out\"\n$HOME\n",
                    .err = "warn\n",
                    .exit_code = 7,
                    .record_env = {"KESTROVA_HOME", "UNSET_ONE"}});
  auto first = run({"agent", "a b", "", "line\nbreak", "'q'"}, "stdin bytes\n");
  EXPECT_EQ(first.exit_code, 7);
  EXPECT_EQ(first.out, "it's \"out\"\n$HOME\n");
  EXPECT_EQ(first.err, "warn\n");
  run({"agent"}, std::nullopt);

  auto calls = cli.calls("agent");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"a b", "", "line\nbreak", "'q'"}));
  EXPECT_EQ(calls[0].input, "stdin bytes\n");
  EXPECT_EQ(calls[0].cwd, home().root().string());
  EXPECT_EQ(calls[0].env,
            (std::map<std::string, std::string>{{"KESTROVA_HOME", home().home().string()}}));
  EXPECT_TRUE(calls[1].args.empty());
  EXPECT_EQ(calls[1].input, "");
  EXPECT_TRUE(cli.calls("other").empty());
}

TEST_F(FakeCliTest, ShorthandsAndRawScripts) {
  cli.print("tool", "v1.2\n", 2);
  cli.write("raw", "echo \"$#:$1\"\n");
  auto r = run({"tool", "--version"}, std::nullopt);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "v1.2\n");
  EXPECT_EQ(run({"raw", "x"}, std::nullopt).out, "1:x\n");
  EXPECT_EQ(cli.calls("tool").at(0).args, std::vector<std::string>{"--version"});

  cli.sleeper("hang", 30);
  auto slow = run({"hang"}, std::nullopt, std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);
}

}  // namespace
}  // namespace kestrova::testing
