// In-process figures for the end of a job: the review of a finished job whose
// worktree changed 1 000 files, and one delivery to a sink that answers at once.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/completion/review.hpp"
#include "kestrova/dispatch/completion/sink.hpp"

namespace {

using kestrova::json::Json;

void git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  kestrova::process::run(argv);
}

void BM_ReviewOfAThousandChangedFiles(benchmark::State& state) {
  kestrova::fs::TempDir dir("kestrova-review-bench-");
  const std::string repo = dir.path().string();
  git(repo, {"init", "-q"});
  git(repo,
      {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "--allow-empty", "-m", "base"});
  std::string base = kestrova::process::run({"git", "-C", repo, "rev-parse", "HEAD"}).out;
  base.erase(base.find_last_not_of('\n') + 1);
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(dir.path() / ("f" + std::to_string(i) + ".txt")) << "line\n";
  }
  const Json meta = Json{{"id", "j"},     {"agent", "a"}, {"status", "done"},
                         {"write", true}, {"cwd", repo},  {"baseCommit", base}};
  for (auto _ : state) benchmark::DoNotOptimize(kestrova::dispatch::format_review(meta));
}
BENCHMARK(BM_ReviewOfAThousandChangedFiles)->Unit(benchmark::kMillisecond);

void BM_CompletionDeliveryToAQuickSink(benchmark::State& state) {
  kestrova::fs::TempDir dir("kestrova-sink-bench-");
  kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir.path() / "home").string()},
                               {"HOME", dir.path().string()}};
  kestrova::config::install_settings(kestrova::config::Settings::from_env(env));
  kestrova::config::settings().ensure_dirs();
  std::ofstream(dir.path() / "home" / "orchestration.json")
      << R"({"completionSinkCmd": ["/bin/true"]})";
  long n = 0;
  for (auto _ : state) {
    const Json event = Json{{"event_id", "e" + std::to_string(n++)},
                            {"event_type", "job.completed"},
                            {"payload", Json{{"job_id", "j"}, {"status", "done"}}}};
    kestrova::dispatch::deliver_completion_event(event);
  }
}
BENCHMARK(BM_CompletionDeliveryToAQuickSink)->Unit(benchmark::kMillisecond);

}  // namespace
