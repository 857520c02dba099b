// POSIX implementation of starting and watching child processes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/process_child.hpp"

extern char** environ;

namespace kestrova::process {

namespace {

using fs::Fd;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultExecPath = "/bin:/usr/bin";

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

Fd open_null_device() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, "/dev/null");
  return Fd(fd);
}

// Opens `path` for appending, owner-only; a file that existed with wider bits
// is narrowed (best effort).
// A FIFO in a log's or an input's place fails the start instead of holding
// it until something opens the other end.
Fd open_append_file(const std::string& path) {
  Fd fd = fs::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ::fchmod(fd.get(), 0600);
  return fd;
}

Fd open_read_file(const std::string& path) {
  return fs::open_regular(path, O_RDONLY);
}

bool same_open_file(int a, int b) {
  try {
    return fs::stamp_fd(a).same_file(fs::stamp_fd(b));
  } catch (const OsError&) {
    return false;
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_os_error(errno);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// Blocks until `pid` has ended and gives its decoded status.
int wait_blocking(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_os_error(errno);
  }
  return decode_status(status);
}

// Reaps `pid` if it has ended, without waiting.
std::optional<int> wait_nohang(int pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r == 0) return std::nullopt;
    if (errno != EINTR) throw_os_error(errno);
  }
}

void refuse_nul(const std::string& s) {
  if (s.find('\0') != std::string::npos) throw InvalidArgument("embedded null byte");
}

std::string join_exec_dir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::vector<std::string> split_path_list(const std::string& list) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = list.find(':', start);
    dirs.push_back(list.substr(start, colon - start));
    if (colon == std::string::npos) return dirs;
    start = colon + 1;
  }
}

// What the child needs, built before the fork: between fork and exec the child
// of a threaded parent may only make async-signal-safe calls, so nothing there
// allocates.
struct ExecPlan {
  ExecPlan() = default;
  ExecPlan(ExecPlan&&) = default;  // moves keep the strings that argv/envp point into
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  std::vector<std::string> candidates;  // program paths, tried in order
  std::vector<std::string> args;
  std::vector<std::string> env_entries;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool inherit_env = true;
  std::optional<std::string> cwd;
  bool new_session = true;
  int child_fds[3] = {-1, -1, -1};  // become the child's 0, 1 and 2
  int max_fd = 1024;                // bound for marking descriptors close-on-exec
};

ExecPlan make_plan(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                   const std::optional<Environment>& env, bool new_session) {
  if (argv.empty()) throw InvalidArgument("argv must not be empty");
  ExecPlan plan;
  plan.args = argv;
  for (const auto& a : plan.args) refuse_nul(a);
  if (cwd) refuse_nul(*cwd);
  plan.cwd = cwd;
  plan.new_session = new_session;

  std::string exec_path;
  if (env) {
    plan.inherit_env = false;
    for (const auto& [key, value] : *env) {
      if (key.empty() || key.find('=') != std::string::npos) {
        throw InvalidArgument("illegal environment variable name");
      }
      refuse_nul(key);
      refuse_nul(value);
      plan.env_entries.push_back(key + "=" + value);
    }
    auto it = env->find("PATH");
    exec_path = it != env->end() ? it->second : kDefaultExecPath;
  } else {
    const char* p = std::getenv("PATH");
    exec_path = p != nullptr ? p : kDefaultExecPath;
  }

  // A name with a slash is run as it is (relative to the child's cwd); a bare
  // name is tried in every directory of the search path, as execvp does.
  const std::string& name = plan.args.front();
  if (name.find('/') != std::string::npos) {
    plan.candidates.push_back(name);
  } else {
    for (const auto& dir : split_path_list(exec_path)) {
      plan.candidates.push_back(join_exec_dir(dir, name));
    }
  }

  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_entries) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 ? static_cast<int>(std::min<long>(open_max, 65536)) : 1024;
  return plan;
}

}  // namespace

