/*
 * Tests how dispatch job records are created, read, changed and listed on disk, and which error
 * text a caller gets when input is refused. Most tests make a job through the fixture, change it
 * through the store or by writing its files directly, then read it back with get_job or list_jobs.
 * Forked processes contend for the same per-job lock, to show that guarded updates and counters
 * hold between processes and that a listing survives a lock it can't get. The clock, the id
 * source, the installed settings and the umask are state shared by the whole process, so the tests
 * that replace them do so before the call that depends on them.
 */
#include "kestrova/dispatch/jobs/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatch/jobs/dispatch_fixture.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/fake_clock.hpp"
#include "support/file_mode.hpp"
#include "support/forked.hpp"

namespace kestrova::dispatch::test {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::FakeClock;
using kestrova::testing::Forked;
using kestrova::testing::Signal;

using kestrova::testing::mode_of;

// The rows pin the form: ASCII letters or digits, a single hyphen, then hex digits in either case,
// with neither side empty. So "ABC-DEF" passes, while "abc-12g" fails on the g and "a-b-c" on its
// second hyphen.
TEST(JobIdTest, ValidationTable) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"20260301120000-abc123", true},
      {"ABC-DEF", true},
      {"a-0", true},
      {"a-b-c", false},
      {"a.b-12", false},
      {"a/b-12", false},
      {"a b-12", false},
      {"abc-12g", false},
      {"\xc3\xa9t\xc3\xa9-12", false},
      {"abc-1\xff", false},
      {"-12", false},
      {"abc-", false},
      {"", false},
      {"abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_job_id(c.id), c.valid) << c.id;
    // A refused id must also stop job_paths, since the id becomes a folder name: "a/b-12" would
    // otherwise reach into another directory.
    if (!c.valid) {
      try {
        job_paths(c.id);
        ADD_FAILURE() << c.id;
      } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Invalid job id: ") + c.id);
      }
    }
  }
}

TEST_F(DispatchTest, NewIdsAreTheClockAndSixHexDigits) {
  // The quarter second is there to show that the id drops it: 17:05:09.25 gives 20260301170509,
  // and 14 digits, a hyphen and 6 hex digits make 21 characters. utc_now keeps the fraction.
  FakeClock clock("2026-03-01T17:05:09.250000+00:00");
  std::string id = new_job_id();
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(id.substr(0, 15), "20260301170509-");
  EXPECT_TRUE(is_valid_job_id(id));
  EXPECT_EQ(utc_now(), "2026-03-01T17:05:09.250000+00:00");
}

