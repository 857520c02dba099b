// The loopback dashboard server: GET "/" on 127.0.0.1 answers the page of a
// fresh fleet snapshot; nothing else is served and nothing can be changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::fleet {

using json::Json;

// The update notice shown on the page, or none (the management command line
// installs its own at start-up; unset: no notice). A failing call counts as none.
using UpdateNotice = std::function<std::optional<std::string>()>;
void set_update_notice(UpdateNotice notice);

struct ServerOptions {
  // How long one connection may take to send its request before it is dropped,
  // so a stalled client ends up holding nothing.
  double request_timeout_seconds = 30.0;
  // One line per request ("127.0.0.1 - - [date] "GET / HTTP/1.1" 200 -");
  // unset: standard error.
  std::function<void(const std::string&)> access_log;
};

// A bound, listening dashboard server; it answers once `serve_forever` runs,
// each connection on a thread of its own.
class DashboardServer {
 public:
  DashboardServer(std::string owner, int limit, int listen_fd, ServerOptions options);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // The port actually bound (the one the system chose when 0 was asked for).
  int server_port() const noexcept { return port_; }
  // Accepts and answers connections until `shutdown` is called.
  void serve_forever();
  // Makes `serve_forever` return; safe from another thread and from a signal handler.
  void shutdown() noexcept;

 private:
  void handle(int fd);
  std::string answer(const std::string& request, std::string& log_line);

  std::string owner_;
  int limit_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  ServerOptions options_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> open_;  // connections being answered
};

// Checks `owner` and `limit` by building one snapshot (so a bad value binds
// nothing), then binds ("127.0.0.1", `port`) and listens. Fails with the
// snapshot's errors, InvalidArgument "bind(): port must be 0-65535." for a
// port out of range, or the OsError of the bind (a taken port included).
std::unique_ptr<DashboardServer> create_server(const Json& owner, int port = 0,
                                               const Json& limit = 50, ServerOptions options = {});

// Whether `error` is an operating-system error saying the port is taken
// (EADDRINUSE, or the Windows codes 10048 and 10013).
bool port_in_use(const std::exception& error);

}  // namespace kestrova::fleet
