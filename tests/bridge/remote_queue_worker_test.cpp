// The remote worker end to end: jobs submitted over a real sshd (or to a local
// queue), run by the real task runner with a fake agent CLI in a real git
// checkout, committed on the prepared branch, and recorded as done.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/harness.hpp"

namespace kestrova::bridge {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class Worker : public dispatch::test::RunnerHome {
 protected:
  void SetUp() override {
    RunnerHome::SetUp();
    write_agents(R"([{"name": "fake", "bin": "fake-agent", "input": "stdin"}])");
    kestrova::testing::FakeScript agent;
    agent.out = "all done\n";
    agent.body = "echo change > made.txt";
    cli_.add("fake-agent", agent);
    repo_ = std::make_unique<kestrova::testing::GitRepo>(home().root() / "repo");
    repo_->git({"config", "user.name", "Worker"});
    repo_->git({"config", "user.email", "worker@example.invalid"});
    repo_->commit("start", {{"README", "x\n"}});
    options_.worker_id = "w1";
    options_.allowed_repos = {repo_->path().string()};
  }
  SubmitRequest job(const std::string& prompt = "make a change") {
    SubmitRequest r;
    r.repo_path = repo_->path().string();
    r.prompt = prompt;
    r.agent = "fake";
    return r;
  }
  RemoteQueue local() { return RemoteQueue((home().root() / "q").string()); }

  std::unique_ptr<kestrova::testing::GitRepo> repo_;
  WorkerOptions options_;
};

TEST_F(Worker, OverSshdASubmittedJobRunsOnceAndIsCommittedOnItsBranch) {
  KESTROVA_REQUIRE_SSHD();
  kestrova::testing::Sshd sshd(home().root() / "sshd");
  home().set_env("KESTROVA_SSH_HOST", sshd.host());
  home().set_env("KESTROVA_REMOTE_ROOT", (home().root() / "remote").string());
  home().set_env("KESTROVA_SSH_BIN", sshd.ssh_bin().string());
  home().install_settings();
  RemoteQueue queue;
  ASSERT_TRUE(queue.is_ssh());
  queue.ensure_remote_dirs();
  SubmitRequest r = job();
  r.commit = true;
  r.branch = "feature/x";
  std::string id = queue.submit_job(r);

  std::optional<Json> out = run_worker_once(queue, options_);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "done") << json::dump(*out);
  EXPECT_EQ((*out)["branch"], "feature/x");
  EXPECT_EQ((*out)["commit_sha"], repo_->head());
  EXPECT_EQ(repo_->git({"log", "-1", "--format=%s"}), "Kestrova remote job " + id);
  std::optional<Json> status = queue.get_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "done");
  EXPECT_EQ((*status)["job"]["result"], "all done\n");
  EXPECT_EQ((*status)["job"]["commit_sha"], repo_->head());
  EXPECT_EQ((*status)["job"]["worker_id"], "w1");
  EXPECT_FALSE(run_worker_once(queue, options_)) << "nothing runs twice";
  EXPECT_EQ(queue.list_all_jobs().size(), 1u);
}

