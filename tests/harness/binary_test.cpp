#include <gtest/gtest.h>

#include "support/binary.hpp"
#include "support/binary_process.hpp"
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

TEST_F(RunAs, TalksToARunningProgramLineByLine) {
  FakeCli().write("echoer",
                  "while read -r l; do echo \"got $l\"; done\n"
                  "printf 'tail'; echo bye >&2; exit 4\n");
  BinaryProcess p =
      BinaryProcess::start_as(home().bin_dir() / "echoer", "Echoer.EXE", {}, {.input = "one\n"});
  EXPECT_EQ(p.read_line(), "got one");
  EXPECT_TRUE(p.send("two\n"));
  EXPECT_EQ(p.read_line(), "got two");
  EXPECT_EQ(p.read_line(std::chrono::milliseconds(50)), std::nullopt);  // nothing more yet
  p.close_input();
  EXPECT_EQ(p.read_line(), "tail");
  EXPECT_EQ(p.read_line(), std::nullopt);
  BinaryResult r = p.finish();
  EXPECT_EQ(r.exit_code, 4) << r;
  EXPECT_EQ(r.out, "got one\ngot two\ntail");
  EXPECT_EQ(r.err, "bye\n");
  EXPECT_NE(r.command.find("Echoer.EXE"), std::string::npos);
}

TEST_F(RunAs, KillsARunningProgramThatOverstays) {
  FakeCli cli;
  cli.sleeper("hang", 30);
  BinaryProcess slow = BinaryProcess::start_as(home().bin_dir() / "hang", "hang", {});
  BinaryResult r = slow.finish(std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9) << r;

  int pid;
  {
    BinaryProcess left = BinaryProcess::start_as(home().bin_dir() / "hang", "hang", {});
    pid = left.pid();
    EXPECT_TRUE(process::pid_alive(pid));
  }
  EXPECT_FALSE(process::pid_alive(pid));

  // Writing to a program that has gone fails quietly instead of raising SIGPIPE.
  FakeCli().write("quits", "echo done\n");
  BinaryProcess quits = BinaryProcess::start_as(home().bin_dir() / "quits", "quits", {});
  EXPECT_EQ(quits.read_line(), "done");
  EXPECT_EQ(quits.read_line(), std::nullopt);
  EXPECT_FALSE(quits.send(std::string(1 << 20, 'x')));
  EXPECT_EQ(quits.finish().exit_code, 0);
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
