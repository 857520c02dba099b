#include <unistd.h>

#include "dispatch/jobs/dispatch_fixture.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "support/forked.hpp"

namespace kestrova::dispatch::test {
namespace {

using kestrova::testing::Forked;
using kestrova::testing::Signal;

const char* kClaimRefused = "worktree lease is not available for this attempt";
const char* kReleaseRefused = "worktree lease ownership changed during the attempt";
const char* kTransferRefused = "worktree lease was not released by the outgoing attempt";

class LeaseTest : public DispatchTest {
 protected:
  std::string worktree_job(Json lease) {
    std::string id = id_of(make_job("A"));
    Json patch = Json{{"worktreePath", "/wt/x"}};
    if (!lease.is_null()) patch["worktreeLease"] = lease;
    set_status(id, "running", patch);
    return id;
  }
  Json lease(const std::string& id) { return (*get_job(id))["worktreeLease"]; }
  template <class F>
  void expect_refused(F&& f, const char* text, const std::string& id) {
    std::string before = fs::read_file(job_paths(id).meta);
    try {
      f();
      ADD_FAILURE() << text;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), text);
    }
    EXPECT_EQ(fs::read_file(job_paths(id).meta), before);
  }
};

TEST_F(LeaseTest, AWorktreeChangesHandsOnlyByReleaseThenTransfer) {
  std::string id = worktree_job(Json{{"attempt", 1}, {"agent", "A"}, {"state", "owned"}});
  Json attempts = Json::array({Json{{"number", 1}}});
  expect_refused([&] { claim_worktree_lease(id, "B", 1, attempts); }, kClaimRefused, id);
  Json r = claim_worktree_lease(id, "A", 1, attempts);
  EXPECT_EQ(r["worktreeLease"], (Json{{"attempt", 1}, {"agent", "A"}, {"state", "running"}}));
  EXPECT_EQ(r["attempts"], attempts);
  expect_refused([&] { claim_worktree_lease(id, "A", 1, attempts); }, kClaimRefused, id);
  expect_refused([&] { release_worktree_lease(id, "A", 2); }, kReleaseRefused, id);
  expect_refused([&] { transfer_worktree_lease(id, "A", "B", 2, "p", Json::object()); },
                 kTransferRefused, id);

  r = release_worktree_lease(id, "A", 1);
  EXPECT_EQ(r["worktreeLease"]["state"], "released");
  EXPECT_TRUE(r["worktreeLease"].contains("releasedAt"));
  expect_refused([&] { release_worktree_lease(id, "A", 1); }, kReleaseRefused, id);
  expect_refused([&] { claim_worktree_lease(id, "A", 2, attempts); }, kClaimRefused, id);
  expect_refused([&] { transfer_worktree_lease(id, "C", "B", 2, "p", Json::object()); },
                 kTransferRefused, id);

  r = transfer_worktree_lease(id, "A", "B", 2, "successor prompt",
                              Json{{"agent", "B"}, {"prompt", "lost"}, {"worktreeLease", 1}});
  Json l = r["worktreeLease"];
  EXPECT_EQ(l["attempt"], 2);
  EXPECT_EQ(l["agent"], "B");
  EXPECT_EQ(l["state"], "owned");
  EXPECT_TRUE(l.contains("transferredAt"));
  EXPECT_FALSE(l.contains("releasedAt"));
  EXPECT_EQ(r["prompt"], "successor prompt");
  EXPECT_EQ(r["agent"], "B");
  EXPECT_EQ(fs::read_file(job_paths(id).prompt), "successor prompt");

  expect_refused([&] { claim_worktree_lease(id, "A", 3, attempts); }, kClaimRefused, id);
  r = claim_worktree_lease(id, "B", 5, attempts);
  EXPECT_EQ(r["worktreeLease"]["attempt"], 5);
  EXPECT_EQ(r["worktreeLease"]["state"], "running");
  EXPECT_TRUE(r["worktreeLease"].contains("transferredAt"));
}

