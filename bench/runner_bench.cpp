// In-process figures for the task runner: submitting a background job until
// its detached supervisor has the agent running, and the cost of one usage
// poll of a running job (the registry's reading cached, as between intervals).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/config.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "kestrova/self.hpp"

namespace {

namespace stdfs = std::filesystem;
using kestrova::json::Json;
namespace dispatch = kestrova::dispatch;

// The built kestrova executable: KESTROVA_BENCH_BINARY, else beside or above
// this program in the build tree.
stdfs::path kestrova_executable() {
  // An explicit path wins and is returned as given, with no check that the file exists.
  if (const char* given = std::getenv("KESTROVA_BENCH_BINARY")) return given;
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  // Climbs from this program's directory and stops before the root. For a program in /b/bench it
  // tries /b/bench/kestrova, then /b/kestrova, and the nearest match wins.
  for (stdfs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (stdfs::exists(dir / "kestrova")) return dir / "kestrova";
  }
  // With no match, the bare name is left for whoever starts the program to resolve.
  return "kestrova";
}

// A scratch home with a fake agent on a private PATH.
class RunnerHome {
 public:
  RunnerHome() : dir_("kestrova-runner-bench-") {
    const stdfs::path bin = dir_.path() / "bin";
    stdfs::create_directories(bin);
    // The script drains its input, then becomes sleep through exec, keeping the same process id.
    // It stays alive long enough to be seen running, and a signal to that id reaches sleep itself
    // with no shell in between.
    write(bin / "bench-agent", "#!/bin/sh\ncat >/dev/null\nexec sleep 30\n");
    ::chmod((bin / "bench-agent").c_str(), 0755);
    stdfs::create_directories(dir_.path() / "dispatch");
    // The reader name given here must match the one BM_UsagePollOfARunningJob registers, or its
    // polls would not reach CoolSeat.
    write(
        dir_.path() / "dispatch" / "agents.json",
        R"({"agents": [{"name": "bench", "bin": "bench-agent", "usageReader": "claude-oauth"}]})");
    stdfs::create_directories(dir_.path() / "presets");
    // The system directories stay on the path because the script needs cat and sleep. The
    // variables are also set in the real environment, since a separate process inherits that and
    // not the settings installed in this one.
    const std::string path = bin.string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("KESTROVA_HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("AGENT_DISPATCH_HOME", (dir_.path() / "dispatch").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("KESTROVA_WORKER");
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"AGENT_DISPATCH_HOME", (dir_.path() / "dispatch").string()},
                                 {"HOME", dir_.path().string()},
                                 {"PATH", path}};
    kestrova::config::install_settings(kestrova::config::Settings::from_env(env));
    kestrova::config::settings().ensure_dirs();
    // The running program is the benchmark, so the path of the real executable has to be given
    // explicitly.
    kestrova::self::set_executable_path(kestrova_executable());
    dispatch::detail::set_presets_dir(dir_.path() / "presets");
  }
  const stdfs::path& root() const { return dir_.path(); }

 private:
  static void write(const stdfs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // caller changes its mode or uses it.
    std::ofstream(p, std::ios::binary) << text;
  }
  kestrova::fs::TempDir dir_;
};

RunnerHome& home() {
  static RunnerHome h;
  return h;
}

// Polls the job until its childPid is present and not null, then returns the metadata. The 20000
// tries with 200 microsecond sleeps give up after at least 4 seconds, with a null result. The
// sleep also limits precision, as a start is noticed only at the next look.
Json wait_for_child(const std::string& id) {
  for (int i = 0; i < 20000; ++i) {
    const Json meta = dispatch::job_result(id)["meta"];
    if (meta.contains("childPid") && !meta["childPid"].is_null()) return meta;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return nullptr;
}

void BM_SubmitBackgroundJobUntilItsAgentRuns(benchmark::State& state) {
  home();
  dispatch::TaskRequest request;
  request.agent = "bench";
  request.prompt = "benchmark task";
  request.memory_mode = "off";
  request.background = true;
  request.cwd = home().root().string();
  for (auto _ : state) {
    const std::string id = dispatch::run_task(request)["job"]["id"];
    if (wait_for_child(id).is_null()) state.SkipWithError("the supervisor never started the agent");
    // Cancelling is left out of the time but done in every iteration; otherwise sleeping agents
    // from earlier jobs would pile up beside the one being measured.
    state.PauseTiming();
    dispatch::cancel_job(id);
    state.ResumeTiming();
  }
}
// The count is fixed at 20 because each iteration starts real processes; the library would
// otherwise choose the number itself.
BENCHMARK(BM_SubmitBackgroundJobUntilItsAgentRuns)->Unit(benchmark::kMillisecond)->Iterations(20);

// A reader that answers at once, below any threshold.
class CoolSeat : public dispatch::usage::UsageReader {
 public:
  dispatch::usage::UsageReadResult read() override {
    return dispatch::usage::UsageReadResult::available(
        "anthropic", "agent:bench", "claude-oauth", "bench",
        {dispatch::usage::UsageWindow::make("five_hour", "Session", 10.0)});
  }
};

void BM_UsagePollOfARunningJob(benchmark::State& state) {
  home();
  dispatch::usage::register_reader("claude-oauth",
                                   [](const auto&) { return std::make_unique<CoolSeat>(); });
  dispatch::CreateJobArgs args;
  args.agent = "bench";
  args.prompt = "polled";
  args.cwd = home().root().string();
  args.on_limit = "handoff";
  const std::string id = dispatch::create_job(args)["id"];
  // The job is only marked as running, and no agent is started for it. Every poll gets this same
  // snapshot of its metadata.
  const Json running = dispatch::update_job(id, Json{{"status", "running"}});
  const auto adapter = dispatch::resolve_adapter("bench");
  const auto config = dispatch::usage::load_usage_config();
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch::detail::usage_poll(id, adapter, config, running));
  }
  // Moves the record out of the running state, as no process exists that would ever finish it.
  dispatch::update_job(id, Json{{"status", "cancelled"}});
}
BENCHMARK(BM_UsagePollOfARunningJob)->Unit(benchmark::kMicrosecond);

}  // namespace