TEST_F(DispatchTest, CreateWritesThirtyFourKeysInOrderAsIndentedAscii) {
  CreateJobArgs args;
  args.agent = "codex";
  args.prompt = "héllo \xF0\x9F\x98\x80";
  args.cwd = "/w";
  Json job = create_job(args);
  const char* keys[] = {"id",
                        "agent",
                        "role",
                        "prompt",
                        "cwd",
                        "model",
                        "effort",
                        "effectiveEffort",
                        "warnings",
                        "write",
                        "checks",
                        "checkResults",
                        "diff",
                        "status",
                        "pid",
                        "spawnedName",
                        "startedAt",
                        "endedAt",
                        "exitCode",
                        "timedOut",
                        "repoRoot",
                        "worktreePath",
                        "branch",
                        "baseCommit",
                        "worktreeKept",
                        "publisherAgent",
                        "routing",
                        "executionMode",
                        "delegationDepth",
                        "timeoutMs",
                        "onLimit",
                        "taskPrompt",
                        "attempts",
                        "handoffs"};
  // Must stay an ASSERT: the loop below indexes keys by position, and a record with more than 34
  // entries would read past the array.
  ASSERT_EQ(job.size(), 34u);
  std::size_t i = 0;
  for (auto it = job.begin(); it != job.end(); ++it) EXPECT_EQ(it.key(), keys[i++]);
  EXPECT_EQ(job["status"], "pending");
  EXPECT_EQ(job["warnings"], Json::array());
  // With no task_prompt given, the prompt stands in for it.
  EXPECT_EQ(job["taskPrompt"], args.prompt);
  EXPECT_EQ(job["publisherAgent"], "dispatch");

  JobPaths p = job_paths(id_of(job));
  std::string text = fs::read_file(p.meta);
  // The text is compared, not just the parsed value, because the layout is part of the contract:
  // two-space indent, id first, an empty array kept on one line, and no newline after the closing
  // brace.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"", 0), 0u);
  EXPECT_NE(text.find("\"prompt\": \"h\\u00e9llo \\ud83d\\ude00\""), std::string::npos);
  EXPECT_NE(text.find("\"warnings\": [],"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  // The prompt file holds the raw UTF-8 bytes, unlike meta.json, where the same text is escaped.
  EXPECT_EQ(fs::read_file(p.prompt), args.prompt);
  EXPECT_EQ(mode_of(p.dir), 0700u);
  EXPECT_EQ(mode_of(p.meta), 0600u);
  EXPECT_EQ(*get_job(id_of(job)), job);
}

TEST_F(DispatchTest, CreateChecksModeAndDepth) {
  struct Case {
    std::string mode;
    // Held as Json so that a row can give a depth of the wrong type: true and 1.0 are both refused
    // for a worker, although either would convert to the integer 1.
    Json depth;
    std::string error;
  } cases[] = {
      {"boss", 1, "execution_mode must be exactly 'worker' or 'orchestrator'"},
      {"orchestrator", 1, "delegation_depth must be 0 for execution_mode='orchestrator'"},
      {"worker", true, "delegation_depth must be 1 for execution_mode='worker'"},
      {"worker", 1.0, "delegation_depth must be 1 for execution_mode='worker'"},
  };
  for (const auto& c : cases) {
    CreateJobArgs args;
    args.agent = "a";
    args.execution_mode = c.mode;
    args.delegation_depth = c.depth;
    try {
      create_job(args);
      ADD_FAILURE() << c.mode;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  CreateJobArgs ok;
  ok.agent = "a";
  ok.execution_mode = "orchestrator";
  ok.delegation_depth = 0;
  // An empty task prompt counts as given: it is stored as "" and the prompt doesn't replace it.
  ok.task_prompt = "";
  ok.checks = std::vector<std::string>{"make test"};
  Json job = create_job(ok);
  EXPECT_EQ(job["taskPrompt"], "");
  EXPECT_EQ(job["checks"], Json::array({"make test"}));
}

// Creation draws at most five ids. With 4 collisions the fifth draw is free and becomes the job;
// with 5 the last permitted draw is taken too, and the call throws.
TEST_F(DispatchTest, FourCollisionsStillGiveAJobFiveFail) {
  Json first = make_job();
  std::string taken = id_of(first);
  for (int collisions : {4, 5}) {
    std::atomic<int> calls{0};
    detail::set_job_id_source([&]() -> std::string {
      return ++calls <= collisions ? taken : "20990101000000-00000" + std::to_string(collisions);
    });
    if (collisions == 4) {
      EXPECT_EQ(id_of(make_job()), "20990101000000-000004");
    } else {
      EXPECT_THROW(make_job(), OsError);
      // A sixth draw would have returned this id, so the missing folder shows that creation gave
      // up after the fifth.
      EXPECT_FALSE(stdfs::exists(jobs_root() / "20990101000000-000005"));
    }
    // The installed source refers to this round's local variables, so it has to be taken out
    // before they go out of scope.
    detail::set_job_id_source({});
  }
}

TEST_F(DispatchTest, GetJobGivesNoneForUnreadableRecords) {
  std::string id = id_of(make_job());
  JobPaths p = job_paths(id);
  // A malformed id gives an empty result here, where job_paths and update_job throw.
  EXPECT_FALSE(get_job("bad id"));
  // Three ways to be unusable: broken JSON, bytes that aren't UTF-8, and valid JSON that isn't an
  // object.
  for (const std::string& content :
       {std::string("{nope"), std::string("\xff\xfe"), std::string("[1, 2]")}) {
    kestrova::testing::write_text(p.meta, content);
    EXPECT_FALSE(get_job(id)) << content;
  }
  stdfs::remove(p.meta);
  EXPECT_FALSE(get_job(id));
  // A directory named meta.json exists but can't be read as a file; that too must count as no
  // record, and the listing below must pass over it without throwing.
  stdfs::create_directory(p.meta);
  EXPECT_FALSE(get_job(id));
  EXPECT_EQ(list_jobs().size(), 0u);
}

TEST_F(DispatchTest, UpdateMergesInPlaceAndHonoursTheExpectedStatus) {
  std::string id = id_of(make_job());
  // The job is pending, not running, so the patch is dropped. A status mismatch is no error: the
  // caller gets the stored record back and must look at it to learn whether the change was
  // applied.
  Json same = update_job(id, Json{{"status", "done"}}, std::vector<std::string>{"running"});
  EXPECT_EQ(same["status"], "pending");
  Json patch = Json::object();
  patch["status"] = "running";
  // A null in the patch is stored as a value and doesn't delete the key, hence the contains check
  // below.
  patch["model"] = nullptr;
  patch["childPid"] = 42;
  Json stored = update_job(id, patch, std::vector<std::string>{"running", "pending"});
  EXPECT_EQ(stored["status"], "running");
  // Known keys keep their place and a new one goes to the end: 34 keys plus childPid make 35.
  EXPECT_EQ(std::prev(stored.end()).key(), "childPid");
  EXPECT_EQ(stored.size(), 35u);
  EXPECT_TRUE(stored.contains("model"));
  EXPECT_EQ(update_job(id, Json::object()), stored);
  EXPECT_EQ(*get_job(id), stored);

  try {
    // A missing job throws even when an expected status is given, so it can't be mistaken for a
    // mismatch.
    update_job("20260101000000-abcdef", Json::object(), std::vector<std::string>{"running"});
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "No such job: 20260101000000-abcdef");
  }
  EXPECT_THROW(update_job("../x", Json::object()), InvalidArgument);
}

TEST_F(DispatchTest, RacingProcessesApplyOneGuardedTransition) {
  std::string id = id_of(make_job());
  set_status(id, "running");
  Signal go;
  std::vector<std::unique_ptr<Forked>> racers;
  // Two racers ask for the same status, so the status alone couldn't tell who won; the number in
  // the tag can.
  for (std::string tag : {"done-1", "cancelled-2", "failed-3", "done-4"}) {
    racers.push_back(std::make_unique<Forked>([&, tag] {
      go.await();
      std::string target = tag.substr(0, tag.find('-'));
      Json r = update_job(id, Json{{"status", target}, {"by", tag}},
                          std::vector<std::string>{"running"});
      // A loser gets the record as the winner left it, carrying another tag, and exits with 3.
      return r.contains("by") && r["by"] == tag ? 0 : 3;
    }));
  }
  // One notification for each racer, sent after all have been forked, so that they contend for the
  // lock together.
  for (std::size_t i = 0; i < racers.size(); ++i) go.notify();
  int winners = 0;
  for (auto& r : racers) winners += r->wait() == 0 ? 1 : 0;
  EXPECT_EQ(winners, 1);
  Json final_record = *get_job(id);
  std::string by = final_record["by"];
  // Status and tag must come from the same patch: a record tagged "failed-3" has to say "failed".
  // A mix would mean that two writes had interleaved.
  EXPECT_EQ(final_record["status"], by.substr(0, by.find('-')));
}

// The names of the per-job lock files in the lock folder.
std::vector<std::string> job_lock_files() {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(config::settings().lock_dir)) {
    const std::string name = entry.path().filename().string();
    // Other locks may share the folder, so names are filtered by the prefix of the per-job ones.
    if (name.starts_with("dispatch-job-")) names.push_back(name);
  }
  return names;
}

// Each holder of a job's lock removes its lock file as it lets go, while the
// other processes wait on that file or open it anew: no change of the record
// is lost, and no file is left for the job.
TEST_F(DispatchTest, RacingRecordChangesLoseNoUpdateAndLeaveNoLockFile) {
  std::string id = id_of(make_job());
  // Four processes adding 1 to n 25 times give 100. Any read made outside the lock could lose an
  // increment and leave n lower.
  auto statuses = kestrova::testing::run_all(4, [&](int) {
    for (int i = 0; i < 25; ++i) {
      modify_job(id, [](Json& record) {
        record["n"] = record.value("n", 0) + 1;
        return true;
      });
    }
    return 0;
  });
  for (int st : statuses) EXPECT_EQ(st, 0);
  EXPECT_EQ((*get_job(id))["n"], 100);
  EXPECT_EQ(job_lock_files(), std::vector<std::string>{});
  // A holder killed with the lock leaves its file, which goes with the
  // job's next change.
  Forked killed([&] {
    // Leaving through _exit runs no destructors, so this lock never gets to remove its file, just
    // as in a killed process.
    storage::FileLock lock = job_lock(id);
    ::_exit(9);
    return 0;
  });
  killed.wait();
  EXPECT_EQ(job_lock_files(), std::vector<std::string>{job_lock_name(id) + ".lock"});
  update_job(id, Json{{"n", 0}});
  EXPECT_EQ(job_lock_files(), std::vector<std::string>{});
}

TEST_F(DispatchTest, JobFilesAndAttemptLogs) {
  std::string id = id_of(make_job());
  write_job_file(id, "result", "ok");
  EXPECT_EQ(fs::read_file(job_paths(id).result), "ok");
  // The record and the prompt are refused as well as an unknown name: this call can't be used to
  // overwrite them.
  for (const char* bad : {"meta", "prompt", "notes"}) {
    try {
      write_job_file(id, bad, "x");
      ADD_FAILURE();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.what(), std::string("Invalid job file: ") + bad);
    }
  }
  // One row has a bad attempt number and the other a bad stream. The id is invalid in both, yet
  // the message is about the log, so attempt and stream are checked before the id.
  for (auto [attempt, stream] : {std::pair<long long, const char*>{0, "stdout"}, {1, "result"}}) {
    try {
      write_attempt_file("not valid", attempt, stream, "x");
      ADD_FAILURE();
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "Invalid attempt log");
    }
  }
  write_attempt_file(id, 7, "stderr", "e");
  write_attempt_file(id, 12345, "stdout", "o");
  stdfs::path attempts = job_paths(id).dir / "attempts";
  // Numbers are padded to four digits, and longer ones are kept whole: 7 becomes 0007, 12345 stays
  // as it is.
  EXPECT_EQ(fs::read_file(attempts / "0007.stderr.log"), "e");
  EXPECT_TRUE(stdfs::exists(attempts / "12345.stdout.log"));
  EXPECT_EQ(mode_of(attempts), 0700u);

  stdfs::path dir = job_paths(id).dir;
  stdfs::remove_all(dir);
  // Writing a job file doesn't bring back a removed job's folder, whereas writing an attempt log
  // makes the folders it needs.
  EXPECT_THROW(write_job_file(id, "stdout", "x"), OsError);
  EXPECT_FALSE(stdfs::exists(dir));
  write_attempt_file(id, 1, "stdout", "x");
  EXPECT_TRUE(stdfs::exists(dir / "attempts" / "0001.stdout.log"));
}