namespace detail {

namespace {

// The child's report of a failed start, sent through the close-on-exec pipe.
struct StartFailure {
  StartStage stage;
  int err;
};

}  // namespace

[[noreturn]] void child_fail(int report_fd, StartStage stage, int err) noexcept {
  StartFailure failure{stage, err};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

void reset_signals() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void cloexec_all_above_stdio(int max_fd) noexcept {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void await_start(int pid, int report_fd, const std::string& program,
                 const std::optional<std::string>& cwd) {
  StartFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report_fd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return;  // the pipe closed on exec: the program runs

  wait_blocking(pid);
  if (got < sizeof failure) throw OsError("child process failed before starting the program");
  if (failure.stage == StartStage::kCwd) throw_os_error(failure.err, *cwd);
  if (failure.stage == StartStage::kExec) throw_os_error(failure.err, program);
  throw_os_error(failure.err);
}

}  // namespace detail

namespace {

using detail::child_fail;
using detail::cloexec_all_above_stdio;
using detail::reset_signals;
using Stage = detail::StartStage;

[[noreturn]] void child_main(const ExecPlan& plan, int report_fd) noexcept {
  // Lift the report pipe and the three future standard descriptors above 2 first,
  // so that no dup2 below overwrites one of them.
  report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (report_fd < 0) ::_exit(127);
  reset_signals();
  if (plan.new_session && ::setsid() < 0) child_fail(report_fd, Stage::kSetup, errno);
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(plan.child_fds[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) child_fail(report_fd, Stage::kSetup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) child_fail(report_fd, Stage::kSetup, errno);
  }
  cloexec_all_above_stdio(plan.max_fd);
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) child_fail(report_fd, Stage::kCwd, errno);

  char* const* envp = plan.inherit_env ? environ : plan.envp.data();
  int saved = 0;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), envp);
    // As execvp: a directory without the program is no error, anything else is
    // remembered and reported if no later directory has it.
    if (errno != ENOENT && errno != ENOTDIR && saved == 0) saved = errno;
  }
  child_fail(report_fd, Stage::kExec, saved != 0 ? saved : errno);
}

// Forks and execs the plan; returns the pid once the program runs, or raises
// the error of the failed start.
int spawn(const ExecPlan& plan) {
  Pipe report = make_pipe();
  pid_t pid = ::fork();
  if (pid < 0) throw_os_error(errno);
  if (pid == 0) child_main(plan, report.write.get());
  report.write.reset();
  detail::await_start(pid, report.read.get(), plan.args.front(), plan.cwd);
  return pid;
}

// Writes to a pipe whose reader may be gone. SIGPIPE is blocked on this thread
// for the write and a SIGPIPE the write raised is taken back, so the program's
// own disposition of SIGPIPE is never changed; EPIPE comes back as -1.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

int pidfd_for(int pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);  // pidfds are close-on-exec
}

// The parent's side of `run`: feeds stdin, collects both outputs, reaps the child
// and enforces the time-out and the drain.
class Runner {
 public:
  Runner(int pid, const RunOptions& options, Fd in, Fd out, Fd err)
      : pid_(pid),
        options_(options),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        pidfd_(pidfd_for(pid)) {
    if (options_.timeout) deadline_ = Clock::now() + *options_.timeout;
  }

