#include "kestrova/base/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace kestrova::http {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::LoopbackServer;

Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 5s;
  r.ignore_proxy = true;
  return r;
}

// A port on 127.0.0.1 that nothing listens on: bound (so no one else takes it
// during the test) but never put into listening state.
class DeadPort {
 public:
  DeadPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("DeadPort: cannot bind");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps a handler waiting until the test lets it go (bounded, so a failing
// test still ends), so a stalled reply really stalls.
class Gate {
 public:
  void wait() const {
    for (int i = 0; i < 3000 && !open_; ++i) std::this_thread::sleep_for(10ms);
  }
  void open() { open_ = true; }

 private:
  std::atomic<bool> open_{false};
};

TEST(HttpTest, GetReturnsStatusHeadersAndBody) {
  LoopbackServer server;
  server.on("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("X-Reply", "yes");
    res.set_content("hi there", "text/plain");
  });
  Request r = get(server.url() + "/hello?x=1");
  r.headers = {{"Accept", "text/plain"}, {"X-Empty", ""}};
  Response resp = perform(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "hi there");
  EXPECT_EQ(resp.header("x-reply"), "yes");
  EXPECT_EQ(resp.header("Content-Type"), "text/plain");
  EXPECT_FALSE(resp.header("X-Missing"));
  auto logged = server.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/hello?x=1");
  EXPECT_EQ(logged[0].header("Accept"), "text/plain");
  // X-Empty goes out as "X-Empty:", but httplib drops empty values on reading.
}

TEST(HttpTest, PostCarriesTheBodyAndHeadersAndAnyStatusIsReturned) {
  LoopbackServer server;
  server.on("POST", "/v1/items", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 422;
    res.set_content(req.body, "application/json");
  });
  server.on("PUT", "/v1/items", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content("put:" + std::to_string(req.body.size()), "text/plain");
  });
  Request r = get(server.url() + "/v1/items");
  r.method = "POST";
  r.body = R"({"name": "é", "n": 1})";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  Response resp = perform(r);
  EXPECT_EQ(resp.status, 422);
  EXPECT_EQ(resp.body, *r.body);
  auto logged = server.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].body, *r.body);
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logged[0].header("Authorization"), "Bearer t0k");
  EXPECT_EQ(logged[0].header("Expect"), "");

  r.method = "PUT";
  r.body = std::string(2'000'000, 'x');  // large enough that curl would ask to continue
  EXPECT_EQ(perform(r).body, "put:2000000");
}

TEST(HttpTest, RedirectsAreReturnedUnlessFollowingWasAsked) {
  LoopbackServer server;
  server.on("GET", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new");
  });
  server.reply("GET", "/new", 200, "landed", "text/plain");
  Request r = get(server.url() + "/old");
  r.headers = {{"Authorization", "Bearer secret"}};
  Response resp = perform(r);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header("Location"), "/new");
  EXPECT_EQ(server.requests().size(), 1u);

  Request follow = get(server.url() + "/old");
  follow.follow_redirects = true;
  Response landed = perform(follow);
  EXPECT_EQ(landed.status, 200);
  EXPECT_EQ(landed.body, "landed");
  EXPECT_FALSE(landed.header("Location"));  // the headers are the final reply's

  // A credential never follows a redirect, even when following was asked.
  for (const char* name : {"Authorization", "cookie", "X-Api-Key"}) {
    Request credentialed = get(server.url() + "/old");
    credentialed.follow_redirects = true;
    credentialed.headers = {{name, "secret"}};
    EXPECT_EQ(perform(credentialed).status, 302) << name;
  }
  Request userinfo = get("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/old");
  userinfo.follow_redirects = true;
  EXPECT_EQ(perform(userinfo).status, 302);
}

