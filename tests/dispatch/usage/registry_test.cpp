// The reader registry with test readers: safe reads, the per-key cache, the
// one retry, and the switches that keep providers from being asked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/usage/preemptive.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace kestrova::dispatch::usage;
using kestrova::dispatch::AdapterConfig;
using kestrova::json::Json;

// A reader that answers what the test says and counts its constructions.
struct Script {
  std::atomic<int> calls{0};
  std::vector<Json> args;
  std::mutex mutex;
  std::function<UsageReadResult(int)> answer;
};

class FakeReader : public UsageReader {
 public:
  FakeReader(Script& s, int n) : s_(s), n_(n) {}
  UsageReadResult read() override { return s_.answer(n_); }

 private:
  Script& s_;
  int n_;
};

ReaderFactory factory_of(Script& s) {
  return [&s](const ReaderArgs& args) {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.args.push_back(args);
    return std::make_unique<FakeReader>(s, ++s.calls);
  };
}

UsageReadResult window_at(double pct) {
  return UsageReadResult::available("anthropic", "agent:claude", "claude-oauth", "test",
                                    {UsageWindow::make("primary", "Primary", pct)});
}

class RegistryTest : public kestrova::testing::HomeTest {
 protected:
  RegistryTest() {
    detail::reset_readers();
    detail::set_retry_pause(0.0);
    detail::set_usage_clock([this] { return clock_.load(); });
    adapter_.name = "claude";
    adapter_.bin = "claude";
    adapter_.usageReader = "claude-oauth";
  }
  ~RegistryTest() override {
    detail::reset_readers();
    detail::set_usage_clock({});
    detail::set_retry_pause(0.1);
  }
  std::atomic<double> clock_{1000.0};
  Seat seat() const { return kestrova::dispatch::usage_seat(adapter_); }
  AdapterConfig adapter_;
};

TEST_F(RegistryTest, SafeReadReasonsTable) {
  Script failing;
  failing.answer = [](int) -> UsageReadResult { throw kestrova::RuntimeError("boom"); };
  register_reader("codex-oauth", factory_of(failing));
  register_reader("grok-oauth", [](const ReaderArgs&) -> std::unique_ptr<UsageReader> {
    throw kestrova::InvalidArgument("bad option");
  });
  register_reader("opencode-go", [](const ReaderArgs&) { return std::unique_ptr<UsageReader>(); });
  struct Case {
    std::optional<std::string> name;
    std::string reason;
    std::optional<std::string> reader;
  } cases[] = {
      {"  ", "usage reader not configured", std::nullopt},
      {"cursor-oauth", "cursor reader not enabled (set usage.readers.cursor)", "cursor-oauth"},
      {"claude-oauth", "usage reader unavailable", "claude-oauth"},
      {"codex-oauth", "usage reader failed", "codex-oauth"},
      {"grok-oauth", "usage reader configuration invalid", "grok-oauth"},
      {"opencode-go", "usage reader returned invalid result", "opencode-go"},
      {"Not-A-Reader", "usage reader configuration invalid", "Not-A-Reader"},
  };
  for (const auto& c : cases) {
    UsageReadResult r = safe_read(c.name, {.usage_config = UsageConfig{}});
    EXPECT_EQ(r.status, "unavailable");
    EXPECT_EQ(r.reason, c.reason) << c.name.value_or("none");
    EXPECT_EQ(r.reader, c.reader);
    EXPECT_EQ(r.provider, "unknown");
    EXPECT_EQ(r.account_scope, "unknown");
  }
}

TEST_F(RegistryTest, FactoriesGetTheScopeButNeverTheProviderLabel) {
  Script s;
  s.answer = [](int) { return window_at(10); };
  register_reader("  CLAUDE-OAUTH ", factory_of(s));
  safe_read("claude-oauth",
            {.provider = "anthropic", .account_scope = "acct", .usage_config = UsageConfig{}});
  ASSERT_EQ(s.args.size(), 1u);
  EXPECT_EQ(s.args[0], Json({{"account_scope", "acct"}}));
  EXPECT_THROW(register_reader(" ", factory_of(s)), kestrova::InvalidArgument);
  EXPECT_THROW(register_reader("claude", factory_of(s)), kestrova::InvalidArgument);
  EXPECT_EQ(known_readers(),
            std::vector<std::string>({"antigravity-oauth", "claude-oauth", "codex-oauth",
                                      "cursor-oauth", "grok-oauth", "opencode-go"}));
}

