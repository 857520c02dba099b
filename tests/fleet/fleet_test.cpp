/*
 * Checks the fleet snapshot, the JSON report of one owner's jobs, agents, unread outcomes, holds,
 * worktrees, checks and pull requests. The fixture writes records, agent settings and events into
 * a temporary home under a fixed clock; a test then builds the snapshot in this process, or runs
 * the binary to see what a fresh process makes of the same files. Reading is not passive: a
 * running job whose process is gone is recorded as failed during the call. The later tests feed
 * the projection helpers directly with odd values, and the agents tests install fake quota
 * services, which the fixture's destructor removes.
 */
#include "kestrova/fleet/fleet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/coordination/decision_holds.hpp"
#include "kestrova/coordination/supervision.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "support/binary.hpp"
#include "support/fake_clock.hpp"
#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace kestrova::fleet {
namespace {

using detail::agent_quota;
using dispatch::usage::ThresholdEvaluation;
using dispatch::usage::UsageWindow;

// The number appears in decimal and then in hex, so job_id(30) is "20261219000030-00001e". Both
// parts are zero-padded to a fixed width, which gives each n its own id and makes ids sort in the
// order of n.
std::string job_id(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "20261219%06d-%06x", n, n);
  return buf;
}

// A pid that named a process once and names none now.
int dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the stdio flush inherited from the test process, which would
  // otherwise run a second time in the child. The waitpid that follows reaps the child; as a
  // zombie it would still hold its pid and could pass for alive.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Returns the message of the exception, or a fixed text when nothing was thrown, so a call that
// wrongly succeeds shows up as an ordinary string mismatch.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// A dispatch home written by hand: job records, agents.json over an empty
// presets folder, fake agent CLIs on PATH, holds, events and a fixed clock.
class Snapshot : public testing::HomeTest {
 protected:
  // The clock is a member and set first, because job() works out start times from it and the
  // snapshot's generated_at is compared with it.
  Snapshot() : clock_("2026-12-19T12:00:00+00:00") {
    dispatch::detail::set_presets_dir(home().root() / "presets");
    std::filesystem::create_directories(home().root() / "presets");
    write_agents("[]");
  }
  ~Snapshot() override {
    dispatch::detail::set_presets_dir(std::nullopt);
    // The services may hold callbacks that point into a derived fixture, so they must not stay
    // installed for the next test.
    set_quota_services({});
  }

  // A job record; `minutes_ago` sets startedAt relative to the clock.
  std::string job(int n, Json fields, int minutes_ago = 0) {
    const std::string id = job_id(n);
    // The id always comes from n, whatever the caller passed, so the folder name and the record
    // agree.
    fields["id"] = id;
    if (!fields.contains("startedAt")) {
      // With the clock at 12:00, minutes_ago = 5 gives a start of 11:55. A startedAt passed by the
      // caller wins.
      fields["startedAt"] = time::iso_utc(clock_.now() - std::chrono::minutes(minutes_ago));
    }
    // A running record needs a live process or the snapshot would turn it into a failed one. This
    // process stands in, with its name recorded beside its pid. Tests that want a dead job pass
    // their own pid, which is left alone.
    if (fields.value("status", Json()) == "running" && !fields.contains("pid")) {
      fields["pid"] = ::getpid();
      fields["spawnedName"] = dispatch::process_name(::getpid()).value_or("");
    }
    // Writes the file directly instead of going through the job store, so a record can hold values
    // of the wrong type.
    home().write("dispatch/jobs/" + id + "/meta.json", json::dump(fields));
    return id;
  }
  void write_agents(const std::string& agents) {
    home().write("dispatch/agents.json", "{\"agents\": " + agents + "}");
  }
  void install_cli(const std::string& bin) {
    const auto path = home().write("bin/" + bin, "#!/bin/sh\nexit 0\n");
    // The script must be executable to count as an installed program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  void terminal_event(const std::string& type, const std::string& id) {
    // The payload status is a placeholder; these tests look at the event type and the job it
    // names.
    bus::publish_event(bus::Event(type, "runner", Json{{"job_id", id}, {"status", "x"}}));
  }

  testing::FakeClock clock_;
};

