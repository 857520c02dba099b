#include "kestrova/server/server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kestrova/commands.hpp"
#include "kestrova/config.hpp"
#include "kestrova/launcher.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/self.hpp"
#include "kestrova/server/protocol.hpp"
#include "kestrova/server/tool_table.hpp"

namespace kestrova::server {

namespace {

// A line this long without a line feed is no message we could answer; the
// clients themselves give up far below it.
constexpr std::size_t kMaxLine = 64u * 1024u * 1024u;

bool write_line(int fd, const std::string& line) {
  std::string data = line;
  data.push_back('\n');
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // EPIPE and the like: the client is gone
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `in_fd` to its end, handing each complete line to `protocol`.
void read_lines(int in_fd, Protocol& protocol) {
  std::string buffer;
  bool overlong = false;
  char chunk[65536];
  for (;;) {
    if (protocol.output_gone()) return;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    std::size_t start = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl = buffer.find('\n', start); nl != std::string::npos;
         nl = buffer.find('\n', from)) {
      if (overlong) {
        overlong = false;
        protocol.handle_line("\x01");  // answered as a parse error
      } else {
        protocol.handle_line(std::string_view(buffer).substr(from, nl - from));
      }
      from = nl + 1;
    }
    buffer.erase(0, from);
    if (buffer.size() > kMaxLine) {
      buffer.clear();
      overlong = true;
    }
  }
  // A last line without its line feed still counts.
  if (!buffer.empty() && !overlong) protocol.handle_line(buffer);
}

// How long a server told to stop gives its calls to wind up: hosts send
// SIGKILL soon after SIGTERM (the TypeScript clients after 2 s).
constexpr auto kStopGrace = std::chrono::milliseconds(1500);

// The write end of the pipe that turns a stop signal into a byte to read.
int stop_pipe_write = -1;

void on_stop_signal(int sig) {
  const auto byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(stop_pipe_write, &byte, 1);
  (void)ignored;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Waits for SIGTERM, SIGINT or SIGHUP; then the running delegations are
// cancelled (their agents killed, their jobs recorded as cancelled), the
// calls get a short grace to finish, and the process ends.
void watch_stop_signals(Protocol& protocol) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  stop_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  const int read_fd = fds[0];
  std::thread([&protocol, read_fd] {
    unsigned char sig = 0;
    while (::read(read_fd, &sig, 1) < 0 && errno == EINTR) {
    }
    protocol.abandon_waiting("the server received " + signal_name(sig));
    struct Drained {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto drained = std::make_shared<Drained>();
    std::thread([&protocol, drained] {
      protocol.drain();
      std::lock_guard<std::mutex> hold(drained->mu);
      drained->done = true;
      drained->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(drained->mu);
    drained->cv.wait_for(hold, kStopGrace, [&] { return drained->done; });
    ::_exit(0);
  }).detach();
}

}  // namespace

int serve(int in_fd, int out_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  // The tool set and the instructions are fixed for the life of the process.
  bool worker = policy::is_worker_process();
  Protocol protocol(catalogue(worker), policy::server_instructions(),
                    [out_fd](const std::string& line) { return write_line(out_fd, line); });
  watch_stop_signals(protocol);
  read_lines(in_fd, protocol);
  // End of input: the client is gone, so waiting calls stop (a foreground
  // delegation cancels its job); the calls already accepted still answer (a
  // scripted client closes its end right after writing), then the process ends.
  protocol.abandon_waiting("the client closed the connection");
  protocol.drain();
  return 0;
}

int main() {
  if (self::argv().size() > 1) return launcher::main(commands::running());
  config::settings().ensure_dirs();
  return serve(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace kestrova::server