TEST_F(DispatchTest, ListSkipsNonJobsAndSortsNewestFirstStably) {
  EXPECT_TRUE(list_jobs().empty());  // no jobs root yet
  FakeClock clock("2026-03-01T10:00:00+00:00");
  std::string a = id_of(make_job("a"));
  clock.advance_seconds(60);
  std::string b = id_of(make_job("b"));
  std::string c = id_of(make_job("c"));  // same startedAt as b
  update_job(a, Json{{"status", "done"}});
  kestrova::testing::write_text(jobs_root() / "stray.txt", "x");
  stdfs::create_directories(jobs_root() / "not.an.id");
  stdfs::create_directories(jobs_root() / "20260101000000-aaaaaa");  // no record
  // An empty object parses but holds no record, so it is left out like the folder without a
  // meta.json.
  kestrova::testing::write_text(jobs_root() / "20260101000000-bbbbbb" / "meta.json", "{}");
  kestrova::testing::write_text(jobs_root() / "20260101000000-cccccc" / "meta.json",
                                "{\"id\": \"20260101000000-cccccc\", \"status\": \"done\"}");
  // A record whose reconciliation fails (a pid that is no number) is listed
  // as stored, with why.
  const std::string broken = id_of(make_job("broken"));
  set_status(broken, "running", Json{{"pid", "abc"}});
  std::vector<JobRecord> jobs = list_jobs();
  // The five are a, b, c, the hand-written cccccc record and the broken one. The clock stands
  // still after b, so b, c and broken tie for the first three places, and a, a minute older, comes
  // fourth.
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ((*jobs[0])["startedAt"], (*jobs[1])["startedAt"]);
  EXPECT_EQ((*jobs[3])["id"], a);
  EXPECT_EQ((*jobs[4])["id"], "20260101000000-cccccc");  // no startedAt: last
  int shown_as_stored = 0;
  for (const JobRecord& job : jobs) {
    // Found by id, because its place among the tied records depends on directory order.
    if ((*job)["id"] != broken) continue;
    ++shown_as_stored;
    EXPECT_EQ((*job)["status"], "running");
    EXPECT_EQ((*job).value(kUnreconciledKey, ""),
              "ValueError: invalid literal for int() with base 10: 'abc'");
  }
  EXPECT_EQ(shown_as_stored, 1);
  (void)b;
  (void)c;
}

