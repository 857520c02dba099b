// Start, checkpoint, end, replayed finalisation and stale recovery of
// standalone sessions against a real memory database and real file locks.
#include "kestrova/standalone/lifecycle.hpp"

#include <unistd.h>

#include <functional>
#include <iterator>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/memory/sessions.hpp"
#include "kestrova/standalone/context.hpp"
#include "kestrova/storage/locks.hpp"
#include "standalone/standalone_fixture.hpp"
#include "support/forked.hpp"
#include "support/git_repo.hpp"

namespace kestrova::standalone {
namespace {

using kestrova::testing::Forked;
using kestrova::testing::read_text;
using kestrova::testing::write_text;
using testing::error_of;
using testing::StandaloneTest;

class LifecycleTest : public StandaloneTest {
 protected:
  sqlite::Connection raw() {
    sqlite::OpenOptions o;
    o.busy_timeout_ms = 5000;
    return sqlite::Connection(home().home() / "session_memory.db", o);
  }
  std::int64_t count(const std::string& sql) {
    sqlite::Connection c = raw();
    return sqlite::as_int64(c.scalar(sql).value()).value();
  }
  std::string session_field(const std::string& id, const std::string& column) {
    sqlite::Connection c = raw();
    auto v = c.scalar("SELECT " + column + " FROM sessions WHERE session_id='" + id + "'");
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<null>";
  }
  // Makes a stored session look idle since `iso`.
  void set_activity(const std::string& ext, const std::string& iso,
                    const std::string& adapter = "codex") {
    const stdfs::path path = live_file(adapter, ext);
    Json state = *load_state(path);
    state["last_activity_at"] = iso;
    save_state(path, state);
  }
};

TEST_F(LifecycleTest, StartCheckpointEndThenTheNextStartShowsThePriorSession) {
  StandaloneSessionStart first = start("host-1");
  ASSERT_TRUE(first.memory_session_id) << ::testing::PrintToString(first.warnings);
  EXPECT_FALSE(first.resumed);
  EXPECT_EQ(first.project_key, "proj-a");
  EXPECT_TRUE(first.warnings.empty());
  EXPECT_EQ(session_field(*first.memory_session_id, "goal"), "standalone-lifecycle");
  const std::string file = read_text(live_file("codex", "host-1"));
  EXPECT_EQ(
      file.rfind(
          "{\"adapter\":\"codex\",\"external_session_id\":\"host-1\",\"memory_session_id\":\"" +
              *first.memory_session_id +
              "\",\"project_key\":\"proj-a\",\"project_source\":\"explicit\","
              "\"lifecycle_state\":\"active\",\"source\":\"startup\",\"started_at\":",
          0),
      0u)
      << file;

  CheckpointContent progress;
  progress.files_changed = Json::array({"docs/guide.md"});
  EXPECT_TRUE(checkpoint_standalone_session("codex", "host-1", progress).empty());
  EXPECT_TRUE(checkpoint_standalone_session("codex", "host-1", progress).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 1);  // same content written once
  EXPECT_EQ(record("codex", "host-1")["last_checkpoint_fingerprint"],
            "990206bce41f4a83b4f9af7104450a0d15214f14072e4028841c3a9489e676aa");
  progress.status = "blocked";
  checkpoint_standalone_session("codex", "host-1", progress);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 2);  // another status is new content
  CheckpointContent empty;
  empty.decisions = Json::array();
  empty.tests = "";
  checkpoint_standalone_session("codex", "host-1", empty);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 2);