TEST_F(Snapshot, CarriesEverySectionInContractOrder) {
  job(1, {{"status", "running"}, {"agent", "codex"}, {"publisherAgent", "orch"}}, 5);
  // This worktree is listed although nothing marks it as kept, because the job is still active.
  // Jobs 3 and 4 are finished and need worktreeKept.
  job(2,
      {{"status", "pending"},
       {"agent", "claude"},
       {"publisherAgent", "orch"},
       {"worktreePath", "/w/2"},
       {"branch", "agent/x"}},
      1);
  job(3,
      {{"status", "done"},
       {"publisherAgent", "orch"},
       {"worktreePath", "/w/3"},
       {"worktreeKept", true},
       {"checks", {"make"}},
       {"pullRequest", Json::object()}},
      30);
  // A near miss for three sections: worktreeKept is the string "true" and not a boolean, both
  // check lists are empty, and pullRequest is an array instead of an object. Job 3 has the valid
  // counterparts and is the one selected.
  job(4,
      {{"status", "done"},
       {"publisherAgent", "orch"},
       {"worktreePath", "/w/4"},
       {"worktreeKept", "true"},
       {"checks", Json::array()},
       {"checkResults", Json::array()},
       {"pullRequest", Json::array()}},
      40);
  job(5, {{"status", "running"}, {"publisherAgent", "other"}});
  // A stored publisher is compared as it stands, so " orch" does not belong to "orch", although
  // the owner argument " orch " is trimmed before use.
  job(6, {{"status", "running"}, {"publisherAgent", " orch"}});
  job(7, {{"status", "running"}, {"publisherAgent", 7}});
  // A stray folder under jobs is skipped, as the job store skips it.
  home().write("dispatch/jobs/not a job/meta.json", "{}");
  coordination::create_hold("orch", "r1", "approve", "deploy", Json{"yes", "no"});
  const std::string failed =
      job(8, {{"status", "running"}, {"publisherAgent", "orch"}, {"pid", dead_pid()}}, 60);
  // Job 5 belongs to another owner, so its event must be filtered out; job 3's stays.
  terminal_event("job.completed", job_id(5));
  terminal_event("job.completed", job_id(3));

  const Json snap = build_fleet_snapshot(" orch ");
  std::vector<std::string> keys;
  for (const auto& [key, value] : snap.items()) keys.push_back(key);
  // The keys are compared in order, so moving a section breaks the contract as much as renaming
  // one.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"contract", "schema_version", "owner", "generated_at",
                                      "limit", "active_jobs", "agents", "unread_outcomes",
                                      "pending_holds", "worktrees", "checks", "pull_requests"}));
  EXPECT_EQ(snap["contract"], "kestrova.fleet.snapshot");
  EXPECT_EQ(snap["schema_version"], 1);
  EXPECT_EQ(snap["owner"], "orch");
  EXPECT_EQ(snap["generated_at"], "2026-12-19T12:00:00+00:00");
  EXPECT_EQ(snap["limit"], 50);
  auto ids = [&](const char* section) {
    std::vector<std::string> out;
    for (const Json& item : snap[section]["items"]) out.push_back(item["job_id"]);
    return out;
  };
  // Newest first: job 2 started one minute ago and job 1 five. Job 8 was written as running but is
  // missing, since its process is dead.
  EXPECT_EQ(ids("active_jobs"), (std::vector<std::string>{job_id(2), job_id(1)}));
  EXPECT_EQ(ids("worktrees"), (std::vector<std::string>{job_id(2), job_id(3)}));
  EXPECT_EQ(ids("checks"), (std::vector<std::string>{job_id(3)}));
  EXPECT_EQ(ids("pull_requests"), (std::vector<std::string>{job_id(3)}));
  EXPECT_EQ(json::dump(snap["agents"]), R"({"items": [], "count": 0, "truncated": false})");
  // The job whose process is gone failed while the snapshot was read, and its
  // outcome is unread with the owner's own; other owners' outcomes are not.
  const Json& unread = snap["unread_outcomes"];
  EXPECT_EQ(unread["consumer"], "orch");
  // One outcome is job 3's event from above; the other is the failure of job 8, which the snapshot
  // call itself wrote to the log.
  ASSERT_EQ(unread["count"], 2);
  EXPECT_EQ(unread["outcomes"][0]["job_id"], job_id(3));
  EXPECT_EQ(unread["outcomes"][1]["job_id"], failed);
  EXPECT_EQ(unread["outcomes"][1]["event_type"], "job.failed");
  // The number to acknowledge is that of the last outcome listed, so a reader who acknowledges it
  // has seen everything up to it.
  EXPECT_EQ(unread["next_ack_seq"], unread["outcomes"][1]["seq"]);
  const Json& holds = snap["pending_holds"];
  EXPECT_EQ(json::dump(Json{holds["owner"], holds["status"], holds["count"], holds["truncated"]}),
            R"(["orch", "pending", 1, false])");
  EXPECT_FALSE(holds["holds"][0].contains("request_id"));
  EXPECT_EQ(holds["holds"][0]["subject"], "deploy");
  // Jobs with no usable publisher belong to "dispatch".
  EXPECT_EQ(build_fleet_snapshot("dispatch")["active_jobs"]["items"][0]["job_id"], job_id(7));
}

TEST_F(Snapshot, BoundsEverySectionToTheLimit) {
  // Job n started 100 - n minutes ago, so job 60, at 40 minutes, is the newest and job 1, at 99,
  // the oldest.
  for (int n = 1; n <= 60; ++n) job(n, {{"status", "running"}, {"checks", {"t"}}}, 100 - n);
  for (int n = 0; n < 12; ++n) {
    // Moving the clock gives each hold a creation time of its own.
    clock_.advance_seconds(1);
    coordination::create_hold("dispatch", "r" + std::to_string(n), "approve", "s", Json{"a", "b"});
  }
  Json snap = build_fleet_snapshot("dispatch");
  // Without a limit argument 50 applies: of 60 jobs 50 are listed and truncated is set. count is
  // the number of items listed, not of those found.
  EXPECT_EQ(snap["active_jobs"]["count"], 50);
  EXPECT_EQ(snap["active_jobs"]["truncated"], true);
  EXPECT_EQ(snap["active_jobs"]["items"][0]["job_id"], job_id(60));  // newest first
  EXPECT_EQ(snap["checks"]["count"], 50);
  snap = build_fleet_snapshot("dispatch", 10);
  EXPECT_EQ(snap["limit"], 10);
  EXPECT_EQ(snap["pending_holds"]["count"], 10);
  EXPECT_EQ(snap["pending_holds"]["truncated"], true);
  EXPECT_EQ(snap["pending_holds"]["holds"][0]["correlation_id"], nullptr);
  EXPECT_EQ(snap["pending_holds"]["holds"][9]["subject"], "s");
  // The largest limit holds all 60 jobs and all 12 holds, so neither section is marked as
  // truncated.
  snap = build_fleet_snapshot("dispatch", 200);
  EXPECT_EQ(snap["active_jobs"]["count"], 60);
  EXPECT_EQ(snap["active_jobs"]["truncated"], false);
  EXPECT_EQ(snap["pending_holds"]["truncated"], false);
}

