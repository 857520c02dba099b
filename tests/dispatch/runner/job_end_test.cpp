// The end of a job whose supervisor dies at every step of it: `kestrova-dispatch
// run` with a fake agent on a private PATH, killed at each step of the job's
// end (the attempt closed, the status written, the checks, the pull request,
// the memory session, the worktree, the event, the completion sink). Whoever
// finds the job next, a listing or a cancellation, finishes what is left, and
// every order of readers leaves the same record: one terminal event on the
// bus, the memory session finalised once with the job's true outcome, the
// worktree judged, the sink told once, and the checks that died with the
// supervisor said to be unfinished, with why.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/memory/maintenance.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using testing::BinaryOptions;
using testing::BinaryResult;

// One row of the table: where the supervisor dies and how the agent ends.
struct EndCase {
  const char* kill_at;   // "" for a run that is not killed
  int agent_exit;        // 0: the job is done; else it failed
  bool checks_recorded;  // the supervisor stored its checks' results first
};

std::string row_name(const ::testing::TestParamInfo<EndCase>& info) {
  std::string name = *info.param.kill_at ? info.param.kill_at : "not_killed";
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name + (info.param.agent_exit == 0 ? "_done" : "_failed");
}

// The order in which the first readers find the job.
enum class Order { kStatusFirst, kCancelFirst };

class JobEndHome : public RunnerHome {
 protected:
  void SetUp() override {
    RunnerHome::SetUp();
    agent_ends_with(0);
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
    sink_log_ = home().root() / "sink.log";
    cli_.write("sink",
               "cat >> '" + sink_log_.string() + "'\necho >> '" + sink_log_.string() + "'\n");
    // Every process of the home shares the pull-request mode and the sink.
    home().write("home/orchestration.json",
                 "{\"onComplete\": \"none\", \"completionSinkCmd\": [\"" +
                     (cli_.bin_dir() / "sink").string() + "\"]}");
    repo_.emplace(home().root() / "repo");
    repo_->commit("init", {{"README.md", "hello\n"}});
  }

  void agent_ends_with(int exit_code) {
    cli_.add("fake-agent", testing::FakeScript{.out = "finished the task\n",
                                               .err = exit_code ? "it went wrong\n" : "",
                                               .exit_code = exit_code});
  }

  BinaryResult dispatch(const std::vector<std::string>& args, const char* kill_at = "") {
    BinaryOptions options;
    options.env = env();
    if (*kill_at) (*options.env)[kill_point::kVariable] = kill_at;
    options.cwd = repo_->path();
    return testing::run_binary("kestrova-dispatch", args, options);
  }

