#include <gtest/gtest.h>

#include "support/binary.hpp"
#include "support/fake_cli.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {
namespace {

class RunAs : public HomeTest {
 protected:
  // A program that shows how it was started.
  stdfs::path show() {
    return FakeCli().write("show",
                           "printf '%s|' \"${0##*/}\" \"$@\" \"$(pwd)\" \"$KESTROVA_HOME\"\n"
                           "cat\n"
                           "exit 3\n");
  }
};

TEST_F(RunAs, StartsAProgramUnderAnyFileName) {
  stdfs::path program = show();
  for (std::string name : {"show", "Kestrova-Dispatch.EXE", "kestrova-dispatch.old.exe"}) {
    for (bool copy : {false, true}) {
      BinaryResult r = run_as(program, name, {"a b", ""}, {.input = "in", .copy = copy});
      EXPECT_EQ(r.exit_code, 3) << r;
      EXPECT_EQ(r.out,
                name + "|a b||" + home().root().string() + "|" + home().home().string() + "|in")
          << r;
    }
  }
}

TEST_F(RunAs, TakesEnvironmentFolderAndTimeOut) {
  stdfs::path program = show();
  stdfs::create_directory(home().root() / "work");
  BinaryResult r = run_as(program, "show", {},
                          {.env = {{{"KESTROVA_HOME", "/x"}}}, .cwd = home().root() / "work"});
  EXPECT_EQ(r.out, "show|" + (home().root() / "work").string() + "|/x|") << r;

  FakeCli().sleeper("slow", 30);
  r = run_as(home().bin_dir() / "slow", "slow", {}, {.timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timed_out) << r;
  EXPECT_FALSE(r.ok());
}

TEST(RunAsWithoutHome, GivesAMinimalEnvironmentNotTheTestsOwn) {
  BinaryResult r = run_as("/usr/bin/env", "env", {});
  EXPECT_EQ(r.out, "PATH=/usr/bin:/bin\n") << r;
}

TEST_F(RunAs, StartsTheBuiltExecutableUnderEveryName) {
  for (std::string name : {"kestrova", "kestrova-dispatch", "kestrova-codex-hook",
                           "kestrova-claude-hook", "Kestrova-Dispatch.EXE"}) {
    BinaryResult r = run_binary(name, {"--version"});
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_GE(r.exit_code, 0) << r;  // started, and not ended by a signal
    EXPECT_NE(r.command.find(name), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::testing