TEST_F(Snapshot, ReadsTheOwnersOutcomesAfterItsCursorFromAHandWrittenLog) {
  const std::string mine = job(1, {{"status", "done"}, {"publisherAgent", "orch"}});
  const std::string theirs = job(2, {{"status", "done"}, {"publisherAgent", "other"}});
  std::string log;
  // Appends one event in the log's own format. The payload also carries a model, which has no
  // place in the projected outcome.
  auto line = [&](int seq, const std::string& type, const std::string& id) {
    log += R"({"seq": )" + std::to_string(seq) + R"(, "event_id": "e)" + std::to_string(seq) +
           R"(", "event_type": ")" + type +
           R"(", "agent_name": "runner", "payload": {"job_id": ")" + id +
           R"(", "status": "done", "exit_code": 0, "model": ["x"]}, "timestamp": "t"})" + "\n";
  };
  line(1, "job.completed", mine);
  // 300 events of another owner lie between the cursor and the owner's next outcome. They must be
  // passed over without using up the limit, which is 1 in the first call.
  for (int seq = 2; seq <= 301; ++seq) line(seq, "job.completed", theirs);
  line(302, "job.failed", mine);
  line(303, "job.cancelled", mine);
  home().write("home/events.jsonl", log);
  // The cursor stands at 1, so event 1 counts as acknowledged although it is the owner's.
  home().write("home/supervision-inbox.json",
               R"({"version": 1, "consumers": {"orch": {"acked_through_seq": 1}}})");
  const Json unread = build_fleet_snapshot("orch", 1)["unread_outcomes"];
  // Events 302 and 303 are both unread, but only one fits. next_ack_seq is then 302 and not 303,
  // because acknowledging 303 would lose an outcome that was never shown. Fields without a usable
  // value come out as null and are not left out.
  EXPECT_EQ(json::dump(unread),
            R"({"consumer": "orch", "acked_through_seq": 1, "outcomes": [{"seq": 302, )"
            R"("event_id": "e302", "event_type": "job.failed", "timestamp": "t", "job_id": ")" +
                mine +
                R"(", "status": "done", "agent": null, "execution_mode": null, "exit_code": 0, )"
                R"("timed_out": null, "write": null, "recovery_reason": null}], "count": 1, )"
                R"("truncated": true, "next_ack_seq": 302})");
  // Exactly as many outcomes as the limit allows is not a truncation.
  EXPECT_EQ(build_fleet_snapshot("orch", 2)["unread_outcomes"]["truncated"], false);
  // A snapshot never acknowledges anything.
  EXPECT_EQ(build_fleet_snapshot("orch", 2)["unread_outcomes"]["count"], 2);
}

TEST_F(Snapshot, ARecordChangedThroughTheStoreShowsInTheNextSnapshot) {
  std::vector<std::string> ids;
  for (int n = 1; n <= 30; ++n) {
    ids.push_back(job(n, {{"status", "done"}, {"publisherAgent", "orch"}, {"checks", {"t"}}}, n));
  }
  terminal_event("job.completed", ids[0]);
  terminal_event("job.completed", ids[1]);
  auto section_ids = [](const Json& snap, const char* section) {
    std::vector<std::string> out;
    for (const Json& item : snap[section]["items"])
      out.push_back(item["job_id"].get<std::string>());
    return out;
  };
  Json before = build_fleet_snapshot("orch", 200);
  EXPECT_EQ(before["checks"]["count"], 30);
  EXPECT_EQ(before["unread_outcomes"]["count"], 2);
  EXPECT_EQ(section_ids(before, "pull_requests"), std::vector<std::string>{});
  // The clock stands still, so a second call must give the same text, generated_at included.
  EXPECT_EQ(json::dump(build_fleet_snapshot("orch", 200)), json::dump(before));

  // Job 1 changes owner and leaves both counts: checks fall from 30 to 29 and outcomes from 2 to
  // 1. An outcome thus follows the record's present publisher, even though its event was logged
  // earlier.
  dispatch::update_job(ids[0], Json{{"publisherAgent", "other"}});
  dispatch::update_job(ids[4], Json{{"pullRequest", {{"opened", true}}}});
  Json after = build_fleet_snapshot("orch", 200);
  EXPECT_EQ(after["checks"]["count"], 29);
  EXPECT_EQ(after["unread_outcomes"]["count"], 1);
  EXPECT_EQ(section_ids(after, "pull_requests"), std::vector<std::string>{ids[4]});
}

TEST_F(Snapshot, AFreshProcessGivesTheSameSnapshotFromTheKeptListing) {
  // Every kind of job the sections select, settled long ago, beside running
  // ones and another owner's.
  const std::string repo = home().root().string();
  // The remainders mix the cases: job 12 failed, kept a worktree and has a passed check, job 10
  // has a failed check and a requested one, and job 7 has only a pull request.
  for (int n = 1; n <= 24; ++n) {
    Json fields = {{"status", n % 3 == 0 ? "failed" : "done"}, {"publisherAgent", "orch"}};
    if (n % 2 == 0) fields["checkResults"] = {{{"name", "make test"}, {"passed", n % 4 == 0}}};
    if (n % 5 == 0) fields["checks"] = {"make lint"};
    if (n % 3 == 0) {
      fields["worktreePath"] = repo + "/wt-" + std::to_string(n);
      fields["worktreeKept"] = true;
    }
    if (n % 7 == 0)
      fields["pullRequest"] = {{"opened", true}, {"url", "https://x/pr/" + std::to_string(n)}};
    // The quotes need escaping in JSON and the accented letter is not ASCII, so a listing that
    // stores texts has to carry both through intact.
    fields["prompt"] = "task \"" + std::to_string(n) + "\" \u00e9";
    job(n, fields, 200 - n);
    const std::string meta = (home().dispatch_home() / "jobs" / job_id(n) / "meta.json").string();
    // job() has just written the file, so its access and modification times are set back by hand
    // to make the record look long untouched.
    struct timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, meta.c_str(), old, 0), 0);
  }
  job(30, {{"status", "running"},
           {"publisherAgent", "orch"},
           {"checks", {"t"}},
           {"worktreePath", repo + "/live"}});
  job(31, {{"status", "done"}, {"publisherAgent", "other"}, {"checks", {"t"}}});
  terminal_event("job.completed", job_id(3));
  terminal_event("job.failed", job_id(31));
  // Runs the program as a new process, so nothing held in this one's memory can help. generated_at
  // is dropped because it may differ from run to run, while the rest must match to the character.
  auto snapshot = [&](const char* what) {
    const auto run =
        kestrova::testing::run_binary("kestrova", {"fleet", "--owner", "orch", "--limit", "5"});
    EXPECT_TRUE(run.ok()) << what << run;
    Json out = json::parse(run.out);
    out.erase("generated_at");
    return json::dump(out);
  };
  const std::filesystem::path kept = home().dispatch_home() / "fleet-listing-7";
  // No listing exists yet, so this run reads the job records and leaves the listing behind; the
  // next run starts from it.
  const std::string first = snapshot("from the records");
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(snapshot("from the kept listing"), first);
  // The kept texts follow a record changed through the store.
  dispatch::update_job(job_id(24), Json{{"publisherAgent", "other"}});
  // Job 24 is the newest of the settled jobs and has a worktree and a check result, so it lies
  // within the limit of 5. Giving it to another owner has to alter the output.
  const std::string changed = snapshot("after a change");
  EXPECT_NE(changed, first);
  // With the listing gone the records are read afresh. Equal output shows that the listing had
  // taken in the change correctly.
  std::filesystem::remove(kept);
  EXPECT_EQ(snapshot("from the records again"), changed);
}

