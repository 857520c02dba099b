// In-process figures for the event bus: a publish and a poll of the newest 50
// on logs of 10 000 and 1 000 000 events, which must stay flat as the log
// grows; a publish-once of a logged id, which must too; and a subscriber's
// poll from the start for a type nobody publishes, beside `grep -F` of that
// type over the same log (a whole process, for scale).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/config.hpp"

namespace {

namespace stdfs = std::filesystem;
using kestrova::bus::Event;
using kestrova::bus::EventBus;

// A scratch home holding a log of `events` events, built once per size.
class LogHome {
 public:
  explicit LogHome(long events) : dir_("kestrova-bus-bench-") {
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"HOME", dir_.path().string()}};
    settings_ = kestrova::config::Settings::from_env(env);
    install();
    const auto& s = kestrova::config::settings();
    s.ensure_dirs();
    std::ofstream out(s.events_file, std::ios::binary);
    for (long seq = 1; seq <= events; ++seq) {
      Event e("job.completed", "bench-agent", kestrova::json::Json{{"job_id", seq}});
      e.seq = seq;
      out << kestrova::json::dump(e.to_dict(), kestrova::json::jsonl()) << '\n';
    }
    out.close();
    std::ofstream(EventBus().seq_file()) << events << '\n';
    last_ = events;
  }
  long last() const { return last_; }
  stdfs::path log() const { return kestrova::config::settings().events_file; }
  // Makes this home the one the bus and the locks use.
  void install() const { kestrova::config::install_settings(settings_); }

 private:
  kestrova::fs::TempDir dir_;
  kestrova::config::Settings settings_;
  long last_ = 0;
};

LogHome& home_of(long events) {
  static std::map<long, std::unique_ptr<LogHome>> homes;
  auto& slot = homes[events];
  if (!slot) slot = std::make_unique<LogHome>(events);
  slot->install();
  return *slot;
}

void BM_BusPublish(benchmark::State& state) {
  home_of(state.range(0));
  for (auto _ : state) {
    Event e("job.started", "bench-agent");
    benchmark::DoNotOptimize(kestrova::bus::publish_event(e).seq);
  }
}
BENCHMARK(BM_BusPublish)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_BusPollNewest50(benchmark::State& state) {
  const LogHome& home = home_of(state.range(0));
  for (auto _ : state) {
    auto events = kestrova::bus::poll_events(home.last() - 50, std::nullopt, 50);
    benchmark::DoNotOptimize(events.size());
  }
}
BENCHMARK(BM_BusPollNewest50)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_BusPublishOnceKnownId(benchmark::State& state) {
  home_of(state.range(0));
  Event first("job.failed", "bench-agent");
  first.event_id = "dispatch-orphan-recovery:bench-" + std::to_string(state.range(0)) + ":failed";
  kestrova::bus::publish_event_once(first);
  for (auto _ : state) {
    Event again = first;
    benchmark::DoNotOptimize(kestrova::bus::publish_event_once(again).seq);
  }
}
BENCHMARK(BM_BusPublishOnceKnownId)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_BusPollFilteredNoMatch(benchmark::State& state) {
  home_of(state.range(0));
  for (auto _ : state) {
    auto events =
        kestrova::bus::poll_events(0, std::vector<kestrova::bus::TypeText>{"never.sent"}, 50);
    benchmark::DoNotOptimize(events.size());
  }
}
BENCHMARK(BM_BusPollFilteredNoMatch)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

extern "C" char** environ;

void BM_GrepFNoMatch(benchmark::State& state) {
  const LogHome& home = home_of(state.range(0));
  const std::string log = home.log().string();
  char* argv[] = {const_cast<char*>("grep"),      const_cast<char*>("-F"),
                  const_cast<char*>("-c"),        const_cast<char*>("never.sent"),
                  const_cast<char*>(log.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("grep not found");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_GrepFNoMatch)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
