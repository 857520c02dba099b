#include "kestrova/server/server.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "kestrova/app/commands.hpp"
#include "kestrova/config.hpp"
#include "kestrova/entry.hpp"
#include "kestrova/launcher.hpp"
#include "kestrova/policy/orchestration.hpp"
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

}  // namespace

int serve(int in_fd, int out_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  // The tool set and the instructions are fixed for the life of the process.
  bool worker = policy::is_worker_process();
  Protocol protocol(catalogue(worker), policy::server_instructions(),
                    [out_fd](const std::string& line) { return write_line(out_fd, line); });
  read_lines(in_fd, protocol);
  // End of input: the client is gone, so waiting calls stop; the calls already
  // accepted still answer (a scripted client closes its end right after
  // writing), then the process ends.
  protocol.abandon_waiting();
  protocol.drain();
  return 0;
}

int main() {
  if (entry::argv().size() > 1) return launcher::main(app::built_in());
  config::settings().ensure_dirs();
  return serve(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace kestrova::server
