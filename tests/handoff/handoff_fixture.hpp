// A home for the quota-handoff tests: the settings and the process environment
// point at a temporary tree, no shipped presets, fake agent CLIs on PATH, and
// readers that the tests control.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/auth.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "kestrova/handoff/profiles.hpp"
#include "kestrova/handoff/usage_cache.hpp"
#include "kestrova/self.hpp"
#include "support/harness.hpp"

namespace kestrova::handoff::test {

using dispatch::usage::UsageReadResult;
using dispatch::usage::UsageWindow;
using json::Json;

// A reader that answers `result` (or throws) after `delay`, counting its reads.
class FakeReader : public dispatch::usage::UsageReader {
 public:
  struct Script {
    std::optional<UsageReadResult> result;  // none: throw
    std::chrono::milliseconds delay{0};
    std::atomic<int> reads{0};
    std::atomic<int> finished{0};
    std::atomic<double> last_timeout{0};
  };
  explicit FakeReader(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  UsageReadResult read() override {
    ++script_->reads;
    std::this_thread::sleep_for(script_->delay);
    ++script_->finished;
    if (!script_->result) throw RuntimeError("reader broke");
    return *script_->result;
  }

 private:
  std::shared_ptr<Script> script_;
};

// "YYYY-MM-DDTHH:MM:SS+00:00" of `t`.
inline std::string iso(time::TimePoint t) {
  return time::iso_utc(t);
}

inline time::TimePoint at(std::string_view text) {
  return time::parse_iso(text).instant;
}

inline UsageReadResult available(const std::string& provider, std::vector<UsageWindow> windows) {
  return UsageReadResult::available(provider, provider + ":default", provider + "-oauth",
                                    provider + "-source", std::move(windows));
}

inline UsageWindow window(const std::string& id, double used,
                          std::optional<time::TimePoint> reset = std::nullopt) {
  return UsageWindow::make(id, id == "primary" ? "Primary" : "Weekly", used, reset);
}

class HandoffHome : public testing::HomeTest {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : env()) process_env_.set(k, v);
    std::filesystem::create_directories(home().root() / "presets");
    dispatch::detail::set_presets_dir(home().root() / "presets");
    self::set_executable_path(testing::kestrova_binary());
    dispatch::detail::clear_login_cache();
    dispatch::usage::detail::clear_usage_cache();
  }
  void TearDown() override {
    time::set_clock({});
    for (const CliProfile& p : PROFILES()) detail::set_reader_factory(p.name, {});
    dispatch::detail::set_presets_dir(std::nullopt);
  }

  // agents.json with `agents` (a JSON list) and an optional `usage` object.
  void write_agents(const std::string& agents, const std::string& usage = "") {
    std::string doc = "{\"agents\": " + agents;
    if (!usage.empty()) doc += ", \"usage\": " + usage;
    home().write("dispatch/agents.json", doc + "}");
  }

  // Makes `cli`'s reader the fake reader of `script`.
  std::shared_ptr<FakeReader::Script> fake_reader(const std::string& cli,
                                                  std::optional<UsageReadResult> result) {
    auto script = std::make_shared<FakeReader::Script>();
    script->result = std::move(result);
    detail::set_reader_factory(cli, [script](double timeout) {
      script->last_timeout = timeout;
      return std::make_unique<FakeReader>(script);
    });
    return script;
  }

  // Freezes the clock at `t`.
  void freeze(time::TimePoint t) {
    time::set_clock([t] { return t; });
  }

  // Writes `cli`'s cache with `windows` as if fetched at `fetched` (default now).
  void cache(const std::string& cli, std::vector<UsageWindow> windows,
             std::optional<time::TimePoint> fetched = std::nullopt) {
    if (fetched) freeze(*fetched);
    write_cache(available(cli, std::move(windows)), cli);
    if (fetched) time::set_clock({});
  }

  testing::ScopedEnv process_env_;
  testing::FakeCli cli_;
};

}  // namespace kestrova::handoff::test
