// What the reader tests share: a temporary HOME, a loopback provider, canned
// replies and a one-line summary of a read result.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/usage/readers/shape.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

// One canned answer of the loopback provider.
struct Reply {
  int status = 200;
  std::string body = "{}";
  bool held = false;       // kept back until the next case: a reply that never comes in time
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

// A reply kept back until the test lets it go.
struct HeldReplies {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
};

class ReadersTest : public HomeTest {
 protected:
  ~ReadersTest() override { release_held(); }

  // Serves `reply` for `method` requests to `path`.
  void serve(const std::string& method, const std::string& path, const Reply& reply) {
    std::shared_ptr<HeldReplies> gate;
    if (reply.held) {
      if (!held_ || held_->open) held_ = std::make_shared<HeldReplies>();
      gate = held_;
    }
    server_.on(method, path, [reply, gate](const httplib::Request&, httplib::Response& response) {
      if (gate) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->released.wait(lock, [&] { return gate->open; });
      }
      response.status = reply.status;
      if (!reply.location.empty()) response.set_header("Location", reply.location);
      response.set_content(reply.body, "application/json");
    });
  }
  // Starts a case of a table: lets go of the replies held for the last one
  // and forgets its requests.
  void next_case() {
    release_held();
    server_.clear_log();
  }
  // A reader's request limit: short only while a reply is held back, so the
  // read that must give up does so at once; generous wherever the reply
  // comes, since a loaded machine may take seconds to carry 1 MB over loopback.
  json::Json request_limit() const { return json::Json(held_ && !held_->open ? 0.5 : 60.0); }
  void release_held() {
    if (!held_) return;
    {
      std::lock_guard<std::mutex> lock(held_->mutex);
      held_->open = true;
    }
    held_->released.notify_all();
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
  std::shared_ptr<HeldReplies> held_;  // the replies of the current case that are kept back
};

inline constexpr long long kNowSeconds = 1772366400;

}  // namespace kestrova::testing