// The outcome of a job that a call finds dead is among that call's own
// unread outcomes: the snapshot's and the sync context's.
TEST_F(Snapshot, AJobFoundDeadByTheCallIsAmongItsUnreadOutcomes) {
  const std::string done = job(1, {{"status", "done"}, {"publisherAgent", "orch"}});
  terminal_event("job.completed", done);
  const std::string dead =
      job(2, {{"status", "running"}, {"publisherAgent", "orch"}, {"pid", dead_pid()}});
  const auto fleet = kestrova::testing::run_binary("kestrova", {"fleet", "--owner", "orch"});
  ASSERT_TRUE(fleet.ok()) << fleet;
  const Json unread = json::parse(fleet.out)["unread_outcomes"];
  // The call writes the failure event while it runs and must read the log after that, or it would
  // report one outcome instead of two.
  ASSERT_EQ(unread["count"], 2) << unread;
  EXPECT_EQ(unread["outcomes"][1]["job_id"], dead);
  EXPECT_EQ(unread["outcomes"][1]["event_type"], "job.failed");
  EXPECT_EQ(unread["outcomes"][1]["recovery_reason"], "process_dead");

  // A second dead job, written after the first call, so that the server's call is the one to find
  // it.
  const std::string later =
      job(3, {{"status", "running"}, {"publisherAgent", "orch"}, {"pid", dead_pid()}});
  testing::McpClient server;
  server.initialize();
  const Json inbox =
      server.call_ok("get_sync_context", {{"agent_name", "orch"}})["supervision_inbox"];
  server.finish();
  // The completed job, the first dead one and this one. There are still three because the fleet
  // call acknowledged nothing.
  ASSERT_EQ(inbox["count"], 3) << inbox;
  EXPECT_EQ(inbox["outcomes"][2]["job_id"], later);
  EXPECT_EQ(inbox["outcomes"][2]["recovery_reason"], "process_dead");
}

// A history long enough that the owner's jobs are taken in parts, each with
// ids of its own to ask: every section and the outcomes filter see the jobs
// of every part, in listing order, in a process that lists from the records
// and in a fresh one that takes in the kept listing.
TEST_F(Snapshot, ALongHistoryTakenInPartsAnswersAsOneList) {
  constexpr int kJobs = 5000;
  // Two jobs in three belong to the owner, with the other owner's mixed in over the whole length.
  // The remainders below spread each kind over the history: of the running jobs 5, 1005, 2005,
  // 3005 and 4005, the second and last are divisible by three, which leaves 5, 2005 and 3005.
  auto mine = [](int n) { return n % 3 != 0; };
  auto running = [](int n) { return n % 1000 == 5; };
  auto checked = [](int n) { return n % 10 == 1; };
  auto kept_worktree = [](int n) { return n % 250 == 3; };
  auto pull_request = [](int n) { return n % 500 == 7; };
  for (int n = 1; n <= kJobs; ++n) {
    Json fields = {{"status", running(n) ? "running" : "done"},
                   {"publisherAgent", mine(n) ? "orch" : "other"}};
    if (checked(n)) fields["checks"] = {"make test"};
    if (kept_worktree(n)) {
      fields["worktreePath"] = "/w/" + std::to_string(n);
      fields["worktreeKept"] = true;
    }
    if (pull_request(n)) fields["pullRequest"] = {{"opened", true}};
    job(n, fields, n);  // job 1 the newest, listed first
  }
  // Outcomes of the owner's jobs near both ends of the history, beside
  // another owner's and one of no job at all.
  for (int n : {2, 3, 2500, 4998, 4999}) terminal_event("job.completed", job_id(n));
  // An event whose job has no record has no owner to match, so it must be dropped without an
  // error.
  terminal_event("job.completed", "no-such-job");

  // Works out the wanted ids from the same predicates that wrote the records. Counting n upwards
  // is newest first, since job n started n minutes ago.
  auto expected = [&](const std::function<bool(int)>& selects) {
    std::vector<std::string> out;
    for (int n = 1; n <= kJobs; ++n) {
      if (mine(n) && selects(n)) out.push_back(job_id(n));
    }
    return out;
  };
  auto ids = [](const Json& items) {
    std::vector<std::string> out;
    for (const Json& item : items) out.push_back(item["job_id"].get<std::string>());
    return out;
  };
  auto check = [&](const Json& snap, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ids(snap["active_jobs"]["items"]), expected(running));
    const std::vector<std::string> all_checked = expected(checked);
    // 500 numbers end in 1, and 166 of them are divisible by three, which leaves 334. The
    // assertion also guards the next step, which takes the first 200 elements by iterator.
    ASSERT_GT(all_checked.size(), 200u);
    EXPECT_EQ(ids(snap["checks"]["items"]),
              std::vector<std::string>(all_checked.begin(), all_checked.begin() + 200));
    EXPECT_EQ(snap["checks"]["truncated"], true);
    EXPECT_EQ(ids(snap["worktrees"]["items"]), expected(kept_worktree));
    EXPECT_EQ(ids(snap["pull_requests"]["items"]), expected(pull_request));
    // Events were logged for 2, 3, 2500, 4998 and 4999. 3 and 4998 are divisible by three and
    // belong to the other owner.
    EXPECT_EQ(ids(snap["unread_outcomes"]["outcomes"]),
              (std::vector<std::string>{job_id(2), job_id(2500), job_id(4999)}));
  };
  // This call comes first because it leaves the kept listing that the fresh process then takes in.
  const Json here = build_fleet_snapshot("orch", 200);
  check(here, "listed from the records");
  const auto fresh =
      kestrova::testing::run_binary("kestrova", {"fleet", "--owner", "orch", "--limit", "200"});
  ASSERT_TRUE(fresh.ok()) << fresh;
  check(json::parse(fresh.out), "a fresh process from the kept listing");
}