TEST(HttpTest, AStalledReplyTimesOut) {
  LoopbackServer server;
  Gate gate;
  // No byte at all after the request...
  server.on("GET", "/silent", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
  // ...or a first part of the body, then nothing.
  server.on("GET", "/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("part one", 8);
      gate.wait();
      sink.write("part two", 8);
      sink.done();
      return true;
    });
  });
  for (const char* path : {"/silent", "/trickle"}) {
    Request r = get(server.url() + path);
    r.timeout = 300ms;
    EXPECT_THROW(perform(r), TimeoutError) << path;
  }
  gate.open();
  // A reply that keeps coming is not a stall, however long it takes in all.
  server.on("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 6; ++i) {
        sink.write("x", 1);
        std::this_thread::sleep_for(100ms);
      }
      sink.done();
      return true;
    });
  });
  Request slow = get(server.url() + "/slow");
  slow.timeout = 400ms;
  EXPECT_EQ(perform(slow).body, "xxxxxx");
}

TEST(HttpTest, TimeoutsInSecondsBecomeWholeMillisecondsRoundedUp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, long long> cases[] = {{30.0, 30000},
                                                {0.5, 500},
                                                {1.0005, 1001},
                                                {0.0015, 2},
                                                {0.0001, 1},
                                                {0.0, 1},
                                                {-5.0, 1},
                                                {nan, 1},
                                                {1e300, kMaxTimeout.count()},
                                                {inf, kMaxTimeout.count()}};
  for (const auto& [seconds, millis] : cases) {
    EXPECT_EQ(timeout_from_seconds(seconds).count(), millis) << seconds;
  }
}

TEST(HttpTest, AServiceRequestReturnsRedirectsAndSkipsErrorBodies) {
  Request r = service_request("PUT", "https://example.invalid/x", 0.25, 1234);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, "https://example.invalid/x");
  EXPECT_EQ(r.timeout, 250ms);
  EXPECT_EQ(r.max_body, 1234u);
  EXPECT_FALSE(r.follow_redirects);
  EXPECT_TRUE(r.skip_error_body);
  EXPECT_FALSE(r.ignore_proxy);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.body.has_value());
}

TEST(HttpTest, TimeoutErrorIsAnOsErrorNamedTimeoutError) {
  TimeoutError e("timed out");
  const OsError& as_os = e;
  EXPECT_STREQ(as_os.kind_name(), "TimeoutError");
}

TEST(HttpTest, BodiesPastTheCapAreRefused) {
  LoopbackServer server;
  server.reply("GET", "/exact", 200, std::string(1000, 'a'), "text/plain");
  server.reply("GET", "/over", 200, std::string(1001, 'a'), "text/plain");
  server.reply("GET", "/huge", 200, std::string(3'000'000, 'a'), "text/plain");
  Request r = get(server.url() + "/exact");
  r.max_body = 1000;
  EXPECT_EQ(perform(r).body.size(), 1000u);
  r.url = server.url() + "/over";
  EXPECT_THROW(perform(r), BodyTooLargeError);
  Request big = get(server.url() + "/huge");  // the default cap of 1,000,000
  EXPECT_THROW(perform(big), BodyTooLargeError);
}

TEST(HttpTest, AnErrorReplyKeepsItsStatusWhateverItsBodySize) {
  LoopbackServer server;
  server.reply("GET", "/denied", 401, std::string(3'000'000, 'a'), "text/plain");
  Response r = perform(get(server.url() + "/denied"));
  EXPECT_EQ(r.status, 401);
  EXPECT_LE(r.body.size(), 1'000'000u);
}

TEST(HttpTest, AnErrorBodyIsNotWaitedForWhenOnlyTheStatusCounts) {
  LoopbackServer server;
  Gate gate;
  server.on("GET", "/broken", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      gate.wait();
      sink.done();
      return true;
    });
  });
  Request r = get(server.url() + "/broken");
  r.timeout = 300ms;
  r.skip_error_body = true;
  Response resp = perform(r);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "");
  r.skip_error_body = false;  // otherwise the stalled body is a time-out
  EXPECT_THROW(perform(r), TimeoutError);
  gate.open();
}

