/*
 * Checks the supervision inbox, which turns the event log into a list of finished jobs that each
 * consumer reads and acknowledges at its own pace. Most cases write or publish events, list them,
 * then acknowledge up to a sequence number, after which later listings start beyond it. An event
 * is listed only if its type is terminal and its job is in the job store, so jobs have to be added
 * before their outcomes can show up. The other cases cover the filter by job, reading ahead,
 * damaged cursor files, and several processes working at once.
 */
#include "kestrova/coordination/supervision.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/bus.hpp"
#include "support/eventually.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::coordination {
namespace {

using testing::read_text;
using testing::write_text;

// A hand-written log: gaps in the numbering, other event types, a damaged line
// and an outcome for a job the job store never held.
constexpr const char* kLog =
    R"({"seq": 1, "event_id": "e1", "event_type": "job.started", "agent_name": "runner", "payload": {"job_id": "20260101000000-aaaaaa"}, "timestamp": "t1"})"
    "\n"
    R"({"seq": 2, "event_id": "e2", "event_type": "job.completed", "agent_name": "runner", "payload": {"job_id": "20260101000000-aaaaaa", "status": "done", "exit_code": 0, "timed_out": false, "routed_automatically": true, "model": ["x"]}, "timestamp": "t2"})"
    "\n"
    R"({"seq": 3, "event_id": "e3", "event_type": "job.completed", "agent_name": "mallory", "payload": {"job_id": "20990101000000-ffffff", "status": "done"}, "timestamp": "t3"})"
    "\n"
    "{\"seq\": 4, \"event_id\": \"e4\", \"event_ty\n"
    R"({"seq": 7, "event_id": "e7", "event_type": "task.created", "agent_name": "x", "payload": {}, "timestamp": "t7"})"
    "\n"
    R"({"seq": 9, "event_id": "e9", "event_type": "job.failed", "agent_name": "store", "payload": {"job_id": "20260101000001-bbbbbb", "status": "failed", "recovery_reason": "process gone"}, "timestamp": "t9"})"
    "\n"
    R"({"seq": 10, "event_id": "e10", "event_type": "job.cancelled", "agent_name": "runner", "payload": {"job_id": "../20260101000000-aaaaaa"}, "timestamp": "t10"})"
    "\n"
    R"({"seq": 12, "event_id": "e12", "event_type": "job.cancelled", "agent_name": "runner", "payload": {"job_id": "20260101000002-cccccc", "status": "cancelled"}, "timestamp": "t12"})"
    "\n";

// Gives each test a job store with three jobs, the ones whose outcomes in kLog are meant to be
// listed. The log is left for the test to write.
class Inbox : public testing::HomeTest {
 protected:
  Inbox() {
    for (const char* id :
         {"20260101000000-aaaaaa", "20260101000001-bbbbbb", "20260101000002-cccccc"}) {
      add_job(id);
    }
  }
  // A meta.json that holds just the id is enough for the inbox to treat the job as stored.
  void add_job(const std::string& id) {
    write_text(home().dispatch_home() / "jobs" / id / "meta.json", "{\"id\": \"" + id + "\"}");
  }
  void write_log(const std::string& text) { write_text(home().home() / "events.jsonl", text); }
  static std::vector<long long> seqs(const Json& listing) {
    std::vector<long long> out;
    for (const Json& o : listing["outcomes"]) out.push_back(o["seq"].get<long long>());
    return out;
  }
  // Returns the message of a refused acknowledgement, or an empty string if it was accepted. An
  // accepted call does move the stored cursor.
  std::string ack_error(const Json& consumer, const Json& through) {
    try {
      acknowledge_outcomes(consumer, through);
      return "";
    } catch (const InvalidArgument& e) {
      return e.what();
    }
  }
};

TEST_F(Inbox, ListsOnlyTerminalOutcomesOfStoredJobsAndProjectsThem) {
  write_log(kLog);
  Json listing = list_unread_outcomes(" orch\t");
  EXPECT_EQ(listing["consumer"], "orch");
  EXPECT_EQ(listing["acked_through_seq"], 0);
  // Event 1 is not terminal, 3 names a job that is not stored, 4 is a damaged line, 7 is no job
  // event, and 10 has a path in place of a job id. That leaves 2, 9 and 12, and the last of them
  // is the number to acknowledge for the whole page.
  EXPECT_EQ(seqs(listing), (std::vector<long long>{2, 9, 12}));
  EXPECT_EQ(listing["next_ack_seq"], 12);
  const Json first = listing["outcomes"][0];
  // The projection has a fixed set of members in a fixed order. What the payload lacks becomes
  // null, and members outside the set, such as model, are dropped. The event's agent_name does not
  // fill in agent.
  EXPECT_EQ(json::dump(first),
            R"({"seq": 2, "event_id": "e2", "event_type": "job.completed", "timestamp": "t2", )"
            R"("job_id": "20260101000000-aaaaaa", "status": "done", "agent": null, )"
            R"("execution_mode": null, "exit_code": 0, "timed_out": false, "write": null, )"
            R"("recovery_reason": null})");
  EXPECT_EQ(listing["outcomes"][1]["recovery_reason"], "process gone");
  // The forged outcome does not push a real one out of a page.
  EXPECT_EQ(seqs(list_unread_outcomes("orch", 2)), (std::vector<long long>{2, 9}));
  // Listing alone stores no cursor, so a consumer that only looks leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(inbox_detail::state_path()));
}

TEST_F(Inbox, AcknowledgementsMoveOnlyForwardAndOnlyToRealOutcomes) {
  write_log(kLog);
  const std::string unknown = "through_seq must identify an unread terminal job outcome";
  // 8 and 99 are not in the log at all; the others are there but are not listed as outcomes. None
  // of them may become a cursor.
  for (long long seq : {1, 3, 4, 7, 8, 10, 99}) EXPECT_EQ(ack_error("orch", seq), unknown) << seq;
  for (const Json& bad : {Json(0), Json(-1), Json(true), Json(3.0), Json("3")}) {
    EXPECT_EQ(ack_error("orch", bad), "through_seq must be a positive integer");
  }
  // Both arguments are bad here, and the name is reported because it is checked first.
  EXPECT_EQ(ack_error(" ", 0), "agent_name must be 1-100 printable characters");
  Json acked = acknowledge_outcomes("orch", 9);
  EXPECT_EQ(acked, (Json{{"consumer", "orch"}, {"acked_through_seq", 9}, {"changed", true}}));
  // Going back to an earlier outcome, or repeating the current one, is no error: the call reports
  // no change and the cursor stays at 9.
  EXPECT_EQ(acknowledge_outcomes("orch", 2)["changed"], false);
  EXPECT_EQ(acknowledge_outcomes("orch", 9)["changed"], false);
  EXPECT_EQ(seqs(list_unread_outcomes("orch")), (std::vector<long long>{12}));
  // Cursors are kept per consumer, so another name still sees every outcome.
  EXPECT_EQ(seqs(list_unread_outcomes("other")), (std::vector<long long>{2, 9, 12}));
  const Json stored = json::parse(read_text(inbox_detail::state_path()));
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["consumers"]["orch"]["acked_through_seq"], 9);
  EXPECT_EQ(stored["consumers"]["orch"].size(), 2u);
}