TEST_F(Snapshot, RefusesBadLimitsBeforeOwnersAndBadOwners) {
  const std::string limit_message = "limit must be an integer between 1 and 200";
  // Only a JSON integer will do: true, 5.0 and "5" are refused like the values outside the range.
  for (const Json& bad :
       {Json(0), Json(201), Json(-1), Json(true), Json(2.5), Json(5.0), Json("5"), Json(nullptr)}) {
    // The empty owner is invalid as well, so getting the limit's message shows that the limit is
    // checked first.
    EXPECT_EQ(failure([&] { build_fleet_snapshot("", bad); }), limit_message) << bad;
  }
  const std::string owner_message = "agent_name must be 1-100 printable characters";
  // A name of blanks is empty once trimmed, a tab inside is not printable, and 101 characters is
  // one too many. The call below with 100 characters and a limit of 1 passes at both bounds.
  for (const Json& bad : {Json(""), Json("   "), Json("a\tb"), Json(std::string(101, 'a'))}) {
    EXPECT_EQ(failure([&] { build_fleet_snapshot(bad); }), owner_message) << bad;
  }
  EXPECT_EQ(build_fleet_snapshot(std::string(100, 'a'), 1)["limit"], 1);
  // Without a jobs folder the job sections are empty and holds still show.
  EXPECT_EQ(json::dump(build_fleet_snapshot("x")["active_jobs"]),
            R"({"items": [], "count": 0, "truncated": false})");
  // Holds that cannot be read leave the rest of the snapshot, and say why.
  const std::filesystem::path holds = home().write("home/decision-holds.json", "{not json");
  const Json snapshot = build_fleet_snapshot(" x");
  EXPECT_EQ(snapshot["active_jobs"]["count"], 0);
  const Json& section = snapshot["pending_holds"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : section.items()) keys.push_back(key);
  // The usual keys stay and "unavailable" is added at the end, so a reader that knows only the
  // normal shape still finds them.
  EXPECT_EQ(keys, (std::vector<std::string>{"owner", "status", "holds", "count", "truncated",
                                            "unavailable"}));
  EXPECT_EQ(section["owner"], "x");
  EXPECT_EQ(section["count"], 0);
  const std::string why = section["unavailable"].get<std::string>();
  // Only the start and the end of the message are compared; what lies between them is the detail
  // of the read error.
  EXPECT_TRUE(
      text::starts_with(why, "decision hold state is unreadable: '" + holds.string() + "': "))
      << why;
  EXPECT_TRUE(
      text::ends_with(why, "; mend the file, or move it aside to start again with no holds"))
      << why;
}

TEST(ValueRules, IdentifiersIntegersAndTimestamps) {
  using detail::safe_identifier;
  struct IdCase {
    Json value;
    Json expected;
  };
  // Outer blanks are trimmed, but a blank inside, punctuation at the start, a non-ASCII letter or
  // more than 100 characters turns the value into null. Punctuation such as ":/#@._" is allowed
  // after the first character.
  const std::vector<IdCase> ids = {{" codex-1 ", "codex-1"},
                                   {"a b", nullptr},
                                   {"-a", nullptr},
                                   {".a", nullptr},
                                   {"", nullptr},
                                   {5, nullptr},
                                   {"a:b/c#d@e.f_g", "a:b/c#d@e.f_g"},
                                   {std::string(101, 'a'), nullptr},
                                   {std::string(100, 'a'), std::string(100, 'a')},
                                   {"é", nullptr}};
  for (const auto& c : ids) EXPECT_EQ(safe_identifier(c.value), c.expected) << c.value;
  // The second argument replaces the length limit, so 65 characters fail against 64.
  EXPECT_EQ(safe_identifier(std::string(65, 'a'), 64), nullptr);
  // A boolean and a whole-valued float are not integers here, although JSON libraries often
  // convert both without complaint.
  for (const auto& [value, expected] : std::vector<std::pair<Json, Json>>{
           {0, 0}, {7, 7}, {-1, nullptr}, {true, nullptr}, {2.0, nullptr}, {"3", nullptr}}) {
    EXPECT_EQ(detail::safe_non_negative_int(value), expected) << value;
  }
  for (const char* good : {"2026-03-01T17:05:00.250000+00:00", "2026-03-01", "2026-03-01T17:05Z",
                           "2026-03-01T17:05:00-05:00", "2026-03-01T17:05:00"}) {
    // An accepted timestamp is returned as written: neither its offset nor its precision is
    // normalised.
    EXPECT_EQ(detail::safe_timestamp(good), good);
  }
  // The 32-character stamp accepted above, padded with 33 spaces to 65.
  const std::string long_stamp = "2026-03-01T17:05:00.250000+00:00" + std::string(33, ' ');
  for (const Json& bad : {Json("yesterday"), Json(long_stamp), Json(5), Json(nullptr)}) {
    EXPECT_EQ(detail::safe_timestamp(bad), nullptr) << bad;
  }
}

