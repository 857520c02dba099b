#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/process.hpp"
#include "support/temp_home.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::read_text;
using kestrova::testing::TempDirectory;
using kestrova::testing::write_text;
namespace stdfs = std::filesystem;

process::RunResult sh(const std::string& script, process::RunOptions options = {}) {
  return process::run({"/bin/sh", "-c", script}, options);
}

stdfs::path write_script(const stdfs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Waits (bounded) for a process we do not own to disappear.
bool gone_within(int pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (process::pid_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The run must come back long before the 60 s sleeps of the children: this
// bound only tells a hang from a return, it measures no speed.
constexpr auto kHangGuard = 30s;

TEST(Run, PassesArgumentsWithoutAShell) {
  auto r = process::run({"printf", "%s|", "a b", "$HOME", "*", "it's"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|*|it's|");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.timed_out);
}

TEST(Run, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -TERM $$", -SIGTERM},
      {"kill -9 $$", -9},
  };
  for (const auto& c : cases) EXPECT_EQ(sh(c.script).exit_code, c.exit_code) << c.script;
}

TEST(Run, ReadsLargeOutputOnBothStreamsAtOnce) {
  // stderr is filled first: a parent that read stdout alone would deadlock.
  auto r =
      sh("head -c 204800 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o; "
         "exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, std::string(204800, 'o'));
  EXPECT_EQ(r.err, std::string(204800, 'e'));
}

TEST(Run, FeedsStdinWhileReadingOutput) {
  std::string input;
  for (int i = 0; i < 1 << 20; ++i) input.push_back(static_cast<char>(i * 7));
  process::RunOptions o;
  o.input = input;
  auto r = process::run({"cat"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Run, ChildThatIgnoresStdinDoesNotBlockUs) {
  process::RunOptions o;
  o.input = std::string(8 << 20, 'x');  // far more than a pipe holds
  auto r = sh("echo done; exit 4", o);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "done\n");
}

TEST(Run, StdinIsTheNullDeviceWithoutInput) {
  auto r = process::run({"readlink", "/proc/self/fd/0"});
  EXPECT_EQ(r.out, "/dev/null\n");
  process::RunOptions o;
  o.input = "";
  EXPECT_EQ(process::run({"cat"}, o).out, "");
}

TEST(Run, CapsEachStreamButReadsItAll) {
  process::RunOptions o;
  o.max_output = 1000;
  auto r = sh("head -c 1000000 /dev/zero; head -c 5 /dev/zero >&2; echo end >&2", o);
  EXPECT_EQ(r.exit_code, 0);  // not killed by a full or closed pipe
  EXPECT_EQ(r.out, std::string(1000, '\0'));
  EXPECT_EQ(r.err, std::string(5, '\0') + "end\n");
}

TEST(Run, TimeOutKillsTheWholeGroupIncludingGrandchildren) {
  process::RunOptions o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipes; only a kill of the group ends the read.
  auto r = sh("sleep 60 & echo $!; wait", o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
  int grandchild = std::stoi(r.out);
  EXPECT_TRUE(gone_within(grandchild, 10s));
}

TEST(Run, DrainIsBoundedWhenAnEscapedGrandchildHoldsThePipes) {
  process::RunOptions o;
  o.timeout = 300ms;
  o.drain = 300ms;
  auto start = std::chrono::steady_clock::now();
  // setsid puts the grandchild out of reach of the group kill.
  auto r = sh("setsid sleep 60 & echo $!; sleep 60", o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
  int escaped = std::stoi(r.out);
  EXPECT_TRUE(process::pid_alive(escaped));
  ::kill(escaped, SIGKILL);
}

TEST(Run, DrainIsBoundedAfterTheChildEndsByItself) {
  process::RunOptions o;
  o.drain = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 60 & echo $!; echo bye >&2", o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "bye\n");
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(Run, StreamsOutputToCallbacksAndCallsOnSpawnBeforeAnyInput) {
  process::RunOptions o;
  o.input = "prompt";
  int spawned = 0;
  std::string out, err;
  o.on_spawn = [&](int pid) {
    spawned = pid;
    EXPECT_TRUE(process::pid_alive(pid));
    EXPECT_TRUE(out.empty());  // nothing is read before the callback returns
  };
  o.on_stdout = [&](std::string_view piece) { out.append(piece); };
  o.on_stderr = [&](std::string_view piece) { err.append(piece); };
  auto r = sh("cat; head -c 300000 /dev/zero | tr '\\0' e >&2", o);
  EXPECT_GT(spawned, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(out, "prompt");
  EXPECT_EQ(err.size(), 300000u);
  EXPECT_TRUE(r.out.empty() && r.err.empty());  // handed over, not kept
}

TEST(Run, AFailingOnSpawnKillsTheGroupDrainsAndRethrows) {
  TempDirectory tmp;
  const auto got = tmp / "got";
  process::RunOptions o;
  o.input = "the task";
  o.drain = 300ms;
  int spawned = 0;
  o.on_spawn = [&](int pid) {
    spawned = pid;
    std::this_thread::sleep_for(100ms);  // time enough to read input, were it there
    throw RuntimeError("refused");
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(sh("sleep 60 & cat > '" + got.string() + "'; wait", o), RuntimeError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
  EXPECT_FALSE(process::pid_alive(spawned));
  EXPECT_EQ(read_text(got), "");
}

TEST(Run, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // Make the parent as hostile as a command line is: SIGPIPE ignored, and
  // signals blocked on the calling thread.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto status = process::run({"cat", "/proc/self/status"});
  // With SIGPIPE at its default, `yes` dies quietly when `head` has had enough.
  auto pipeline = sh("yes | head -n 1");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);

  // Signals 32 and 33 belong to the C library's threads; it never lets a
  // program change them, so a parent that ignored them passes that on.
  auto ign = status.out.find("\nSigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << status.out;
  unsigned long long ignored = std::stoull(status.out.substr(ign + 9, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << status.out;
  EXPECT_NE(status.out.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status.out;
  EXPECT_EQ(pipeline.out, "y\n");
  EXPECT_EQ(pipeline.err, "");
  EXPECT_EQ(pipeline.exit_code, 0);
}

TEST(Run, NoDescriptorOfOursLeaks) {
  int plain = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(plain, 3);
  auto r = sh("[ -e /proc/$$/fd/" + std::to_string(plain) + " ] && echo leaked || echo closed");
  ::close(plain);
  EXPECT_EQ(r.out, "closed\n");
}

TEST(Run, StartFailuresRaiseTheOsErrorKind) {
  TempDirectory tmp;
  write_text(tmp / "not-executable", "#!/bin/sh\n");
  try {
    process::run({"kestrova-no-such-program"});
    FAIL() << "no error";
  } catch (const FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: 'kestrova-no-such-program'");
  }
  EXPECT_THROW(process::run({(tmp / "missing").string()}), FileNotFound);
  EXPECT_THROW(process::run({(tmp / "not-executable").string()}), PermissionDenied);
  process::RunOptions o;
  o.cwd = (tmp / "no-dir").string();
  try {
    process::run({"true"}, o);
    FAIL() << "no error";
  } catch (const FileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + *o.cwd + "'");
  }
}

TEST(Run, RefusesBadArguments) {
  EXPECT_THROW(process::run({}), InvalidArgument);
  EXPECT_THROW(process::run({"echo", std::string("a\0b", 3)}), InvalidArgument);
  process::RunOptions o;
  o.env = process::Environment{{"A=B", "1"}};
  EXPECT_THROW(process::run({"true"}, o), InvalidArgument);
}

TEST(Run, HonoursCwdAndEnvironment) {
  TempDirectory tmp;
  process::RunOptions o;
  o.cwd = tmp.path().string();
  EXPECT_EQ(process::run({"pwd"}, o).out, stdfs::canonical(tmp.path()).string() + "\n");

  o.env = process::Environment{{"A", "1"}, {"B", "two words"}, {"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(process::run({"env"}, o).out, "A=1\nB=two words\nPATH=/usr/bin:/bin\n");
}

TEST(Run, LooksBareNamesUpOnTheChildsPath) {
  TempDirectory tmp;
  write_script(tmp / "bin" / "kestrova-tool", "echo \"tool $1\"\n");
  process::RunOptions o;
  o.env = process::Environment{{"PATH", (tmp / "empty").string() + ":" + (tmp / "bin").string()}};
  EXPECT_EQ(process::run({"kestrova-tool", "x"}, o).out, "tool x\n");
  // A program on our own PATH is not found on a PATH that lacks it.
  EXPECT_THROW(process::run({"sh", "-c", "true"}, o), FileNotFound);
  // A relative name with a slash is taken from the child's working directory.
  process::RunOptions here;
  here.cwd = (tmp / "bin").string();
  EXPECT_EQ(process::run({"./kestrova-tool", "y"}, here).out, "tool y\n");
}

TEST(Child, PipesPollAndWait) {
  auto child = process::Child::start({"cat"}, {});
  EXPECT_TRUE(process::pid_alive(child.pid()));
  EXPECT_EQ(child.poll(), std::nullopt);  // cat waits for its input
  ASSERT_EQ(::write(child.stdin_fd(), "hello", 5), 5);
  child.close_stdin();
  EXPECT_EQ(child.stdin_fd(), -1);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.poll(), 0);
  EXPECT_FALSE(process::pid_alive(child.pid()));
}

TEST(Child, AZombieIsNotAlive) {
  process::Child::Options o;
  o.pipe_stdin = false;
  o.pipe_output = false;
  auto child = process::Child::start({"sh", "-c", "exit 5"}, o);
  EXPECT_EQ(child.stdin_fd(), -1);
  EXPECT_EQ(child.stdout_fd(), -1);
  // Not reaped yet: the process is a zombie, which pid_alive reports as ended.
  ASSERT_TRUE(gone_within(child.pid(), 10s));
  EXPECT_EQ(child.poll(), 5);
}

TEST(Child, OwnSessionAndGroupKill) {
  auto child = process::Child::start({"sleep", "60"}, {});
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  process::kill_group(child.pid(), SIGKILL);
  EXPECT_EQ(child.wait(), -9);
  process::kill_group(child.pid(), SIGKILL);  // gone now: ignored
  process::kill_group(0, SIGKILL);            // never our own group
  process::kill_group(1, SIGKILL);            // nor every process
}

TEST(Child, AppendsBothOutputsToAFile) {
  TempDirectory tmp;
  const auto log = tmp / "supervisor.log";
  write_text(log, "earlier\n");
  process::Child::Options o;
  o.stdout_file = log.string();
  auto child = process::Child::start({"sh", "-c", "echo out; echo err >&2"}, o);
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_text(log), "earlier\nout\nerr\n");

  const auto fresh = tmp / "new.log";
  o.stdout_file = fresh.string();
  EXPECT_EQ(process::Child::start({"true"}, o).wait(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Child, ReadsStdinFromAFileAndSplitsOutputsIntoTwoFiles) {
  TempDirectory tmp;
  write_text(tmp / "in.txt", "from file\n");
  write_text(tmp / "err.log", "");
  ::chmod((tmp / "err.log").c_str(), 0644);
  process::Child::Options o;
  o.stdin_file = (tmp / "in.txt").string();
  o.stdout_file = (tmp / "out.log").string();
  o.stderr_file = (tmp / "err.log").string();
  auto child = process::Child::start({"sh", "-c", "cat; echo err >&2"}, o);
  EXPECT_EQ(child.stdin_fd(), -1);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_text(tmp / "out.log"), "from file\n");
  EXPECT_EQ(read_text(tmp / "err.log"), "err\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "err.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing log is narrowed

  // The same file under another name is one stream: nothing overwrites.
  stdfs::create_symlink(tmp / "out.log", tmp / "link.log");
  o.stderr_file = (tmp / "link.log").string();
  EXPECT_EQ(process::Child::start({"sh", "-c", "echo a; echo b >&2; echo c"}, o).wait(), 0);
  EXPECT_EQ(read_text(tmp / "out.log"), "from file\na\nb\nc\n");

  o.stdin_file = (tmp / "missing").string();
  EXPECT_THROW(process::Child::start({"true"}, o), FileNotFound);
}

TEST(PidAlive, EdgeValues) {
  EXPECT_TRUE(process::pid_alive(::getpid()));
  EXPECT_FALSE(process::pid_alive(0));
  EXPECT_FALSE(process::pid_alive(-1));
}

TEST(Which, FindsExecutableRegularFilesOnly) {
  TempDirectory tmp;
  const auto bin = tmp / "bin";
  write_script(bin / "tool", "");
  write_text(bin / "plain", "");
  stdfs::create_directories(bin / "dir");
  const std::string path = (tmp / "none").string() + ":" + bin.string();
  EXPECT_EQ(process::which("tool", path), (bin / "tool").string());
  EXPECT_EQ(process::which("plain", path), std::nullopt);
  EXPECT_EQ(process::which("dir", path), std::nullopt);
  EXPECT_EQ(process::which("", path), std::nullopt);
  EXPECT_EQ(process::which((bin / "tool").string(), "/nowhere"), (bin / "tool").string());
  EXPECT_EQ(process::which((bin / "plain").string()), std::nullopt);
  EXPECT_TRUE(process::which("sh").has_value());  // on our own PATH
}

TEST(CurrentEnvironment, MirrorsTheProcessEnvironment) {
  kestrova::testing::ScopedEnv env;
  env.set("KESTROVA_TEST_ENV_PROBE", "a=b c");
  auto map = process::current_environment();
  EXPECT_EQ(map.at("KESTROVA_TEST_ENV_PROBE"), "a=b c");
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(map.at("PATH"), std::getenv("PATH"));
}

}  // namespace
}  // namespace kestrova
