#include "kestrova/memory/sessions.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/memory/validate.hpp"
#include "memory_fixture.hpp"

namespace kestrova::memory {
namespace {

using testing::error_of;
using testing::MemoryTest;

class SessionsTest : public MemoryTest {
 protected:
  std::optional<std::string> session_col(const std::string& sid, const std::string& col) {
    sqlite::Connection c = raw();
    sqlite::Statement st = c.prepare("SELECT " + col + " FROM sessions WHERE session_id = ?");
    st.bind(1, sid);
    EXPECT_TRUE(st.step());
    return st.opt_text(0);
  }
  std::int64_t fact_count(const std::string& text, const char* col = "source_count") {
    sqlite::Connection c = raw();
    auto v = c.scalar(std::string("SELECT ") + col + " FROM facts WHERE text = ?", text);
    return v ? sqlite::as_int64(*v).value_or(-1) : -1;
  }
};

TEST_F(SessionsTest, StartStoresValidatedRow) {
  const std::string sid = session_start({.project_key = "demo", .agent = "codex"});
  EXPECT_TRUE(detail::is_hex_id(sid));
  EXPECT_EQ(session_col(sid, "status"), "active");
  EXPECT_TRUE(session_col(sid, "started_at").has_value());
  for (const char* col : {"ended_at", "workspace", "branch", "goal"}) {
    EXPECT_EQ(session_col(sid, col), std::nullopt) << col;
  }
  const std::string sid2 = session_start({.project_key = "demo",
                                          .agent = "codex",
                                          .workspace = "",
                                          .goal = "use Bearer " + std::string(20, 'z')});
  EXPECT_EQ(session_col(sid2, "workspace"), "");
  EXPECT_EQ(session_col(sid2, "goal"), "use Bearer [REDACTED]");
}

TEST_F(SessionsTest, StartValidationStoresNothing) {
  EXPECT_EQ(error_of([] { session_start({.project_key = " demo", .agent = "codex"}); }),
            "project_key must not contain surrounding whitespace or control characters");
  EXPECT_EQ(
      error_of([] {
        session_start({.project_key = "demo", .agent = "a", .goal = std::string(100001, 'g')});
      }),
      "goal must be at most 100000 characters");
  EXPECT_EQ(error_of([] { session_start({.project_key = "demo", .agent = nullptr}); }),
            "agent must be a non-empty string up to 128 characters");
  EXPECT_FALSE(stdfs::exists(db_path()));
}

TEST_F(SessionsTest, CheckpointStatusAndFields) {
  const std::string sid = session_start({.project_key = "demo", .agent = "codex"});
  const std::string bare = memory_checkpoint({.session_id = sid});
  {
    sqlite::Connection c = raw();
    auto nulls = c.scalar(
        "SELECT (status IS NULL) + (decisions IS NULL) + (files_changed IS NULL) + "
        "(tests IS NULL) + (pending IS NULL) + (blockers IS NULL) + (durable_facts IS NULL) "
        "FROM checkpoints WHERE checkpoint_id = ?",
        bare);
    EXPECT_EQ(sqlite::as_int64(*nulls), 7);
  }
  EXPECT_EQ(session_col(sid, "status"), "active");
  memory_checkpoint({.session_id = sid, .status = "testing", .tests = Json::array({"ok"})});
  EXPECT_EQ(session_col(sid, "status"), "testing");
  memory_checkpoint({.session_id = sid, .status = ""});
  EXPECT_EQ(session_col(sid, "status"), "");
}

TEST_F(SessionsTest, CheckpointRefusals) {
  const std::string sid = session_start({.project_key = "demo", .agent = "codex"});
  const std::string unknown(32, 'e');
  EXPECT_EQ(error_of([&] { memory_checkpoint({.session_id = unknown}); }),
            "Unknown session " + unknown);
  // The structured fields are checked before the checkpoint id.
  EXPECT_EQ(error_of([&] {
              memory_checkpoint({.session_id = sid, .decisions = 5, .checkpoint_id = "ABC"});
            }),
            "decisions must be a string, list, or object");
  EXPECT_EQ(error_of([&] {
              memory_checkpoint({.session_id = sid, .checkpoint_id = std::string(32, 'A')});
            }),
            "checkpoint_id must be a 32-character lowercase hex identifier");
  session_end(sid);
  EXPECT_EQ(error_of([&] { memory_checkpoint({.session_id = sid}); }),
            "Session " + sid + " has already ended");
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 0);
}

TEST_F(SessionsTest, RepeatedCheckpointIdIsIdempotent) {
  const std::string sid = session_start({.project_key = "demo", .agent = "codex"});
  const std::string other = session_start({.project_key = "demo", .agent = "codex"});
  const std::string cid(32, 'c');
  EXPECT_EQ(memory_checkpoint({.session_id = sid,
                               .status = "first",
                               .durable_facts = Json::array({"Use X"}),
                               .checkpoint_id = cid}),
            cid);
  EXPECT_EQ(memory_checkpoint({.session_id = sid,
                               .status = "again",
                               .durable_facts = Json::array({"Use Y"}),
                               .checkpoint_id = cid}),
            cid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 1);
  EXPECT_EQ(fact_count("Use X"), 1);
  EXPECT_EQ(session_col(sid, "status"), "again");
  EXPECT_EQ(error_of([&] { memory_checkpoint({.session_id = other, .checkpoint_id = cid}); }),
            "checkpoint_id " + cid + " already belongs to another session");

  session_end(sid, "done");
  EXPECT_EQ(memory_checkpoint({.session_id = sid, .status = "late", .checkpoint_id = cid}), cid);
  EXPECT_EQ(session_col(sid, "status"), "done");
}

TEST_F(SessionsTest, DurableFactsBecomeProjectFacts) {
  const std::string a = session_start({.project_key = "p", .agent = "codex"});
  const std::string b = session_start({.project_key = "p", .agent = "codex"});
  const std::string q = session_start({.project_key = "q", .agent = "codex"});
  memory_checkpoint({.session_id = a,
                     .durable_facts = Json::array({"Use X", "Use X", "  Use X\n", "", nullptr})});
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 1);
  EXPECT_EQ(fact_count("Use X"), 1);
  const std::string first_seen = *[&] {
    sqlite::Connection c = raw();
    return sqlite::as_text(*c.scalar("SELECT first_seen FROM facts"));
  }();