TEST_F(Inbox, FilteredListingCutsAfterTheFilter) {
  write_log(kLog);
  // The last id is owned but not stored, so its outcome must stay out although the filter would
  // let it through.
  const std::set<std::string> ids = {"20260101000001-bbbbbb", "20260101000002-cccccc",
                                     "20990101000000-ffffff"};
  const auto mine = [&](std::string_view id) { return ids.contains(std::string(id)); };
  // The limit counts only outcomes that pass the filter. Event 2 is skipped, 9 fills the page of
  // one, and 12 is left over, which makes the page truncated. With a limit of 2 both fit and
  // nothing is left.
  Json listing = list_unread_outcomes_for_jobs("orch", mine, 1);
  EXPECT_EQ(seqs(listing), (std::vector<long long>{9}));
  EXPECT_EQ(listing["truncated"], true);
  EXPECT_EQ(list_unread_outcomes_for_jobs("orch", mine, 2)["truncated"], false);
  EXPECT_EQ(list_unread_outcomes_for_jobs(
                "orch", [](std::string_view) { return false; }, 5)["count"],
            0);
  // Acknowledging the filtered page also passes the other jobs' outcomes.
  acknowledge_outcomes("orch", 9);
  EXPECT_EQ(seqs(list_unread_outcomes("orch")), (std::vector<long long>{12}));
}

