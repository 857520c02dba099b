#include "support/binary_process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "support/binary_launch.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

namespace {

// A write to a program that has gone must fail with EPIPE, not end the test.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

BinaryProcess::BinaryProcess(process::Child child, std::unique_ptr<TempDirectory> alias_dir,
                             std::string command)
    : child_(std::move(child)), alias_dir_(std::move(alias_dir)), command_(std::move(command)) {}

BinaryProcess::BinaryProcess(BinaryProcess&&) noexcept = default;

BinaryProcess::~BinaryProcess() {
  kill_and_reap();
}

BinaryProcess BinaryProcess::start(std::string_view name, const std::vector<std::string>& args,
                                   const BinaryOptions& options) {
  return start_as(detail::program_for_name(name), name, args, options);
}

BinaryProcess BinaryProcess::start_as(const stdfs::path& program, std::string_view name,
                                      const std::vector<std::string>& args,
                                      const BinaryOptions& options) {
  ignore_sigpipe_once();
  detail::Launch launch = detail::prepare_launch(program, name, args, options);
  process::Child::Options child_options;
  child_options.env = launch.env;
  child_options.cwd = launch.cwd;
  BinaryProcess running(process::Child::start(launch.argv, child_options),
                        std::move(launch.alias_dir), launch.command);
  if (options.input) running.send(*options.input);
  return running;
}

bool BinaryProcess::send(std::string_view bytes) {
  int fd = child_.stdin_fd();
  if (fd < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BinaryProcess::close_input() {
  child_.close_stdin();
}

template <typename Stop>
void BinaryProcess::pump(std::chrono::steady_clock::time_point deadline, Stop stop) {
  while (!stop() && (out_open_ || err_open_)) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open_) fds[count++] = {child_.stdout_fd(), POLLIN, 0};
    if (err_open_) fds[count++] = {child_.stderr_fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      bool is_out = fds[i].fd == child_.stdout_fd();
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (is_out ? out_open_ : err_open_) = false;
      } else {
        (is_out ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

std::optional<std::string> BinaryProcess::read_line(std::chrono::milliseconds timeout) {
  auto has_line = [&] { return out_.find('\n', line_pos_) != std::string::npos; };
  pump(std::chrono::steady_clock::now() + timeout, has_line);
  std::size_t end = out_.find('\n', line_pos_);
  if (end != std::string::npos) {
    std::string line = out_.substr(line_pos_, end - line_pos_);
    line_pos_ = end + 1;
    return line;
  }
  if (!out_open_ && line_pos_ < out_.size()) {
    std::string rest = out_.substr(line_pos_);
    line_pos_ = out_.size();
    return rest;
  }
  return std::nullopt;
}

BinaryResult BinaryProcess::finish(std::chrono::milliseconds timeout) {
  close_input();
  BinaryResult result;
  result.command = command_;
  pump(std::chrono::steady_clock::now() + timeout, [] { return false; });
  if (out_open_ || err_open_) {
    result.timed_out = true;
    process::kill_group(child_.pid(), SIGKILL);
    // A grandchild may still hold the pipes; read what is left for a moment only.
    pump(std::chrono::steady_clock::now() + std::chrono::seconds(2), [] { return false; });
  }
  result.exit_code = child_.wait();
  reaped_ = true;
  result.out = out_;
  result.err = err_;
  return result;
}

void BinaryProcess::kill_and_reap() noexcept {
  if (reaped_ || child_.pid() <= 0) return;
  reaped_ = true;
  try {
    process::kill_group(child_.pid(), SIGKILL);
    child_.wait();
  } catch (const std::exception&) {
    // A destructor has nobody to tell; the child is gone either way.
  }
}

}  // namespace kestrova::testing
