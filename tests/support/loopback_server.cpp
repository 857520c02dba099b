#include "support/loopback_server.hpp"

#include <strings.h>
#include <stdexcept>

namespace kestrova::testing {

std::string LoopbackServer::LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

LoopbackServer::LoopbackServer() {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  // Every method goes through one table of our own, so routes can change while
  // the server runs.
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  // Short keep-alive, so that stopping never waits long for an idle client.
  server_.set_keep_alive_timeout(1);

  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LoopbackServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // httplib has no readiness call; the socket already listens, this only waits
  // for the accept loop to run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::on(std::string_view method, std::string_view path_pattern, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back(
      {std::string(method), std::regex(std::string(path_pattern)), std::move(handler)});
}

void LoopbackServer::reply(std::string_view method, std::string_view path_pattern, int status,
                           std::string body, std::string content_type) {
  on(method, path_pattern,
     [status, body = std::move(body), content_type = std::move(content_type)](
         const httplib::Request&, httplib::Response& response) {
       response.status = status;
       response.set_content(body, content_type.c_str());
     });
}

void LoopbackServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    LoggedRequest logged;
    logged.method = request.method;
    logged.path = request.path;
    logged.target = request.target;
    logged.headers.insert(request.headers.begin(), request.headers.end());
    logged.params.insert(request.params.begin(), request.params.end());
    logged.body = request.body;
    log_.push_back(std::move(logged));
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((it->method == "*" || it->method == request.method) &&
          std::regex_match(request.path, it->pattern)) {
        handler = it->handler;
        break;
      }
    }
  }
  arrived_.notify_all();
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
    response.set_content("no route", "text/plain");
  }
}

std::vector<LoopbackServer::LoggedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void LoopbackServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace kestrova::testing
