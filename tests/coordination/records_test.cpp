// What the three coordination stores share: the checks that come before any
// lock, and the lock time-outs they report while another process holds it.
#include "kestrova/coordination/records.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/coordination/decision_holds.hpp"
#include "kestrova/coordination/supervision.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::coordination {
namespace {

using testing::Forked;
using testing::Signal;

// Thirty-two lowercase letters have a form that the action ledger accepts as a task_id, unlike the
// short "ABC" used below.
const std::string kTask(32, 'a');

// Shortens the lock timeout to 0.2 seconds, because each valid call below has to wait it out in
// full before it fails.
class LockedStores : public testing::HomeTest {
 protected:
  LockedStores() : HomeTest(testing::TempHomeOptions{{{"KESTROVA_LOCK_TIMEOUT", "0.2"}}}) {}
};

// One store call in two forms that differ in a single argument. The valid form must get as far as
// the named lock, and the invalid one must fail with the given message before it.
struct LockCase {
  const char* lock;
  std::function<void()> valid_call;
  std::function<void()> invalid_call;
  const char* invalid_message;
};

TEST_F(LockedStores, ACallWaitsOutTheHeldLockButABadArgumentFailsAtOnce) {
  const Json options = {"approve", "reject"};
  // The lambdas take options by reference, so it has to outlive this list. read_actions appears
  // here because reading the ledger takes the lock too, unlike the two listings tested further
  // down.
  const std::vector<LockCase> cases = {
      {kDecisionHoldsLock, [&] { create_hold("orch", "r1", "deploy", "svc", options); },
       [&] { create_hold("orch", "r1", "deploy", "svc", Json::array({"only"})); },
       "options must contain 2-8 values"},
      {kDecisionHoldsLock, [&] { cancel_hold("orch", "hold-1", 1); },
       [&] { cancel_hold("orch", "hold-1", 0); }, "expected_version must be a positive integer"},
      {kSupervisionInboxLock, [&] { acknowledge_outcomes("orch", 3); },
       [&] { acknowledge_outcomes("orch", true); }, "through_seq must be a positive integer"},
      {kActionLedgerLock, [&] { record_action(kTask, "codex", "git push", "git push", ""); },
       [&] { record_action(kTask, "codex", "   ", "git push", ""); },
       "kind and summary must not be empty"},
      {kActionLedgerLock, [&] { read_actions(kTask); }, [&] { read_actions("ABC"); },
       "task_id must be a memory session ID or lifecycle digest"},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.lock);
    // Both signals are made before the fork so that parent and child share them: held tells the
    // parent that the lock is taken, and done tells the child to let it go.
    Signal held, done;
    Forked holder([&] {
      // The child keeps the lock until this object goes out of scope, which is after done arrives.
      // The 5 seconds limit only its own wait to get the lock.
      storage::FileLock lock = storage::file_lock(c.lock, 5.0);
      held.notify();
      done.await();
      return 0;
    });
    // Without this wait the valid call could reach the lock before the child and succeed.
    ASSERT_TRUE(held.await());
    // The lock is held throughout, so an InvalidArgument here instead of a LockTimeout shows that
    // the argument is checked before the lock is tried.
    try {
      c.invalid_call();
      ADD_FAILURE() << "the invalid call went through";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.invalid_message);
    }
    try {
      c.valid_call();
      ADD_FAILURE() << "the lock was taken twice";
    } catch (const LockTimeout& e) {
      // The message names the lock's file: the lock name with ".lock" added, in the configured
      // lock directory.
      const auto path = home().settings().lock_dir / (std::string(c.lock) + ".lock");
      EXPECT_EQ(std::string(e.what()), "Could not acquire lock: " + path.string());
    }
    // The child returns only after this signal, so it must come before the wait for its exit.
    done.notify();
    EXPECT_EQ(holder.wait(), 0);
  }
}

