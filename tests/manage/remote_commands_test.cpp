#include "kestrova/manage/remote_commands.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "manage_fixture.hpp"
#include "support/binary.hpp"
#include "support/fake_cli.hpp"

namespace kestrova::manage {
namespace {

using testing::run_main;
namespace stdfs = std::filesystem;

TEST(JobStatusReportTest, GoldenBlocks) {
  Json pending = {{"state", "pending"},
                  {"job",
                   {{"job_id", "20260301120000-ab12cd34"},
                    {"created_at", "2026-03-01T12:00:00+00:00"},
                    {"repo_path", "/r"},
                    {"timeout_seconds", 900.0},
                    {"execution_mode", "worker"},
                    {"delegation_depth", 0},
                    {"branch", nullptr},
                    {"result", ""}}}};
  EXPECT_EQ(format_job_status(pending),
            "[20260301120000-ab12cd34] status: pending\n"
            "  created_at: 2026-03-01T12:00:00+00:00\n"
            "  repo_path: /r\n"
            "  timeout_seconds: 900.0\n"
            "  execution_mode: worker (delegation_depth: 0)\n");
  Json done = {{"state", "failed"},
               {"job",
                {{"job_id", "j"},
                 {"repo_path", "/r"},
                 {"claimed_at", "t1"},
                 {"worker_id", "w1"},
                 {"ended_at", "t2"},
                 {"branch", "agent/x"},
                 {"commit_sha", "abc"},
                 {"result", "line 1\nline 2"}}}};
  EXPECT_EQ(format_job_status(done),
            "[j] status: failed\n"
            "  created_at: None\n"
            "  repo_path: /r\n"
            "  timeout_seconds: 900\n"
            "  execution_mode: worker (delegation_depth: 0)\n"
            "  claimed_at: t1 by w1\n"
            "  ended_at: t2 (exit code: None)\n"
            "  branch: agent/x\n"
            "  commit_sha: abc\n"
            "\nResult:\nline 1\nline 2\n");
  Json jobs = Json::array({{{"job_id", "a"},
                            {"state", "pending"},
                            {"repo_path", "/r"},
                            {"agent", nullptr},
                            {"role", "reviewer"}},
                           {{"job_id", "b"},
                            {"state", "done"},
                            {"agent", "codex"},
                            {"execution_mode", "orchestrator"}}});
  EXPECT_EQ(format_job_list(jobs),
            "[a] pending - repo: /r agent: auto mode: worker\n"
            "[b] done - repo: None agent: codex mode: orchestrator\n");
  EXPECT_EQ(format_job_list(Json::array()), "No remote jobs found.\n");
}

class RemoteCommandTest : public testing::ManageTest {
 protected:
  RemoteCommandTest() { services.queue = fake_queue(); }

  RemoteQueueService fake_queue() {
    RemoteQueueService q;
    q.ensure_remote_dirs = [this] {
      ++ensured;
      if (unreachable) throw RuntimeError("could not reach /srv/queue");
    };
    q.submit_job = [this](const SubmitRequest& r) {
      submitted.push_back(r);
      if (r.prompt.empty() || text_blank(r.prompt)) throw InvalidArgument("prompt cannot be empty");
      return std::string("20260301120000-0000beef");
    };
    q.get_status = [](const std::string& id) -> Json {
      if (id == "bad id") throw InvalidArgument("Invalid job_id: 'bad id'");
      return nullptr;
    };
    q.list_all_jobs = [] { return Json::array(); };
    q.run_worker_once = [this](const WorkerRequest& r) -> Json {
      last_worker = r;
      return nullptr;
    };
    q.run_worker_loop = [this](const WorkerRequest& r) { last_worker = r; };
    return q;
  }
  static bool text_blank(const std::string& s) {
    return s.find_first_not_of(" \t\n") == std::string::npos;
  }

