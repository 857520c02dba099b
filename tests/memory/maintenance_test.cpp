#include "kestrova/memory/maintenance.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/memory/sessions.hpp"
#include "memory_fixture.hpp"
#include "support/fake_clock.hpp"

namespace kestrova::memory {
namespace {

using testing::error_of;
using testing::MemoryTest;

class MaintenanceTest : public MemoryTest {
 protected:
  kestrova::testing::FakeClock clock{"2026-03-01T12:00:00+00:00"};

  void tick() { clock.advance(std::chrono::seconds(1)); }
  void days_ago(int days) {
    clock.set("2026-03-01T12:00:00+00:00");
    clock.advance(-std::chrono::hours(24 * days));
  }
  void now() { clock.set("2026-03-01T12:00:00+00:00"); }

  // An ended session of `project`, optionally with durable facts.
  std::string ended(const std::string& project, bool durable = false) {
    tick();
    std::string sid = session_start({.project_key = project, .agent = "codex"});
    tick();
    if (durable) memory_checkpoint({.session_id = sid, .durable_facts = Json::array({"D"})});
    memory_checkpoint({.session_id = sid, .status = "work"});
    tick();
    session_end(sid);
    return sid;
  }
  static std::vector<std::string> sample(const Json& result) {
    return result["session_ids"].get<std::vector<std::string>>();
  }
};

TEST_F(MaintenanceTest, ListArguments) {
  EXPECT_EQ(error_of([] { memory_list(nullptr, true); }), "limit must be an integer");
  EXPECT_EQ(error_of([] { memory_list(nullptr, 2.0); }), "limit must be an integer");
  EXPECT_EQ(error_of([] { memory_list(nullptr, 0); }), "limit must be between 1 and 500");
  EXPECT_EQ(error_of([] { memory_list(nullptr, 501); }), "limit must be between 1 and 500");
  EXPECT_EQ(error_of([] { memory_list(std::string(257, 'p')); }),
            "project_key must be a non-empty string up to 256 characters");
  EXPECT_FALSE(stdfs::exists(db_path()));
  EXPECT_EQ(memory_list(nullptr, 1), Json::array());
  EXPECT_EQ(memory_list(nullptr, 500), Json::array());
}

TEST_F(MaintenanceTest, ListOrderAndSummaries) {
  const std::string open = session_start({.project_key = "p", .agent = "codex", .goal = "g"});
  const std::string twin = session_start({.project_key = "p", .agent = "codex"});
  // Same activity time: the later-inserted comes first.
  Json list = memory_list("p");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["session_id"], twin);
  EXPECT_EQ(memory_list("p", 1).size(), 1u);
  EXPECT_EQ(memory_list("p", 1)[0]["session_id"], twin);

  const Json& summary = list[1];
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "project_key", "agent", "goal",
                                            "session_status", "started_at", "checkpoint_count"}));
  EXPECT_EQ(summary["checkpoint_count"], 0);

  // A checkpoint after the end still counts as the latest activity.
  tick();
  session_end(twin);
  tick();
  const std::string cp = std::string(32, 'a');
  memory_checkpoint({.session_id = open});
  tick();
  sqlite::Connection c = raw();
  c.run("INSERT INTO checkpoints (checkpoint_id, session_id, timestamp) VALUES (?, ?, ?)", cp, twin,
        "2026-03-01T13:00:00+00:00");
  list = memory_list();
  EXPECT_EQ(list[0]["session_id"], twin);
  EXPECT_EQ(list[0]["checkpoint_count"], 1);
  EXPECT_EQ(list[0]["last_checkpoint_at"], "2026-03-01T13:00:00+00:00");
  EXPECT_TRUE(list[0].contains("ended_at"));
}

