#include "kestrova/fleet/dashboard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/dispatch/jobs/job_files.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "kestrova/fleet/format.hpp"
#include "kestrova/fleet/page.hpp"
#include "kestrova/version.hpp"

namespace kestrova::fleet {

namespace {

constexpr std::size_t kMaxRequestBytes = 65536;
constexpr int kWsaEaddrinuse = 10048;
constexpr int kWsaEacces = 10013;
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

std::mutex notice_mu;
UpdateNotice update_notice_source;

std::optional<std::string> update_notice() {
  UpdateNotice source;
  {
    std::lock_guard lock(notice_mu);
    source = update_notice_source;
  }
  if (!source) return std::nullopt;
  try {
    return source();
  } catch (const std::exception&) {
    return std::nullopt;  // a failing update check leaves the page without a notice
  }
}

// The page's own copy of `snapshot`, whose kept worktrees whose folder is gone
// (merged and removed since, as the README shows) read so: the snapshot keeps
// the records' field as it is, and carries no path, so each such job's record
// is read here (at most the section's bound of them).
Json with_gone_worktrees(Json snapshot) {
  Json& items = snapshot["worktrees"]["items"];
  if (!items.is_array()) return snapshot;
  for (Json& item : items) {
    if (item.value("kept", Json()) != Json(true) || !item.value("job_id", Json()).is_string()) {
      continue;
    }
    const dispatch::RecordFile read = dispatch::read_job_record(item["job_id"].get<std::string>());
    if (!read.record) continue;
    const Json path = read.record->value("worktreePath", Json());
    if (!path.is_string() || path.get<std::string>().empty()) continue;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path.get<std::string>(), ec))) {
      item["kept"] = "Yes, folder gone";
    }
  }
  return snapshot;
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc));
}

// Headers every answer carries, before its own: the server, the date, and the
// rules that keep the browser from sniffing, framing or leaking the page.
std::string common_headers() {
  return std::string("Server: Kestrova/") + kVersion + "\r\nDate: " + http_date() +
         "\r\nConnection: close\r\n";
}

std::string safety_headers() {
  return std::string("X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n") +
         "Content-Security-Policy: " + kContentSecurityPolicy + "\r\n";
}

const char* reason_of(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// The standard error answer: status line, plain headers, a small HTML body
// saying `message` (none for HEAD).
std::string error_answer(int status, const std::string& reason, bool with_body,
                         const std::string& message) {
  const std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
      "<title>Error response</title></head>\n<body><h1>Error response</h1>"
      "<p>Error code: " +
      std::to_string(status) + "</p><p>Message: " + detail::escape(message) +
      ".</p></body>\n</html>\n";
  std::string out = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n" +
                    common_headers() + "Content-Type: text/html;charset=utf-8\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n" + safety_headers() +
                    "\r\n";
  if (with_body) out += body;
  return out;
}

void write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client has gone: this request ends, the server goes on
    sent += static_cast<std::size_t>(n);
  }
}