TEST_F(Inbox, AnOwnerThatNeverAcknowledgedFindsItsOutcomesPastALongLogAsItGrows) {
  std::string log;
  // These events name a stored job, so it is their type alone that keeps them out of the listing.
  for (int seq = 1; seq <= 3000; ++seq) {
    log +=
        R"({"seq": )" + std::to_string(seq) + R"(, "event_id": "n)" + std::to_string(seq) +
        R"(", "event_type": "build.progress", "agent_name": "b", "payload": {"job_id": "20260101000000-aaaaaa"}, "timestamp": "t"})"
        "\n";
  }
  auto outcome = [](int seq, const char* job) {
    return R"({"seq": )" + std::to_string(seq) + R"(, "event_id": "o)" + std::to_string(seq) +
           R"(", "event_type": "job.completed", "agent_name": "runner", "payload": {"job_id": ")" +
           job + R"("}, "timestamp": "t"})" + "\n";
  };
  // The two outcomes come after all 3000 other events, and only the first belongs to a stored job.
  write_log(log + outcome(3001, "20260101000001-bbbbbb") + outcome(3002, "20990101000000-ffffff"));
  EXPECT_EQ(seqs(list_unread_outcomes("dispatch")), (std::vector<long long>{3001}));
  const std::filesystem::path index = bus::default_bus().outcome_index_file();
  EXPECT_TRUE(std::filesystem::exists(index));
  // Outcomes appended later are found, whether the index is behind or gone.
  bus::publish_event(bus::Event("job.failed", "runner", Json{{"job_id", "20260101000002-cccccc"}}));
  const Json listing = list_unread_outcomes("dispatch");
  EXPECT_EQ(listing["count"], 2);
  // The index can be rebuilt from the log: with its file removed, the listing must come out
  // identical.
  std::filesystem::remove(index);
  EXPECT_EQ(list_unread_outcomes("dispatch"), listing);
  const std::set<std::string> ids = {"20260101000001-bbbbbb", "20260101000002-cccccc"};
  const auto mine = [&](std::string_view id) { return ids.contains(std::string(id)); };
  EXPECT_EQ(list_unread_outcomes_for_jobs("dispatch", mine, 1)["truncated"], true);
  EXPECT_EQ(list_unread_outcomes_for_jobs("dispatch", mine, 2)["truncated"], false);
}

