// An HTTP server on 127.0.0.1 for provider, model and update endpoints in tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::testing {

// A cpp-httplib server on a free port of 127.0.0.1, serving on its own thread
// from construction until destruction. Routes may be added at any time; a
// request no route matches gets 404. Every request is logged before it is answered.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct LoggedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    std::multimap<std::string, std::string> headers;
    std::multimap<std::string, std::string> params;  // query (and form) parameters
    std::string body;

    // The first value of header `name` (case-insensitive), or "".
    std::string header(std::string_view name) const;
  };

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Answers `method` ("GET", "POST", ...; "*" for any) on paths that match
  // `path_pattern` entirely (std::regex, ECMAScript). Later routes win over
  // earlier ones, so a test can override a default answer.
  void on(std::string_view method, std::string_view path_pattern, Handler handler);
  // Shorthand: a fixed answer.
  void reply(std::string_view method, std::string_view path_pattern, int status, std::string body,
             std::string content_type = "application/json");

  // The requests so far, oldest first.
  std::vector<LoggedRequest> requests() const;
  // Waits until at least `count` requests have arrived (or `timeout` passed);
  // returns whether they did.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_log();

  // Stops serving and joins the thread (also done by the destructor).
  void stop();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void dispatch(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Route> routes_;
  std::vector<LoggedRequest> log_;
};

}  // namespace kestrova::testing
