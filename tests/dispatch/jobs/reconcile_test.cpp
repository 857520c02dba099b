#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>

#include "dispatch/jobs/dispatch_fixture.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/fake_clock.hpp"
#include "support/forked.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::FakeClock;
using kestrova::testing::Forked;
using kestrova::testing::Signal;

// A detached `sleep` that the test reaps and kills on destruction.
struct Sleeper {
  BackgroundSpawn spawn;
  explicit Sleeper(const stdfs::path& log) {
    spawn = spawn_background("/bin/sleep", {"30"}, std::nullopt, log, log);
  }
  ~Sleeper() {
    ::kill(spawn.pid, SIGKILL);
    ::waitpid(spawn.pid, nullptr, 0);
  }
  bool reap_if_dead() {
    int status = 0;
    return ::waitpid(spawn.pid, &status, WNOHANG) == spawn.pid;
  }
};

class ReconcileTest : public DispatchTest {
 protected:
  void TearDown() override { set_finalize_dispatch_memory_hook({}); }

  Json running_job(Json patch) {
    std::string id = id_of(make_job());
    return set_status(id, "running", std::move(patch));
  }
  // The recovery's events: those under the id its record chose.
  int recovery_events(const std::string& id) {
    const std::optional<Json> meta = get_job(id);
    const std::string chosen = meta ? meta->value(kEndEventIdKey, "") : "";
    int n = 0;
    for (const auto& e : bus::poll_events(0, std::nullopt, 0)) {
      if (!chosen.empty() && e.event_id == chosen) ++n;
    }
    return n;
  }
  stdfs::path log() { return home().root() / "logs" / "sleep.log"; }
};

TEST_F(ReconcileTest, LiveSupervisorWithItsNameAndStartTimeIsLeftAlone) {
  Sleeper s(log());
  Json meta = running_job(Json{{"pid", s.spawn.pid},
                               {"spawnedName", s.spawn.spawned_name},
                               {kPidStartTimeKey, *s.spawn.start_time}});
  EXPECT_EQ(reconcile_job(meta), meta);
  EXPECT_EQ(*get_job(id_of(meta)), meta);
}

TEST_F(ReconcileTest, OrphanedRunningRecordsAreFailedOnce) {
  Sleeper s(log());
  struct Case {
    const char* what;
    Json patch;
  } cases[] = {
      {"no pid", Json{{"pid", nullptr}}},
      {"reused id, other name", Json{{"pid", s.spawn.pid}, {"spawnedName", "node"}}},
      {"no recorded name", Json{{"pid", s.spawn.pid}}},
      {"reused id, same name, other start",
       Json{{"pid", s.spawn.pid}, {"spawnedName", "sleep"}, {kPidStartTimeKey, 1}}},
  };
  for (auto& c : cases) {
    Json meta = running_job(c.patch);
    Json out = reconcile_job(meta);
    EXPECT_EQ(out["status"], "failed") << c.what;
    EXPECT_EQ(out["recoveryReason"], "process_dead") << c.what;
    EXPECT_EQ(out["recoveryPublished"], true) << c.what;
    EXPECT_EQ(recovery_events(id_of(meta)), 1) << c.what;
    EXPECT_EQ(reconcile_job(out), out) << c.what;
    EXPECT_EQ(recovery_events(id_of(meta)), 1) << c.what;
  }
  EXPECT_TRUE(is_alive(s.spawn.pid));  // a reused id is never killed
  const auto events = bus::poll_events(0, std::nullopt, 0);
  ASSERT_FALSE(events.empty());
  const auto& e = events.back();
  EXPECT_EQ(e.event_type, "job.failed");
  EXPECT_EQ(e.agent_name, "dispatch");
  const char* payload_keys[] = {"job_id",    "status", "agent", "execution_mode", "exit_code",
                                "timed_out", "model",  "write", "recovery_reason"};
  std::size_t i = 0;
  for (auto it = e.payload.begin(); it != e.payload.end(); ++it) {
    EXPECT_EQ(it.key(), payload_keys[i++]);
  }
  EXPECT_EQ(e.payload["recovery_reason"], "process_dead");
}