  Services services;
  int ensured = 0;
  bool unreachable = false;
  std::vector<SubmitRequest> submitted;
  WorkerRequest last_worker;
};

TEST_F(RemoteCommandTest, WorkerNeedsARootAndAnAllowList) {
  auto no_root = run_main({"worker", "--once"}, services);
  EXPECT_EQ(no_root.status, 2);
  EXPECT_EQ(no_root.err, "Worker requires KESTROVA_REMOTE_ROOT.\n");
  home().set_env("KESTROVA_REMOTE_ROOT", (home().root() / "q").string());
  home().set_env("KESTROVA_WORKER_ALLOWED_REPOS", " ,; ");
  home().install_settings();
  auto no_list = run_main({"worker", "--once"}, services);
  EXPECT_EQ(no_list.status, 2);
  EXPECT_EQ(no_list.err, "Worker requires a non-empty KESTROVA_WORKER_ALLOWED_REPOS allow-list.\n");
  EXPECT_EQ(ensured, 0);
  home().set_env("KESTROVA_WORKER_ALLOWED_REPOS", "/r1; /r2");
  home().set_env("KESTROVA_WORKER_ID", "box");
  home().install_settings();
  auto once = run_main({"worker", "--once", "--worker-id", "", "--stale-secs", "9"}, services);
  EXPECT_EQ(once.status, 0) << once;
  EXPECT_EQ(once.out, "No pending jobs.\n");
  EXPECT_EQ(last_worker.worker_id, "box");
  EXPECT_EQ(last_worker.stale_seconds, 9);
  EXPECT_EQ(last_worker.allowed_repos, (std::vector<std::string>{"/r1", "/r2"}));
  EXPECT_FALSE(last_worker.allow_orchestrator.has_value());
  auto loop = run_main({"worker", "--poll-secs", "5", "--allow-orchestrator"}, services);
  EXPECT_EQ(loop.out, "Starting Kestrova worker 'box' (poll=5s, stale=300s)...\n");
  EXPECT_EQ(last_worker.allow_orchestrator, std::optional<bool>(true));
  unreachable = true;
  auto local = run_main({"worker", "--once"}, services);
  EXPECT_EQ(local.status, 1);
  EXPECT_EQ(local.err, "Remote unreachable: could not reach /srv/queue\n")
      << "a queue without an SSH host is the owner's own: " << local.err;
  home().set_env("KESTROVA_SSH_HOST", "vps");
  home().install_settings();
  auto down = run_main({"worker", "--once"}, services);
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err.rfind("Remote unreachable: ", 0), 0u);
  EXPECT_EQ(down.err.find("/srv/queue"), std::string::npos) << "paths are hidden: " << down.err;
}

TEST_F(RemoteCommandTest, CtrlCStopsTheWorkerLoop) {
  home().set_env("KESTROVA_REMOTE_ROOT", (home().root() / "q").string());
  home().set_env("KESTROVA_WORKER_ALLOWED_REPOS", "/r1");
  home().set_env("KESTROVA_WORKER_ID", "box");
  home().install_settings();
  // The loop stands in for a worker in its pause: it returns once asked to
  // stop. The signal is blocked here first, so only the command's watcher takes it.
  services.queue.run_worker_loop = [](const WorkerRequest& r) {
    ::kill(::getpid(), SIGINT);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, r.stop, [] { return false; });
  };
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto stopped = run_main({"worker"}, services);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(stopped.status, 0) << stopped;
  EXPECT_EQ(stopped.out,
            "Starting Kestrova worker 'box' (poll=30s, stale=300s)...\n\nWorker stopped.\n");
}

TEST_F(RemoteCommandTest, SubmitPromptAndTaskFile) {
  auto none = run_main({"submit", "--repo", "r", "--prompt", ""}, services);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Error: Either --prompt or --task-file must be provided.\n");
  auto dir = run_main({"submit", "--repo", "r", "--task-file", home().root().string()}, services);
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "Error: Task file not found: " + home().root().string() + "\n");
  const auto task = home().write("task.txt", "line 1\r\nline 2\rend");
  auto from_file = run_main(
      {"submit", "--repo", "r", "--prompt", "", "--task-file", task.string(), "--timeout-seconds",
       "1.5", "--mode", "orchestrator", "--agent", "codex", "--commit"},
      services);
  EXPECT_EQ(from_file.status, 0) << from_file;
  EXPECT_EQ(from_file.out, "20260301120000-0000beef\n");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].prompt, "line 1\nline 2\nend");
  EXPECT_EQ(submitted[0].task_file, task.string());
  EXPECT_EQ(submitted[0].timeout_seconds, 1.5);
  EXPECT_EQ(submitted[0].execution_mode, "orchestrator");
  EXPECT_TRUE(submitted[0].commit);
  // A prompt wins: the task file is not even looked at.
  auto prompt =
      run_main({"submit", "--repo", "r", "--prompt", "p", "--task-file", "/missing"}, services);
  EXPECT_EQ(prompt.status, 0);
  EXPECT_EQ(submitted.back().task_file, "/missing");
  const auto blank = home().write("blank.txt", "  \n");
  auto empty = run_main({"submit", "--repo", "r", "--task-file", blank.string()}, services);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Submit failed: prompt cannot be empty\n");
}

TEST_F(RemoteCommandTest, StatusOfOneJobOrAll) {
  auto missing = run_main({"status", "20260301120000-0000beef"}, services);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "No such remote job: 20260301120000-0000beef\n");
  auto bad = run_main({"status", "bad id"}, services);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Status failed: Invalid job_id: 'bad id'\n");
  for (const auto& words : std::vector<std::vector<std::string>>{{"status"}, {"status", ""}}) {
    auto all = run_main(words, services);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out, "No remote jobs found.\n");
  }
  services.queue.list_all_jobs = []() -> Json { throw RuntimeError("SSH listing failed"); };
  auto down = run_main({"status"}, services);
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "Remote unreachable, can't list jobs: SSH listing failed\n");
}