  memory_checkpoint({.session_id = b, .durable_facts = Json::array({"Use X"})});
  memory_checkpoint({.session_id = q, .durable_facts = Json::array({"Use X"})});
  EXPECT_EQ(count("SELECT source_count FROM facts WHERE project_key = 'p'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 2);
  {
    sqlite::Connection c = raw();
    EXPECT_EQ(sqlite::as_text(*c.scalar("SELECT first_seen FROM facts WHERE project_key = 'p'")),
              first_seen);
  }

  // An object is one fact: sorted keys, ", " and ": "; a single text is trimmed.
  Json obj = Json::object();
  obj["z"] = 1;
  obj["a"] = Json::array({"é", true});
  memory_checkpoint({.session_id = a, .durable_facts = obj});
  EXPECT_EQ(fact_count("{\"a\": [\"é\", true], \"z\": 1}"), 1);
  memory_checkpoint({.session_id = a, .durable_facts = "  lone fact  "});
  EXPECT_EQ(fact_count("lone fact"), 1);
}

TEST_F(SessionsTest, SupersededFactLinksBoth) {
  const std::string sid = session_start({.project_key = "p", .agent = "codex"});
  memory_checkpoint({.session_id = sid, .durable_facts = Json::array({"Old"})});
  raw().exec(
      "INSERT INTO facts (fact_id, project_key, text, first_seen, is_generated) VALUES "
      "('" +
      std::string(32, 'f') +
      "', 'p', 'New', '2026-01-01T00:00:00+00:00', 1);"
      "UPDATE facts SET superseded_by = '" +
      std::string(32, 'f') + "' WHERE text = 'Old';");
  memory_checkpoint({.session_id = sid, .durable_facts = Json::array({"Old"})});
  EXPECT_EQ(fact_count("Old"), 2);
  EXPECT_EQ(fact_count("New"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_sources"), 3);
}

TEST_F(SessionsTest, FailedCheckpointLeavesNothing) {
  const std::string sid = session_start({.project_key = "p", .agent = "codex"});
  // A trigger makes the fact recording fail after the checkpoint row and the
  // status change were written inside the transaction.
  raw().exec(
      "CREATE TRIGGER boom BEFORE INSERT ON fact_sources BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END;");
  EXPECT_THROW(memory_checkpoint(
                   {.session_id = sid, .status = "changed", .durable_facts = Json::array({"F"})}),
               sqlite::Error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 0);
  EXPECT_EQ(session_col(sid, "status"), "active");
  EXPECT_FALSE(detail::get_db().in_transaction());
}

TEST_F(SessionsTest, EndingTwiceKeepsTheFirstEnd) {
  const std::string sid = session_start({.project_key = "p", .agent = "codex"});
  session_end(sid);
  EXPECT_EQ(session_col(sid, "status"), "completed");
  const auto ended_at = session_col(sid, "ended_at");
  ASSERT_TRUE(ended_at.has_value());
  session_end(sid, "failed");
  EXPECT_EQ(session_col(sid, "status"), "completed");
  EXPECT_EQ(session_col(sid, "ended_at"), ended_at);

  EXPECT_EQ(error_of([&] { session_end(std::string(32, 'd')); }),
            "Unknown session " + std::string(32, 'd'));
  const std::string open = session_start({.project_key = "p", .agent = "codex"});
  EXPECT_EQ(error_of([&] { session_end(open, " done"); }),
            "status must not contain surrounding whitespace or control characters");
  EXPECT_EQ(error_of([&] { session_end(open, nullptr); }),
            "status must be a non-empty string up to 128 characters");
  memory_checkpoint({.session_id = open, .status = " done"});  // fine as a checkpoint status
}

TEST_F(SessionsTest, CheckpointAndEndRacingSerialise) {
  for (int round = 0; round < 10; ++round) {
    const std::string sid = session_start({.project_key = "race", .agent = "codex"});
    std::atomic<bool> go{false};
    std::string checkpoint_error;
    std::thread writer([&] {
      while (!go) std::this_thread::yield();
      try {
        memory_checkpoint({.session_id = sid, .durable_facts = Json::array({"R"})});
      } catch (const InvalidArgument& e) {
        checkpoint_error = e.what();
      }
      detail::close_local_db();
    });
    std::thread ender([&] {
      while (!go) std::this_thread::yield();
      session_end(sid);
      detail::close_local_db();
    });
    go = true;
    writer.join();
    ender.join();
    const std::int64_t rows =
        count("SELECT COUNT(*) FROM checkpoints WHERE session_id = '" + sid + "'");
    if (checkpoint_error.empty()) {
      EXPECT_EQ(rows, 1);
    } else {
      EXPECT_EQ(checkpoint_error, "Session " + sid + " has already ended");
      EXPECT_EQ(rows, 0);
    }
    EXPECT_TRUE(session_col(sid, "ended_at").has_value());
  }
}

TEST(MemoryFactTexts, ItemsAndOrder) {
  Json v =
      Json::parse(R"(["b", 1, 1.0, " b ", {"y": 2, "x": 1}, {"x": 1, "y": 2}, [3], null, ""])");
  EXPECT_EQ(detail::fact_texts(v),
            (std::vector<std::string>{"b", "1", "1.0", "{\"x\": 1, \"y\": 2}", "[3]"}));
  EXPECT_TRUE(detail::fact_texts(nullptr).empty());
  EXPECT_EQ(detail::fact_texts(true), std::vector<std::string>{"true"});
}

}  // namespace
}  // namespace kestrova::memory
