// The completion sink told once: `kestrova-dispatch run` is SIGKILLed from
// outside (a preloaded shim) around each rename of the sink's delivery, and
// a listing then finishes the job's end. Only a kill after the sink ran and
// before its delivery was recorded tells the sink twice; every line names the
// event, so the sink can drop the repeat.
#include <filesystem>
#include <string>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;

struct SinkCase {
  const char* kill;  // KESTROVA_TEST_KILL_RENAME
  int told;          // lines the sink receives in all
};

class SinkOnce : public RunnerHome {
 protected:
  void SetUp() override {
    RunnerHome::SetUp();
    one_fake_agent("finished the task\n");
    sink_log_ = home().root() / "sink.log";
    cli_.write("sink", "cat >> '" + sink_log_.string() + "'\n");
    home().write("home/orchestration.json",
                 "{\"onComplete\": \"none\", \"completionSinkCmd\": [\"" +
                     (cli_.bin_dir() / "sink").string() + "\"]}");
  }

  testing::BinaryResult dispatch(const std::vector<std::string>& args, const char* kill = "") {
    testing::BinaryOptions options;
    options.env = env();
    if (*kill) {
      (*options.env)["LD_PRELOAD"] = KESTROVA_KILL_AT_RENAME_LIBRARY;
      (*options.env)["KESTROVA_TEST_KILL_RENAME"] = kill;
      (*options.env)["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    }
    return testing::run_binary("kestrova-dispatch", args, options);
  }

  stdfs::path sink_log_;
};

class SinkKills : public SinkOnce, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(SinkKills, TheSinkIsToldTwiceOnlyWhenKilledBeforeTheDeliveryWasRecorded) {
  const testing::BinaryResult run = dispatch({"run", "fake", "tell the sink"}, GetParam().kill);
  ASSERT_EQ(run.exit_code, -9) << "the run was not killed: " << run;
  const testing::BinaryResult status = dispatch({"status"});
  ASSERT_EQ(status.exit_code, 0) << status;
  const testing::BinaryResult again = dispatch({"status"});
  ASSERT_EQ(again.exit_code, 0) << again;

  const std::vector<std::string> lines = stdfs::exists(sink_log_)
                                             ? text::splitlines(testing::read_text(sink_log_))
                                             : std::vector<std::string>{};
  std::string id;
  for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs")) {
    id = entry.path().filename().string();
  }
  ASSERT_EQ(static_cast<int>(lines.size()), GetParam().told)
      << json::dump(job_result(id)["meta"]) << run << status;
  // Every line names the one event, so a sink can tell a repeat.
  for (const std::string& line : lines) {
    EXPECT_EQ(json::parse(line)["event_id"], json::parse(lines[0])["event_id"]);
    EXPECT_FALSE(json::parse(line)["event_id"].get<std::string>().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, SinkKills,
                         ::testing::Values(SinkCase{"completion-sink-delivered.json:before:1", 2},
                                           SinkCase{"completion-sink-delivered.json:after:1", 1},
                                           SinkCase{"completion-sink-delivered.json:after:2", 1}),
                         [](const auto& row) {
                           std::string name = row.param.kill;
                           for (char& c : name) {
                             if (c == '.' || c == ':' || c == '-') c = '_';
                           }
                           return name;
                         });

// The bus cannot be written while the job ends (the agent puts a folder in
// place of the event log): the end records its event and sink unfinished, and
// the first reader after the log is back publishes the event and tells the
// sink, once.
TEST_F(SinkOnce, AnEventTheBusRefusedIsRetriedByTheNextReader) {
  const stdfs::path log = home().home() / "events.jsonl";
  cli_.write("fake-agent", "cat > /dev/null\nmv '" + log.string() + "' '" + log.string() +
                               ".away'\nmkdir '" + log.string() + "'\necho finished\n");
  const testing::BinaryResult run = dispatch({"run", "fake", "end without a bus"});
  ASSERT_EQ(run.exit_code, 0) << run;
  std::string id;
  for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs")) {
    id = entry.path().filename().string();
  }
  const Json ended = job_result(id)["meta"];
  ASSERT_EQ(ended["endSteps"]["event"], "unfinished") << json::dump(ended);
  EXPECT_FALSE(stdfs::exists(sink_log_));

  stdfs::remove(log);
  stdfs::rename(log.string() + ".away", log);
  for (int reads = 0; reads < 2; ++reads) {
    const testing::BinaryResult status = dispatch({"status"});
    ASSERT_EQ(status.exit_code, 0) << status;
  }
  int completed = 0;
  for (const auto& e : bus::poll_events(0, std::nullopt, 0)) {
    if (e.correlation_id == Json(id) && e.event_type == "job.completed") ++completed;
  }
  EXPECT_EQ(completed, 1);
  const Json meta = job_result(id)["meta"];
  EXPECT_EQ(meta["endSteps"]["event"], "done") << json::dump(meta);
  EXPECT_EQ(meta["endSteps"]["sink"], "done") << json::dump(meta);
  ASSERT_TRUE(stdfs::exists(sink_log_));
  EXPECT_EQ(text::splitlines(testing::read_text(sink_log_)).size(), 1u);
}

}  // namespace
}  // namespace kestrova::dispatch::test
