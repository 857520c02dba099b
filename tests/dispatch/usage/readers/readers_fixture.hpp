// What the reader tests share: a temporary HOME, a loopback provider, canned
// replies and a one-line summary of a read result.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kestrova/dispatch/usage/readers/shape.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

// One canned answer of the loopback provider.
struct Reply {
  int status = 200;
  std::string body = "{}";
  int delay_ms = 0;        // answer only after this long
  std::string location{};  // a Location header (for redirects)
};

// Bodies at the edges of what a reader accepts.
inline std::string padded_object(const std::string& object, std::size_t size) {
  std::string body = object;
  body.append(size - object.size(), ' ');
  return body;
}
inline const std::string& not_utf8() {
  static const std::string body = "{\"a\": \"\xff\xfe\"}";
  return body;
}

class ReadersTest : public HomeTest {
 protected:
  // Serves `reply` for `method` requests to `path`.
  void serve(const std::string& method, const std::string& path, const Reply& reply) {
    server_.on(method, path, [reply](const httplib::Request&, httplib::Response& response) {
      if (reply.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      response.status = reply.status;
      if (!reply.location.empty()) response.set_header("Location", reply.location);
      response.set_content(reply.body, "application/json");
    });
  }
  // "reason" for an unavailable result; else "scope: id percent [reset] | ...".
  static std::string summary(const dispatch::usage::UsageReadResult& result) {
    if (result.status != "available") return result.reason.value_or("(no reason)");
    std::string out;
    for (const auto& w : result.windows) {
      if (!out.empty()) out += " | ";
      out += w.id + " " + numbers_text(w.used_percent);
      if (w.reset_at) out += " " + dispatch::usage::iso_z(*w.reset_at);
    }
    return out;
  }
  static std::string numbers_text(double v) {
    std::string s = std::to_string(v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  stdfs::path user(const std::string& rel) const { return home_path() / rel; }
  stdfs::path home_path() const { return const_cast<ReadersTest*>(this)->home().user_home(); }

  FakeClock clock_;  // 2026-03-01T12:00:00Z: epoch 1772366400
  LoopbackServer server_;
};

inline constexpr long long kNowSeconds = 1772366400;

}  // namespace kestrova::testing