  EXPECT_TRUE(end_standalone_session("codex", "host-1").empty());
  EXPECT_EQ(session_field(*first.memory_session_id, "status"), "completed");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM checkpoints WHERE status='done' AND checkpoint_id='" +
            terminal_checkpoint_id(session_digest("codex", "host-1"), *first.memory_session_id) +
            "'"),
      1);
  EXPECT_EQ(record("codex", "host-1")["lifecycle_state"], "finalized");
  // Finalised records leave the folder the stale-session scan reads.
  EXPECT_FALSE(stdfs::exists(live_file("codex", "host-1")));
  EXPECT_TRUE(end_standalone_session("codex", "host-1", "failed").empty());
  EXPECT_EQ(checkpoint_standalone_session("codex", "host-1", progress),
            Warnings{"standalone session checkpoint skipped: no active session"});

  StandaloneSessionStart next = start("host-2");
  ASSERT_TRUE(next.context);
  EXPECT_NE(next.context->find(*first.memory_session_id), std::string::npos) << *next.context;
  EXPECT_EQ(next.context->find("\"workspace\""), std::string::npos);
  EXPECT_EQ(next.context->rfind(std::string(kContextEnd) + "\n\n"),
            next.context->size() - kContextEnd.size() - 2);

  // A start of an ended pair begins a new session and replaces the record.
  StandaloneSessionStart again = start("host-1");
  ASSERT_TRUE(again.memory_session_id);
  EXPECT_NE(*again.memory_session_id, *first.memory_session_id);
  EXPECT_TRUE(stdfs::exists(live_file("codex", "host-1")));
  EXPECT_FALSE(stdfs::exists(done_path(session_digest("codex", "host-1"))));
}

TEST_F(LifecycleTest, ASecondStartResumesAndKeepsTheRecordsStart) {
  StandaloneSessionStart first = start("host-1");
  const Json before = record("codex", "host-1");
  StartOptions o;
  o.source = "resume";
  o.memory_mode = "auto";  // the record alone decides a resume
  StandaloneSessionStart second = start_standalone_session("codex", "host-1", std::nullopt, o);
  EXPECT_TRUE(second.resumed);
  EXPECT_EQ(second.memory_session_id, first.memory_session_id);
  ASSERT_TRUE(second.context);
  const Json after = record("codex", "host-1");
  EXPECT_EQ(after["started_at"], before["started_at"]);
  EXPECT_EQ(after["source"], "resume");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(LifecycleTest, ArgumentsAndModesWithoutMemory) {
  struct Case {
    StartOptions options;
    std::string error;
  };
  std::vector<Case> cases(5);
  cases[0].options.source = "Startup";
  cases[0].error = "source must be one of: clear, compact, resume, startup";
  cases[1].options.stale_after_seconds = true;
  cases[1].error = "stale_after_seconds must be an integer";
  cases[2].options.stale_after_seconds = 1.5;
  cases[2].error = "stale_after_seconds must be an integer";
  cases[3].options.stale_after_seconds = 0;
  cases[3].error = "stale_after_seconds must be positive";
  cases[4].options.memory_mode = "on";
  cases[4].error = "memory_mode must be one of: auto, explicit, off";
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<InvalidArgument>(
                  [&] { start_standalone_session("codex", "x", std::nullopt, c.options); }),
              c.error);
  }
  StartOptions off;
  off.memory_mode = "off";
  off.memory_project = "p";
  EXPECT_EQ(start_standalone_session("codex", "x", std::nullopt, off).warnings,
            Warnings{"session memory disabled by memory_mode='off'; memory_project ignored"});
  EXPECT_FALSE(stdfs::exists(sessions_dir()));  // nothing touched in mode off
  StandaloneSessionStart no_repo = start_standalone_session("codex", "x", std::nullopt);
  EXPECT_FALSE(no_repo.memory_session_id);
  EXPECT_EQ(no_repo.warnings,
            Warnings{"session memory auto disabled: no trustworthy Git repository identity "
                     "could be inferred"});
  StartOptions explicit_none;
  explicit_none.memory_mode = "explicit";
  EXPECT_TRUE(start_standalone_session("codex", "x", std::nullopt, explicit_none).warnings.empty());
  EXPECT_FALSE(stdfs::exists(live_file("codex", "x")));
}

TEST_F(LifecycleTest, AutoModeFindsTheRepositoryIdentity) {
  kestrova::testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit("first");
  StandaloneSessionStart s = start_standalone_session("codex", "x", repo.path().string());
  ASSERT_TRUE(s.project_key) << ::testing::PrintToString(s.warnings);
  EXPECT_EQ(s.project_key->rfind("git-", 0), 0u);
  EXPECT_EQ(record("codex", "x")["project_source"], "git");
}

