// In-process figures for standalone sessions on a hook's road: a start (with its
// stale-session scan) beside 100 and 10 000 finalised records, and one checkpoint.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kestrova/app/commands.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/standalone/lifecycle.hpp"

namespace {

namespace standalone = kestrova::standalone;
using kestrova::json::Json;

// A scratch home with `finalised` ended sessions of the "codex" adapter.
class StandaloneHome {
 public:
  explicit StandaloneHome(long finalised) : dir_("kestrova-standalone-bench-") {
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"HOME", dir_.path().string()}};
    kestrova::memory::detail::close_local_db();
    kestrova::config::install_settings(kestrova::config::Settings::from_env(env));
    (void)kestrova::app::built_in();
    for (long i = 0; i < finalised; ++i) {
      const std::string ext = "old-" + std::to_string(i);
      const std::string digest = standalone::session_digest("codex", ext);
      Json record = Json::object();
      record["adapter"] = "codex";
      record["external_session_id"] = ext;
      record["memory_session_id"] = "0123456789abcdef0123456789abcdef";
      record["project_key"] = "bench";
      record["lifecycle_state"] = "finalized";
      record["last_activity_at"] = "2020-01-01T00:00:00+00:00";
      const auto path = standalone::done_path(digest);
      kestrova::fs::make_private_dirs(path.parent_path());
      standalone::save_state(path, record);
    }
  }

 private:
  kestrova::fs::TempDir dir_;
};

standalone::StartOptions explicit_project() {
  standalone::StartOptions o;
  o.memory_mode = "explicit";
  o.memory_project = "bench";
  o.timeout_seconds = 2.5;
  return o;
}

void BM_StandaloneStart(benchmark::State& state) {
  StandaloneHome home(state.range(0));
  long n = 0;
  for (auto _ : state) {
    const std::string ext = "host-" + std::to_string(n++);
    auto started =
        standalone::start_standalone_session("codex", ext, std::nullopt, explicit_project());
    benchmark::DoNotOptimize(started);
  }
}
BENCHMARK(BM_StandaloneStart)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_StandaloneCheckpoint(benchmark::State& state) {
  StandaloneHome home(100);
  standalone::start_standalone_session("codex", "host", std::nullopt, explicit_project());
  long n = 0;
  for (auto _ : state) {
    standalone::CheckpointContent content;
    content.files_changed = Json::array({"src/file-" + std::to_string(n++) + ".cpp"});
    auto warnings = standalone::checkpoint_standalone_session("codex", "host", content, 2.5);
    benchmark::DoNotOptimize(warnings);
  }
}
BENCHMARK(BM_StandaloneCheckpoint)->Unit(benchmark::kMillisecond);

}  // namespace