TEST(HttpTest, AConnectionThatNeverComesUpIsATransportFailure) {
  // A listener that never accepts, with its backlog already full: the next
  // connect waits for an answer that does not come.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  Request r = get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  r.timeout = 300ms;
  try {
    perform(r);
    ADD_FAILURE() << "connected";
  } catch (const TimeoutError&) {
    ADD_FAILURE() << "a connect that never completed was reported as a time-out";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "connection timed out");
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpTest, HeadersThatCouldBreakTheLineAreRefusedBeforeSending) {
  LoopbackServer server;
  server.reply("GET", "/x", 200, "ok", "text/plain");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Token", "a\r\nX-Injected: 1"},
      {"X-Token", "a\nb"},
      {"X-Token", std::string("a\0b", 3)},
      {"X-Bad\r\nName", "v"},
      {"Name: v", "w"},
      {"", "v"},
  };
  for (const auto& header : bad) {
    Request r = get(server.url() + "/x");
    r.headers = {{"Accept", "*/*"}, header};
    try {
      perform(r);
      ADD_FAILURE() << "accepted " << header.first;
    } catch (const InvalidArgument& e) {
      if (!header.first.empty() && header.first.find('\r') == std::string::npos) {
        EXPECT_NE(std::string(e.what()).find(header.first), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTest, TransportFailuresRaiseTransportError) {
  DeadPort dead;
  try {
    perform(get(dead.url() + "/x"));
    ADD_FAILURE() << "connected to a dead port";
  } catch (const TransportError& e) {
    // The cause once: libcurl's description, without the code's general
    // text ("Couldn't connect to server") before or after it.
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Failed to connect to 127.0.0.1 port ", 0), 0u) << message;
    EXPECT_EQ(message.find("Couldn't connect"), std::string::npos) << message;
    EXPECT_STREQ(e.kind_name(), "OSError");
  }
  // Only HTTP and HTTPS are spoken.
  EXPECT_THROW(perform(get("file:///dev/null")), TransportError);
  EXPECT_THROW(perform(get("ftp://127.0.0.1:1/")), TransportError);
  // A plain HTTP server does not pass for HTTPS.
  LoopbackServer server;
  server.reply("GET", "/x", 200, "ok", "text/plain");
  std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_THROW(perform(get(https)), TransportError);
}

TEST(HttpTest, IgnoreProxyReachesLoopbackPastADeadProxy) {
  LoopbackServer server;
  server.reply("GET", "/x", 200, "direct", "text/plain");
  DeadPort proxy;
  ScopedEnv env;
  env.set("http_proxy", proxy.url().c_str());
  env.set("HTTP_PROXY", proxy.url().c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);

  Request r = get(server.url() + "/x");
  r.ignore_proxy = true;
  EXPECT_EQ(perform(r).body, "direct");

  // Without the flag the (dead) proxy is used, which shows it was in effect.
  r.ignore_proxy = false;
  EXPECT_THROW(perform(r), TransportError);
  EXPECT_EQ(server.requests().size(), 1u);
}

// libcurl is opened on the first request; a system without it (or with a
// library that is not libcurl under its name) gets a clear failure, not a crash.
TEST(HttpTest, AMissingOrForeignLibcurlIsReportedNotFatal) {
  struct Case {
    const char* library;
    std::optional<std::string> reason_holds;  // nothing: the library is usable
  };
  const Case cases[] = {
      {"libcurl.so.4", std::nullopt},
      {"libkestrova-no-such-curl.so.4", "libkestrova-no-such-curl.so.4"},
      {"libc.so.6", "curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    std::optional<std::string> reason = detail::curl_unavailable_reason(c.library);
    if (!c.reason_holds) {
      EXPECT_EQ(reason, std::nullopt);
      continue;
    }
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->rfind("libcurl is not available: ", 0), 0u) << *reason;
    EXPECT_NE(reason->find(*c.reason_holds), std::string::npos) << *reason;
  }
}

}  // namespace
}  // namespace kestrova::http
