#include "dispatch/jobs/dispatch_fixture.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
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

}  // namespace
}  // namespace kestrova::dispatch::test
