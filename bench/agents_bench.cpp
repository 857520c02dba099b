// In-process figure for routing: select_agent for one task over the six
// shipped presets with warm caches (adapter set, login states, usage).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/auth.hpp"
#include "kestrova/dispatch/agents/routing.hpp"

namespace {

namespace stdfs = std::filesystem;

// A scratch home with a bin folder holding one program per preset.
class AgentsHome {
 public:
  AgentsHome() : dir_("kestrova-agents-bench-") {
    stdfs::create_directories(dir_.path() / "bin");
    for (const char* bin : {"claude", "codex", "cursor-agent", "grok", "agy", "opencode"}) {
      auto path = dir_.path() / "bin" / bin;
      kestrova::fs::atomic_write(path, "#!/bin/sh\nexit 0\n", {}, 0755);
    }
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"AGENT_DISPATCH_HOME", (dir_.path() / "dispatch").string()},
                                 {"HOME", dir_.path().string()},
                                 {"PATH", (dir_.path() / "bin").string()}};
    kestrova::config::install_settings(kestrova::config::Settings::from_env(env));
    kestrova::dispatch::detail::set_presets_dir(stdfs::path(KESTROVA_BENCH_PRESETS));
  }

 private:
  kestrova::fs::TempDir dir_;
};

void BM_SelectAgentWarm(benchmark::State& state) {
  static AgentsHome home;
  kestrova::dispatch::SelectOptions options;
  options.usage_config = kestrova::dispatch::usage::UsageConfig{};
  kestrova::dispatch::select_agent("Fix the failing test in the parser", options);  // warm up
  for (auto _ : state) {
    auto decision = kestrova::dispatch::select_agent("Fix the failing test in the parser", options);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_SelectAgentWarm)->Unit(benchmark::kMicrosecond);

void BM_LoadAdaptersUnchanged(benchmark::State& state) {
  static AgentsHome home;
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::dispatch::load_adapters());
}
BENCHMARK(BM_LoadAdaptersUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
