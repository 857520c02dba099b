// The remote worker end to end: jobs submitted over a real sshd (or to a local
// queue), run by the real task runner with a fake agent CLI in a real git
// checkout, committed on the prepared branch, and recorded as done.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/runner/runner_fixture.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"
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