  // A job run in a worktree of the repository with one check, its supervisor
  // killed at `kill_at`; its id.
  std::string run_killed(const char* kill_at) {
    const BinaryResult r =
        dispatch({"run", "fake", "end the job", "--worktree", "--check", "true"}, kill_at);
    EXPECT_FALSE(r.timed_out) << r;
    if (*kill_at) {
      EXPECT_EQ(r.exit_code, -9) << "the kill point was not reached: " << r;
    }
    std::string id;
    for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs")) {
      const std::string name = entry.path().filename().string();
      if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) id = name;
    }
    seen_.push_back(id);
    return id;
  }

  // The readers find the job in `order`; each answers without an error.
  void read_in(Order order, const std::string& id) {
    const auto status = [&] {
      const BinaryResult r = dispatch({"status"});
      EXPECT_EQ(r.exit_code, 0) << r;
    };
    const auto cancel = [&] {
      const BinaryResult r = dispatch({"cancel", id});
      EXPECT_EQ(r.exit_code, 0) << r;
      cancel_answer_ = std::regex_replace(r.out, std::regex(id), "<id>");
    };
    if (order == Order::kStatusFirst) {
      status();
      cancel();
    } else {
      cancel();
      status();
    }
  }

  // What the job's end left, in the record and around it, without what
  // differs from one job to the next (ids, times, paths, process ids).
  Json end_of(const std::string& id) {
    const Json meta = job_result(id)["meta"];
    Json out = Json::object();
    for (const char* key :
         {"status", "exitCode", "timedOut", "checkResults", "diff", "pullRequest",
          "memoryFinalized", "memoryFinalizeState", "worktreeKept", "warnings", "endSteps",
          "orphanRecovered", "recoveryReason", "cancelReason", "cancellationWarning"}) {
      out[key] = meta.value(key, Json("(absent)"));
    }
    for (Json& check : out["checkResults"]) check["durationMs"] = "<ms>";
    Json attempts = Json::array();
    for (const Json& attempt : meta.value("attempts", Json::array())) {
      attempts.push_back(attempt.value("status", Json()));
    }
    out["attempts"] = attempts;
    out["events"] = event_types(id);
    // The terminal event is the one the record names.
    for (const auto& e : bus::poll_events(0, std::nullopt, 0)) {
      if (e.correlation_id == Json(id) && e.event_type != "job.started") {
        out["terminal event id is the record's"] = e.event_id == meta.value("endEventId", "");
      }
    }
    int told = 0;
    for (const std::string& line :
         text::splitlines(stdfs::exists(sink_log_) ? testing::read_text(sink_log_) : "")) {
      if (!line.empty() && json::parse(line).value("job_id", "") == id) ++told;
    }
    out["sink told"] = told;
    const std::string worktree = meta.value("worktreePath", "");
    out["worktree left"] = !worktree.empty() && stdfs::exists(worktree);
    std::string branch;
    repo_->try_git({"branch", "--list", "agent/" + id}, &branch);
    out["branch left"] = !text::strip(branch).empty();
    const Json session = memory::memory_show(meta.value("memorySessionId", ""));
    out["memory session"] = Json{{"status", session["session_status"]},
                                 {"ended", !session["ended_at"].is_null()},
                                 {"checkpoints", session["checkpoints"].size()}};
    out["cancel answers"] = cancel_answer_;
    // The review says why a check has no result.
    std::string review = dispatch({"review", id}).out;
    review = std::regex_replace(review, std::regex(id), "<id>");
    out["review"] = std::regex_replace(review, std::regex(R"(\d+\.\ds)"), "<s>");
    return out;
  }

  // What a reader records for checks that died with the supervisor.
  Json with_checks_lost(Json end) {
    for (Json& check : end["checkResults"]) {
      check["passed"] = false;
      check["exitCode"] = nullptr;
      check["output"] = kNotFinished;
      check["timedOut"] = false;
    }
    end["warnings"].push_back(
        "checks not finished: the job's supervisor stopped before they had run to their end; "
        "they are not run again");
    end["endSteps"]["checks"] = "unfinished";
    // The review as a job whose checks have no result shows it: failed, and why.
    std::string text = end["review"].get<std::string>();
    text = std::regex_replace(text, std::regex("VERDICT: PASS\n"), "VERDICT: FAIL\n");
    text = std::regex_replace(text, std::regex("\n\nchecks:"),
                              "\n  - check \"true\" could not be run\n\nchecks:");
    text = std::regex_replace(text, std::regex(R"(\[PASS\] true( +)<s>\n)"),
                              "[FAIL] true$1<s>\n    " + std::string(kNotFinished) + "\n");
    end["review"] = text;
    return end;
  }

  static constexpr const char* kNotFinished =
      "Not finished: the job's supervisor stopped before its checks had run to their end; "
      "checks are not run again.";

  stdfs::path sink_log_;
  std::optional<testing::GitRepo> repo_;
  std::vector<std::string> seen_;
  std::string cancel_answer_;
};

class JobEndTest : public JobEndHome, public ::testing::WithParamInterface<EndCase> {};

