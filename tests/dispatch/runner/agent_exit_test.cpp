// The window between the agent's exit and the attempt's close, cut from
// outside the program: `kestrova-dispatch run` is SIGKILLed by a preloaded
// shim just before or just after the rename of result.md (the supervisor has
// recorded the agent's exit by then), or by the agent itself while it still
// runs (the supervisor never learns how it ended). Whichever reader comes
// first, a listing or a cancellation, the job ends as the unkilled job would
// have, or, with the exit never recorded, by one rule for every reader: failed
// because the supervisor stopped, its terminal event the one the record names,
// and a review that says why the checks are missing.
#include <filesystem>
#include <string>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using testing::BinaryOptions;
using testing::BinaryResult;

enum class Reader { kStatus, kCancel };

struct ExitCase {
  const char* kill;  // KESTROVA_TEST_KILL_RENAME
  int agent_exit;
  Reader first;
};

std::string case_name(const ::testing::TestParamInfo<ExitCase>& info) {
  std::string name = info.param.kill;
  for (char& c : name) {
    if (c == '.' || c == ':') c = '_';
  }
  return name + "_exit" + std::to_string(info.param.agent_exit) +
         (info.param.first == Reader::kStatus ? "_status_first" : "_cancel_first");
}

class AgentExitHome : public RunnerHome {
 protected:
  void SetUp() override {
    RunnerHome::SetUp();
    one_fake_agent();
  }

  BinaryResult dispatch(const std::vector<std::string>& args, const char* kill = "") {
    BinaryOptions options;
    options.env = env();
    if (*kill) {
      (*options.env)["LD_PRELOAD"] = KESTROVA_KILL_AT_RENAME_LIBRARY;
      (*options.env)["KESTROVA_TEST_KILL_RENAME"] = kill;
      std::string& asan = (*options.env)["ASAN_OPTIONS"];
      asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0:detect_leaks=0";
    }
    return testing::run_binary("kestrova-dispatch", args, options);
  }

  // Runs one job with one check, killed as `kill` says; its id.
  std::string run_killed(const char* kill) {
    const BinaryResult r = dispatch({"run", "fake", "end the job", "--check", "true"}, kill);
    EXPECT_EQ(r.exit_code, -9) << "the run was not killed: " << r;
    std::string id;
    for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs")) {
      id = entry.path().filename().string();
    }
    return id;
  }

  void read_first(Reader reader, const std::string& id) {
    const BinaryResult r =
        reader == Reader::kStatus ? dispatch({"status"}) : dispatch({"cancel", id});
    EXPECT_EQ(r.exit_code, 0) << r;
    const BinaryResult again = dispatch({"status"});
    EXPECT_EQ(again.exit_code, 0) << again;
  }

  // The terminal events of the job: (type, whether its id is the record's).
  std::vector<std::pair<std::string, bool>> terminal_events(const std::string& id) {
    const std::string chosen = job_result(id)["meta"].value(kEndEventIdKey, "");
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : bus::poll_events(0, std::nullopt, 0)) {
      if (e.correlation_id == Json(id) && e.event_type != "job.started") {
        out.emplace_back(e.event_type, !chosen.empty() && e.event_id == chosen);
      }
    }
    return out;
  }
};

class KilledAfterTheExitRecord : public AgentExitHome,
                                 public ::testing::WithParamInterface<ExitCase> {};

TEST_P(KilledAfterTheExitRecord, EndsAsTheUnkilledJob) {
  const ExitCase c = GetParam();
  cli_.add("fake-agent", testing::FakeScript{.out = "finished the task\n",
                                             .err = c.agent_exit ? "it went wrong\n" : "",
                                             .exit_code = c.agent_exit});
  const std::string id = run_killed(c.kill);
  read_first(c.first, id);
  const Json meta = job_result(id)["meta"];
  const std::string want = c.agent_exit == 0 ? "done" : "failed";
  EXPECT_EQ(meta["status"], want) << json::dump(meta);
  EXPECT_EQ(meta["exitCode"], c.agent_exit);
  EXPECT_EQ(meta["timedOut"], false);
  EXPECT_EQ(last_attempt(meta)["status"], want);
  EXPECT_FALSE(meta.contains("orphanRecovered")) << json::dump(meta);
  EXPECT_FALSE(job_end_unfinished(meta)) << json::dump(meta);
  const std::string type = c.agent_exit == 0 ? "job.completed" : "job.failed";
  EXPECT_EQ(terminal_events(id), (std::vector<std::pair<std::string, bool>>{{type, true}}));
}

std::vector<ExitCase> exit_cases() {
  std::vector<ExitCase> out;
  for (const char* kill : {"result.md:before:1", "result.md:after:1"}) {
    for (int code : {0, 3}) {
      for (Reader first : {Reader::kStatus, Reader::kCancel}) out.push_back({kill, code, first});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Windows, KilledAfterTheExitRecord, ::testing::ValuesIn(exit_cases()),
                         case_name);

class KilledBeforeTheExitRecord : public AgentExitHome,
                                  public ::testing::WithParamInterface<Reader> {};

// The agent kills its supervisor and then ends: nobody learns its exit.
TEST_P(KilledBeforeTheExitRecord, EveryReaderAppliesOneRule) {
  cli_.write("fake-agent", "cat > /dev/null\nkill -9 $PPID\necho 'finished the task'\n");
  const std::string id = run_killed("");
  read_first(GetParam(), id);
  const Json meta = job_result(id)["meta"];
  EXPECT_EQ(meta["status"], "failed") << json::dump(meta);
  EXPECT_EQ(meta["recoveryReason"], "process_dead");
  EXPECT_EQ(last_attempt(meta)["status"], "failed");
  EXPECT_EQ(terminal_events(id), (std::vector<std::pair<std::string, bool>>{{"job.failed", true}}));

  const BinaryResult status = dispatch({"status", id});
  EXPECT_NE(status.out.find(std::string("reason: ") + kSupervisorStoppedReason), std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("reason: finished the task"), std::string::npos) << status.out;
  const BinaryResult review = dispatch({"review", id});
  EXPECT_NE(review.out.find(std::string("the checks were not run: ") + kSupervisorStoppedReason),
            std::string::npos)
      << review.out;
}

INSTANTIATE_TEST_SUITE_P(Readers, KilledBeforeTheExitRecord,
                         ::testing::Values(Reader::kStatus, Reader::kCancel), [](const auto& row) {
                           return row.param == Reader::kStatus ? std::string("status_first")
                                                               : std::string("cancel_first");
                         });

}  // namespace
}  // namespace kestrova::dispatch::test