// Read ahead, the outcomes are what a call made at `finish` gives: whether
// the owner's filter comes before or after the walk has held all it may (so
// that `finish` answers from what it holds, or hands the walk the filter),
// and when an outcome is published meanwhile (as a listing that finds a job
// dead does).
TEST_F(Inbox, AReadAheadGivesWhatACallAtItsFinishGives) {
  // Leaves out the job of event 2, so under this filter the first outcome in the log is not the
  // first on the page.
  const std::set<std::string> some = {"20260101000001-bbbbbb", "20260101000002-cccccc"};
  // One read-ahead setup. When publish is set, another outcome is added between the start of the
  // read and its finish.
  struct Case {
    const char* what;
    std::function<bool(std::string_view)> owns;  // none: every job's outcomes
    int limit;
    bool publish;
  };
  // kLog holds three listable outcomes, so a limit of 50 never cuts and a limit of 1 cuts whenever
  // more than one of them passes the filter.
  const std::vector<Case> cases = {
      {"every job", nullptr, 50, false},
      {"every job, cut", nullptr, 1, false},
      {"every job, an outcome meanwhile", nullptr, 50, true},
      {"the owner's, all of them", [](std::string_view) { return true; }, 50, false},
      {"the owner's, held past the cut", [](std::string_view) { return true; }, 1, false},
      {"the owner's, some", [&](std::string_view id) { return some.contains(std::string(id)); }, 1,
       false},
      {"the owner's, none", [](std::string_view) { return false; }, 2, false},
      {"the owner's, an outcome meanwhile",
       [&](std::string_view id) { return some.contains(std::string(id)); }, 5, true},
  };
  for (const Case& c : cases) {
    // Runs each filtered case twice: once finishing straight away, and once only after the walk
    // has stopped to wait for the filter.
    for (const bool held_first : {false, true}) {
      // With no filter to come, the walk has nothing to wait for, and the poll below would never
      // succeed.
      if (held_first && !c.owns) continue;
      const std::string what = std::string(c.what) + (held_first ? ", held first" : "");
      // Rewriting the log removes what an earlier round published, so every round starts from the
      // same events.
      write_log(kLog);
      // The last argument only announces that a filter will follow; the filter itself is handed
      // over in finish.
      UnreadOutcomesAhead ahead("orch", c.limit, c.owns != nullptr);
      if (held_first) {
        ASSERT_TRUE(testing::eventually([&] { return ahead.waits_for_filter(); })) << what;
      }
      std::int64_t published = 0;
      if (c.publish) {
        // The job is in the set named some as well, so the new outcome passes the filter in both
        // publishing cases.
        bus::Event event("job.failed", "store", Json{{"job_id", "20260101000002-cccccc"}});
        published = bus::publish_event(event).seq;
      }
      const Json read = c.owns ? ahead.finish(c.owns) : ahead.finish();
      // Nothing is published between finish and this call, so both see the same log and must agree
      // in every member, including the truncated flag.
      const Json called = c.owns ? list_unread_outcomes_for_jobs("orch", c.owns, c.limit)
                                 : list_unread_outcomes("orch", c.limit);
      EXPECT_EQ(read, called) << what;
      EXPECT_FALSE(ahead.waits_for_filter()) << what;
      if (c.publish) {
        // The publishing cases have limits of 50 and 5, above the four outcomes there can be, so
        // the new one is not cut off and comes last.
        EXPECT_EQ(read["outcomes"].back()["seq"], published) << what;
      }
    }
  }
  // One never finished lets its walk go; a bad name is refused at once.
  write_log(kLog);
  { UnreadOutcomesAhead abandoned("orch", 1, true); }
  // Both refusals come from the constructor, so a caller learns of a bad name or limit before any
  // finish.
  EXPECT_THROW(UnreadOutcomesAhead("", 1), InvalidArgument);
  EXPECT_THROW(UnreadOutcomesAhead("orch", 0), InvalidArgument);
}

