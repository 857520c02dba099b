// Validators, digests, state files and budgets of standalone sessions.
#include "kestrova/standalone/state.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "kestrova/base/errors.hpp"
#include "standalone/standalone_fixture.hpp"
#include "support/temp_home.hpp"

namespace kestrova::standalone {
namespace {

using kestrova::testing::read_text;
using kestrova::testing::write_text;
using testing::error_of;
using testing::StandaloneTest;

TEST(StandaloneValidate, AdapterAndExternalIdFollowTheFirstFailingRule) {
  const std::string a128(128, 'a');
  struct Case {
    Json value;
    std::string adapter_error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"codex", ""},
      {a128, ""},
      {a128 + "a", "adapter must be a non-empty string up to 128 characters"},
      {"", "adapter must be a non-empty string up to 128 characters"},
      {7, "adapter must be a non-empty string up to 128 characters"},
      {" codex", "adapter must not contain whitespace"},
      {"co dex", "adapter must not contain whitespace"},
      {"co\u00a0dex", "adapter must not contain whitespace"},
      {"co\u3000dex", "adapter must not contain whitespace"},
      {"co\u200bdex", ""},
      {std::string("a\0b", 3), "adapter must not contain control characters"},
      {"a\x1f"
       "b",
       "adapter must not contain whitespace"},
      {"a\x7f"
       "b",
       ""},
      {"a.b", ""},
      {"a..b", "adapter must not contain path separators"},
      {"../x", "adapter must not contain path separators"},
      {"a/b", "adapter must not contain path separators"},
      {"a\\b", "adapter must not contain path separators"},
      {"a b/c", "adapter must not contain whitespace"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of<InvalidArgument>([&] { validate_adapter(c.value); });
    EXPECT_EQ(got, c.adapter_error.empty() ? "<no error>" : c.adapter_error) << c.value.dump();
  }
  EXPECT_EQ(error_of<InvalidArgument>([] { validate_external_session_id(std::string(256, 'x')); }),
            "<no error>");
  EXPECT_EQ(error_of<InvalidArgument>([] { validate_external_session_id(std::string(257, 'x')); }),
            "external_session_id must be a non-empty string up to 256 characters");
  EXPECT_EQ(error_of<InvalidArgument>([] { validate_external_session_id("a\tb"); }),
            "external_session_id must not contain whitespace");
}

TEST(StandaloneIds, DigestLockNameAndTerminalIdAreFixedByTheirInputs) {
  EXPECT_EQ(session_digest("codex", "abc"),
            "0500ad38d366d7c1f7bc8f7e7e1b03a54410aa6385e15f10d1077c0038867dc2");
  EXPECT_NE(session_digest("abc", "codex"), session_digest("codex", "abc"));
  EXPECT_EQ(lock_name(session_digest("codex", "abc")).size(), 83u);
}

TEST(StandaloneBudget, DeadlinesRemainingTimeAndTheBudgetCheck) {
  double clock = 100.0;
  set_monotonic_clock([&] { return clock; });
  const char* refusal = "timeout_seconds must be a non-negative number or None";
  for (const Json& bad :
       {Json(-1), Json(-0.5), Json(std::nan("")), Json(std::numeric_limits<double>::infinity()),
        Json(true), Json(false), Json("5")}) {
    EXPECT_EQ(error_of<InvalidArgument>([&] { operation_deadline(bad); }), refusal) << bad.dump();
  }
  EXPECT_FALSE(operation_deadline(nullptr).has_value());
  EXPECT_DOUBLE_EQ(*operation_deadline(0), 100.0);
  EXPECT_DOUBLE_EQ(*operation_deadline(1.5), 101.5);
  EXPECT_DOUBLE_EQ(remaining_timeout(std::nullopt, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(remaining_timeout(110.0, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(remaining_timeout(90.0, 1.0), 0.0);
  EXPECT_EQ(remaining_db_timeout_ms(std::nullopt), 500);
  EXPECT_EQ(remaining_db_timeout_ms(105.0), 500);
  EXPECT_EQ(remaining_db_timeout_ms(100.2346), 234);
  EXPECT_EQ(remaining_db_timeout_ms(99.0), 0);
  EXPECT_NO_THROW(require_budget(std::nullopt));
  EXPECT_NO_THROW(require_budget(100.5));
  EXPECT_EQ(error_of<LockTimeout>([] { require_budget(100.0); }),
            "standalone lifecycle operation deadline exhausted");
  set_monotonic_clock({});
}

TEST_F(StandaloneTest, LoadingTurnsEveryDefectButBadBytesIntoNone) {
  const stdfs::path path = state_path(session_digest("codex", "abc"));
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(load_state(path).has_value());  // missing
  for (const char* content : {"", "  \n", "\xEF\xBB\xBF{}", "{", "[]", "null", "\"x\""}) {
    write_text(path, content);
    EXPECT_FALSE(load_state(path).has_value()) << content;
  }
  write_text(path, "{}");
  EXPECT_EQ(*load_state(path), Json::object());
  write_text(path, "\xff");
  EXPECT_THROW(load_state(path), DecodeError);
  stdfs::remove(path);
  stdfs::create_directory(path);
  EXPECT_FALSE(load_state(path).has_value());
}

TEST_F(StandaloneTest, SavingIsCompactKeepsNonAsciiAndReadsBackEqual) {
  const stdfs::path path = state_path(session_digest("codex", "abc"));
  Json state = Json::object();
  state["adapter"] = "codex";
  state["goal"] = "caf\u00e9 \"x\"\n";
  state["n"] = 3;
  state["extra"] = nullptr;
  save_state(path, state);
  EXPECT_EQ(read_text(path),
            "{\"adapter\":\"codex\",\"goal\":\"caf\u00e9 \\\"x\\\"\\n\",\"n\":3,"
            "\"extra\":null}");
  EXPECT_EQ(*load_state(path), state);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StandaloneRecord, IdentityAndResumableTests) {
  EXPECT_TRUE(
      state_matches(Json{{"adapter", "codex"}, {"external_session_id", "x"}}, "codex", "x"));
  EXPECT_FALSE(state_matches(Json{{"external_session_id", "x"}}, "codex", "x"));
  EXPECT_FALSE(
      state_matches(Json{{"adapter", "Codex"}, {"external_session_id", "x"}}, "codex", "x"));
  EXPECT_TRUE(is_resumable(Json{{"lifecycle_state", "active"}, {"memory_session_id", "0123"}}));
  EXPECT_FALSE(
      is_resumable(Json{{"lifecycle_state", "finalizing"}, {"memory_session_id", "0123"}}));
  EXPECT_FALSE(is_resumable(Json{{"lifecycle_state", "active"}, {"memory_session_id", ""}}));
  EXPECT_FALSE(is_resumable(Json{{"lifecycle_state", "active"}, {"memory_session_id", nullptr}}));
  EXPECT_FALSE(is_resumable(Json{{"lifecycle_state", "active"}}));
}

}  // namespace
}  // namespace kestrova::standalone
