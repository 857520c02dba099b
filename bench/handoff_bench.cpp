// In-process figures of the quota check on a hook's road: a PostToolUse check
// with a fresh usage cache (no provider contacted), below the reserve and at a
// reserve the session was already asked about. The whole-process figure waits
// for the hook programs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kestrova/app/commands.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/handoff/reserve_check.hpp"
#include "kestrova/handoff/usage_cache.hpp"

namespace {

namespace handoff = kestrova::handoff;
using kestrova::dispatch::usage::UsageReadResult;
using kestrova::dispatch::usage::UsageWindow;

class QuotaHome {
 public:
  explicit QuotaHome(double used) : dir_("kestrova-handoff-bench-") {
    const std::string home = (dir_.path() / "home").string();
    const std::string dispatch = (dir_.path() / "dispatch").string();
    // The usage settings are found through the process environment.
    ::setenv("KESTROVA_HOME", home.c_str(), 1);
    ::setenv("AGENT_DISPATCH_HOME", dispatch.c_str(), 1);
    kestrova::config::EnvMap env{
        {"KESTROVA_HOME", home}, {"AGENT_DISPATCH_HOME", dispatch}, {"HOME", dir_.path().string()}};
    kestrova::config::install_settings(kestrova::config::Settings::from_env(env));
    (void)kestrova::app::built_in();
    handoff::write_cache(UsageReadResult::available(
                             "codex", "openai:default", "codex-oauth", "codex-oauth-wham-usage",
                             {UsageWindow::make("primary", "Primary", used)}),
                         "codex");
  }

 private:
  kestrova::fs::TempDir dir_;
};

handoff::CheckOptions post_tool_use() {
  handoff::CheckOptions o;
  o.timeout_seconds = 0.8;
  o.min_refresh_seconds = 60;
  return o;
}

void BM_ReserveCheckPostToolUseBelowReserve(benchmark::State& state) {
  QuotaHome home(40);
  const handoff::CheckOptions options = post_tool_use();
  for (auto _ : state) {
    benchmark::DoNotOptimize(handoff::check_handoff("codex", "bench-session", options));
  }
}
BENCHMARK(BM_ReserveCheckPostToolUseBelowReserve)->Unit(benchmark::kMicrosecond);

void BM_ReserveCheckPostToolUseAlreadyAsked(benchmark::State& state) {
  QuotaHome home(95);
  const handoff::CheckOptions options = post_tool_use();
  (void)handoff::check_handoff("codex", "bench-session", options);
  for (auto _ : state) {
    benchmark::DoNotOptimize(handoff::check_handoff("codex", "bench-session", options));
  }
}
BENCHMARK(BM_ReserveCheckPostToolUseAlreadyAsked)->Unit(benchmark::kMicrosecond);

}  // namespace