// A listing changes nothing and reads a state that is only ever replaced
// whole, so it answers while a writer holds the lock; a bad argument still
// fails first.
TEST_F(LockedStores, HoldsAreListedWhileAWriterHoldsTheLock) {
  // Creating needs the lock, so the hold has to exist before the child takes it.
  create_hold("orch", "r1", "deploy", "svc", Json{"approve", "reject"});
  Signal held, done;
  Forked holder([&] {
    storage::FileLock lock = storage::file_lock(kDecisionHoldsLock, 5.0);
    held.notify();
    done.await();
    return 0;
  });
  ASSERT_TRUE(held.await());
  const Json listed = list_holds("orch");
  EXPECT_EQ(listed["count"], 1);
  EXPECT_FALSE(listed["holds"][0].contains("request_id"));  // the projection leaves it out
  EXPECT_EQ(listed["holds"][0]["subject"], "svc");
  // Status names are case-sensitive, so "Pending" is refused.
  EXPECT_THROW(list_holds("orch", "Pending"), InvalidArgument);
  done.notify();
  EXPECT_EQ(holder.wait(), 0);
}

// The inbox file is only ever replaced whole, so its listing reads the
// cursor while a writer holds the lock, as the holds listing reads; a bad
// argument still fails first.
TEST_F(LockedStores, TheInboxIsListedWhileAWriterHoldsTheLock) {
  Signal held, done;
  Forked holder([&] {
    storage::FileLock lock = storage::file_lock(kSupervisionInboxLock, 5.0);
    held.notify();
    done.await();
    return 0;
  });
  ASSERT_TRUE(held.await());
  // A limit of 0 is just below the allowed range of 1 to 200.
  try {
    list_unread_outcomes("orch", 0);
    ADD_FAILURE() << "the invalid call went through";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "limit must be an integer between 1 and 200");
  }
  // This home has no events and no stored cursor, so the listing starts from 0 and is empty; a
  // missing file is not an error.
  const Json listed = list_unread_outcomes("orch");
  EXPECT_EQ(listed["consumer"], "orch");
  EXPECT_EQ(listed["acked_through_seq"], 0);
  EXPECT_EQ(listed["count"], 0);
  done.notify();
  EXPECT_EQ(holder.wait(), 0);
}

TEST(Records, AgentNamesAndLimitsAreCheckedAsTheStoresShareThem) {
  EXPECT_EQ(validated_agent_name(" \torch\n"), "orch");
  EXPECT_EQ(validated_agent_name(std::string(100, 'x')), std::string(100, 'x'));
  // Blanks, tabs and line feeds are trimmed at the ends, but a tab inside a name is refused. \x7f
  // passes, which matches what a loaded hold's owner may contain.
  EXPECT_EQ(validated_agent_name("a\x7f"), "a\x7f");
  for (const Json& bad :
       {Json(""), Json("   "), Json(std::string(101, 'x')), Json("a\tb"), Json(7), Json(nullptr)}) {
    EXPECT_THROW(validated_agent_name(bad), InvalidArgument) << bad.dump();
  }
  EXPECT_EQ(validated_limit(1), 1);
  EXPECT_EQ(validated_limit(200), 200);
  // The last value is the largest unsigned 64-bit number. Narrowed to a signed type it would
  // become -1, so it checks that the range test copes with large unsigned input.
  for (const Json& bad :
       {Json(0), Json(201), Json(true), Json(10.0), Json("5"), Json(18446744073709551615ULL)}) {
    EXPECT_THROW(validated_limit(bad), InvalidArgument) << bad.dump();
  }
}

TEST(Records, StateFilesAreSortedIndentedAsciiAndEndWithALineFeed) {
  // The keys are given out of order to show that sorting reaches nested objects as well. U+1F600
  // lies beyond 16 bits and becomes a surrogate pair: less 0x10000 it is 0xF600, whose upper ten
  // bits 0x3D give d83d and whose lower ten bits 0x200 give de00. \x7f is escaped too, while the
  // slash is left alone.
  Json state = {{"version", 1},
                {"holds", {{"b", {{"z", nullptr}, {"a", {"x", 2}}}}, {"a", Json::object()}}},
                {"name", "Zo\u00eb \U0001F600 \x7f /"}};
  EXPECT_EQ(state_file_text(state),
            "{\n"
            "  \"holds\": {\n"
            "    \"a\": {},\n"
            "    \"b\": {\n"
            "      \"a\": [\n"
            "        \"x\",\n"
            "        2\n"
            "      ],\n"
            "      \"z\": null\n"
            "    }\n"
            "  },\n"
            "  \"name\": \"Zo\\u00eb \\ud83d\\ude00 \\u007f /\",\n"
            "  \"version\": 1\n"
            "}\n");
}

}  // namespace
}  // namespace kestrova::coordination
