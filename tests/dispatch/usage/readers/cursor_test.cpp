// The Cursor reader against a real state.vscdb and a loopback dashboard service.
#include "kestrova/dispatch/usage/readers/cursor.hpp"

#include "dispatch/usage/readers/readers_fixture.hpp"
#include "kestrova/base/sqlite.hpp"

namespace {

using namespace kestrova::dispatch::usage::readers;
using kestrova::testing::Reply;
namespace json = kestrova::json;
namespace sqlite = kestrova::sqlite;

constexpr const char* kUsagePath = "/aiserver.v1.DashboardService/GetCurrentPeriodUsage";
constexpr const char* kKey = "cursorAuth/accessToken";

class CursorTest : public kestrova::testing::ReadersTest {
 protected:
  stdfs::path db() { return user(".config/Cursor/User/globalStorage/state.vscdb"); }
  CursorOptions options() {
    CursorOptions o;
    o.loopback_origin = server_.url();
    o.request_timeout_seconds = request_limit();
    o.enabled = true;
    o.busy_timeout_ms = 0;
    return o;
  }
  // A fresh state database holding `value` under the token key (none: no row).
  void write_db(const std::optional<sqlite::Value>& value, bool with_table = true) {
    stdfs::remove(db());
    stdfs::create_directories(db().parent_path());
    sqlite::Connection c(db());
    if (!with_table) {
      c.exec("CREATE TABLE other (x)");
      return;
    }
    c.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    c.run("INSERT INTO ItemTable VALUES ('other', 'x')");
    if (value) c.run("INSERT INTO ItemTable VALUES (?, ?)", kKey, *value);
  }
};

TEST_F(CursorTest, DatabasesAndRepliesGiveWindowsOrTheExactReason) {
  const std::string two =
      R"({"planUsage": {"autoPercentUsed": 12.5, "totalPercentUsed": 40}, "billingCycleEnd": "1772370000000"})";
  enum Db { kNone, kText, kBytes, kNull, kNoRow, kBlank, kNotDb, kNoTable, kBadBytes, kLocked };
  struct Case {
    const char* name;
    Db db;
    Reply usage;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {"no database", kNone, {}, "cursor auth source missing", 0},
      {"text token",
       kText,
       {200, two},
       "primary 12.5 2026-03-01T13:00:00Z | weekly 40 2026-03-01T13:00:00Z",
       1},
      {"bytes with a newline",
       kBytes,
       {200, two},
       "primary 12.5 2026-03-01T13:00:00Z | weekly 40 2026-03-01T13:00:00Z",
       1},
      {"null value", kNull, {}, "cursor credentials unavailable", 0},
      {"no row", kNoRow, {}, "cursor credentials unavailable", 0},
      {"blank value", kBlank, {}, "cursor credentials unavailable", 0},
      {"not a database", kNotDb, {}, "cursor usage data malformed", 0},
      {"no ItemTable", kNoTable, {}, "cursor usage data malformed", 0},
      {"bytes not utf-8", kBadBytes, {}, "cursor usage data malformed", 0},
      {"locked by Cursor", kLocked, {}, "cursor usage data malformed", 0},
      {"only total", kText, {200, R"({"planUsage": {"totalPercentUsed": "40"}})"}, "primary 40", 1},
      {"auto over 100",
       kText,
       {200, R"({"planUsage": {"autoPercentUsed": 150}})"},
       "cursor usage data malformed",
       1},
      {"planUsage null", kText, {200, R"({"planUsage": null})"}, "cursor usage data malformed", 1},
      {"401", kText, {401}, "cursor credentials unauthenticated", 1},
      {"403", kText, {403}, "cursor credentials unauthenticated", 1},
      {"400", kText, {400}, "cursor provider request failed", 1},
      {"429", kText, {429}, "cursor provider request failed", 1},
      {"500", kText, {500}, "cursor provider request failed", 1},
      {"redirect", kText, {308, "", false, "/elsewhere"}, "cursor provider request failed", 1},
      {"1 000 000 bytes",
       kText,
       {200, kestrova::testing::padded_object(two, 1000000)},
       "primary 12.5 2026-03-01T13:00:00Z | weekly 40 2026-03-01T13:00:00Z",
       1},
      {"1 000 001 bytes",
       kText,
       {200, std::string(1000001, ' ')},
       "cursor provider request failed",
       1},
      {"slow", kText, {200, two, true}, "cursor provider request failed", 1},
      {"not json", kText, {200, "nope"}, "cursor usage data malformed", 1},
      {"array", kText, {200, "[]"}, "cursor provider request failed", 1},
      {"not utf-8", kText, {200, kestrova::testing::not_utf8()}, "cursor usage data malformed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    std::optional<sqlite::Connection> holder;
    switch (c.db) {
      case kNone:
        stdfs::remove(db());
        break;
      case kText:
        write_db(sqlite::Value(std::string("tok")));
        break;
      case kBytes:
        write_db(sqlite::Value(sqlite::Blob{"tok\n"}));
        break;
      case kNull:
        write_db(sqlite::Value());
        break;
      case kNoRow:
        write_db(std::nullopt);
        break;
      case kBlank:
        write_db(sqlite::Value(std::string(" \n")));
        break;
      case kNotDb:
        stdfs::remove(db());
        kestrova::testing::write_text(db(), std::string(600, 'x'));
        break;
      case kNoTable:
        write_db(std::nullopt, false);
        break;
      case kBadBytes:
        write_db(sqlite::Value(sqlite::Blob{"\xff"}));
        break;
      case kLocked:
        write_db(sqlite::Value(std::string("tok")));
        holder.emplace(db());
        holder->exec("BEGIN EXCLUSIVE");
        break;
    }
    serve("POST", kUsagePath, c.usage);
    auto result = CursorOAuthUsageReader(options()).read();
    EXPECT_EQ(summary(result), c.expected);
    EXPECT_EQ(result.provider, "cursor");
    EXPECT_EQ(result.account_scope, "cursor:default");
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
      EXPECT_EQ(r.header("Connect-Protocol-Version"), "1");
      EXPECT_EQ(r.body, "{}");
    }
    if (holder) holder->exec("ROLLBACK");
  }
}

TEST_F(CursorTest, TheSwitchAndTheDatabaseLocations) {
  write_db(sqlite::Value(std::string("tok")));
  serve("POST", kUsagePath, {200, R"({"planUsage": {"totalPercentUsed": 1}})"});
  CursorOptions o = options();
  o.enabled.reset();
  // No switch in agents.json: off, and nothing is opened or asked.
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()),
            "cursor reader not enabled (set usage.readers.cursor)");
  home().write("dispatch/agents.json", R"({"usage": {"readers": {"cursor": true}}})");
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()), "primary 1");
  o.enabled = false;
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()),
            "cursor reader not enabled (set usage.readers.cursor)");
  o.enabled.reset();
  home().write("dispatch/agents.json", "{");
  EXPECT_THROW(CursorOAuthUsageReader(o).read(), kestrova::InvalidArgument);
  EXPECT_EQ(server_.requests().size(), 1u);

  // APPDATA of blanks: the Linux place, then the macOS one.
  o = options();
  home().set_env("APPDATA", "  ");
  home().install_settings();
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()), "primary 1");
  stdfs::remove(db());
  kestrova::testing::write_text(
      user("Library/Application Support/Cursor/User/globalStorage/state.vscdb"), "");
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()), "cursor usage data malformed");
  home().set_env("APPDATA", user("AppData").string());
  home().install_settings();
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()), "cursor auth source missing");

  // A token loader stands in for the database.
  o.token_loader = [] { return std::optional<json::Json>(json::Json("  ")); };
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()), "cursor credentials unavailable");
  o.token_loader = [] { return std::optional<json::Json>(json::Json("a\r\nb")); };
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()), "cursor usage data malformed");
  o.request_timeout_seconds = json::Json("soon");
  o.token_loader = [] { return std::optional<json::Json>(json::Json("tok")); };
  EXPECT_EQ(summary(CursorOAuthUsageReader(o).read()), "cursor usage data malformed");
}

}  // namespace