// Reads up to the end of the request head within `timeout`; none when the
// client stalls, closes early or sends more than the head may hold.
std::optional<std::string> read_head(int fd, double timeout_seconds, bool& too_large) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos && data.find("\n\n") == std::string::npos) {
    if (data.size() > kMaxRequestBytes) {
      too_large = true;
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// The client's request line as the log may show it: control characters as
// \xNN, so a request cannot write terminal escapes into the log.
std::string printable(const std::string& line) {
  std::string out;
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads away what the client sent beyond the request head (a POST body, say):
// closing a socket with unread input resets the connection, and the client
// might lose the answer. Only what has already arrived is read; nothing waits.
void discard_unread(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  std::size_t total = 0;
  while (total < kMaxRequestBytes) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

// Whether `word` is a protocol version a request may carry: "HTTP/", then two
// runs of one to ten digits joined by one dot. Anything else ("HTTP/1^1") is
// no request this server can answer.
bool valid_version(const std::string& word) {
  if (!text::starts_with(word, "HTTP/")) return false;
  const std::string number = word.substr(5);
  const std::size_t dot = number.find('.');
  if (dot == std::string::npos) return false;
  auto digits = [](std::string_view part) {
    return !part.empty() && part.size() <= 10 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(std::string_view(number).substr(0, dot)) &&
         digits(std::string_view(number).substr(dot + 1));
}

}  // namespace

void set_update_notice(UpdateNotice notice) {
  std::lock_guard lock(notice_mu);
  update_notice_source = std::move(notice);
}

DashboardServer::DashboardServer(std::string owner, int limit, int listen_fd, ServerOptions options)
    : owner_(std::move(owner)), limit_(limit), listen_fd_(listen_fd), options_(std::move(options)) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    port_ = ntohs(bound.sin_port);
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    throw_os_error(err);
  }
}

DashboardServer::~DashboardServer() {
  shutdown();
  {
    // Connections still being answered are cut short, then waited for.
    std::unique_lock lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return open_.empty(); });
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void DashboardServer::shutdown() noexcept {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

void DashboardServer::serve_forever() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (fds[1].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // a connection that went away before it was taken
    {
      std::lock_guard lock(mu_);
      open_.insert(fd);
    }
    try {
      std::thread([this, fd] { handle(fd); }).detach();
    } catch (const std::system_error&) {
      // No thread to answer it: drop this connection and keep serving the others.
      std::lock_guard lock(mu_);
      ::close(fd);
      open_.erase(fd);
    }
  }
}

void DashboardServer::handle(int fd) {
  std::string log_line;
  bool too_large = false;
  const std::optional<std::string> head =
      read_head(fd, options_.request_timeout_seconds, too_large);
  if (head) {
    write_all(fd, answer(*head, log_line));
  } else if (too_large) {
    write_all(fd, error_answer(431, reason_of(431), true, reason_of(431)));
  }
  discard_unread(fd);
  if (!log_line.empty()) {
    if (options_.access_log) {
      options_.access_log(log_line);
    } else {
      std::fprintf(stderr, "%s\n", log_line.c_str());
    }
  }
  std::lock_guard lock(mu_);
  ::close(fd);
  open_.erase(fd);
  idle_.notify_all();
}

std::string DashboardServer::answer(const std::string& request, std::string& log_line) {
  const std::string first_line = request.substr(0, request.find_first_of("\r\n"));
  const std::vector<std::string> words = text::split_whitespace(first_line);
  int status = 0;
  std::string out;
  if (words.size() != 3 || !text::starts_with(words[2], "HTTP/")) {
    status = 400;
    out = error_answer(status, reason_of(status), true, reason_of(status));
  } else if (!valid_version(words[2])) {
    status = 400;
    // The version is the client's text: it goes into the escaped body only.
    out = error_answer(status, reason_of(status), true,
                       "Bad request version (" + text::repr(words[2]) + ")");
  } else if (words[0] != "GET") {
    status = 501;
    // The method is the client's text: it goes into the escaped body only.
    out = error_answer(status, reason_of(status), words[0] != "HEAD",
                       "Unsupported method ('" + words[0] + "')");
  } else {
    std::optional<std::string> host;
    std::size_t pos = request.find('\n');
    while (pos != std::string::npos && pos + 1 < request.size()) {
      const std::size_t end = request.find('\n', pos + 1);
      std::string line = request.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && !host &&
          text::ascii_lower(line.substr(0, colon)) == "host") {
        host = text::strip(line.substr(colon + 1));
      }
      pos = end;
    }
    const std::string port = std::to_string(port_);
    const bool host_ok = host && (*host == "127.0.0.1:" + port || *host == "localhost:" + port);
    if (!host_ok || words[1] != "/") {
      status = 404;
      out = error_answer(status, reason_of(status), true, reason_of(status));
    } else {
      std::string page;
      try {
        const Json snapshot = build_fleet_snapshot(owner_, limit_);
        page = render_dashboard(with_gone_worktrees(snapshot), std::nullopt, update_notice());
        status = 200;
      } catch (const std::exception&) {
        // Nothing of the error reaches the client; the next request starts afresh.
        status = 503;
        out =
            error_answer(status, "Fleet snapshot unavailable", true, "Fleet snapshot unavailable");
      }
      if (status == 200) {
        out = "HTTP/1.0 200 OK\r\n" + common_headers() +
              "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
              std::to_string(page.size()) + "\r\nCache-Control: no-store\r\n" + safety_headers() +
              "\r\n" + page;
      }
    }
  }
  char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%d/%b/%Y %H:%M:%S", &local);
  log_line = "127.0.0.1 - - [" + std::string(stamp) + "] \"" + printable(first_line) + "\" " +
             std::to_string(status) + " -";
  return out;
}

std::unique_ptr<DashboardServer> create_server(const Json& owner, int port, const Json& limit,
                                               ServerOptions options) {
  const Json snapshot = build_fleet_snapshot(owner, limit);
  if (port < 0 || port > 65535) throw InvalidArgument("bind(): port must be 0-65535.");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error(errno);
  // Outside Windows the ordinary address reuse only lets a restarted dashboard
  // take its port back from connections still closing; it never shares a
  // listening port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    throw OsError(os_error_text(err), err);
  }
  return std::make_unique<DashboardServer>(snapshot["owner"].get<std::string>(),
                                           snapshot["limit"].get<int>(), fd, std::move(options));
}

bool port_in_use(const std::exception& error) {
  const auto* os = dynamic_cast<const OsError*>(&error);
  if (!os) return false;
  const int code = os->code();
  return code == EADDRINUSE || code == kWsaEaddrinuse || code == kWsaEacces;
}

}  // namespace kestrova::fleet
