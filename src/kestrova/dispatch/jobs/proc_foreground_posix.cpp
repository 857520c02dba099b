// Foreground agent runs on POSIX: a collector thread feeds stdin and reads both
// outputs with poll while the caller's thread keeps the time limit and the polls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"

namespace kestrova::dispatch {

namespace {

using Clock = std::chrono::steady_clock;
using fs::Fd;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One output stream: appended to its log as it arrives, the newest
// `cap` bytes kept in memory.
struct Stream {
  Fd fd;
  Fd log;
  std::string kept;
  std::size_t cap = 0;
  bool truncated = false;
  bool open() const { return fd.get() >= 0; }

  void take(const char* data, std::size_t n) {
    if (log) {
      try {
        fs::write_all(log.get(), std::string_view(data, n));
      } catch (const Error&) {
        log.reset();  // a full disk must not stop the agent's run
      }
    }
    kept.append(data, n);
    if (kept.size() > 2 * cap) trim();
  }
  void trim() {
    if (kept.size() <= cap) return;
    kept.erase(0, kept.size() - cap);
    truncated = true;
  }
  // The kept bytes as text; a cut through a multi-byte character is skipped.
  std::string text_value() {
    trim();
    std::size_t start = 0;
    if (truncated) {
      while (start < kept.size() && start < 3 &&
             (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) {
        ++start;
      }
    }
    return text::decode_utf8_replace(std::string_view(kept).substr(start));
  }
};

Fd open_log(const std::optional<std::filesystem::path>& path) {
  if (!path) return Fd();
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error(errno, path->string());
  ::fchmod(fd, 0600);
  return Fd(fd);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes stdin, reads both pipes and notices the exit, on a thread of its own,
// so output keeps flowing while the caller waits or polls.
class Collector {
 public:
  Collector(process::Child& child, std::optional<std::string> input, Stream& out, Stream& err)
      : child_(child), input_(std::move(input)), out_(out), err_(err) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno);
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    long pidfd = ::syscall(SYS_pidfd_open, child.pid(), 0);
    if (pidfd >= 0) pidfd_.reset(static_cast<int>(pidfd));
    if (child_.stdin_fd() >= 0) set_nonblocking(child_.stdin_fd());
    set_nonblocking(out_.fd.get());
    set_nonblocking(err_.fd.get());
    thread_ = std::thread([this] { loop(); });
  }
  ~Collector() { stop(); }