TEST_F(ReconcileTest, SurvivingChildIsKilledOnlyWhenItIsStillTheSameProcess) {
  Sleeper child(log());
  Sleeper reused(log());
  Json kill_me = running_job(Json{{"pid", nullptr},
                                  {"childPid", child.spawn.pid},
                                  {"childSpawnedName", "sleep"},
                                  {kChildPidStartTimeKey, *child.spawn.start_time}});
  Json spare_me = running_job(Json{{"pid", nullptr},
                                   {"childPid", reused.spawn.pid},
                                   {"childSpawnedName", "sleep"},
                                   {kChildPidStartTimeKey, *reused.spawn.start_time + 1}});
  // An id beyond the system's range is refused, never cut down to a live one.
  Json too_big = running_job(Json{{"pid", nullptr},
                                  {"childPid", (1LL << 32) + reused.spawn.pid},
                                  {"childSpawnedName", "sleep"}});
  EXPECT_THROW(reconcile_job(too_big), InvalidArgument);
  EXPECT_TRUE(is_alive(reused.spawn.pid));

  reconcile_job(kill_me);
  reconcile_job(spare_me);
  EXPECT_FALSE(is_alive(child.spawn.pid));
  EXPECT_TRUE(is_alive(reused.spawn.pid));
}

TEST_F(ReconcileTest, ReReadAndGuardDecideRaces) {
  Json meta = running_job(Json{{"pid", nullptr}});
  set_status(id_of(meta), "done");
  Json out = reconcile_job(meta);
  EXPECT_EQ(out["status"], "done");
  EXPECT_EQ(recovery_events(id_of(meta)), 0);

  Json gone = meta;
  gone["id"] = "20260101000000-abcdef";
  EXPECT_EQ(reconcile_job(gone), gone);

  Json bad_pid = running_job(Json{{"pid", "abc"}});
  try {
    reconcile_job(bad_pid);
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'abc'");
  }
  Json no_status = bad_pid;
  no_status.erase("status");
  EXPECT_EQ(update_job(id_of(bad_pid), Json{{"x", 1}}, std::vector<std::string>{""})["x"], nullptr);
  EXPECT_EQ(reconcile_job(no_status), no_status);

  Json ordinary = running_job(Json{{"pid", nullptr}});
  ordinary = set_status(id_of(ordinary), "failed");
  EXPECT_EQ(reconcile_job(ordinary), ordinary);
}

TEST_F(ReconcileTest, TwoProcessesReconcilingOneOrphanWriteOneEvent) {
  Json meta = running_job(Json{{"pid", nullptr}});
  Signal go;
  Forked a([&] {
    go.await();
    return reconcile_job(meta)["status"] == "failed" ? 0 : 3;
  });
  Forked b([&] {
    go.await();
    return reconcile_job(meta)["status"] == "failed" ? 0 : 3;
  });
  go.notify();
  go.notify();
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(recovery_events(id_of(meta)), 1);
  EXPECT_EQ((*get_job(id_of(meta)))["recoveryPublished"], true);
}