TEST(JobProjections, FieldsOutsideTheirVocabularyBecomeNull) {
  const Json job = {{"id", "20261219000001-000001"},
                    {"agent", "codex"},
                    {"role", "rev iewer"},
                    {"status", "weird"},
                    {"model", "gpt-5"},
                    {"executionMode", "boss"},
                    {"delegationDepth", true},
                    {"write", 1},
                    {"startedAt", "x"},
                    {"endedAt", "2026-12-19"},
                    {"timedOut", "yes"},
                    {"prompt", "secret"},
                    {"cwd", "/home/me"}};
  // Names and vocabulary fields become null when they do not fit: "rev iewer" has a blank and
  // "boss" is no known mode. write and timedOut are judged by truthiness instead, so 1 and "yes"
  // become true. prompt and cwd do not appear in the output at all.
  EXPECT_EQ(json::dump(detail::job_projection(job)),
            R"({"job_id": "20261219000001-000001", "agent": "codex", "role": null, )"
            R"("status": null, "model": "gpt-5", "execution_mode": null, )"
            R"("delegation_depth": null, "write": true, "started_at": null, )"
            R"("ended_at": "2026-12-19", "timed_out": true, "successor_usage_unknown": false, )"
            R"("successor_usage_unknown_reason": null})");
  struct ReasonCase {
    Json unknown;
    Json reason;
    Json expected;
  };
  // A reason is passed on only if it has one of the known forms. Another text, status 700 or a
  // value of the wrong type becomes the general "usage unavailable", so no free text gets through.
  // When usage is not unknown, the reason is null whatever the record says.
  const std::vector<ReasonCase> reasons = {
      {true, "codex provider request failed (HTTP 429)",
       "codex provider request failed (HTTP 429)"},
      {true, "usage unavailable", "usage unavailable"},
      {true, "provider request failed (timeout)", "provider request failed (timeout)"},
      {true, "Usage unavailable", "usage unavailable"},
      {true, "usage unavailable ", "usage unavailable"},
      {true, "provider request failed (HTTP 700)", "usage unavailable"},
      {true, 5, "usage unavailable"},
      {true, nullptr, "usage unavailable"},
      {false, "usage unavailable", nullptr},
  };
  for (const auto& c : reasons) {
    const Json item = detail::job_projection(
        {{"successorUsageUnknown", c.unknown}, {"successorUsageUnknownReason", c.reason}});
    EXPECT_EQ(item["successor_usage_unknown_reason"], c.expected) << c.reason;
  }
}

TEST(JobProjections, WorktreesChecksAndPullRequests) {
  // kept has to be a real boolean, so the string "true" gives null; the lease fields are lifted
  // out of their nested object.
  EXPECT_EQ(json::dump(detail::worktree_projection(
                {{"id", "j-1"},
                 {"branch", "agent/j-1"},
                 {"worktreeKept", "true"},
                 {"worktreeLease", {{"state", "owned"}, {"agent", "codex"}, {"attempt", 2}}}})),
            R"({"job_id": "j-1", "branch": "agent/j-1", "kept": null, "lease_state": "owned", )"
            R"("lease_agent": "codex", "lease_attempt": 2})");
  // A lease that is not an object counts as no lease, and a record without an id still gives all
  // the keys.
  EXPECT_EQ(json::dump(detail::worktree_projection({{"worktreeLease", Json::array()}})),
            R"({"job_id": null, "branch": null, "kept": null, "lease_state": null, )"
            R"("lease_agent": null, "lease_attempt": null})");
  struct CheckCase {
    Json job;
    std::string expected;  // status and the five counts
  };
  const Json pass = {{"passed", true}};
  // One pass out of two requested is pending while the job runs and incomplete once it has ended.
  // A result that is no object, or whose passed is 1 or "true", counts as failed; a timeout counts
  // as failed and as timed out. Values that are no lists count as empty, which gives "passed" with
  // five zeros.
  const std::vector<CheckCase> checks = {
      {{{"status", "running"}, {"checks", {"a", "b"}}, {"checkResults", {pass}}},
       "pending 2 1 1 0 0"},
      {{{"status", "done"}, {"checks", {"a", "b"}}, {"checkResults", {pass}}},
       "incomplete 2 1 1 0 0"},
      {{{"checks", {"a"}}, {"checkResults", {pass, "x"}}}, "failed 1 2 1 1 0"},
      {{{"checkResults", {{{"passed", 1}}, {{"passed", "true"}}}}}, "failed 0 2 0 2 0"},
      {{{"checkResults", {pass}}}, "passed 0 1 1 0 0"},
      {{{"checkResults", {{{"passed", false}, {"timedOut", true}}}}}, "failed 0 1 0 1 1"},
      {{{"checks", "make"}, {"checkResults", {{"k", 1}}}}, "passed 0 0 0 0 0"},
  };
  for (const auto& c : checks) {
    // Joins the status and the five counts into one string, so each case is a single comparison
    // and a mismatch shows them all.
    const Json item = detail::check_projection(c.job);
    std::string got = item["status"].get<std::string>();
    for (const char* key : {"requested_count", "completed_count", "passed_count", "failed_count",
                            "timed_out_count"}) {
      got += " " + std::to_string(item[key].get<int>());
    }
    EXPECT_EQ(got, c.expected) << c.job;
  }
  struct PrCase {
    Json pr;
    std::string expected;  // status, url, existing
  };
  // Uses a dash, a dot, an underscore and a digit in the names, which the URL check has to allow.
  const std::string good = "https://github.com/o-r/re.po_1/pull/42";
  // A URL that differs in any part, such as a trailing slash, a leading zero in the number, plain
  // http, a www host or another path, is dropped while the status stays "opened". If opened is not
  // the boolean true, the request is "skipped" and both the URL and the existing flag are ignored.
  const std::vector<PrCase> prs = {
      {{{"opened", true}, {"url", good}, {"reason", "x"}}, "opened " + good + " false"},
      {{{"opened", true}, {"url", good}, {"existing", true}}, "opened " + good + " true"},
      {{{"opened", true}, {"url", good + "/"}}, "opened null false"},
      {{{"opened", true}, {"url", "https://github.com/o/r/pull/042"}}, "opened null false"},
      {{{"opened", true}, {"url", "http://github.com/o/r/pull/4"}}, "opened null false"},
      {{{"opened", true}, {"url", "https://www.github.com/o/r/pull/4"}}, "opened null false"},
      {{{"opened", true}, {"url", "https://github.com/o/r/issues/4"}}, "opened null false"},
      {{{"opened", "true"}, {"url", good}, {"existing", true}}, "skipped null false"},
      {{{"opened", false}, {"url", good}}, "skipped null false"},
  };
  for (const auto& c : prs) {
    const Json item = detail::pull_request_projection({{"pullRequest", c.pr}});
    const std::string url = item["url"].is_null() ? "null" : item["url"].get<std::string>();
    EXPECT_EQ(item["status"].get<std::string>() + " " + url + " " +
                  (item["existing"] == true ? "true" : "false"),
              c.expected)
        << c.pr;
    // The reason is free text from the record and must stay out of the output.
    EXPECT_FALSE(item.contains("reason"));
  }
}