TEST_F(LeaseTest, FirstLeaseWithoutARecordedOneAndJobsThatAreNotRunning) {
  for (const Json& none : {Json(nullptr), Json::object(), Json("junk")}) {
    std::string id = worktree_job(none.is_null() ? Json(nullptr) : none);
    expect_refused([&] { claim_worktree_lease(id, "A", 2, Json::array()); }, kClaimRefused, id);
    expect_refused([&] { claim_worktree_lease(id, "B", 1, Json::array()); }, kClaimRefused, id);
    Json r = claim_worktree_lease(id, "A", 1, Json::array());
    EXPECT_EQ(r["worktreeLease"], (Json{{"attempt", 1}, {"agent", "A"}, {"state", "running"}}));
  }
  std::string plain = id_of(make_job("A"));
  set_status(plain, "running");
  Json r = claim_worktree_lease(plain, "Z", 9, Json::array({1}));
  EXPECT_EQ(r["attempts"], Json::array({1}));
  EXPECT_TRUE(r["worktreeLease"].is_null());
  EXPECT_EQ(release_worktree_lease(plain, "Z", 9), r);

  std::string finished = worktree_job(Json{{"attempt", 1}, {"agent", "A"}, {"state", "owned"}});
  Json done = set_status(finished, "done");
  EXPECT_EQ(claim_worktree_lease(finished, "A", 1, Json::array()), done);
  EXPECT_EQ(transfer_worktree_lease(finished, "A", "B", 2, "p", Json::object()), done);
  try {
    claim_worktree_lease("20260101000000-abcdef", "A", 1, Json::array());
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "No such job: 20260101000000-abcdef");
  }
}

TEST_F(LeaseTest, TwoProcessesClaimingOneLeaseGetItOnce) {
  std::string id = worktree_job(Json{{"attempt", 1}, {"agent", "A"}, {"state", "owned"}});
  Signal go;
  auto claim = [&] {
    go.await();
    try {
      claim_worktree_lease(id, "A", 1, Json::array());
      return 0;
    } catch (const RuntimeError&) {
      return 4;
    }
  };
  Forked a(claim), b(claim), c(claim);
  for (int i = 0; i < 3; ++i) go.notify();
  int results[] = {a.wait(), b.wait(), c.wait()};
  EXPECT_EQ(std::count(std::begin(results), std::end(results), 0), 1);
  EXPECT_EQ(std::count(std::begin(results), std::end(results), 4), 2);
  EXPECT_EQ(lease(id)["state"], "running");
}

// A process as a record names a supervisor or an end's owner.
Json identity(int pid) {
  Json who{{"pid", pid}, {"spawnedName", "sleep"}};
  if (auto start = process_start_time(pid)) who[kPidStartTimeKey] = *start;
  return who;
}

class JobEndLeaseTest : public DispatchTest {
 protected:
  void SetUp() override {
    live_.emplace(process::Child::start(
        {"sleep", "60"}, process::Child::Options{.pipe_stdin = false, .pipe_output = false}));
    process::Child gone = process::Child::start(
        {"sleep", "60"}, process::Child::Options{.pipe_stdin = false, .pipe_output = false});
    gone_ = identity(gone.pid());
    process::kill_group(gone.pid(), SIGKILL);
    (void)gone.wait();
  }
  void TearDown() override {
    process::kill_group(live_->pid(), SIGKILL);
    (void)live_->wait();
  }
  // A job in `status` whose supervisor is `supervisor`, with `patch` merged.
  std::string job(const std::string& status, const Json& supervisor, Json patch) {
    const std::string id = id_of(make_job("A"));
    for (auto it = supervisor.begin(); it != supervisor.end(); ++it) patch[it.key()] = it.value();
    set_status(id, status, patch);
    return id;
  }
  std::optional<process::Child> live_;
  Json gone_;
};