TEST_F(RegistryTest, CachedForThePollingIntervalAndExpiredExactlyAtIt) {
  Script s;
  s.answer = [](int n) { return window_at(10 * n); };
  register_reader("claude-oauth", factory_of(s));
  UsageConfig config;
  config.pollingIntervalSeconds = 60;
  auto first = read_usage_for_adapter(seat(), config);
  first.windows.clear();  // a caller's change never reaches the cache
  clock_ = 1059.9;
  auto again = read_usage_for_adapter(seat(), config);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(again.windows.at(0).used_percent, 10.0);
  clock_ = 1060.0;
  EXPECT_EQ(read_usage_for_adapter(seat(), config).windows.at(0).used_percent, 20.0);
  EXPECT_EQ(s.calls, 2);
}

TEST_F(RegistryTest, AnUnavailableReadIsRetriedOnceWithAShortTimeoutAndCached) {
  Script s;
  s.answer = [](int) {
    return UsageReadResult::unavailable("anthropic", "x", "provider request failed (timeout)");
  };
  register_reader("claude-oauth", factory_of(s));
  auto r = read_usage_for_adapter(seat(), UsageConfig{});
  EXPECT_EQ(r.reason, "provider request failed (timeout)");
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(s.args[1], Json({{"request_timeout_seconds", 3.0}, {"account_scope", "agent:claude"}}));
  read_usage_for_adapter(seat(), UsageConfig{});
  EXPECT_EQ(s.calls, 2);
  // The retry's time-out is a parameter, so a test of a stalled provider runs short.
  detail::set_retry_request_timeout(0.5);
  detail::clear_usage_cache();
  read_usage_for_adapter(seat(), UsageConfig{});
  detail::set_retry_request_timeout(3.0);
  ASSERT_EQ(s.calls, 4);
  EXPECT_EQ(s.args[3], Json({{"request_timeout_seconds", 0.5}, {"account_scope", "agent:claude"}}));
}

TEST_F(RegistryTest, ThreadsReadingOneKeyMakeOneProviderCall) {
  Script s;
  s.answer = [](int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return window_at(42);
  };
  register_reader("claude-oauth", factory_of(s));
  std::vector<std::thread> threads;
  std::vector<UsageReadResult> results(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = read_usage_for_adapter(seat(), UsageConfig{}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.calls, 1);
  for (const auto& r : results) EXPECT_EQ(r.windows.at(0).used_percent, 42.0);
}

TEST_F(RegistryTest, CursorWithoutItsOptInIsNotRetriedAndMovesKeyWhenSwitchedOn) {
  Script s;
  s.answer = [](int) { return window_at(5); };
  register_reader("cursor-oauth", factory_of(s));
  adapter_.usageReader = "cursor-oauth";
  UsageConfig off;
  EXPECT_EQ(read_usage_for_adapter(seat(), off).reason,
            "cursor reader not enabled (set usage.readers.cursor)");
  EXPECT_EQ(s.calls, 0);
  UsageConfig on;
  on.readers.cursor = true;
  EXPECT_EQ(read_usage_for_adapter(seat(), on).status, "available");
  EXPECT_EQ(s.calls, 1);
}

TEST_F(RegistryTest, UsageSwitchedOffAsksNoProviderEvenThroughThePreflight) {
  Script s;
  s.answer = [](int) { return window_at(99); };
  register_reader("claude-oauth", factory_of(s));
  home().write("dispatch/agents.json", R"({"usage": {"enabled": false}})");
  UsageConfig off;
  off.enabled = false;
  EXPECT_EQ(read_usage_for_adapter(seat(), off).status, "unavailable");
  EXPECT_EQ(preflight_skip_reason(seat()), std::nullopt);
  EXPECT_EQ(preflight_skip_reason(seat(), {.usage_config = off}), std::nullopt);
  EXPECT_EQ(s.calls, 0);
  UsageConfig on;
  EXPECT_EQ(preflight_skip_reason(seat(), {.usage_config = on}),
            "usage at threshold (99.0% on Primary)");
}

TEST_F(RegistryTest, AdapterWithoutReaderAndInvalidSettingsFile) {
  AdapterConfig bare;
  bare.name = "x";
  bare.bin = "x";
  auto r = read_usage_for_adapter(kestrova::dispatch::usage_seat(bare), UsageConfig{});
  EXPECT_EQ(r.reason, "usage reader not configured");
  EXPECT_EQ(r.provider, "x");
  EXPECT_EQ(r.account_scope, "agent:x");
  home().write("dispatch/agents.json", "{oops");
  EXPECT_THROW(evaluate_adapter_threshold(seat()), kestrova::InvalidArgument);
  adapter_.usageThresholdPercent = 50;
  auto e = evaluate_adapter_threshold(seat(), UsageConfig{}, window_at(60));
  EXPECT_EQ(e.status, "at_threshold");
  EXPECT_EQ(e.threshold_percent, 50.0);
}

}  // namespace