TEST_P(JobEndTest, EveryOrderOfReadersGivesTheSameWholeEnd) {
  const EndCase& c = GetParam();
  agent_ends_with(c.agent_exit);
  // The same job run to its end without a kill, read the same way.
  const std::string reference = run_killed("");
  read_in(Order::kStatusFirst, reference);
  Json expected = end_of(reference);
  ASSERT_EQ(expected["status"], c.agent_exit == 0 ? "done" : "failed") << expected.dump(2);
  ASSERT_EQ(expected["events"],
            Json::array({"job.started", c.agent_exit == 0 ? "job.completed" : "job.failed"}));
  ASSERT_EQ(expected["sink told"], 1);
  ASSERT_EQ(expected["memory session"]["ended"], true);
  ASSERT_EQ(expected["memory session"]["checkpoints"], 1);
  ASSERT_EQ(expected["worktreeKept"], false);
  ASSERT_EQ(expected["worktree left"], false);
  ASSERT_EQ(expected["branch left"], false);
  ASSERT_EQ(expected["cancel answers"],
            std::string("Job <id>: ") + (c.agent_exit == 0 ? "done" : "failed") + "\n");
  if (!c.checks_recorded) expected = with_checks_lost(expected);

  for (Order order : {Order::kStatusFirst, Order::kCancelFirst}) {
    SCOPED_TRACE(order == Order::kStatusFirst ? "status first" : "cancel first");
    const std::string id = run_killed(c.kill_at);
    read_in(order, id);
    EXPECT_EQ(end_of(id).dump(2), expected.dump(2));
  }
}

INSTANTIATE_TEST_SUITE_P(
    KilledAtEachStep, JobEndTest,
    ::testing::Values(EndCase{"", 0, true}, EndCase{"end.attempt_closed", 0, false},
                      EndCase{"end.status_written", 0, false}, EndCase{"end.checks", 0, false},
                      EndCase{"end.pull_request", 0, true}, EndCase{"end.memory", 0, true},
                      EndCase{"end.worktree", 0, true}, EndCase{"end.event", 0, true},
                      EndCase{"end.sink", 0, true}, EndCase{"end.attempt_closed", 3, false},
                      EndCase{"end.checks", 3, false}, EndCase{"end.event", 3, true}),
    row_name);

// Readers that find the same unfinished end at once: a listing, a fleet
// snapshot, a review and a cancellation started together. One of them takes
// the end over, the others answer what they see, and the end is done once.
TEST_F(JobEndHome, ReadersThatFindAnUnfinishedEndAtOnceFinishItOnce) {
  const std::string reference = run_killed("");
  read_in(Order::kStatusFirst, reference);
  const Json expected = with_checks_lost(end_of(reference));
  for (const char* kill_at : {"end.status_written", "end.memory"}) {
    SCOPED_TRACE(kill_at);
    const std::string id = run_killed(kill_at);
    BinaryOptions options;
    options.env = env();
    options.cwd = repo_->path();
    std::vector<testing::BinaryProcess> readers;
    for (int round = 0; round < 2; ++round) {
      readers.push_back(testing::BinaryProcess::start("kestrova-dispatch", {"status"}, options));
      readers.push_back(testing::BinaryProcess::start("kestrova", {"fleet"}, options));
      readers.push_back(
          testing::BinaryProcess::start("kestrova-dispatch", {"review", id}, options));
      readers.push_back(
          testing::BinaryProcess::start("kestrova-dispatch", {"cancel", id}, options));
    }
    for (testing::BinaryProcess& reader : readers) {
      const BinaryResult r = reader.finish(std::chrono::seconds(120));
      EXPECT_FALSE(r.timed_out) << r;
      if (r.command.find("cancel") != std::string::npos) {
        EXPECT_EQ(r.out, "Job " + id + ": done\n") << r;
        cancel_answer_ = "Job <id>: done\n";
      }
    }
    Json end = end_of(id);
    Json want = expected;
    if (std::string(kill_at) == "end.memory") want = end_of(reference);
    EXPECT_EQ(end.dump(2), want.dump(2));
  }
}

}  // namespace
}  // namespace kestrova::dispatch::test