TEST_F(ReconcileTest, FailedPublicationIsRetriedAndMemoryIsFinalisedThroughTheHook) {
  std::atomic<int> calls{0};
  set_finalize_dispatch_memory_hook([&](const std::string& id) {
    ++calls;
    update_job(id, Json{{"memoryFinalized", true}, {"memoryFinalizeState", "finalized"}});
  });
  Json meta = running_job(Json{{"pid", nullptr}, {"memorySessionId", std::string(32, 'a')}});
  stdfs::path events = home().settings().events_file;
  stdfs::create_directories(events);  // appends to the log now fail
  Json out = reconcile_job(meta);
  EXPECT_EQ(out["status"], "failed");
  EXPECT_FALSE(out.contains("recoveryPublished"));
  EXPECT_EQ(out["memoryFinalized"], true);
  EXPECT_EQ(calls, 1);
  stdfs::remove_all(events);
  out = reconcile_job(out);
  EXPECT_EQ(out["recoveryPublished"], true);
  EXPECT_EQ(recovery_events(id_of(meta)), 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(ReconcileTest, StalePendingJobsFailAfterTheGrace) {
  FakeClock clock("2026-03-01T12:00:00+00:00");
  Json fresh = make_job();
  Json with_pid = set_status(id_of(make_job()), "pending", Json{{"pid", 12345}});
  Json naive = set_status(id_of(make_job()), "pending", Json{{"startedAt", "2026-03-01T12:00:00"}});
  Json garbled = set_status(id_of(make_job()), "pending", Json{{"startedAt", "yesterday"}});
  clock.advance_seconds(899);
  EXPECT_EQ(reconcile_job(fresh), fresh);
  clock.advance_seconds(1);
  Json out = reconcile_job(fresh);
  EXPECT_EQ(out["status"], "failed");
  EXPECT_EQ(out["recoveryReason"], "never_started");
  EXPECT_EQ(reconcile_job(naive)["status"], "failed");
  EXPECT_EQ(reconcile_job(with_pid), with_pid);
  EXPECT_EQ(reconcile_job(garbled), garbled);
}

// ---- active automatic-job index ------------------------------------------------

TEST_F(DispatchTest, IndexIsBuiltOnceAndCountsOnlyActiveRoutedJobs) {
  Json routing = Json{{"agent", "codex"}};
  std::string routed = id_of(make_job("codex", routing));
  std::string plain = id_of(make_job("codex", Json::object()));
  EXPECT_TRUE(stdfs::exists(active_auto_root() / routed));
  EXPECT_FALSE(stdfs::exists(active_auto_root() / plain));
  std::string done = id_of(make_job("codex", routing));
  set_status(done, "done");
  EXPECT_EQ(count_active_auto_jobs(), 1);
  EXPECT_TRUE(stdfs::exists(active_auto_root() / ".initialized"));
  EXPECT_FALSE(stdfs::exists(active_auto_root() / done));

  // What lies in the folder besides slots.
  stdfs::path root = active_auto_root();
  kestrova::testing::write_text(root / "notes.txt", "x");
  kestrova::testing::write_text(root / ".keep", "x");
  kestrova::testing::write_text(root / "20260101000000-dddddd", "gone\n");
  stdfs::create_directories(root / "20260101000000-eeeeee");
  stdfs::create_symlink(root / routed, root / "20260101000000-ffffff");
  std::string unrouted = id_of(make_job());
  register_active_auto_job(unrouted);
  EXPECT_EQ(count_active_auto_jobs(), 1);
  EXPECT_FALSE(stdfs::exists(root / "notes.txt"));
  EXPECT_TRUE(stdfs::exists(root / ".keep"));
  EXPECT_FALSE(stdfs::exists(root / "20260101000000-dddddd"));
  EXPECT_FALSE(stdfs::exists(root / unrouted));
  EXPECT_TRUE(stdfs::is_directory(root / "20260101000000-eeeeee"));  // not a slot: left alone
  EXPECT_TRUE(stdfs::is_symlink(root / "20260101000000-ffffff"));

  set_status(routed, "running", Json{{"pid", nullptr}});  // its supervisor is gone
  EXPECT_EQ(count_active_auto_jobs(), 0);
  EXPECT_EQ((*get_job(routed))["status"], "failed");
  EXPECT_FALSE(stdfs::exists(root / routed));
}

TEST_F(DispatchTest, CountKeepsTheSlotOfAJobBeingCreated) {
  EXPECT_EQ(count_active_auto_jobs(), 0);
  std::string id = "20260301120000-abcdef";
  stdfs::create_directories(jobs_root() / id);  // directory made, record not yet
  register_active_auto_job(id);
  storage::FileLock admission = storage::file_lock(kAutoAdmissionLock);
  EXPECT_EQ(count_active_auto_jobs(admission), 0);
  EXPECT_TRUE(stdfs::exists(active_auto_root() / id));
  admission.release();
  detail::set_fresh_slot_seconds(0);
  EXPECT_EQ(count_active_auto_jobs(), 0);
  EXPECT_FALSE(stdfs::exists(active_auto_root() / id));
  detail::set_fresh_slot_seconds(60);
  EXPECT_THROW(count_active_auto_jobs(admission), InvalidArgument);
}

}  // namespace
}  // namespace kestrova::dispatch::test