// The real queue through the binary: an SSH remote that cannot be reached and
// a local queue root that cannot be made each say so once, in the command's
// own words.
TEST_F(RemoteCommandTest, TheBinaryNamesAnUnreachableQueueOnce) {
  kestrova::testing::FakeCli cli;
  cli.add("ssh", {.err = "ssh: connect to host vps.example port 22: No route to host\n",
                  .exit_code = 255});
  const auto over_ssh = kestrova::testing::run_binary(
      "kestrova", {"status", "20260101000000-abcdef01"},
      {.env = home().env_with({{"KESTROVA_SSH_HOST", "vps.example"},
                               {"KESTROVA_REMOTE_ROOT", "/srv/kv"},
                               {"KESTROVA_SSH_BIN", (home().bin_dir() / "ssh").string()}})});
  EXPECT_EQ(over_ssh.exit_code, 1) << over_ssh;
  EXPECT_EQ(over_ssh.err,
            "Status failed: ssh: connect to host [SSH_HOST] port 22: No route to host\n");
  // Every command says it in one line, however ssh ended its own.
  const std::string cause = "ssh: connect to host [SSH_HOST] port 22: No route to host\n";
  const struct {
    std::vector<std::string> words;
    std::string err;
  } over_ssh_cases[] = {
      {{"status"}, "Remote unreachable, can't list jobs: " + cause},
      {{"submit", "--repo", "/r", "--prompt", "p"},
       "Submit failed: Failed to submit remote job: " + cause},
      {{"worker", "--once"}, "Remote unreachable: Failed to ensure remote queue dirs: " + cause},
  };
  for (const auto& c : over_ssh_cases) {
    const auto r = kestrova::testing::run_binary(
        "kestrova", c.words,
        {.env = home().env_with({{"KESTROVA_SSH_HOST", "vps.example"},
                                 {"KESTROVA_REMOTE_ROOT", "/srv/kv"},
                                 {"KESTROVA_WORKER_ALLOWED_REPOS", "/r"},
                                 {"KESTROVA_SSH_BIN", (home().bin_dir() / "ssh").string()}})});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, c.err) << r;
  }

  // The queue root lies below a plain file, so its folders cannot be made:
  // the local queue names the folder its owner configured.
  home().write("not-a-folder", "");
  const std::string root = (home().root() / "not-a-folder" / "queue-root").string();
  const auto local_env =
      home().env_with({{"KESTROVA_REMOTE_ROOT", root}, {"KESTROVA_WORKER_ALLOWED_REPOS", "/r"}});
  const auto local =
      kestrova::testing::run_binary("kestrova", {"worker", "--once"}, {.env = local_env});
  EXPECT_EQ(local.exit_code, 1) << local;
  EXPECT_EQ(local.err, "Remote unreachable: [Errno 20] Not a directory: '" + root + "'\n") << local;
  const auto submit = kestrova::testing::run_binary(
      "kestrova", {"submit", "--repo", "/r", "--prompt", "p"}, {.env = local_env});
  EXPECT_EQ(submit.exit_code, 1) << submit;
  EXPECT_EQ(submit.err.rfind("Submit failed: [Errno 20] Not a directory: '" + root, 0), 0u)
      << submit;
  EXPECT_EQ(submit.err.find("[REMOTE_ROOT]"), std::string::npos) << submit;
}

// A job file far past any real job (a sparse 64 GiB file) is left out of the
// listing, read within the kit's bound, and every other job is listed.
TEST_F(RemoteCommandTest, AHugeQueueFileIsLeftOutAndTheOthersListed) {
  const stdfs::path root = home().root() / "q";
  const auto env = home().env_with(
      {{"KESTROVA_REMOTE_ROOT", root.string()}, {"KESTROVA_WORKER_ALLOWED_REPOS", "/r"}});
  const auto submit = kestrova::testing::run_binary(
      "kestrova", {"submit", "--repo", "/r", "--prompt", "p"}, {.env = env});
  ASSERT_EQ(submit.exit_code, 0) << submit;
  const std::string id = text::strip(submit.out);
  const stdfs::path huge = root / "queue" / "pending" / "20260101000000-0000beef.json";
  { std::ofstream out(huge); }
  stdfs::resize_file(huge, std::uintmax_t{64} << 30);
  const auto status = kestrova::testing::run_binary("kestrova", {"status"}, {.env = env});
  EXPECT_EQ(status.exit_code, 0) << status;
  EXPECT_NE(status.out.find(id), std::string::npos) << status;
  EXPECT_EQ(status.out.find("20260101000000-0000beef"), std::string::npos) << status;
}

}  // namespace
}  // namespace kestrova::manage