  // Waits until the collection has ended or `until` passes; true when ended.
  bool wait_until(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [this] { return done_; });
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Ends the collection now, keeping what was read.
  void stop() {
    if (!thread_.joinable()) return;
    char c = 1;
    ssize_t ignored = ::write(wake_write_.get(), &c, 1);
    (void)ignored;
    thread_.join();
  }
  std::optional<int> status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  void loop() {
    std::size_t written = 0;
    bool in_open = child_.stdin_fd() >= 0;
    if (in_open && (!input_ || input_->empty())) {
      child_.close_stdin();
      in_open = false;
    }
    for (;;) {
      bool exited;
      {
        std::lock_guard lock(mu_);
        exited = status_.has_value();
      }
      if (!out_.open() && !err_.open() && exited) break;
      pollfd fds[5];
      int kinds[5];
      nfds_t n = 0;
      fds[n] = {wake_read_.get(), POLLIN, 0}, kinds[n++] = 0;
      if (out_.open()) fds[n] = {out_.fd.get(), POLLIN, 0}, kinds[n++] = 1;
      if (err_.open()) fds[n] = {err_.fd.get(), POLLIN, 0}, kinds[n++] = 2;
      if (in_open) fds[n] = {child_.stdin_fd(), POLLOUT, 0}, kinds[n++] = 3;
      if (!exited && pidfd_) fds[n] = {pidfd_.get(), POLLIN, 0}, kinds[n++] = 4;
      int timeout = (!exited && !pidfd_) ? 50 : -1;
      int ready = ::poll(fds, n, timeout);
      if (ready < 0 && errno != EINTR) break;
      bool woken = false;
      for (nfds_t i = 0; i < n && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        switch (kinds[i]) {
          case 0:
            woken = true;
            break;
          case 1:
            read_some(out_);
            break;
          case 2:
            read_some(err_);
            break;
          case 3:
            in_open = write_some(written);
            break;
          default:
            break;
        }
      }
      if (!exited) {
        auto st = child_.poll();
        if (st) {
          std::lock_guard lock(mu_);
          status_ = st;
        }
      }
      if (woken) break;
    }
    if (in_open) child_.close_stdin();
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void read_some(Stream& s) {
    char buf[65536];
    for (;;) {
      ssize_t got = ::read(s.fd.get(), buf, sizeof buf);
      if (got > 0) {
        s.take(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      s.fd.reset();  // end of file, or an error that ends the stream
      return;
    }
  }

  bool write_some(std::size_t& written) {
    const std::string& data = *input_;
    while (written < data.size()) {
      // MSG_NOSIGNAL does not apply to pipes: block SIGPIPE on this thread instead.
      ssize_t n = ::write(child_.stdin_fd(), data.data() + written, data.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      break;  // the child closed its end: the rest is dropped
    }
    child_.close_stdin();
    return false;
  }

  process::Child& child_;
  std::optional<std::string> input_;
  Stream& out_;
  Stream& err_;
  Fd wake_read_, wake_write_, pidfd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<int> status_;
  std::thread thread_;
};

// Blocks SIGPIPE for the collector thread's writes; set before the thread starts
// so it inherits the mask, and restored for the caller afterwards.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Reaps the killed child within `limit`, so the group check does not see it as
// a member that is still there.
std::optional<int> reap_within(process::Child& child, Clock::duration limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    if (auto st = child.poll()) return st;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

ForegroundResult spawn_foreground(const std::string& resolved_bin,
                                  const std::vector<std::string>& args,
                                  const ForegroundOptions& options) {
  LaunchSpec launch_spec = spawn_spec(resolved_bin, args);
  std::vector<std::string> argv{launch_spec.bin};
  argv.insert(argv.end(), launch_spec.args.begin(), launch_spec.args.end());

  Stream out, err;
  out.cap = err.cap = std::max<std::size_t>(options.max_output_bytes, 1);
  out.log = open_log(options.stdout_log);
  err.log = open_log(options.stderr_log);

  process::Child::Options copts;
  copts.cwd = options.cwd;
  copts.env = options.env;
  copts.pipe_stdin = options.input_text.has_value();
  copts.new_session = true;
  std::optional<process::Child> started;
  try {
    started.emplace(process::Child::start(argv, copts));
  } catch (const OsError& e) {
    ForegroundResult failed;
    failed.stderr_text = e.what();
    return failed;
  }
  process::Child& child = *started;
  const int pid = child.pid();
  out.fd.reset(::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 3));
  err.fd.reset(::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 3));

  std::optional<Collector> collector;
  auto collect = [&](std::optional<std::string> input) {
    SigpipeBlock block;
    collector.emplace(child, std::move(input), out, err);
  };

  ForegroundResult result;
  auto stop_tree = [&] { kill_tree(pid); };
  auto drain = [&](double limit) {
    if (!collector->wait_until(Clock::now() + seconds(limit))) collector->stop();
    collector->stop();
  };

  // The start callback runs before the prompt is written: a job cancelled
  // while its agent was starting must not hand that agent its task.
  if (options.on_spawn) {
    try {
      options.on_spawn(pid);
    } catch (...) {
      stop_tree();
      collect(std::nullopt);
      drain(options.spawn_fail_drain_seconds);
      reap_within(child, std::chrono::milliseconds(500));
      throw;
    }
  }
  collect(options.input_text);

  const bool polling =
      options.poll_interval_seconds && *options.poll_interval_seconds != 0 && options.poll_callback;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::max<long long>(options.timeout_ms, 1));
  // A stop request wakes every wait below within this slice.
  const auto slice = std::chrono::milliseconds(20);
  auto cancelled = [&] { return options.stop.stop_requested(); };
  auto wait_for_end = [&](Clock::time_point until) {
    for (;;) {
      if (cancelled()) return false;
      auto next = std::min(until, Clock::now() + slice);
      if (collector->wait_until(next)) return true;
      if (Clock::now() >= until) return false;
    }
  };
  auto cancel_run = [&] {
    stop_tree();
    drain(options.drain_seconds);
    reap_within(child, std::chrono::milliseconds(500));
    throw RunCancelled("run cancelled");
  };

  bool stopped = false;
  if (!polling) {
    if (!wait_for_end(deadline)) {
      if (cancelled()) cancel_run();
      result.timed_out = true;
      stopped = true;
    }
  } else {
    while (!collector->done()) {
      auto remaining = deadline - Clock::now();
      if (remaining <= Clock::duration::zero()) {
        result.timed_out = true;
        stopped = true;
        break;
      }
      auto step = std::min<Clock::duration>(seconds(*options.poll_interval_seconds), remaining);
      if (wait_for_end(Clock::now() + step)) break;
      if (cancelled()) cancel_run();
      PollAction action = PollAction::kContinue;
      try {
        action = options.poll_callback();
      } catch (const std::exception&) {
        action = PollAction::kContinue;
      }
      if (cancelled()) cancel_run();
      if (action == PollAction::kHandoff || action == PollAction::kCancelled) {
        result.preemptive_threshold = action == PollAction::kHandoff;
        stopped = true;
        break;
      }
    }
  }
  if (stopped) {
    stop_tree();
    // The drain waits for what is still in the pipes; what was read before the
    // kill stays in the result either way.
    drain(options.drain_seconds);
  } else {
    collector->stop();
  }

  std::optional<int> status = collector->status();
  if (!status)
    status =
        reap_within(child, stopped ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
  result.exit_code = status.value_or(-1);
  result.process_tree_dead = posix_process_group_dead(pid);
  if (!result.process_tree_dead) {
    kill_posix_process_group(pid);
    std::this_thread::sleep_for(seconds(options.group_recheck_seconds));
    result.process_tree_dead = posix_process_group_dead(pid);
  }
  result.stdout_text = out.text_value();
  result.stderr_text = err.text_value();
  result.stdout_truncated = out.truncated;
  result.stderr_truncated = err.truncated;
  return result;
}

}  // namespace kestrova::dispatch
