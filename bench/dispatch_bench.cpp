// In-process figures for the job store: list_jobs over 100, 1 000 and 10 000
// job directories of finished jobs, and the MCP tool get_sync_context beside
// them. Reconciling a finished record must cost no process start, and the sync
// context must not read the finished history at all.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/server/tools.hpp"

namespace {

namespace stdfs = std::filesystem;
using kestrova::json::Json;

// A scratch dispatch home with `jobs` finished jobs, built once per size.
class JobsHome {
 public:
  explicit JobsHome(long jobs) : dir_("kestrova-dispatch-bench-") {
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"AGENT_DISPATCH_HOME", (dir_.path() / "dispatch").string()},
                                 {"HOME", dir_.path().string()}};
    settings_ = kestrova::config::Settings::from_env(env);
    install();
    kestrova::config::settings().ensure_dirs();
    stdfs::path root = kestrova::dispatch::jobs_root();
    stdfs::create_directories(root);
    for (long i = 0; i < jobs; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "20260301%06ld-%06lx", i % 1000000, i);
      Json meta = Json::object();
      meta["id"] = id;
      meta["agent"] = "codex";
      meta["prompt"] = "fix the flaky test in the parser module";
      meta["status"] = i % 3 == 0 ? "failed" : "done";
      meta["pid"] = 1000 + i;
      meta["spawnedName"] = "kestrova";
      meta["startedAt"] = "2026-03-01T12:00:00.000001+00:00";
      meta["attempts"] = Json::array({Json{{"number", 1}, {"agent", "codex"}, {"status", "done"}}});
      stdfs::create_directory(root / id);
      stdfs::path file = root / id / "meta.json";
      std::ofstream(file, std::ios::binary) << kestrova::dispatch::meta_text(meta);
      // Finished jobs were written long ago.
      struct timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), old, 0);
      ::utimensat(AT_FDCWD, (root / id).c_str(), old, 0);
    }
    struct timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, root.c_str(), old, 0);
  }
  void install() const { kestrova::config::install_settings(settings_); }

 private:
  kestrova::fs::TempDir dir_;
  kestrova::config::Settings settings_;
};

void install_home(long jobs) {
  static std::map<long, std::unique_ptr<JobsHome>> homes;
  auto& slot = homes[jobs];
  if (!slot) slot = std::make_unique<JobsHome>(jobs);
  slot->install();
}

void BM_ListJobs(benchmark::State& state) {
  install_home(state.range(0));
  // A long-running caller lists again and again; the first listing of the
  // process pays for reading every record once and is not what is measured.
  (void)kestrova::dispatch::list_jobs();
  for (auto _ : state) {
    auto jobs = kestrova::dispatch::list_jobs();
    benchmark::DoNotOptimize(jobs.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListJobs)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GetSyncContext(benchmark::State& state) {
  install_home(state.range(0));
  Json args{{"agent_name", "bench-agent"}, {"project_name", nullptr}, {"refresh_remote", false}};
  for (auto _ : state) {
    Json out = kestrova::server::get_sync_context_tool(args, kestrova::server::CallContext{});
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_GetSyncContext)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
