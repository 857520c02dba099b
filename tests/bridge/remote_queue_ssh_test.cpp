// The remote queue over a real sshd: claim races between processes, stale
// recovery and listings in fixed round trips; and a fake ssh whose failures
// must read as errors, never as an empty queue.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bridge/queue_races.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/bridge/remote.hpp"
#include "kestrova/bridge/remote_queue.hpp"
#include "support/harness.hpp"

namespace kestrova::bridge {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class SshQueue : public kestrova::testing::HomeTest {
 protected:
  void SetUp() override {
    KESTROVA_REQUIRE_SSHD();
    sshd_ = std::make_unique<kestrova::testing::Sshd>(home().root() / "sshd");
    home().set_env("KESTROVA_SSH_HOST", sshd_->host());
    home().set_env("KESTROVA_REMOTE_ROOT", (home().root() / "remote").string());
    home().set_env("KESTROVA_SSH_BIN", sshd_->ssh_bin().string());
    home().install_settings();
    RemoteQueue().ensure_remote_dirs();
  }
  std::string submit() {
    SubmitRequest r;
    r.repo_path = "/srv/repo";
    r.prompt = "p";
    return RemoteQueue().submit_job(r);
  }
  stdfs::path dir(const std::string& state) { return home().root() / "remote" / "queue" / state; }
  std::unique_ptr<kestrova::testing::Sshd> sshd_;
};

TEST_F(SshQueue, ForkedClaimersOfOneJobGetOneRecord) {
  const std::string id = submit();
  EXPECT_EQ(testing_support::forked_claim_winners([] { return RemoteQueue(); }, id, 6), 1);
  EXPECT_FALSE(stdfs::exists(dir("pending") / (id + ".json")));
  Json claimed = json::parse(kestrova::testing::read_text(dir("claimed") / (id + ".json")));
  EXPECT_EQ(claimed["worker_id"].get<std::string>().substr(0, 1), "w");
}

TEST_F(SshQueue, KJobsMWorkersEachDoneExactlyOnce) {
  std::set<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.insert(submit());
  testing_support::expect_each_job_done_once([] { return RemoteQueue(); }, ids, 3);
  EXPECT_TRUE(stdfs::is_empty(dir("claimed")));
  EXPECT_EQ((*RemoteQueue().get_status(*ids.begin()))["state"], "done");
}

TEST_F(SshQueue, StaleClaimsComeBackAndFreshOnesStay) {
  std::string old_id = submit();
  std::string fresh_id = submit();
  RemoteQueue q;
  ASSERT_TRUE(q.claim_job(old_id, "w1"));
  ASSERT_TRUE(q.claim_job(fresh_id, "w1"));
  stdfs::path old_file = dir("claimed") / (old_id + ".json");
  Json record = json::parse(kestrova::testing::read_text(old_file));
  record.erase("claimed_at");  // judged by the file time
  kestrova::testing::write_text(old_file, job_file_text(record));
  auto long_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(2);
  stdfs::last_write_time(old_file, long_ago);
  EXPECT_EQ(q.requeue_stale_claims(300), 1);
  EXPECT_TRUE(stdfs::exists(dir("pending") / (old_id + ".json")));
  EXPECT_TRUE(stdfs::exists(dir("claimed") / (fresh_id + ".json")));
  EXPECT_EQ(q.list_pending_job_ids(), (std::vector<std::string>{old_id}));
}

TEST_F(SshQueue, ALargePendingDirectoryIsListedWhole) {
  // Names long enough that one command line holding all of them would not fit.
  constexpr int kFiles = 9000;
  std::string pad(230, 'a');
  for (int i = 0; i < kFiles; ++i) {
    kestrova::testing::write_text(dir("pending") / (pad + std::to_string(i) + "-" + "1.json"),
                                  "{}");
  }
  EXPECT_EQ(RemoteQueue().list_pending_job_ids().size(), static_cast<std::size_t>(kFiles));
}

// A fake ssh stands in for an unreachable or misbehaving remote.
class SshQueueFake : public kestrova::testing::HomeTest {
 protected:
  SshQueueFake()
      : HomeTest(kestrova::testing::TempHomeOptions{
            .env = {{"KESTROVA_SSH_HOST", "vps.example"}, {"KESTROVA_REMOTE_ROOT", "/srv/kv"}}}) {
    home().set_env("KESTROVA_SSH_BIN", (home().bin_dir() / "ssh").string());
    home().install_settings();
    remote_timeouts().queue_script = 0.5;
  }
  ~SshQueueFake() override { remote_timeouts() = RemoteTimeouts{}; }
  kestrova::testing::FakeCli cli_;
};

TEST_F(SshQueueFake, AnUnreachableRemoteIsAnErrorNotAnEmptyQueue) {
  struct Row {
    kestrova::testing::FakeScript ssh;
    std::string status_error, listing_error;
  };
  std::vector<Row> rows = {
      {{.err = "ssh: connect to host vps.example port 22: No route to host\n", .exit_code = 255},
       "ssh: connect to host [SSH_HOST] port 22: No route to host",
       "ssh: connect to host [SSH_HOST] port 22: No route to host\n"},
      {{.sleep_seconds = 5, .record = false}, "", "SSH to the remote timed out after 30 s"},
  };
  for (const Row& row : rows) {
    cli_.add("ssh", row.ssh);
    RemoteQueue q;
    if (!row.status_error.empty()) {
      try {
        q.get_status("20260101000000-abcdef01");
        ADD_FAILURE() << "no error";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), row.status_error);
      }
      EXPECT_THROW(q.list_pending_job_ids(), RuntimeError);
      EXPECT_THROW(q.requeue_stale_claims(), RuntimeError);
    } else {
      EXPECT_THROW(q.get_status("20260101000000-abcdef01"), LockTimeout);
    }
    try {
      q.list_all_jobs();
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), row.listing_error);
      EXPECT_EQ(std::string(e.what()).find("/srv/kv"), std::string::npos);
    }
  }
  // A time-out reads as people write durations.
  cli_.add("ssh", {.sleep_seconds = 5, .record = false});
  try {
    RemoteQueue().ensure_remote_dirs();
    ADD_FAILURE() << "no error";
  } catch (const LockTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Command timed out after 0.5 s");
  }
}