  // A failure while watching (poll itself failing) must not leave the child
  // running unwatched or unreaped.
  ~Runner() {
    if (status_) return;
    if (options_.new_session) {
      ::kill(-pid_, SIGKILL);
    } else {
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  RunResult finish() {
    loop();
    if (!status_) status_ = wait_blocking(pid_);
    result_.exit_code = *status_;
    return std::move(result_);
  }

  // Ends a run that must not go on (its start callback failed): the child is
  // killed, what is in the pipes is drained for at most `drain`, and it is reaped.
  void abandon() {
    kill_child();
    in_.reset();
    drain_until_ = Clock::now() + options_.drain;
    finish();
  }

 private:
  void loop() {
    for (;;) {
      if (!status_ && !pidfd_) reap_if_ended();
      if (status_ && !drain_until_) start_drain();
      if (!out_ && !err_ && status_) return;
      Clock::time_point now = Clock::now();
      if (drain_until_ && now >= *drain_until_) return;
      if (!status_ && !result_.timed_out && deadline_ && now >= *deadline_) {
        time_out();
        continue;
      }
      if (!out_ && !err_ && !pidfd_ && !status_) {
        // Nothing left to read and no pidfd: only the end of the child remains.
        wait_for_end();
        continue;
      }
      poll_once(now);
    }
  }

  void reap_if_ended() {
    status_ = wait_nohang(pid_);
    if (status_) pidfd_.reset();
  }

  void start_drain() {
    in_.reset();
    drain_until_ = Clock::now() + options_.drain;
  }

  void kill_child() {
    // Without a session of its own the child shares our process group, so only
    // the child itself can be killed.
    if (options_.new_session) {
      kill_group(pid_, SIGKILL);
    } else {
      ::kill(pid_, SIGKILL);
    }
  }

  void time_out() {
    result_.timed_out = true;
    kill_child();
    in_.reset();
    drain_until_ = Clock::now() + options_.drain;
  }

  void wait_for_end() {
    // Pipes are closed; wait in steps so a deadline can still fire.
    if (!deadline_ || result_.timed_out) {
      status_ = wait_blocking(pid_);
      return;
    }
    ::usleep(10000);
  }

  int poll_timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> until;
    auto earliest = [&](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
    if (drain_until_) earliest(*drain_until_);
    if (deadline_ && !result_.timed_out && !status_) earliest(*deadline_);
    long ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      ms = std::max<long>(0, std::min<long>(left, INT_MAX));
    }
    // Without a pidfd the child's end is only noticed by checking now and then.
    if (!pidfd_ && !status_ && (ms < 0 || ms > 10)) ms = 10;
    return static_cast<int>(ms);
  }

  void poll_once(Clock::time_point now) {
    pollfd fds[4];
    int count = 0;
    auto add = [&](const Fd& fd, short events) {
      if (!fd) return -1;
      fds[count] = {fd.get(), events, 0};
      return count++;
    };
    int in_slot = add(in_, POLLOUT);
    int out_slot = add(out_, POLLIN);
    int err_slot = add(err_, POLLIN);
    int pid_slot = status_ ? -1 : add(pidfd_, POLLIN);
    int ready = ::poll(fds, static_cast<nfds_t>(count), poll_timeout_ms(now));
    if (ready < 0) {
      if (errno == EINTR) return;
      throw_os_error(errno);
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) feed_input();
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      collect(out_, result_.out, options_.on_stdout);
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) {
      collect(err_, result_.err, options_.on_stderr);
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) reap_if_ended();
  }