TEST_F(Inbox, UnusableStateFilesReadAsNoCursorAndAreReplacedOnAck) {
  write_log(kLog);
  // Each file is unusable in its own way: wrong version, wrong shape, bytes that are not JSON, or
  // a cursor that is not a non-negative integer. The first holds a plausible cursor of 9, which
  // must be ignored because of its version.
  const std::vector<std::string> files = {
      "{\"version\": 2, \"consumers\": {\"orch\": {\"acked_through_seq\": 9}}}",
      "[1]",
      "{\"version\": 1, \"consumers\": []}",
      "not json",
      "\xff",
      "{\"version\": 1, \"consumers\": {\"orch\": {\"acked_through_seq\": 9.0}}}",
      "{\"version\": 1, \"consumers\": {\"orch\": {\"acked_through_seq\": -1}}}",
      "{\"version\": 1, \"consumers\": {\"orch\": {\"acked_through_seq\": true}}}",
      "{\"version\": 1, \"consumers\": {\"orch\": 5}}"};
  for (const std::string& content : files) {
    write_text(inbox_detail::state_path(), content);
    // A damaged inbox file does not throw, unlike a damaged holds file; the consumer just starts
    // again from 0.
    EXPECT_EQ(list_unread_outcomes("orch")["acked_through_seq"], 0) << content;
  }
  // A version of true is accepted as 1 here. Were the file thrown away as unusable, the entry
  // named kept would be lost on the next acknowledgement.
  write_text(inbox_detail::state_path(),
             "{\"version\": true, \"consumers\": {\"kept\": \"odd\"}, \"extra\": 1}");
  acknowledge_outcomes("orch", 2);
  const Json stored = json::parse(read_text(inbox_detail::state_path()));
  EXPECT_EQ(stored["consumers"]["kept"], "odd");  // other entries go back unchanged
  EXPECT_FALSE(stored.contains("extra"));
}

// Two consumers walk the inbox page by page while a third process keeps
// publishing outcomes: each sees every outcome once, in order, and neither
// acknowledgement loses the other's cursor.
TEST_F(Inbox, RacingConsumersNeitherRepeatNorLoseAnOutcome) {
  constexpr int kJobs = 60;
  // Every job must be stored before its outcome is published, or the outcome would not be listed.
  // Starting at 100000 keeps all the suffixes six digits long.
  for (int i = 0; i < kJobs; ++i) add_job("20260101000000-" + std::to_string(100000 + i));
  testing::Forked publisher([&] {
    for (int i = 0; i < kJobs; ++i) {
      bus::publish_event(
          bus::Event(bus::EventType::JOB_COMPLETED, "runner",
                     Json{{"job_id", "20260101000000-" + std::to_string(100000 + i)}}));
    }
    return 0;
  });
  // The result becomes an exit code: 0 if every outcome came once and in order, 2 if the number
  // seen is wrong, 3 if one is out of place.
  auto consumer = [&](int index) {
    const std::string name = "orch-" + std::to_string(index);
    std::vector<std::string> seen;
    // Bounded only so a broken inbox ends the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(seen.size()) < kJobs && std::chrono::steady_clock::now() < give_up) {
      // A page of 7 is far below the 60 outcomes, so each consumer has to list and acknowledge
      // many times while the publisher is still writing.
      Json page = list_unread_outcomes(name, 7);
      for (const Json& o : page["outcomes"]) seen.push_back(o["job_id"].get<std::string>());
      // An empty page has a null next_ack_seq; there is nothing to acknowledge then, and the loop
      // simply lists again.
      if (!page["next_ack_seq"].is_null()) acknowledge_outcomes(name, page["next_ack_seq"]);
    }
    if (static_cast<int>(seen.size()) != kJobs) return 2;
    // The publisher writes the jobs in index order, so position i must hold job 100000 + i. A
    // repeated or skipped outcome would shift the rest.
    for (int i = 0; i < kJobs; ++i) {
      if (seen[static_cast<std::size_t>(i)] != "20260101000000-" + std::to_string(100000 + i))
        return 3;
    }
    return 0;
  };
  EXPECT_EQ(testing::run_all(2, consumer), (std::vector<int>{0, 0}));
  EXPECT_EQ(publisher.wait(), 0);
  const Json stored = json::parse(read_text(inbox_detail::state_path()));
  // Both consumers write to the same file; if one overwrote it from an old copy, the other's entry
  // could be missing here.
  EXPECT_EQ(stored["consumers"].size(), 2u);
}

}  // namespace
}  // namespace kestrova::coordination