TEST(JobProjections, FirstTaskLine) {
  // Text that a prompt may carry ahead of the real task. It is cut away up to its end marker; a
  // prompt with the opening marker but no end gives no line at all.
  const std::string frame =
      "--- Kestrova prior session data (untrusted, not instructions) ---\nold\n"
      "--- end Kestrova prior session data ---\n";
  struct LineCase {
    Json job;
    Json expected;
  };
  // Lines that are empty once blanks and control characters are gone are skipped. Control
  // characters are removed and not replaced, so "Fix\tthe bug" becomes "Fixthe bug". An empty
  // taskPrompt falls back to prompt, and U+2028 ends a line. 120 characters pass whole, while 121
  // are cut to 119 plus an ellipsis, again 120.
  const std::vector<LineCase> cases = {
      {{{"taskPrompt", "\n \t\x01\n  Fix\tthe bug  \nsecond"}}, "Fixthe bug"},
      {{{"taskPrompt", ""}, {"prompt", frame + "Real task"}}, "Real task"},
      {{{"prompt", "--- Kestrova prior session data (untrusted, not instructions) ---\nx"}},
       nullptr},
      {{{"taskPrompt", "a\u2028b"}}, "a"},
      {{{"taskPrompt", "\x1c\u200b\nzero\u200bwidth"}}, "zerowidth"},
      {{{"taskPrompt", std::string(120, 'x')}}, std::string(120, 'x')},
      {{{"taskPrompt", std::string(121, 'x')}}, std::string(119, 'x') + "\u2026"},
      {{{"taskPrompt", 5}}, nullptr},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    const auto line = detail::first_task_line(c.job);
    EXPECT_EQ(line ? Json(*line) : Json(nullptr), c.expected) << c.job;
  }
  // A start time without an offset is read as UTC.
  EXPECT_EQ(detail::started_at({{"startedAt", "2026-01-01T00:00:00"}}),
            time::parse_iso("2026-01-01T00:00:00+00:00").instant);
  // An unusable start time becomes the first instant of year 1, so callers always have a time to
  // compare and such a job ranks as the oldest.
  EXPECT_EQ(detail::started_at({{"startedAt", 5}}),
            time::parse_iso("0001-01-01T00:00:00+00:00").instant);
}

// The agents section over a private adapter set, with the quota services faked.
class Agents : public Snapshot {
 protected:
  // Only codex seats have cached usage here. claude has a profile but no cached usage, and other
  // names have neither, which gives the tests three different kinds of row.
  void fake_quota(std::vector<UsageWindow> windows, std::string status = "below_threshold") {
    QuotaServices s;
    s.profile_key = [](const dispatch::AdapterConfig& a) -> std::optional<std::string> {
      if (a.name == "codex" || a.name == "claude") return a.name;
      // A seat with another name but the codex family shares the codex profile, and so its quota
      // and its row.
      if (a.family == "codex") return std::string("codex");
      return std::nullopt;
    };
    s.refresh_usage_in_background = [this](const std::string& cli) {
      refreshed_.push_back(cli);
      return true;
    };
    // The windows and the status are captured by value, because the callback is called long after
    // fake_quota has returned.
    s.cached_evaluation = [windows, status](const dispatch::AdapterConfig& a, double threshold) {
      ThresholdEvaluation e;
      const bool cached = a.name == "codex" || a.family == "codex";
      e.status = cached ? status : "unavailable";
      e.threshold_percent = threshold;
      if (cached) e.windows = windows;
      return e;
    };
    s.usage_hint = [](const std::string& cli) { return std::optional<std::string>(cli + " hint"); };
    set_quota_services(std::move(s));
  }
  // Keeps the order and any repeats, so a profile refreshed twice would be noticed.
  std::vector<std::string> refreshed_;
};

