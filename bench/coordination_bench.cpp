// In-process figures for the coordination records: the hook-side recognition
// of a tool call that is no external action (it must touch no file), and an
// inbox listing near the end of logs of 1 000 and 100 000 events (it must stay
// flat as the log grows).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/config.hpp"
#include "kestrova/coordination/command_recognition.hpp"
#include "kestrova/coordination/supervision.hpp"

namespace {

using kestrova::json::Json;
namespace stdfs = std::filesystem;

constexpr int kJobs = 50;

std::string job_id(long n) {
  return "20260101000000-" + std::to_string(100000 + n % kJobs);
}

// A scratch home whose log holds `events` terminal outcomes of 50 stored jobs,
// with the consumer "orch" acknowledged up to 50 before the end.
class InboxHome {
 public:
  explicit InboxHome(long events) : dir_("kestrova-inbox-bench-") {
    kestrova::config::EnvMap env{{"KESTROVA_HOME", (dir_.path() / "home").string()},
                                 {"AGENT_DISPATCH_HOME", (dir_.path() / "dispatch").string()},
                                 {"HOME", dir_.path().string()}};
    settings_ = kestrova::config::Settings::from_env(env);
    install();
    const auto& s = kestrova::config::settings();
    s.ensure_dirs();
    for (int j = 0; j < kJobs; ++j) {
      const stdfs::path dir = dir_.path() / "dispatch" / "jobs" / job_id(j);
      stdfs::create_directories(dir);
      std::ofstream(dir / "meta.json") << "{}";
    }
    std::ofstream out(s.events_file, std::ios::binary);
    for (long seq = 1; seq <= events; ++seq) {
      kestrova::bus::Event e("job.completed", "runner", Json{{"job_id", job_id(seq)}});
      e.seq = seq;
      out << kestrova::json::dump(e.to_dict(), kestrova::json::jsonl()) << '\n';
    }
    out.close();
    Json state = {{"version", 1}, {"consumers", {{"orch", {{"acked_through_seq", events - 50}}}}}};
    std::ofstream(s.home / "supervision-inbox.json") << kestrova::json::dump(state);
  }
  void install() const { kestrova::config::install_settings(settings_); }

 private:
  kestrova::fs::TempDir dir_;
  kestrova::config::Settings settings_;
};

void BM_SupervisionListNearTheEnd(benchmark::State& state) {
  static std::map<long, std::unique_ptr<InboxHome>> homes;
  auto& home = homes[state.range(0)];
  if (!home) home = std::make_unique<InboxHome>(state.range(0));
  home->install();
  for (auto _ : state) {
    Json listing = kestrova::coordination::list_unread_outcomes("orch", 50);
    benchmark::DoNotOptimize(listing["count"]);
  }
}
BENCHMARK(BM_SupervisionListNearTheEnd)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_RecordToolActionNoMatch(benchmark::State& state) {
  const Json payload = Json::parse(R"({
    "session_id": "5d3c8e1a-2b7f-4c39-9e41-0a6f2d8b7c15", "hook_event_name": "PostToolUse",
    "tool_name": "Bash", "cwd": "/home/dev/widgets",
    "tool_input": {"command": "git diff --stat origin/main -- src", "description": "Look around"},
    "tool_response": {"stdout": "M src/a.cpp\n", "stderr": "", "interrupted": false}})");
  for (auto _ : state) kestrova::coordination::record_tool_action("claude", payload);
}
BENCHMARK(BM_RecordToolActionNoMatch)->Unit(benchmark::kMicrosecond);

}  // namespace