// A job planted in a queue directory that others can write is never run: the
// real `kestrova worker` refuses the queue before it changes any mode, and the
// job stays where it was found until the owner makes the queue private.
TEST_F(Worker, TheWorkerCommandRefusesAQueueOthersCanWriteBeforeTighteningIt) {
  const std::string id = local().submit_job(job());
  const stdfs::path pending = home().root() / "q" / "queue" / "pending";
  ASSERT_EQ(::chmod(pending.c_str(), 0777), 0);
  kestrova::testing::BinaryOptions run;
  run.env = home().env_with({{"KESTROVA_REMOTE_ROOT", (home().root() / "q").string()},
                             {"KESTROVA_WORKER_ALLOWED_REPOS", repo_->path().string()}});
  const auto refused = kestrova::testing::run_binary("kestrova", {"worker", "--once"}, run);
  EXPECT_EQ(refused.exit_code, 1) << refused;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Refusing a local remote queue whose directories other users can write to: " +
                pending.string() + "\n");
  EXPECT_TRUE(cli_.calls("fake-agent").empty()) << "the planted job never ran";
  EXPECT_TRUE(stdfs::exists(pending / (id + ".json")));
  struct stat st {};
  ASSERT_EQ(::lstat(pending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "the refused queue is left as it was found";

  ASSERT_EQ(::chmod(pending.c_str(), 0700), 0);
  const auto ran = kestrova::testing::run_binary("kestrova", {"worker", "--once"}, run);
  EXPECT_EQ(ran.exit_code, 0) << ran;
  EXPECT_EQ(ran.out, "Processed job " + id + ": status=done\n");
  EXPECT_EQ(cli_.calls("fake-agent").size(), 1u);
}

// A pending folder replaced by a link (to a private folder of the owner's, so
// only the link is wrong) is refused with a message that says it is a link.
TEST_F(Worker, TheWorkerCommandRefusesALinkedQueueFolderNamingTheLink) {
  const std::string id = local().submit_job(job());
  const stdfs::path pending = home().root() / "q" / "queue" / "pending";
  const stdfs::path elsewhere = home().root() / "elsewhere";
  stdfs::rename(pending, elsewhere);
  stdfs::create_directory_symlink(elsewhere, pending);
  kestrova::testing::BinaryOptions run;
  run.env = home().env_with({{"KESTROVA_REMOTE_ROOT", (home().root() / "q").string()},
                             {"KESTROVA_WORKER_ALLOWED_REPOS", repo_->path().string()}});
  const auto refused = kestrova::testing::run_binary("kestrova", {"worker", "--once"}, run);
  EXPECT_EQ(refused.exit_code, 1) << refused;
  EXPECT_EQ(refused.err, "Refusing a local remote queue whose directory is a symbolic link: " +
                             pending.string() + "\n");
  EXPECT_TRUE(cli_.calls("fake-agent").empty()) << "the job behind the link ran";
  EXPECT_TRUE(stdfs::exists(elsewhere / (id + ".json")));
}

TEST_F(Worker, RefusalsEndFailedWithTheirMessage) {
  RemoteQueue q = local();
  struct Row {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::string repo = repo_->path().string();
  std::vector<Row> rows = {
      {"bad depth", [](Json& j) { j["delegation_depth"] = 1; },
       "Invalid remote job: delegation_depth must be 0 for a remote root job"},
      {"no repo", [](Json& j) { j.erase("repo_path"); },
       "Security error: repo_path '' is not in worker allow-list ['[PATH]']."},
      {"missing", [&](Json& j) { j["repo_path"] = repo + "/nope"; },
       "Error: repo_path '[PATH]' does not exist on worker machine."},
      {"orchestrator", [](Json& j) { j["execution_mode"] = "orchestrator"; },
       "Security error: orchestrator execution is disabled on this worker. Set "
       "KESTROVA_WORKER_ALLOW_ORCHESTRATOR=true or pass --allow-orchestrator to enable it."},
      {"branch type", [](Json& j) { j["branch"] = 42; },
       "Invalid remote job: branch must be a string or null."},
      {"branch mismatch", [](Json& j) { j["branch"] = "feature"; },
       "Branch mismatch: requested 'feature', but the worker checkout is on 'main'."},
      {"blank prompt", [](Json& j) { j["prompt"] = "  "; }, "Invalid remote job: prompt is empty."},
      {"agent type", [](Json& j) { j["agent"] = 1; },
       "Invalid remote job: agent and role must be strings or null."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string id = q.submit_job(job());
    stdfs::path file = home().root() / "q" / "queue" / "pending" / (id + ".json");
    Json record = json::parse(kestrova::testing::read_text(file));
    row.change(record);
    kestrova::testing::write_text(file, job_file_text(record));
    std::optional<Json> out = run_worker_once(q, options_);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["error"], row.message);
    Json done = (*q.get_status(id))["job"];
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["exit_code"], -1);
    EXPECT_EQ(done["result"], row.message);
    EXPECT_EQ(done["stderr"], row.message);
  }
  EXPECT_FALSE(stdfs::exists(repo_->path() / "made.txt")) << "no agent ran";
  WorkerOptions bad = options_;
  bad.allow_orchestrator = "true";
  q.submit_job(job());
  EXPECT_EQ((*run_worker_once(q, bad))["error"],
            "Invalid worker setting: allow_orchestrator must be a boolean.");
}

TEST_F(Worker, ABusyCheckoutSendsTheJobBackToPendingUntouched) {
  RemoteQueue q = local();
  const std::string id = q.submit_job(job());
  // Another worker of this machine holds the checkout.
  const std::string resolved = fs::resolved(repo_->path().string())->string();
  storage::FileLock held =
      storage::file_lock("remote-checkout-" + hash::sha256_hex(resolved).substr(0, 32), 5.0);
  EXPECT_FALSE(run_worker_once(q, options_));
  Json pending = (*q.get_status(id));
  EXPECT_EQ(pending["state"], "pending") << pending;
  EXPECT_FALSE(pending["job"].contains("worker_id")) << pending;
  EXPECT_FALSE(stdfs::exists(repo_->path() / "made.txt")) << "no agent ran";
  held.release();
  std::optional<Json> ran = run_worker_once(q, options_);
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["status"], "done") << *ran;
}

