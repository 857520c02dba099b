// Real processes: liveness, names, start times, tree kills and detached starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "support/eventually.hpp"
#include "support/fake_cli.hpp"
#include "support/file_mode.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::HomeTest;

using kestrova::testing::mode_of;

using kestrova::testing::eventually;

class ProcTest : public HomeTest {
 protected:
  stdfs::path log(const char* name = "out.log") { return home().root() / "logs" / name; }
  // Starts `script` under /bin/sh as a detached process.
  BackgroundSpawn sh(const std::string& script) {
    BackgroundSpawn s = spawn_background("/bin/sh", {"-c", script}, std::nullopt, log(), log());
    pids_.push_back(s.pid);
    return s;
  }
  void TearDown() override {
    for (int pid : pids_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
  std::vector<int> pids_;
};

TEST_F(ProcTest, AbsentPidsAnswerAtOnce) {
  for (std::optional<int> pid :
       {std::optional<int>(), std::optional<int>(0), std::optional<int>(-5)}) {
    EXPECT_FALSE(is_alive(pid));
    EXPECT_EQ(process_name(pid), std::nullopt);
    EXPECT_TRUE(kill_tree(pid));
  }
}

TEST_F(ProcTest, LiveProcessNameStartTimeAndAReapedOne) {
  BackgroundSpawn s = spawn_background("/bin/sleep", {"30"}, std::nullopt, log(), log());
  pids_.push_back(s.pid);
  EXPECT_EQ(s.spawned_name, "sleep");
  EXPECT_TRUE(is_alive(s.pid));
  EXPECT_EQ(process_name(s.pid), "sleep");  // the exec'd program, not our copy
  ASSERT_TRUE(s.start_time);
  EXPECT_EQ(process_start_time(s.pid), s.start_time);
  EXPECT_TRUE(same_process(s.pid, "sleep", s.start_time));
  EXPECT_FALSE(same_process(s.pid, "sleep", *s.start_time + 1));
  // The start time is the identity; the name is asked only without one.
  EXPECT_TRUE(same_process(s.pid, "node", s.start_time));
  EXPECT_FALSE(same_process(s.pid, "node", std::nullopt));
  EXPECT_TRUE(same_process(s.pid, "sleep", std::nullopt));

  // Killed but not yet reaped by us: already dead.
  EXPECT_TRUE(kill_tree(s.pid));
  EXPECT_FALSE(is_alive(s.pid));
  EXPECT_TRUE(posix_process_group_dead(s.pid));
  ::waitpid(s.pid, nullptr, 0);
  EXPECT_FALSE(is_alive(s.pid));
  EXPECT_EQ(process_name(s.pid), std::nullopt);
  EXPECT_TRUE(kill_tree(s.pid));

  // A process that names itself with a slash is known by the last component.
  stdfs::path ready = home().root() / "renamed";
  BackgroundSpawn r = sh("printf 'Worker/Node' > /proc/$$/comm; : > " + ready.string() +
                         "; while :; do sleep 1; done");
  for (int i = 0; i < 500 && !stdfs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(process_name(r.pid), "node");
  EXPECT_TRUE(kill_tree(r.pid));
}

TEST_F(ProcTest, AProcessThatJustEndedIsGoneNeverAnError) {
  // Its /proc files vanish under the reader: a file opened while the process
  // lived fails to read once it is reaped.
  process::Child::Options quiet;
  quiet.pipe_stdin = false;
  quiet.pipe_output = false;
  for (int round = 0; round < 300; ++round) {
    process::Child child = process::Child::start({"/bin/true"}, quiet);
    std::atomic<bool> reaped{false};
    std::thread reaper([&] {
      child.wait();
      reaped = true;
    });
    std::string error;
    while (!reaped && error.empty()) {
      try {
        process_start_time(child.pid());
        process_name(child.pid());
        is_alive(child.pid());
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    reaper.join();
    ASSERT_EQ(error, "") << "round " << round;
  }
}

TEST_F(ProcTest, TreeKillTakesAGrandchildThatIgnoresSigterm) {
  stdfs::path pidfile = home().root() / "grandchild.pid";
  BackgroundSpawn s =
      sh("sh -c 'trap \"\" TERM; echo $$ > " + pidfile.string() + "; exec sleep 30' & wait");
  ASSERT_TRUE(eventually([&] { return fs::read_file_if_exists(pidfile).value_or("").size() > 1; }));
  int grandchild = std::stoi(fs::read_file(pidfile));
  pids_.push_back(grandchild);
  ::kill(grandchild, SIGTERM);
  EXPECT_TRUE(is_alive(grandchild));
  EXPECT_FALSE(posix_process_group_dead(s.pid));
  EXPECT_TRUE(kill_tree(s.pid));
  EXPECT_TRUE(eventually([&] { return !is_alive(grandchild); }));
  ::waitpid(s.pid, nullptr, 0);
  EXPECT_TRUE(posix_process_group_dead(s.pid));
}

TEST_F(ProcTest, TreeKillOfAPidThatLeadsNoGroup) {
  // The child of a detached shell shares the shell's group, so its pid names no group.
  stdfs::path pidfile = home().root() / "member.pid";
  sh("sleep 30 & echo $! > " + pidfile.string() + "; wait");
  ASSERT_TRUE(eventually([&] { return fs::read_file_if_exists(pidfile).value_or("").size() > 1; }));
  int member = std::stoi(fs::read_file(pidfile));
  EXPECT_TRUE(is_alive(member));
  EXPECT_TRUE(kill_tree(member));
}

TEST_F(ProcTest, PsFallbackNameRules) {
  kestrova::testing::FakeCli cli;
  struct Case {
    const char* script;
    std::optional<std::string> name;
  } cases[] = {
      {"printf '/usr/local/bin/Node\\n'", "node"},
      {"printf '  \\n'", std::nullopt},
      {"echo node; exit 1", std::nullopt},
      {"printf 'Agent-\\377'", "agent-\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    cli.write("ps", c.script);
    EXPECT_EQ(detail::ps_process_name(4242, home().env()), c.name) << c.script;
  }
  cli.write("ps", "sleep 5");
  EXPECT_EQ(detail::ps_process_name(4242, home().env(), 0.2), std::nullopt);
  EXPECT_EQ(detail::ps_process_name(4242, home().env_with({{"PATH", home().root().string()}})),
            std::nullopt);
}

TEST_F(ProcTest, BackgroundLogsAreAppendedPrivatelyAndShareOneStream) {
  stdfs::path out = log("nested/dir/both.log");
  kestrova::testing::write_text(out, "before\n");
  ::chmod(out.c_str(), 0644);
  stdfs::path link = home().root() / "link.log";
  stdfs::create_symlink(out, link);
  stdfs::path input = home().write("in.txt", "from file\n");
  BackgroundSpawn s = spawn_background("/bin/sh", {"-c", "cat; echo err >&2; ls /proc/self/fd"},
                                       home().root().string(), out, link, input);
  pids_.push_back(s.pid);
  ::waitpid(s.pid, nullptr, 0);
  std::string text = fs::read_file(out);
  EXPECT_EQ(text.rfind("before\nfrom file\nerr\n", 0), 0u) << text;
  // Only 0, 1, 2 and the descriptor `ls` opened itself.
  std::vector<std::string> fds = text::split_whitespace(text.substr(21));
  EXPECT_EQ(fds.size(), 4u) << text;
  EXPECT_EQ(mode_of(out), 0600u);
  EXPECT_EQ(mode_of(out.parent_path()), 0700u);

  BackgroundSpawn quiet =
      spawn_background("/bin/cat", {}, std::nullopt, log("a.log"), log("b.log"), stdfs::path());
  pids_.push_back(quiet.pid);
  ::waitpid(quiet.pid, nullptr, 0);  // stdin is the null device: cat ends at once
  EXPECT_EQ(fs::read_file(log("a.log")), "");

  EXPECT_THROW(spawn_background(home().root() / "missing", {}, std::nullopt, log(), log()),
               FileNotFound);
  EXPECT_THROW(spawn_background("/bin/true", {}, (home().root() / "nope").string(), log(), log()),
               FileNotFound);
  // The process kit's refusals hold for detached starts too: a NUL would cut
  // the working directory short instead of naming it.
  EXPECT_THROW(spawn_background("/bin/true", {}, home().root().string() + std::string("\0x", 2),
                                log(), log()),
               InvalidArgument);
}

TEST_F(ProcTest, EndedDetachedChildrenAreReapedByTheNextStart) {
  BackgroundSpawn first = spawn_background("/bin/true", {}, std::nullopt, log(), log());
  ASSERT_TRUE(eventually([&] { return !is_alive(first.pid); }));  // a zombie by now
  BackgroundSpawn second = spawn_background("/bin/sleep", {"30"}, std::nullopt, log(), log());
  pids_.push_back(second.pid);
  EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcTest, ResolveBinOnThisPlatform) {
  kestrova::testing::FakeCli cli;
  stdfs::path agent = cli.print("agent", "hi");
  EXPECT_EQ(resolve_bin(agent.string()), agent.string());
  EXPECT_EQ(resolve_bin(home().root().string()), std::nullopt);  // a directory
  EXPECT_EQ(resolve_bin((home().root() / "none").string()), std::nullopt);
  auto sh_path = resolve_bin("sh");
  ASSERT_TRUE(sh_path);
  EXPECT_TRUE(text::ends_with(*sh_path, "/sh"));
  // The PATH of the settings record is searched: the test home's bin folder.
  EXPECT_EQ(resolve_bin("agent"), (home().bin_dir() / "agent").string());
  home().set_env("PATH", "");
  home().install_settings();
  EXPECT_EQ(resolve_bin("sh"), std::nullopt);
}

}  // namespace
}  // namespace kestrova::dispatch
