// In-process figures for the fleet snapshot, which the dashboard rebuilds on
// every reload of every open tab: 100 and 10 000 finished jobs with 20 running
// ones and 100 000 events, the owner acknowledged up to 50 before the end. The
// second and later snapshots must stay close to the small history's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "kestrova/fleet/page.hpp"

namespace {

using kestrova::json::Json;
namespace stdfs = std::filesystem;

constexpr long kEvents = 100'000;
constexpr int kRunning = 20;

std::string job_id(long n) {
  return "20260101" + std::to_string(100000 + n) + "-abc123";
}

class FleetHome {
 public:
  explicit FleetHome(long finished) : dir_("kestrova-fleet-bench-") {
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"AGENT_DISPATCH_HOME", (dir_.path() / "dispatch").string()},
                                 {"HOME", dir_.path().string()},
                                 {"PATH", "/usr/bin:/bin"}};
    settings_ = kestrova::config::Settings::from_env(env);
    install();
    const auto& s = kestrova::config::settings();
    s.ensure_dirs();
    const std::string self = kestrova::dispatch::process_name(::getpid()).value_or("");
    for (long j = 0; j < finished + kRunning; ++j) {
      const bool running = j >= finished;
      Json meta = {{"id", job_id(j)},
                   {"status", running ? "running" : "done"},
                   {"publisherAgent", "orch"},
                   {"agent", "codex"},
                   {"startedAt", "2026-01-01T00:00:00+00:00"},
                   {"prompt", "Fix the flaky test\nand more"},
                   {"checks", {"make test"}},
                   {"checkResults", {{{"passed", true}}}}};
      if (running) {
        meta["pid"] = ::getpid();
        meta["spawnedName"] = self;
      }
      const stdfs::path dir = dir_.path() / "dispatch" / "jobs" / job_id(j);
      stdfs::create_directories(dir);
      std::ofstream(dir / "meta.json") << kestrova::json::dump(meta);
    }
    std::ofstream out(s.events_file, std::ios::binary);
    for (long seq = 1; seq <= kEvents; ++seq) {
      kestrova::bus::Event e("job.completed", "runner",
                             Json{{"job_id", job_id(seq % (finished + 1))}});
      e.seq = seq;
      out << kestrova::json::dump(e.to_dict(), kestrova::json::jsonl()) << '\n';
    }
    out.close();
    Json state = {{"version", 1}, {"consumers", {{"orch", {{"acked_through_seq", kEvents - 50}}}}}};
    std::ofstream(s.home / "supervision-inbox.json") << kestrova::json::dump(state);
    // The files must look settled, or the record cache keeps none of them.
    const auto old = stdfs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const auto& entry : stdfs::recursive_directory_iterator(dir_.path() / "dispatch")) {
      stdfs::last_write_time(entry.path(), old);
    }
  }
  void install() const {
    kestrova::config::install_settings(settings_);
    kestrova::dispatch::detail::set_presets_dir(KESTROVA_BENCH_PRESETS);
  }

 private:
  kestrova::fs::TempDir dir_;
  kestrova::config::Settings settings_;
};

FleetHome& home_for(long finished) {
  static std::map<long, std::unique_ptr<FleetHome>> homes;
  auto& home = homes[finished];
  if (!home) home = std::make_unique<FleetHome>(finished);
  home->install();
  return *home;
}

void BM_FleetSnapshot(benchmark::State& state) {
  home_for(state.range(0));
  kestrova::fleet::build_fleet_snapshot("orch");  // the first request reads every record
  for (auto _ : state) {
    Json snapshot = kestrova::fleet::build_fleet_snapshot("orch");
    benchmark::DoNotOptimize(snapshot["active_jobs"]["count"]);
  }
}
BENCHMARK(BM_FleetSnapshot)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_DashboardPage(benchmark::State& state) {
  home_for(state.range(0));
  for (auto _ : state) {
    std::string page =
        kestrova::fleet::render_dashboard(kestrova::fleet::build_fleet_snapshot("orch"));
    benchmark::DoNotOptimize(page.size());
  }
}
BENCHMARK(BM_DashboardPage)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