TEST_F(LifecycleTest, SpentBudgetsSkipEveryOperationWithOneWarning) {
  start("host-1");
  const std::string skipped =
      "standalone session operation skipped: standalone lifecycle operation deadline exhausted";
  EXPECT_EQ(checkpoint_standalone_session("codex", "host-1", {}, 0), Warnings{skipped});
  EXPECT_EQ(end_standalone_session("codex", "host-1", "completed", 0), Warnings{skipped});
  StandaloneSessionStart s = start("host-9", "proj-a", 0);
  EXPECT_FALSE(s.memory_session_id);
  ASSERT_FALSE(s.warnings.empty());
  EXPECT_EQ(s.warnings.back(),
            "standalone session start skipped: standalone lifecycle operation deadline exhausted");
  EXPECT_FALSE(stdfs::exists(live_file("codex", "host-9")));
}

TEST_F(LifecycleTest, ALockHeldElsewhereFailsTheStartWithTheLockMessage) {
  const std::string name = lock_name(session_digest("codex", "host-1"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Forked holder([&] {
    storage::FileLock lock = storage::file_lock(name, 5.0);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::sleep(3);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::string message = error_of<LockTimeout>([&] { start("host-1"); });
  EXPECT_EQ(message.rfind("Could not acquire lock: ", 0), 0u) << message;
  EXPECT_NE(message.find(name), std::string::npos) << message;
  EXPECT_FALSE(stdfs::exists(live_file("codex", "host-1")));
}

// Every record an end or a checkpoint cannot act on gives its one warning and
// leaves the record as it was.
TEST_F(LifecycleTest, EndAndCheckpointRefusalsEachGiveTheirWarning) {
  enum class Op { kEnd, kCheckpoint };
  struct Case {
    const char* ext;
    std::function<void(Json&)> change;  // applied to a started record; none: never started
    Op op;
    const char* status;
    std::string warning;
  };
  const auto drop_memory = [](Json& s) { s.erase("memory_session_id"); };
  const auto other_pair = [](Json& s) { s["external_session_id"] = "someone-else"; };
  const Case cases[] = {
      {"never-1", nullptr, Op::kEnd, "completed",
       "standalone session end skipped: no mapping found"},
      {"never-2", nullptr, Op::kCheckpoint, "completed",
       "standalone session checkpoint skipped: no active session"},
      {"moved-1", other_pair, Op::kEnd, "completed",
       "standalone session end skipped: state identity mismatch"},
      {"moved-2", other_pair, Op::kCheckpoint, "completed",
       "standalone session checkpoint skipped: state identity mismatch"},
      {"bare-1", drop_memory, Op::kEnd, "completed",
       "standalone session finalize skipped: missing memory session"},
      {"bare-2", drop_memory, Op::kCheckpoint, "completed",
       "standalone session checkpoint skipped: missing memory session"},
      {"odd-1", [](Json& s) { s["lifecycle_state"] = "paused"; }, Op::kEnd, "completed",
       "standalone session finalize skipped: invalid lifecycle state"},
      // The terminal checkpoint takes the status as text; the memory session's
      // end refuses it, after the record went to "finalizing".
      {"blank-1", [](Json&) {}, Op::kEnd, " completed",
       "standalone session end degraded: status must not contain surrounding whitespace or "
       "control characters"},
  };
  CheckpointContent progress;
  progress.status = "active";
  progress.pending = Json::array({"more"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    std::optional<Json> before;
    if (c.change) {
      start(c.ext);
      const stdfs::path path = live_file("codex", c.ext);
      Json state = *load_state(path);
      c.change(state);
      save_state(path, state);
      before = state;
    }
    const Warnings w = c.op == Op::kEnd ? end_standalone_session("codex", c.ext, c.status)
                                        : checkpoint_standalone_session("codex", c.ext, progress);
    EXPECT_EQ(w, Warnings{c.warning});
    if (!before) {
      EXPECT_FALSE(stdfs::exists(live_file("codex", c.ext)));
    } else if (c.warning.find("degraded") == std::string::npos) {
      EXPECT_EQ(*load_state(live_file("codex", c.ext)), *before);
    }
  }
  EXPECT_EQ(record("codex", "blank-1")["lifecycle_state"], "finalizing");
}

TEST_F(LifecycleTest, AnInterruptedEndIsReplayedWithItsStoredStatusOnce) {
  StandaloneSessionStart s = start("host-1");
  const std::string id = *s.memory_session_id;
  {
    // Another writer holds the database: the terminal checkpoint cannot be written.
    sqlite::Connection blocker = raw();
    blocker.exec("BEGIN IMMEDIATE");
    Warnings w = end_standalone_session("codex", "host-1", "completed", 2.0);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("standalone session terminal checkpoint degraded: ", 0), 0u) << w[0];
    blocker.exec("ROLLBACK");
  }
  EXPECT_EQ(record("codex", "host-1")["lifecycle_state"], "finalizing");
  EXPECT_EQ(record("codex", "host-1")["terminal_status"], "completed");
  EXPECT_EQ(checkpoint_standalone_session("codex", "host-1", {}),
            Warnings{"standalone session checkpoint skipped: no active session"});
  EXPECT_TRUE(end_standalone_session("codex", "host-1", "failed").empty());
  EXPECT_EQ(session_field(id, "status"), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE status='done'"), 1);
  EXPECT_EQ(record("codex", "host-1")["lifecycle_state"], "finalized");
}

TEST_F(LifecycleTest, ASessionEndedElsewhereStillFinalises) {
  StandaloneSessionStart s = start("host-1");
  memory::session_end(*s.memory_session_id, "completed");
  EXPECT_TRUE(end_standalone_session("codex", "host-1").empty());
  EXPECT_EQ(record("codex", "host-1")["lifecycle_state"], "finalized");
  // The pair can start again instead of staying blocked for ever.
  EXPECT_TRUE(start("host-1").memory_session_id);
}

TEST_F(LifecycleTest, ANewSessionWhoseRecordCannotBeSavedIsClosedAgain) {
  // A directory where the record belongs: loading finds none, saving fails.
  stdfs::create_directories(live_file("codex", "host-1"));
  StandaloneSessionStart s = start("host-1", "proj-a", 2.0);
  EXPECT_FALSE(s.memory_session_id);
  EXPECT_EQ(s.project_key, "proj-a");
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_EQ(s.warnings[0].rfind("standalone session state degraded: ", 0), 0u) << s.warnings[0];
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE status='failed' AND ended_at IS NOT NULL"),
            1);
}

TEST_F(LifecycleTest, StaleRecoveryPicksTheOldestAndSkipsWhatItMustNot) {
  // Every session first, then their ages: each start recovers stale sessions itself.
  for (int i = 1; i <= 7; ++i) start("old-" + std::to_string(i));
  for (const char* ext : {"fresh", "excluded", "naive"}) start(ext);
  StartOptions other;
  other.memory_mode = "explicit";
  other.memory_project = "proj-a";
  start_standalone_session("claude", "old-x", std::nullopt, other);
  for (int i = 1; i <= 7; ++i) {
    set_activity("old-" + std::to_string(i), "2020-01-0" + std::to_string(i) + "T00:00:00+00:00");
  }
  set_activity("excluded", "2019-01-01T00:00:00+00:00");
  set_activity("naive", "2019-06-01T00:00:00");  // no offset: read as UTC
  set_activity("old-x", "2018-01-01T00:00:00+00:00", "claude");
  write_text(sessions_dir() / "broken.json", "\xff\xfe");

  RecoveryOptions o;
  o.exclude_external_session_id = Json("excluded");
  o.stale_after_seconds = 3600;
  Warnings w = recover_stale_sessions("codex", o);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("standalone session recovery skipped: broken.json: ", 0), 0u) << w[0];
  // The naive one (2019) and old-1..old-4 are the five oldest.
  EXPECT_EQ(record("codex", "naive")["lifecycle_state"], "finalized");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(record("codex", "old-" + std::to_string(i))["lifecycle_state"], "finalized") << i;
  }
  for (const char* ext : {"old-5", "old-6", "old-7", "fresh", "excluded"}) {
    EXPECT_EQ(record("codex", ext)["lifecycle_state"], "active") << ext;
  }
  EXPECT_EQ(record("claude", "old-x")["lifecycle_state"], "active");
  EXPECT_EQ(record("codex", "naive")["terminal_status"], "stale");
  EXPECT_EQ(error_of<InvalidArgument>([] {
              RecoveryOptions bad;
              bad.limit = 0;
              recover_stale_sessions("codex", bad);
            }),
            "limit must be positive");
}

TEST_F(LifecycleTest, TwoProcessesRecoverADeadHostsSessionOnce) {
  StandaloneSessionStart s = start("dead-host");
  set_activity("dead-host", "2020-01-01T00:00:00+00:00");
  memory::detail::close_local_db();
  std::vector<std::unique_ptr<Forked>> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(std::make_unique<Forked>([] {
      RecoveryOptions o;
      o.stale_after_seconds = 60;
      Warnings w = recover_stale_sessions("codex", o);
      memory::detail::close_local_db();
      return w.empty() ? 0 : 2;
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(record("codex", "dead-host")["lifecycle_state"], "finalized");
  EXPECT_EQ(session_field(*s.memory_session_id, "status"), "stale");
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE status='stale'"), 1);
}

TEST_F(LifecycleTest, AFinalisedRecordLeftInTheLiveFolderIsTidiedAway) {
  start("host-1");
  end_standalone_session("codex", "host-1");
  // As an older build kept it: finalised, in the live folder.
  const stdfs::path done = done_path(session_digest("codex", "host-1"));
  stdfs::rename(done, live_file("codex", "host-1"));
  EXPECT_TRUE(recover_stale_sessions("codex").empty());
  EXPECT_FALSE(stdfs::exists(live_file("codex", "host-1")));
  EXPECT_EQ(record("codex", "host-1")["lifecycle_state"], "finalized");
}

// Thousands of finalised records left in the live folder by an older build
// are moved out as the starts' budgeted scans meet them, and a stale session
// among them is recovered within a few starts.
TEST_F(LifecycleTest, FinalisedRecordsInTheLiveFolderDoNotHideAStaleSession) {
  start("ended");
  end_standalone_session("codex", "ended");
  const Json finalised = record("codex", "ended");
  ASSERT_EQ(finalised["lifecycle_state"], "finalized");
  constexpr int kFinalised = 3000;
  for (int i = 0; i < kFinalised; ++i) {
    Json copy = finalised;
    copy["external_session_id"] = "old-" + std::to_string(i);
    write_text(live_file("codex", "old-" + std::to_string(i)), json::dump(copy));
  }
  auto lock_files = [&] {
    const auto entries = stdfs::directory_iterator(home().settings().lock_dir);
    return std::distance(stdfs::begin(entries), stdfs::end(entries));
  };
  const auto locks_before = lock_files();
  start("stale");
  set_activity("stale", "2020-01-01T00:00:00+00:00");
  auto finalised_in_live_folder = [&] {
    int n = 0;
    for (const auto& entry : stdfs::directory_iterator(sessions_dir())) {
      if (!entry.is_regular_file()) continue;
      if (load_state(entry.path()).value_or(Json())["lifecycle_state"] == "finalized") ++n;
    }
    return n;
  };
  int starts = 0;
  // The hook's own budget: 2.5 s of which recovery gets 40 %.
  while (starts < 10 && (record("codex", "stale")["lifecycle_state"] != "finalized" ||
                         finalised_in_live_folder() > 0)) {
    start("new-" + std::to_string(starts++), "proj-a", Json(2.5));
  }
  EXPECT_EQ(record("codex", "stale")["lifecycle_state"], "finalized") << starts << " starts";
  EXPECT_EQ(record("codex", "stale")["terminal_status"], "stale");
  EXPECT_EQ(finalised_in_live_folder(), 0) << starts << " starts";
  EXPECT_TRUE(fs::is_real_file(done_path(session_digest("codex", "old-0"))));
  EXPECT_EQ(record("codex", "old-2999")["lifecycle_state"], "finalized");
  // Moving a record takes its lock; a lock file that only the move needed is
  // gone with it. What stays is the new sessions' own.
  EXPECT_LE(lock_files(), locks_before + 1 + starts);
  EXPECT_FALSE(
      fs::exists_nofollow(storage::lock_file_path(lock_name(session_digest("codex", "old-0")))));
}

}  // namespace
}  // namespace kestrova::standalone