TEST_F(Worker, AKeptCompletionIsDeliveredByTheNextPassAndNotRunAgain) {
  RemoteQueue q = local();
  const std::string id = q.submit_job(job());
  ASSERT_TRUE(q.claim_job(id, "w1"));
  // What a pass keeps when it could not deliver the outcome of a finished run.
  const Json kept = {{"remote_root", q.remote_root()},
                     {"ssh", false},
                     {"job_id", id},
                     {"status", "done"},
                     {"worker_id", "w1"},
                     {"exit_code", 0},
                     {"timed_out", false},
                     {"result", "kept result"},
                     {"stdout", "out"},
                     {"stderr", ""},
                     {"commit_sha", nullptr},
                     {"branch", nullptr}};
  const stdfs::path outbox = home().home() / "remote-outbox";
  kestrova::testing::write_text(outbox / (id + ".json"), job_file_text(kept));
  // A completion kept for another queue stays where it is.
  Json foreign = kept;
  foreign["remote_root"] = "/elsewhere";
  kestrova::testing::write_text(outbox / "20260101000000-other.json", job_file_text(foreign));

  EXPECT_FALSE(run_worker_once(q, options_));
  Json done = *q.get_status(id);
  EXPECT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["job"]["result"], "kept result");
  EXPECT_FALSE(stdfs::exists(outbox / (id + ".json")));
  EXPECT_TRUE(stdfs::exists(outbox / "20260101000000-other.json"));
  EXPECT_FALSE(stdfs::exists(repo_->path() / "made.txt")) << "the run is not repeated";
}