// Who may take over a job's end: only a reader that finds its finisher gone,
// and within one process only one thread at a time.
TEST_F(JobEndLeaseTest, AnEndIsTakenOverOnlyFromAFinisherThatIsGone) {
  const Json attempt_done = Json::array({Json{{"number", 1}, {"status", "done"}, {"exitCode", 0}}});
  const Json attempt_open = Json::array({Json{{"number", 1}, {"status", "running"}}});
  const Json self = identity(static_cast<int>(::getpid()));
  struct Case {
    const char* name;
    std::string status;
    Json supervisor;
    Json patch;
    bool may_change;
    bool claimed;
  } cases[] = {
      {"an unfinished end, supervisor gone",
       "done",
       gone_,
       {{kEndStepsKey, {{"checks", "done"}}}},
       true,
       true},
      {"an unfinished end, supervisor alive",
       "done",
       identity(live_->pid()),
       {{kEndStepsKey, Json::object()}},
       true,
       false},
      {"an unfinished end taken over by a live reader",
       "failed",
       gone_,
       {{kEndStepsKey, Json::object()}, {kEndOwnerKey, identity(live_->pid())}},
       true,
       false},
      {"an unfinished end whose reader is gone",
       "failed",
       gone_,
       {{kEndStepsKey, Json::object()}, {kEndOwnerKey, gone_}},
       true,
       true},
      {"a finished end",
       "done",
       gone_,
       {{kEndStepsKey,
         {{"checks", "unfinished"},
          {"pullRequest", "done"},
          {"memory", "done"},
          {"worktree", "done"},
          {"event", "done"},
          {"sink", "done"}}}},
       false,
       false},
      {"a record of an earlier build", "done", gone_, Json::object(), false, false},
      {"a decided attempt, supervisor gone",
       "running",
       gone_,
       {{"attempts", attempt_done}},
       true,
       true},
      {"a decided attempt, supervised here",
       "running",
       self,
       {{"attempts", attempt_done}},
       true,
       false},
      {"an open attempt, supervisor gone",
       "running",
       gone_,
       {{"attempts", attempt_open}},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = job(c.status, c.supervisor, c.patch);
    // A listing passes every end with a step left to reconciliation.
    EXPECT_EQ(reconcile_may_change(*get_job(id)), c.may_change);
    const std::string before = fs::read_file(job_paths(id).meta);
    JobEndClaim claim = claim_job_end(id);
    EXPECT_EQ(static_cast<bool>(claim.hold), c.claimed) << claim.record;
    if (!c.claimed) {
      EXPECT_EQ(fs::read_file(job_paths(id).meta), before);
      continue;
    }
    EXPECT_EQ(claim.record[kEndOwnerKey]["pid"], static_cast<int>(::getpid()));
    if (c.status == "running") {
      // The attempt's outcome, with every end step still to do.
      EXPECT_EQ(claim.record["status"], "done");
      EXPECT_EQ(claim.record["exitCode"], 0);
      EXPECT_EQ(claim.record[kEndStepsKey], Json::object());
      EXPECT_EQ(claim.record[kEndEventIdKey].get<std::string>().size(), 32u);
    }
    // Another thread of this process finds the end held.
    EXPECT_FALSE(claim_job_end(id).hold);
    EXPECT_TRUE(job_finisher_lives(id, *get_job(id)));
    EXPECT_TRUE(record_job_end_step(id, "checks", kEndStepDone).second);
    claim.hold = JobEndHold();
    // Let go (a pass that stopped half-way), the end is this process's again
    // to take, but no longer to write while nobody here holds it.
    EXPECT_FALSE(job_finisher_lives(id, *get_job(id)));
    EXPECT_FALSE(record_job_end_step(id, "pullRequest", kEndStepDone).second);
    EXPECT_TRUE(claim_job_end(id).hold);
  }
}

// Processes that find the same unfinished end at once: one takes it over,
// and while it lives no other does.
TEST_F(JobEndLeaseTest, ProcessesTakingOverOneEndAtOnceGetItOnce) {
  const std::string id = job("done", gone_, {{kEndStepsKey, Json::object()}});
  Signal go, tried, leave;
  auto claim = [&] {
    go.await();
    bool claimed = false;
    try {
      claimed = static_cast<bool>(claim_job_end(id).hold);
    } catch (const std::exception&) {
      claimed = false;  // the parent still hears that this one has tried
    }
    tried.notify();
    leave.await();  // a finisher that ended would be gone, and its end free to take
    return claimed ? 0 : 4;
  };
  Forked a(claim), b(claim), c(claim), d(claim);
  for (int i = 0; i < 4; ++i) go.notify();
  for (int i = 0; i < 4; ++i) tried.await();
  for (int i = 0; i < 4; ++i) leave.notify();
  int results[] = {a.wait(), b.wait(), c.wait(), d.wait()};
  EXPECT_EQ(std::count(std::begin(results), std::end(results), 0), 1);
  EXPECT_EQ(std::count(std::begin(results), std::end(results), 4), 3);
  EXPECT_TRUE((*get_job(id))[kEndOwnerKey].is_object());
}

}  // namespace
}  // namespace kestrova::dispatch::test