// What `kestrova` shows of a remote that exits 0 but answers something the
// queue scripts never print: the remote failing, never an empty queue or a
// missing job; and whatever the remote sends reaches the terminal without its
// control characters.
TEST_F(SshQueueFake, AnAnswerThatDoesNotParseIsTheRemoteFailing) {
  const std::string id = "20260101000000-abcdef01";
  struct Row {
    std::vector<std::string> args;
    kestrova::testing::FakeScript ssh;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Row> rows = {
      {{"status"},
       {.out = "garbage\x1e\x1fnot a frame"},
       1,
       "",
       "Remote unreachable, can't list jobs: SSH listing failed\n"},
      {{"status"},
       {.out = "Welcome!\n",
        .err = "motd \x1b]0;owned\x07"
               "banner\n"},
       1,
       "",
       "Remote unreachable, can't list jobs: motd ]0;ownedbanner\n"},
      {{"status"}, {.out = ""}, 0, "No remote jobs found.\n", ""},
      {{"status", id},
       {.out = "<html>502</html>"},
       1,
       "",
       "Status failed: the remote answered with something that is not a job record\n"},
      {{"status", id},
       {.out = R"({"job_id": ")" + id +
               R"(", "status": "done\u001b[2J", "result": "ok\r\u009bdone"})"},
       0,
       "[" + id +
           "] status: done[2J\n  created_at: None\n  repo_path: None\n"
           "  timeout_seconds: 900\n  execution_mode: worker (delegation_depth: "
           "0)\n\nResult:\nokdone\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.size() > 1 ? "status <id>: " + row.ssh.out : "status: " + row.ssh.out);
    cli_.add("ssh", row.ssh);
    const auto r = kestrova::testing::run_binary("kestrova", row.args);
    EXPECT_EQ(r.exit_code, row.exit_code) << r;
    EXPECT_EQ(r.out, row.out) << r;
    EXPECT_EQ(r.err, row.err) << r;
  }
  // The worker's pass finds no pending job in an answer that is no listing.
  cli_.add("ssh", {.out = "garbage\n"});
  RemoteQueue q;
  try {
    q.list_pending_job_ids();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Listing pending jobs failed: SSH listing failed");
  }
  // Only a write in flight, or nothing at all, is an empty queue.
  cli_.add("ssh", {.out = id + ".json.tmp.4242\n"});
  EXPECT_TRUE(q.list_pending_job_ids().empty());
  cli_.add("ssh", {.out = "notes.txt\n" + id + ".json\n"});
  EXPECT_EQ(q.list_pending_job_ids(), std::vector<std::string>{id});
  // Stray text before the first frame still lists the jobs after it.
  cli_.add("ssh", {.out = "banner\x1epending\x1f" + id + "\x1f{}"});
  EXPECT_EQ(q.list_all_jobs().size(), 1u);
}

}  // namespace
}  // namespace kestrova::bridge