// Runs the loop on a thread; `stop_when_done` waits until every job is done,
// then asks the loop to stop and returns its number of passes.
class LoopRun {
 public:
  LoopRun(const RemoteQueue& q, const WorkerOptions& o)
      : q_(q), thread_([this, o] { passes_ = run_worker_loop(q_, o, stop_.get_token()); }) {}
  int stop_when_done(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      while (!done(id)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the loop reach its pause, so the stop lands in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_.request_stop();
    thread_.join();
    return passes_;
  }

 private:
  bool done(const std::string& id) const {
    std::optional<Json> status = q_.get_status(id);
    return status && (*status)["state"] == "done";
  }
  RemoteQueue q_;
  std::stop_source stop_;
  int passes_ = 0;
  std::thread thread_;
};

TEST_F(Worker, TheLoopRunsPassAfterPassUntilItIsStopped) {
  RemoteQueue q = local();
  const std::string first = q.submit_job(job("first change"));
  const std::string second = q.submit_job(job("second change"));
  WorkerOptions o = options_;
  o.poll_seconds = 0;
  EXPECT_GE(LoopRun(q, o).stop_when_done({first, second}), 2) << "one job a pass";
}

TEST_F(Worker, AStopDuringThePauseEndsTheLoop) {
  RemoteQueue q = local();
  const std::string id = q.submit_job(job());
  WorkerOptions o = options_;
  o.poll_seconds = 3600;  // an hour: the loop ends only because the pause does
  EXPECT_EQ(LoopRun(q, o).stop_when_done({id}), 1);
}

// A commit that fails after the agent ran ends the job failed; when even that
// outcome cannot be delivered it is kept, and the next pass delivers it
// without running the agent again.
TEST_F(Worker, AFailureAfterTheRunIsKeptWhenItCannotBeDeliveredAndNeverRunAgain) {
  detail::completion_retry_pause() = 0;
  RemoteQueue q = local();
  const stdfs::path done_dir = stdfs::path(q.remote_root()) / "queue" / "done";
  kestrova::testing::FakeScript agent;
  agent.body = "rm -rf '" + done_dir.string() + "' && touch '" + done_dir.string() + "'";
  cli_.add("fake-agent", agent);
  SubmitRequest r = job();
  r.commit = true;
  r.branch = "topic";
  const std::string id = q.submit_job(r);

  std::optional<Json> out = run_worker_once(q, options_);
  ASSERT_TRUE(out);
  const std::string message =
      "Execution error: Git handoff failed: the successful agent run produced no changes to "
      "commit.";
  EXPECT_EQ((*out)["status"], "failed");
  EXPECT_EQ((*out)["error"], message);
  EXPECT_TRUE(stdfs::exists(home().home() / "remote-outbox" / (id + ".json")));

  stdfs::remove(done_dir);
  stdfs::create_directories(done_dir);
  EXPECT_FALSE(run_worker_once(q, options_));
  Json status = *q.get_status(id);
  EXPECT_EQ(status["state"], "failed") << status;
  EXPECT_EQ(status["job"]["result"], message);
  EXPECT_FALSE(stdfs::exists(home().home() / "remote-outbox" / (id + ".json")));
  EXPECT_EQ(cli_.calls("fake-agent").size(), 1u) << "the agent is not run again";
  detail::completion_retry_pause() = 2.0;
}

TEST_F(Worker, GitHandoffRefusals) {
  RemoteQueue q = local();
  struct Row {
    std::string name;
    std::function<void()> prepare;
    Json branch;
    std::string agent_body;
    std::string message;
  };
  std::vector<Row> rows = {
      {"dirty", [&] { repo_->write("dirt.txt", "x"); }, nullptr, "echo change > made.txt",
       "Git handoff refused: working tree must be clean before an agent run with --commit."},
      {"detached",
       [&] {
         repo_->git({"checkout", "-q", "--detach"});
       },
       nullptr, "echo change > made.txt",
       "Git handoff refused: checkout is detached; supply --branch to create a target branch."},
      {"bad branch", [] {}, "bad..name", "echo change > made.txt",
       "Git handoff refused: invalid branch name 'bad..name'."},
      {"no changes", [] {}, "topic", "true",
       "Execution error: Git handoff failed: the successful agent run produced no changes to "
       "commit."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    repo_->git({"checkout", "-q", "-f", "main"});
    repo_->git({"clean", "-qfd"});
    row.prepare();
    kestrova::testing::FakeScript agent;
    agent.body = row.agent_body;
    cli_.add("fake-agent", agent);
    SubmitRequest r = job();
    r.commit = true;
    r.branch = row.branch;
    q.submit_job(r);
    std::optional<Json> out = run_worker_once(q, options_);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["status"], "failed");
    EXPECT_EQ((*out)["error"], row.message);
  }
}

}  // namespace
}  // namespace kestrova::bridge
