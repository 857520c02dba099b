// Races the runner must settle through the job store: a cancellation against
// a job that is starting or finishing, and two processes after the last
// automatic slot.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "dispatch/runner/runner_fixture.hpp"

namespace kestrova::dispatch::test {
namespace {

using testing::FakeScript;

class RunnerRaceTest : public RunnerHome {
 public:
  // As the program does at start-up: a cancellation or a read in this
  // process that takes over a job's end must be able to run its steps.
  RunnerRaceTest() { install_runner_hooks(); }
  int cancelled_before_running = 0;
};

// Cancels a quick background job after `delay_ms` (negative: as soon as its
// record exists, while run_task is still launching it) and checks that one
// transition won, stuck, and was announced once.
void race_once(RunnerRaceTest& t, const TaskRequest& request, int delay_ms,
               const std::filesystem::path& jobs_dir) {
  std::string id;
  Json launched;
  if (delay_ms < 0) {
    std::thread submitter([&] { launched = run_task(request)["job"]; });
    for (int i = 0; i < 2000 && id.empty(); ++i) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(jobs_dir, ec)) {
        if (std::filesystem::exists(entry.path() / "meta.json")) id = entry.path().filename();
      }
      if (id.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!id.empty()) cancel_job(id);
    submitter.join();
    id = launched["id"];
  } else {
    launched = run_task(request)["job"];
    id = launched["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    cancel_job(id);
  }
  const Json settled = t.wait_for_end(id);
  const std::string status = settled["status"];
  EXPECT_TRUE(status == "done" || status == "cancelled") << delay_ms << ": " << status;
  // Nothing moves a settled job again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(job_result(id)["meta"]["status"], status);
  const auto types = t.event_types(id);
  if (launched["status"] == "cancelled") {
    // The cancellation beat the launch's own "running" write: that write
    // must not have revived the job, and its supervisor found nothing to do.
    EXPECT_EQ(status, "cancelled");
    EXPECT_EQ(std::count(types.begin(), types.end(), "job.started"), 0);
    ++t.cancelled_before_running;
  }
  const auto count = [&](const char* type) { return std::count(types.begin(), types.end(), type); };
  EXPECT_EQ(count("job.completed") + count("job.cancelled") + count("job.failed"), 1)
      << delay_ms << ": " << ::testing::PrintToString(types);
  EXPECT_EQ(count(status == "done" ? "job.completed" : "job.cancelled"), 1);
  std::filesystem::remove_all(jobs_dir / id);  // the next round looks for a new record
}

TEST_F(RunnerRaceTest, CancellationRacingCompletionLeavesOneOutcome) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent"}])");
  FakeScript script_spec;
  script_spec.out = "quick\n";
  script_spec.sleep_seconds = 0.05;
  script_spec.record = false;
  cli_.add("fake-agent", script_spec);
  TaskRequest request = request_for("fake", "race");
  request.background = true;
  const auto jobs_dir = home().dispatch_home() / "jobs";
  std::filesystem::create_directories(jobs_dir);
  for (int delay : {-1, 0, 20, 60, 120, 400}) race_once(*this, request, delay, jobs_dir);
}

TEST_F(RunnerRaceTest, CancellationBeforeTheLaunchEndsIsNeverUndone) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent"}])");
  cli_.print("fake-agent", "late\n");
  TaskRequest request = request_for("fake", "cancel while launching");
  request.background = true;
  // Hold the launch inside its memory step so the cancellation surely lands
  // first: the job directory exists, the supervisor has not started yet.
  testing::GitRepo repo;
  repo.commit("init", {{"a.txt", "a"}});
  request.cwd = repo.path().string();
  request.memory_mode = "auto";
  const auto jobs_dir = home().dispatch_home() / "jobs";
  std::filesystem::create_directories(jobs_dir);
  race_once(*this, request, -1, jobs_dir);
  RecordProperty("cancelled_before_running", cancelled_before_running);
}

// A child process that submits one automatic background job once `go` opens,
// and reports "ok" or the refusal through `report`.
pid_t submitter(int go, int report, const TaskRequest& request) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  char byte;
  if (::read(go, &byte, 1) != 1) ::_exit(3);
  std::string line;
  try {
    line = "ok " + run_task(request)["job"]["id"].get<std::string>();
  } catch (const std::exception& e) {
    line = std::string("err ") + e.what();
  }
  line += "\n";
  [[maybe_unused]] auto n = ::write(report, line.data(), line.size());
  ::_exit(0);
}

TEST_F(RunnerRaceTest, TwoSubmittersRaceForTheLastAutomaticSlot) {
  write_agents(R"([{"name": "fake", "bin": "fake-agent", "capabilities": ["general"]}])");
  home().write("home/orchestration.json", R"({"mode": "auto", "maxParallel": 2})");
  FakeScript script_spec;
  script_spec.sleep_seconds = 30;
  script_spec.record = false;
  cli_.add("fake-agent", script_spec);
  TaskRequest request = request_for("auto", "hold a slot");
  request.background = true;
  const std::string first = run_task(request)["job"]["id"];  // one of two slots taken

  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t a = submitter(go[0], report[1], request);
  const pid_t b = submitter(go[0], report[1], request);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ::close(report[1]);
  ASSERT_EQ(::write(go[1], "xx", 2), 2);
  std::string answers;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) answers.append(buf, n);
  int status = 0;
  ::waitpid(a, &status, 0);
  ::waitpid(b, &status, 0);
  ::close(go[0]);
  ::close(go[1]);
  ::close(report[0]);

  std::vector<std::string> admitted;
  int refused = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = answers.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = answers.substr(start, end - start);
    if (line.rfind("ok ", 0) == 0) admitted.push_back(line.substr(3));
    if (line ==
        "err Automatic delegation limit reached (2 active jobs). Wait for a job to "
        "finish or change orchestration.maxParallel.")
      ++refused;
  }
  EXPECT_EQ(admitted.size(), 1u) << answers;
  EXPECT_EQ(refused, 1) << answers;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home().dispatch_home() / "jobs"),
                          std::filesystem::directory_iterator()),
            2);
  for (const std::string& id : admitted) cancel_job(id);
  cancel_job(first);
}

}  // namespace
}  // namespace kestrova::dispatch::test