  void feed_input() {
    const std::string& input = *options_.input;
    if (written_ < input.size()) {
      ssize_t n =
          write_without_sigpipe(in_.get(), input.data() + written_, input.size() - written_);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        // EPIPE: the child stopped reading, which is its right. Other errors
        // end the input the same way; the outputs still matter.
        in_.reset();
        return;
      }
      written_ += static_cast<std::size_t>(n);
    }
    if (written_ >= input.size()) in_.reset();
  }

  void collect(Fd& fd, std::string& sink, const std::function<void(std::string_view)>& on_output) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      fd.reset();
      return;
    }
    if (n == 0) {
      fd.reset();
      return;
    }
    if (on_output) {
      on_output(std::string_view(buf, static_cast<std::size_t>(n)));
      return;
    }
    // Past the cap the output is still read, so the child never blocks on a
    // full pipe, but dropped.
    std::size_t room = options_.max_output > sink.size() ? options_.max_output - sink.size() : 0;
    sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }

  int pid_;
  const RunOptions& options_;
  Fd in_, out_, err_, pidfd_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> drain_until_;
  std::optional<int> status_;
  std::size_t written_ = 0;
  RunResult result_;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool write_all_to_pipe(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write_without_sigpipe(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  ExecPlan plan = make_plan(argv, options.cwd, options.env, options.new_session);
  Pipe in;
  Fd null_in;
  if (options.input) {
    in = make_pipe();
  } else {
    null_in = open_null_device();
  }
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // Only our ends are non-blocking: each end of a pipe has its own flags.
  if (in.write) set_nonblocking(in.write.get());
  set_nonblocking(out.read.get());
  set_nonblocking(err.read.get());
  plan.child_fds[0] = options.input ? in.read.get() : null_in.get();
  plan.child_fds[1] = out.write.get();
  plan.child_fds[2] = options.merge_stderr ? out.write.get() : err.write.get();
  int pid = spawn(plan);
  in.read.reset();
  null_in.reset();
  out.write.reset();
  err.write.reset();
  Runner runner(pid, options, std::move(in.write), std::move(out.read), std::move(err.read));
  if (options.on_spawn) {
    try {
      options.on_spawn(pid);
    } catch (...) {
      runner.abandon();
      throw;
    }
  }
  return runner.finish();
}

Child Child::start(const std::vector<std::string>& argv, const Options& options) {
  ExecPlan plan = make_plan(argv, options.cwd, options.env, options.new_session);
  Fd null_dev = open_null_device();
  Pipe in, out, err;
  Fd in_file, log, err_log;
  if (options.inherit_stdio) {
    plan.child_fds[0] = STDIN_FILENO;
    plan.child_fds[1] = STDOUT_FILENO;
    plan.child_fds[2] = STDERR_FILENO;
  } else if (options.stdin_file) {
    in_file = open_read_file(*options.stdin_file);
    plan.child_fds[0] = in_file.get();
  } else if (options.pipe_stdin) {
    in = make_pipe();
    plan.child_fds[0] = in.read.get();
  } else {
    plan.child_fds[0] = null_dev.get();
  }
  if (options.stdout_file) {
    log = open_append_file(*options.stdout_file);
    plan.child_fds[1] = plan.child_fds[2] = log.get();
    if (options.stderr_file) {
      err_log = open_append_file(*options.stderr_file);
      if (same_open_file(log.get(), err_log.get())) {
        err_log.reset();
      } else {
        plan.child_fds[2] = err_log.get();
      }
    }
  } else if (options.inherit_stdio) {
    // Set above: the child writes where we write.
  } else if (options.pipe_output) {
    out = make_pipe();
    err = make_pipe();
    plan.child_fds[1] = out.write.get();
    plan.child_fds[2] = err.write.get();
  } else {
    plan.child_fds[1] = plan.child_fds[2] = null_dev.get();
  }
  Child child;
  child.pid_ = spawn(plan);
  child.in_ = in.write.release();
  child.out_ = out.read.release();
  child.err_ = err.read.release();
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

int Child::pid() const noexcept {
  return pid_;
}
int Child::stdin_fd() const noexcept {
  return in_;
}
int Child::stdout_fd() const noexcept {
  return out_;
}
int Child::stderr_fd() const noexcept {
  return err_;
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

std::optional<int> Child::poll() {
  if (!status_ && pid_ > 0) status_ = wait_nohang(pid_);
  return status_;
}

int Child::wait() {
  if (pid_ <= 0) throw RuntimeError("no child process to wait for");
  if (!status_) status_ = wait_blocking(pid_);
  return *status_;
}

void kill_group(int pgid, int signal) {
  // 0 and 1 (and negatives) would name our own group or every process.
  if (pgid <= 1) return;
  if (::kill(-pgid, signal) != 0 && errno != ESRCH) throw_os_error(errno);
}

bool pid_alive(int pid) noexcept {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(); its state letter in /proc says it has ended.
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  std::string_view text(buf, static_cast<std::size_t>(n));
  std::size_t paren = text.rfind(')');  // the command name may hold parentheses
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return true;
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

std::optional<std::string> which(const std::string& name, const std::string& path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return is_executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  std::string list = path;
  if (list.empty()) {
    const char* p = std::getenv("PATH");
    list = p != nullptr ? p : kDefaultExecPath;
  }
  for (const auto& dir : split_path_list(list)) {
    std::string candidate = join_exec_dir(dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t eq = text.find('=', 1);  // a leading '=' belongs to the name
    if (eq == std::string_view::npos) continue;
    // The first of repeated names wins, as getenv() sees it.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace kestrova::process
