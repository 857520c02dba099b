// Starting programs from argument lists, feeding them input, reading both
// outputs and bounding their time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::process {

using Environment = std::map<std::string, std::string>;

struct RunOptions {
  std::optional<std::string> input;                  // bytes for stdin; none: the null device
  std::optional<std::string> cwd;                    // working directory
  std::optional<Environment> env;                    // full environment; none: inherit
  std::optional<std::chrono::milliseconds> timeout;  // none: no limit
  std::size_t max_output = 64 * 1024 * 1024;         // per stream; excess is read and dropped
  bool new_session = true;                           // own session and process group
  bool merge_stderr = false;  // standard error into the standard output pipe (one stream, in order)
  std::chrono::milliseconds drain = std::chrono::milliseconds(2000);  // after a kill or the end
  // Called once the program runs (after exec), before any input is written. An
  // exception kills the child as a time-out does, drains, reaps and is rethrown.
  std::function<void(int pid)> on_spawn;
  // When set, each piece of that output is handed over as it arrives (on the
  // calling thread) instead of being kept in the result.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
};

struct RunResult {
  int exit_code = 0;  // the status, or -N for a child ended by signal N
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` to completion. argv[0] without a slash is looked up on the child's
// PATH (that of `env` when given, else ours; "/bin:/usr/bin" without one), one
// with a slash is taken relative to `cwd`. A time-out kills the whole process
// group (only the child without `new_session`) and then drains the pipes for at
// most `drain`. A program that cannot be started fails with OsError
// (FileNotFound for a missing program). Children start with default signal
// dispositions and an empty signal mask; no descriptor of ours leaks into them.
// The time-out covers the child's own run; once the child has ended, the pipes
// are read to their end for at most `drain` more (a grandchild that keeps them
// open cannot hold us). Input the child does not read is dropped (EPIPE).
// Another thread may end the run early by killing the child (or its group):
// the end is then drained and reaped like any other.
// A NUL in an argument or the environment, or a '=' in a name, is InvalidArgument.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A running child with pipes, for callers that watch it while it runs. The
// parent's ends of the pipes are blocking and close-on-exec. Destroying a Child
// closes them but neither waits for nor kills the process (detached workers
// outlive their starter).
class Child {
 public:
  struct Options {
    std::optional<std::string> cwd;
    std::optional<Environment> env;
    bool pipe_stdin = true;   // false: stdin from the null device
    bool pipe_output = true;  // false: outputs to the null device
    bool new_session = true;  // a detached child: own session, no controlling terminal
    std::optional<std::string> stdin_file;  // stdin read from this file instead
    // A foreground child (an installer the user watches): our own standard
    // input, output and error; the pipe and file choices are then ignored.
    bool inherit_stdio = false;
    // Output appended to owner-only (0600) files instead: both outputs to
    // `stdout_file`, or standard error to `stderr_file` when that names another
    // file (the same file, under any name, is opened once).
    std::optional<std::string> stdout_file;
    std::optional<std::string> stderr_file;
  };
  // Starts `argv` as `run` does; fails as `run` does when it cannot start.
  static Child start(const std::vector<std::string>& argv, const Options& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const noexcept;
  int stdin_fd() const noexcept;  // -1 when not piped
  int stdout_fd() const noexcept;
  int stderr_fd() const noexcept;
  void close_stdin();
  // Non-blocking check; the exit code once the child has ended.
  std::optional<int> poll();
  // Waits for the end; -N for signal N.
  int wait();

 private:
  Child() = default;
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// Sends `signal` to the process group `pgid`. A group that is gone is ignored, as
// is a `pgid` below 2 (our own group or every process); other refusals raise OsError.
void kill_group(int pgid, int signal);
// Whether a process with `pid` exists (and is not a zombie of ours).
bool pid_alive(int pid) noexcept;

// Writes all of `bytes` to a pipe whose reader may be gone; false when the
// reader stopped reading or the write failed. The program never gets the
// SIGPIPE of such a write, and its own disposition of SIGPIPE is left alone.
bool write_all_to_pipe(int fd, std::string_view bytes);

// Looks `name` up on `path` (PATH when empty, "/bin:/usr/bin" without PATH) as an
// executable regular file; a name with a slash is only checked itself.
std::optional<std::string> which(const std::string& name, const std::string& path = "");

// The environment of this process as a map (the first of repeated names wins).
Environment current_environment();

}  // namespace kestrova::process