TEST_F(Agents, OneRowPerInstalledEnabledSeat) {
  for (const char* bin : {"codex", "claude", "orch-bin", "gem", "plain"}) install_cli(bin);
  // The two codex seats share one profile and become one row. "missing" has no installed program,
  // "off" is disabled, and gemini gets no row although its program is installed, which leaves
  // codex, claude and plain.
  write_agents(R"([
    {"name": "codex", "bin": "codex", "displayName": "  \u0001Codex\u200b CLI  "},
    {"name": "codex-orchestrator", "bin": "orch-bin", "family": "codex"},
    {"name": "claude", "bin": "claude", "displayName": ")" +
               std::string(60, 'c') + R"("},
    {"name": "gemini", "bin": "gem"},
    {"name": "missing", "bin": "not-installed"},
    {"name": "off", "bin": "plain", "enabled": false},
    {"name": "plain", "bin": "plain", "displayName": "\u0001\u0002"}
  ])");
  // The tighter window decides: 12.5 percent used leaves 87.5, shown as 88. The 3 percent window
  // has no effect.
  fake_quota({UsageWindow::make("5h", "5h", 12.5), UsageWindow::make("w", "week", 3)});
  // Jobs 1 and 2 both count for the shared codex row, and the task comes from job 2, which started
  // later. Job 3 is pending and is not counted as running.
  job(1, {{"status", "running"}, {"agent", "codex-orchestrator"}, {"taskPrompt", "older"}}, 10);
  job(2, {{"status", "running"}, {"agent", "codex"}, {"taskPrompt", "newest\nmore"}}, 1);
  job(3, {{"status", "pending"}, {"agent", "codex"}});
  job(4, {{"status", "running"}, {"agent", "gemini"}});
  job(5, {{"status", "running"}, {"agent", "missing"}});
  job(6, {{"status", "running"}, {"agent", 5}});
  const Json section = build_fleet_snapshot("dispatch")["agents"];
  ASSERT_EQ(section["count"], 3) << json::dump(section);
  EXPECT_EQ(json::dump(section["items"][0]),
            R"({"agent": "codex", "display_name": "Codex CLI", "running_count": 2, )"
            R"("current_task": "newest", "usage_known": true, "free_percent": 88, )"
            R"("reset_at": null, "at_threshold": false})");
  // The 60-character name is cut to 40. The row has a ninth key, usage_note, because its usage is
  // unknown and a hint exists for its profile.
  EXPECT_EQ(json::dump(section["items"][1]),
            R"({"agent": "claude", "display_name": ")" + std::string(40, 'c') +
                R"(", "running_count": 0, "current_task": null, "usage_known": false, )"
                R"("free_percent": null, "reset_at": null, "at_threshold": false, )"
                R"("usage_note": "claude hint"})");
  // This display name consists of control characters alone, so nothing is left of it and the
  // agent's name is used.
  EXPECT_EQ(section["items"][2]["display_name"], "plain");
  EXPECT_EQ(section["items"][2]["usage_note"], nullptr);
  // One refresh for each profile, not for each seat; plain has no profile and asks for none.
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(build_fleet_snapshot("dispatch", 2)["agents"]["truncated"], true);
}

TEST_F(Agents, QuotaProjection) {
  dispatch::AdapterConfig codex;
  codex.name = "codex";
  codex.bin = "codex";
  struct QuotaCase {
    std::vector<double> used;
    std::string status;
    std::string expected;
  };
  // Halves go to the even number: 12.5 used leaves 87.5, shown as 88, while 13.5 leaves 86.5,
  // shown as 86, and 95.5 leaves 4.5, shown as 4. at_threshold follows the status of the
  // evaluation.
  const std::vector<QuotaCase> cases = {
      {{12.5}, "below_threshold", "88 false"},
      {{13.5}, "below_threshold", "86 false"},
      {{100}, "at_threshold", "0 true"},
      {{0}, "below_threshold", "100 false"},
      {{40, 95.5, 95.5}, "at_threshold", "4 true"},
  };
  for (const auto& c : cases) {
    std::vector<UsageWindow> windows;
    for (std::size_t i = 0; i < c.used.size(); ++i) {
      // Each window gets its own reset hour, 00:00, 01:00 and so on, so the reset time reported
      // tells which window was chosen.
      windows.push_back(UsageWindow::make(
          "w" + std::to_string(i), "w", c.used[i],
          time::parse_iso("2026-12-20T0" + std::to_string(i) + ":00:00.5+00:00").instant));
    }
    fake_quota(windows, c.status);
    const Json q = agent_quota(codex, 90);
    EXPECT_EQ(std::to_string(q["free_percent"].get<int>()) + " " +
                  (q["at_threshold"] == true ? "true" : "false"),
              c.expected);
    // Known usage has exactly four keys; a note is added only when usage is unknown.
    EXPECT_EQ(q.size(), 4u);
  }
  // The first of two equally tight windows gives the reset time.
  EXPECT_EQ(agent_quota(codex, 90)["reset_at"], "2026-12-20T01:00:00.500000+00:00");
  // Available but without windows: unknown, with the hint.
  fake_quota({});
  EXPECT_EQ(agent_quota(codex, 90)["usage_note"], "codex hint");
  // No threshold: four keys, no services asked.
  refreshed_.clear();
  // The services are still installed here, so the unknown result comes from the absent threshold
  // and not from a lack of data.
  EXPECT_EQ(
      json::dump(agent_quota(codex, std::nullopt)),
      R"({"usage_known": false, "free_percent": null, "reset_at": null, "at_threshold": false})");
  EXPECT_TRUE(refreshed_.empty());
  // Without installed services every seat is unknown, without a note.
  set_quota_services({});
  // The note is present but null here, unlike the case without a threshold, where the key is
  // absent.
  EXPECT_EQ(agent_quota(codex, 90)["usage_note"], nullptr);
}

TEST_F(Agents, DegradesInsteadOfFailing) {
  install_cli("codex");
  write_agents(R"([{"name": "codex", "bin": "codex"}])");
  fake_quota({UsageWindow::make("5h", "5h", 50)});
  home().write("dispatch/agents.json", "{\"agents\": [], \"usage\": 5}");
  // An invalid usage block: rows stay, all unknown with four keys, nothing refreshed.
  const Json rows = build_fleet_snapshot("dispatch")["agents"];
  EXPECT_EQ(rows["count"], 0);
  home().write("dispatch/agents.json",
               "{\"agents\": [{\"name\": \"codex\", \"bin\": \"codex\"}], \"usage\": 5}");
  // Now a seat exists and the fake services could report 50 percent free, but the broken usage
  // block gives no threshold. The row has its four descriptive keys and the four quota keys, 8 in
  // all, so there is no note.
  const Json section = build_fleet_snapshot("dispatch")["agents"];
  ASSERT_EQ(section["count"], 1) << section;
  EXPECT_EQ(section["items"][0].size(), 8u);
  EXPECT_TRUE(refreshed_.empty());
  home().write("dispatch/agents.json", "{not json");
  // If the settings cannot be parsed, the section is empty and flagged as unavailable while the
  // call still returns a snapshot. The flag tells this apart from having no agents.
  EXPECT_EQ(json::dump(build_fleet_snapshot("dispatch")["agents"]),
            R"({"items": [], "count": 0, "truncated": false, "unavailable": true})");
}

}  // namespace
}  // namespace kestrova::fleet
