#include "kestrova/base/sqlite.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace kestrova::sqlite {
namespace {

TEST(Sqlite, BindsByIndexAndNameAndReadsRows) {
  Connection db(":memory:");
  db.exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB, e TEXT)");
  Statement ins = db.prepare("INSERT INTO t VALUES (:a, :b, ?3, @d, $e)");
  ins.bind(":a", 7)
      .bind(":b", "it's; DROP TABLE t")
      .bind(3, 2.5)
      .bind("@d", Blob{std::string("\0x", 2)});
  ins.bind("$e", std::optional<std::string>());
  EXPECT_EQ(ins.run(), 1);
  EXPECT_THROW(ins.parameter_index(":nope"), Error);

  Statement sel = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.int64("a"), 7);
  EXPECT_EQ(sel.text(1), "it's; DROP TABLE t");
  EXPECT_DOUBLE_EQ(sel.real("c"), 2.5);
  EXPECT_EQ(sel.blob("d").bytes, std::string("\0x", 2));
  EXPECT_TRUE(sel.is_null("e"));
  EXPECT_EQ(sel.opt_text("e"), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(sel.value(4)));
  EXPECT_THROW(sel.column_index("zz"), Error);
  EXPECT_FALSE(sel.step());
}

TEST(Sqlite, TransactionsRollBackOnError) {
  Connection db(":memory:");
  db.exec("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  EXPECT_THROW(transaction(db,
                           [&] {
                             db.run("INSERT INTO t VALUES (1)");
                             db.run("INSERT INTO t VALUES (1)");  // constraint
                           }),
               Error);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(as_int64(*db.scalar("SELECT COUNT(*) FROM t")), 0);
  try {
    db.run("INSERT INTO t VALUES (2)");
    db.run("INSERT INTO t VALUES (2)");
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind_name(), "IntegrityError");
  }
  {
    TransactionGuard guard(db);
    db.run("INSERT INTO t VALUES (3)");
  }  // not committed: rolled back
  EXPECT_EQ(as_int64(*db.scalar("SELECT COUNT(*) FROM t WHERE x = 3")), 0);
  int value = transaction(db, [&] { return db.run("INSERT INTO t VALUES (4)"); });
  EXPECT_EQ(value, 1);
}

TEST(Sqlite, ScalarFunctions) {
  Connection db(":memory:");
  db.create_function("twice", 1, true, [](const std::vector<Value>& args) -> Value {
    if (auto i = as_int64(args[0])) return *i * 2;
    throw kestrova::InvalidArgument("twice wants an integer");
  });
  EXPECT_EQ(as_int64(*db.scalar("SELECT twice(?)", 21)), 42);
  try {
    db.scalar("SELECT twice('x')");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "twice wants an integer");
  }
}

TEST(Sqlite, BusyWriterGivesABusyError) {
  kestrova::testing::TempDirectory dir;
  OpenOptions quick;
  quick.busy_timeout_ms = 20;
  Connection a(dir / "x.db");
  a.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x)");
  Connection b(dir / "x.db", quick);
  a.exec("BEGIN IMMEDIATE");
  try {
    b.exec("BEGIN IMMEDIATE");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_busy());
    EXPECT_STREQ(e.what(), "database is locked");
  }
  a.exec("COMMIT");
  b.exec("BEGIN IMMEDIATE; COMMIT");
}

TEST(Sqlite, CachedStatementsComeBackResetAndSurviveTheirConnection) {
  Connection db(":memory:");
  db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const char* sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    CachedStatement st = db.cached(sql);
    first = st->handle();
    st->bind(1, 2);
    ASSERT_TRUE(st->step());  // left mid-way on purpose
    EXPECT_EQ(st->int64(0), 2);
    // A second lease of the same SQL while the first is out is its own statement.
    CachedStatement other = db.cached(sql);
    EXPECT_NE(other->handle(), first);
    other->bind(1, 3);
    ASSERT_TRUE(other->step());
    EXPECT_EQ(other->int64(0), 3);
  }
  CachedStatement again = db.cached(sql);
  EXPECT_EQ(again->handle(), first);  // the last one returned is lent first
  // Reset and unbound: NULL matches nothing, a fresh bind starts from the top.
  EXPECT_FALSE(again->step());
  again->reset();
  again->bind(1, 1);
  ASSERT_TRUE(again->step());
  EXPECT_EQ(again->int64(0), 1);

  CachedStatement outliving = db.cached("SELECT 1");
  db.close();
  EXPECT_THROW(db.cached("SELECT 1"), Error);
}  // `outliving` and `again` end after their connection closed

}  // namespace
}  // namespace kestrova::sqlite
