// A temporary home with the memory store and the project resolution installed,
// a settable monotonic clock, and readers for standalone state files.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kestrova/app/commands.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/standalone/lifecycle.hpp"
#include "kestrova/standalone/state.hpp"
#include "support/temp_home.hpp"

namespace kestrova::standalone::testing {

// The message of the error `fn` raises (of kind `E`), or "<no error>".
template <class E = std::exception, class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

class StandaloneTest : public kestrova::testing::HomeTest {
 protected:
  StandaloneTest() {
    (void)app::built_in();  // installs the project resolution of the dispatcher
  }
  ~StandaloneTest() override {
    set_monotonic_clock({});
    memory::detail::close_local_db();
  }

  // Freezes the monotonic clock at `t` seconds (tests move it by hand).
  void freeze_clock(double t) {
    clock_ = t;
    set_monotonic_clock([this] { return clock_; });
  }

  stdfs::path sessions_dir() { return home().home() / "standalone_sessions"; }
  stdfs::path live_file(const std::string& adapter, const std::string& ext) {
    return sessions_dir() / (session_digest(adapter, ext) + ".json");
  }
  // The stored record of a pair, live or finalised.
  Json record(const std::string& adapter, const std::string& ext) {
    auto state = find_state(session_digest(adapter, ext));
    return state ? *state : Json(nullptr);
  }

  // A start with an explicit project, no git involved.
  StandaloneSessionStart start(const std::string& ext, const std::string& project = "proj-a",
                               Json timeout = nullptr) {
    StartOptions o;
    o.memory_mode = "explicit";
    o.memory_project = project;
    o.timeout_seconds = std::move(timeout);
    return start_standalone_session("codex", ext, std::nullopt, o);
  }

  double clock_ = 0;
};

}  // namespace kestrova::standalone::testing