TEST_F(MaintenanceTest, ShowDecodesCheckpointsInOrder) {
  EXPECT_EQ(error_of([] { memory_show(std::string(32, 'A')); }),
            "session_id must be a 32-character lowercase hex identifier");
  EXPECT_EQ(error_of([] { memory_show(std::string(32, 'b')); }),
            "Unknown session " + std::string(32, 'b'));

  const std::string sid = session_start({.project_key = "p", .agent = "codex"});
  const std::string first = memory_checkpoint({.session_id = sid, .blockers = Json::array()});
  const std::string second = memory_checkpoint({.session_id = sid, .status = "s"});
  raw().run(
      "UPDATE checkpoints SET blockers = 'null', decisions = '[\"x\"]' WHERE checkpoint_id = ?",
      second);
  Json shown = memory_show(sid);
  std::vector<std::string> keys;
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "project_key", "agent", "workspace",
                                            "branch", "goal", "session_status", "started_at",
                                            "ended_at", "checkpoints"}));
  EXPECT_TRUE(shown["workspace"].is_null());
  EXPECT_EQ(shown["session_status"], "s");
  ASSERT_EQ(shown["checkpoints"].size(), 2u);
  // Equal timestamps (the clock stands still) keep insertion order.
  EXPECT_EQ(shown["checkpoints"][0]["checkpoint_id"], first);
  EXPECT_EQ(shown["checkpoints"][0]["blockers"], Json::array());
  EXPECT_FALSE(shown["checkpoints"][0].contains("status"));
  EXPECT_FALSE(shown["checkpoints"][1].contains("blockers"));
  EXPECT_EQ(shown["checkpoints"][1]["decisions"], Json::array({"x"}));
  EXPECT_FALSE(shown["checkpoints"][1].contains("session_id"));
}

TEST_F(MaintenanceTest, StatsAndPrunedProjects) {
  Json fresh = memory_stats();
  EXPECT_EQ(fresh["db_file"], db_path().string());
  EXPECT_EQ(fresh["db_size_bytes"], static_cast<std::int64_t>(stdfs::file_size(db_path())));
  for (const char* k : {"total_sessions", "active_sessions", "total_checkpoints", "total_facts",
                        "generated_facts", "pending_consolidations"}) {
    EXPECT_EQ(fresh[k], 0) << k;
  }
  EXPECT_EQ(fresh["projects"], Json::array());

  const std::string gone = session_start({.project_key = "b-gone", .agent = "a"});
  memory_checkpoint({.session_id = gone, .durable_facts = Json::array({"F"})});
  raw().exec("DELETE FROM fact_sources; UPDATE checkpoints SET durable_facts = NULL;");
  session_end(gone);
  session_start({.project_key = "a-open", .agent = "a"});
  Json before = memory_stats();
  EXPECT_EQ(before["projects"].size(), 2u);
  EXPECT_EQ(before["projects"][0]["project_key"], "a-open");
  EXPECT_EQ(before["projects"][0]["active_sessions"], 1);
  EXPECT_EQ(before["projects"][1]["facts"], 1);

  memory_prune({.project_key = "b-gone", .dry_run = false});
  Json after = memory_stats();
  ASSERT_EQ(after["projects"].size(), 1u);
  EXPECT_EQ(after["projects"][0]["project_key"], "a-open");
  EXPECT_EQ(after["total_facts"], 1);
  EXPECT_EQ(after["total_sessions"], 1);
  EXPECT_EQ(after["active_sessions"], 1);
}

