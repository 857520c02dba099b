// Foreground agent runs on POSIX: the process kit runs the agent on a thread of
// its own (feeding stdin, streaming both outputs, the bounded drain after the
// end) while the caller's thread keeps the polls and the stop request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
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

std::chrono::milliseconds millis(double s) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, s) * 1000));
}

// One output stream: appended to its log as it arrives, the newest `cap` bytes
// kept in memory.
struct Stream {
  std::vector<Fd> logs;
  std::string kept;
  std::size_t cap = 0;
  bool truncated = false;

  void take(std::string_view data) {
    for (Fd& log : logs) {
      if (!log) continue;
      try {
        fs::write_all(log.get(), data);
      } catch (const Error&) {
        log.reset();  // a full disk must not stop the agent's run
      }
    }
    kept.append(data);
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

std::vector<Fd> open_logs(const std::vector<std::filesystem::path>& paths) {
  std::vector<Fd> logs;
  for (const auto& path : paths) {
    // A FIFO in a log's place must not hold the run before it starts.
    Fd fd = fs::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    ::fchmod(fd.get(), 0600);
    logs.push_back(std::move(fd));
  }
  return logs;
}

// The agent's run on a thread of its own, through the process kit. The streams
// are written by that thread only and read by the caller after `join`.
class AgentRun {
 public:
  AgentRun(std::vector<std::string> argv, const ForegroundOptions& options, Stream& out,
           Stream& err)
      : argv_(std::move(argv)), on_spawn_(options.on_spawn) {
    run_.input = options.input_text;
    run_.cwd = options.cwd;
    run_.env = options.env;
    run_.timeout = std::chrono::milliseconds(std::max<long long>(options.timeout_ms, 1));
    run_.new_session = true;
    run_.drain = millis(options.drain_seconds);
    run_.on_stdout = [&out](std::string_view data) { out.take(data); };
    run_.on_stderr = [&err](std::string_view data) { err.take(data); };
    run_.on_spawn = [this](int pid) { started(pid); };
    thread_ = std::thread([this] { work(); });
  }
  ~AgentRun() { join(); }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Waits until the program runs (its pid) or the run has ended without one.
  std::optional<int> wait_started() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pid_ || done_; });
    return pid_;
  }
  // Waits until the run has ended or `until` passes; true when ended.
  bool wait_until(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [this] { return done_; });
  }
  // Waits for the end (bounded by the kit's drain once the agent is gone) and
  // rethrows what the run raised.
  process::RunResult finish() {
    join();
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

 private:
  void started(int pid) {
    {
      std::lock_guard lock(mu_);
      pid_ = pid;
    }
    cv_.notify_all();
    // The start callback runs before the prompt is written: a job cancelled
    // while its agent was starting must not hand that agent its task.
    if (on_spawn_) on_spawn_(pid);
  }
  void work() {
    try {
      result_ = process::run(argv_, run_);
    } catch (...) {
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> argv_;
  std::function<void(int)> on_spawn_;
  process::RunOptions run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pid_;
  bool done_ = false;
  process::RunResult result_;
  std::exception_ptr error_;
  std::thread thread_;
};

// How the caller's watch over a run ended.
enum class Watch { kEnded, kHandoff, kStopped, kCancelled };

// Waits for the run's end in short slices (so a stop request is seen soon),
// asking the poll callback between intervals when polling is on. The kit keeps
// the time limit itself.
Watch watch_run(AgentRun& run, const ForegroundOptions& options) {
  const bool polling =
      options.poll_interval_seconds && *options.poll_interval_seconds != 0 && options.poll_callback;
  const auto interval =
      polling ? seconds(*options.poll_interval_seconds) : Clock::duration(std::chrono::hours(24));
  const auto slice = std::chrono::milliseconds(20);
  for (;;) {
    const auto next_poll = Clock::now() + interval;
    while (Clock::now() < next_poll) {
      if (options.stop.stop_requested()) return Watch::kCancelled;
      if (run.wait_until(std::min(next_poll, Clock::now() + slice))) return Watch::kEnded;
    }
    if (!polling) continue;
    PollAction action = PollAction::kContinue;
    try {
      action = options.poll_callback();
    } catch (const std::exception&) {
      action = PollAction::kContinue;
    }
    if (options.stop.stop_requested()) return Watch::kCancelled;
    if (action == PollAction::kHandoff) return Watch::kHandoff;
    if (action == PollAction::kCancelled) return Watch::kStopped;
  }
}

// Whether the agent's whole process group is gone; a survivor gets one more
// SIGKILL to the group and a second look after `recheck`.
bool settle_tree(int pid, double recheck_seconds) {
  if (posix_process_group_dead(pid)) return true;
  kill_posix_process_group(pid);
  std::this_thread::sleep_for(seconds(recheck_seconds));
  return posix_process_group_dead(pid);
}

ForegroundResult start_failure(const std::exception& e) {
  ForegroundResult failed;
  failed.stderr_text = e.what();
  return failed;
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
  out.logs = open_logs(options.stdout_logs);
  err.logs = open_logs(options.stderr_logs);

  AgentRun run(std::move(argv), options, out, err);
  const std::optional<int> pid = run.wait_started();
  if (!pid) {
    try {
      run.finish();
    } catch (const OsError& e) {
      return start_failure(e);
    }
    throw RuntimeError("the agent's run ended before it started");
  }

  const Watch watch = watch_run(run, options);
  if (watch != Watch::kEnded) kill_tree(*pid);  // the kit drains and reaps what is left
  process::RunResult ran = run.finish();        // an on_spawn error comes out here
  if (watch == Watch::kCancelled) throw RunCancelled("run cancelled");

  ForegroundResult result;
  result.exit_code = ran.exit_code;
  result.timed_out = ran.timed_out;
  result.preemptive_threshold = watch == Watch::kHandoff;
  result.process_tree_dead = settle_tree(*pid, options.group_recheck_seconds);
  result.stdout_text = out.text_value();
  result.stderr_text = err.text_value();
  result.stdout_truncated = out.truncated;
  result.stderr_truncated = err.truncated;
  return result;
}

}  // namespace kestrova::dispatch