TEST_F(DispatchTest, ListKeepsAJobWhoseReconciliationTimedOutOnItsLock) {
  std::string id = id_of(make_job());
  set_status(id, "running", Json{{"pid", nullptr}});
  auto s = home().settings();
  // Shortened so that the listing soon gives up on the held lock. The holder passes its own
  // timeout of 5 seconds and isn't affected.
  s.lock_timeout_seconds = 0.2;
  config::install_settings(s);
  Signal held, done;
  Forked holder([&] {
    storage::FileLock lock = storage::file_lock(job_lock_name(id), 5.0);
    held.notify();
    done.await();
    return 0;
  });
  // The listing may start only once the other process has the lock; otherwise it could reconcile
  // the job first.
  ASSERT_TRUE(held.await());
  std::vector<JobRecord> jobs = list_jobs();
  done.notify();
  holder.wait();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ((*jobs[0])["status"], "running");  // unreconciled, but listed
  // With the lock free again, the next listing finishes the reconciliation: a running job without
  // a pid becomes failed.
  EXPECT_EQ((*list_jobs()[0])["status"], "failed");
}

}  // namespace
}  // namespace kestrova::dispatch::test

namespace kestrova::dispatch::test {
namespace {

// A link in place of the dispatch home or its jobs directory would put every
// job's files, prompts included, wherever it leads.
TEST_F(DispatchTest, ALinkedJobsOrDispatchDirectoryIsRefused) {
  kestrova::testing::TempDirectory outside;
  stdfs::path jobs = jobs_root();
  // The second round puts the link one level higher, so the jobs directory itself would be an
  // ordinary folder reached through a linked parent.
  for (const stdfs::path& linked : {jobs, jobs.parent_path()}) {
    SCOPED_TRACE(linked.string());
    // The real directory has to go first, since a symbolic link can't be created over an existing
    // path.
    stdfs::remove_all(linked);
    stdfs::create_directories(linked.parent_path());
    stdfs::create_symlink(outside.path(), linked);
    CreateJobArgs args;
    args.agent = "codex";
    args.prompt = "p";
    args.cwd = "/w";
    try {
      create_job(args);
      ADD_FAILURE() << "created";
    } catch (const OsError& e) {
      EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(linked.string()), std::string::npos) << e.what();
    }
    // Refusing isn't enough: nothing may have been written through the link before the error.
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    // Removes the link itself and not the directory it points to, which the next round uses again.
    stdfs::remove(linked);
  }
}

// The dispatch home may lie outside the private home; it holds every prompt,
// so its folders are made the owner's alone whatever the umask.
TEST_F(DispatchTest, DispatchFoldersAreMadeOwnerOnlyWhateverTheUmask) {
  stdfs::path jobs = jobs_root();
  // Removed so that the calls below have to create the folders themselves; existing ones would
  // keep the mode they already had.
  stdfs::remove_all(jobs.parent_path());
  // With a umask of 0 the system masks nothing, so 0700 can come only from the mode the store
  // sets. The umask belongs to the whole process and is put back before the checks.
  const mode_t old = ::umask(0);
  CreateJobArgs args;
  args.agent = "codex";
  args.prompt = "p";
  args.cwd = "/w";
  const Json meta = create_job(args);
  write_attempt_file(meta["id"].get<std::string>(), 1, "stdout", "x");
  ::umask(old);
  for (const stdfs::path& dir :
       {jobs.parent_path(), jobs, job_paths(meta["id"].get<std::string>()).dir / "attempts"}) {
    EXPECT_EQ(kestrova::testing::mode_of(dir), 0700u) << dir;
  }
}

}  // namespace
}  // namespace kestrova::dispatch::test