TEST_F(MaintenanceTest, PruneArguments) {
  const std::string not_bool = "dry_run must be a boolean";
  const std::string positive = "older_than_days must be a positive integer";
  const std::pair<PruneArgs, std::string> cases[] = {
      {{.keep_last = -1, .dry_run = 1}, not_bool},
      {{.dry_run = nullptr}, not_bool},
      {{.dry_run = "true"}, not_bool},
      {{.project_key = "", .dry_run = true},
       "project_key must be a non-empty string up to 256 characters"},
      {{.older_than_days = 0}, positive},
      {{.older_than_days = -3}, positive},
      {{.older_than_days = true}, positive},
      {{.older_than_days = 1.5}, positive},
      // Too far back to write as a timestamp.
      {{.older_than_days = 1000000000000LL}, positive},
      {{.older_than_days = std::numeric_limits<std::uint64_t>::max()}, positive},
      {{.keep_last = true}, "keep_last must be an integer"},
      {{.keep_last = "2"}, "keep_last must be an integer"},
      {{.keep_last = -1}, "keep_last must be at least 0"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(error_of([&] { memory_prune(args); }), message) << message;
  }
  EXPECT_FALSE(stdfs::exists(db_path()));
  // The far end that can still be written (back to year 1) works.
  Json far = memory_prune({.older_than_days = 700000});
  EXPECT_EQ(far["candidates"], 0);
}

TEST_F(MaintenanceTest, KeepLastSlotsAreTakenByDurableSessionsToo) {
  const std::string c = ended("p");
  const std::string b = ended("p");
  const std::string a = ended("p", /*durable=*/true);
  session_start({.project_key = "p", .agent = "active"});  // never a candidate
  Json plan = memory_prune({.keep_last = 2});
  EXPECT_EQ(plan["dry_run"], true);
  EXPECT_EQ(plan["candidates"], 1);
  EXPECT_TRUE(plan["deleted"].is_null());
  EXPECT_EQ(plan["protected_durable"], 1);
  EXPECT_EQ(plan["kept_by_keep_last"], 1);
  EXPECT_EQ(sample(plan), std::vector<std::string>{c});
  (void)a;
  (void)b;
}

TEST_F(MaintenanceTest, AgeCutoffAndRecencySlots) {
  days_ago(40);
  const std::string old_p1 = ended("p");
  const std::string old_p2 = ended("p");  // newest of p, but 40 days old
  days_ago(10);
  const std::string recent_q1 = ended("q");
  const std::string recent_q2 = ended("q");
  now();
  Json plan = memory_prune({.older_than_days = 30, .keep_last = 1});
  EXPECT_EQ(sample(plan), std::vector<std::string>{old_p1});
  EXPECT_EQ(plan["kept_by_keep_last"], 2);  // old_p2 and recent_q2
  EXPECT_EQ(plan["protected_durable"], 0);  // recent_q1 survives uncounted
  (void)old_p2;
  (void)recent_q1;
  (void)recent_q2;
}

TEST_F(MaintenanceTest, DefaultPruneIsADryRunOverEveryEndedSession) {
  const std::string x = ended("x");
  const std::string y = ended("y", true);
  const std::string z = ended("z");
  Json plan = memory_prune();
  EXPECT_EQ(sample(plan), (std::vector<std::string>{x, z}));
  EXPECT_TRUE(plan["deleted"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 3);
  (void)y;
}

TEST_F(MaintenanceTest, SampleHoldsTheFirst100InPlanOrder) {
  for (int i = 0; i < 105; ++i) {
    tick();
    const std::string sid = session_start({.project_key = "bulk", .agent = "a"});
    session_end(sid);
  }
  Json plan = memory_prune({.dry_run = true});
  EXPECT_EQ(plan["candidates"], 105);
  ASSERT_EQ(plan["session_ids"].size(), 100u);
  // Most recently ended first.
  Json listed = memory_list("bulk", 100);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(plan["session_ids"][i], listed[i]["session_id"]);
}

TEST_F(MaintenanceTest, RealPruneKeepsFactsAndDropsTheirLinks) {
  const std::string sid = session_start({.project_key = "p", .agent = "a"});
  memory_checkpoint({.session_id = sid, .durable_facts = Json::array({"Keep me"})});
  const std::string other = session_start({.project_key = "p", .agent = "a"});
  memory_checkpoint({.session_id = other, .durable_facts = Json::array({"Keep me"})});
  // Make the first session prunable: its checkpoint stops asserting facts, but
  // its provenance link stays until the prune removes the checkpoint.
  raw().run("UPDATE checkpoints SET durable_facts = NULL WHERE session_id = ?", sid);
  session_end(sid);
  Json result = memory_prune({.dry_run = false});
  EXPECT_EQ(result["dry_run"], false);
  EXPECT_EQ(result["deleted"], 1);
  EXPECT_EQ(count("SELECT source_count FROM facts WHERE text = 'Keep me'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_sources"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(MaintenanceTest, FailedDeletionLeavesEverything) {
  ended("p");
  ended("p");
  raw().exec(
      "CREATE TRIGGER no_delete BEFORE DELETE ON sessions BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(memory_prune({.dry_run = false}), sqlite::Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 2);
  EXPECT_FALSE(detail::get_db().in_transaction());
}

TEST(MemoryPrunePlan, WalksRowsOnce) {
  using detail::PruneCandidate;
  const std::vector<PruneCandidate> rows = {
      {"a", "p", "2026-01-05", "2026-01-06", false},
      {"b", "p", "2026-01-03", "", false},  // ended_at empty: started_at is its activity
      {"c", "q", "2026-01-01", "2026-01-02", true},
      {"d", "q", "2026-01-01", "2026-01-01", false},
  };
  detail::PrunePlan none = detail::plan_prune(rows, 0, std::nullopt);
  EXPECT_EQ(none.targets, (std::vector<std::string>{"a", "b", "d"}));
  detail::PrunePlan cut = detail::plan_prune(rows, 1, std::string("2026-01-02"));
  EXPECT_EQ(cut.targets, (std::vector<std::string>{"d"}));
  EXPECT_EQ(cut.kept_by_keep_last, 1);
  EXPECT_EQ(cut.protected_durable, 1);
  detail::PrunePlan age = detail::plan_prune(rows, 0, std::string("2026-01-03"));
  EXPECT_EQ(age.targets, (std::vector<std::string>{"d"}));
}

}  // namespace
}  // namespace kestrova::memory
