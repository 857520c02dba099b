#include "kestrova/coordination/action_ledger.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/standalone/state.hpp"
#include "support/temp_home.hpp"

namespace kestrova::coordination {
namespace {

namespace detail = ledger_detail;
using testing::read_text;
using testing::write_text;

const std::string A(32, 'a'), B(32, 'b'), C(32, 'c'), M(32, 'e'), T(64, 'f');

std::string row_line(const std::string& timestamp, const std::string& summary) {
  return json::dump(Json{{"timestamp", timestamp},
                         {"agent", "codex"},
                         {"kind", "git push"},
                         {"summary", summary},
                         {"target", ""}},
                    json::jsonl()) +
         "\n";
}

std::vector<std::string> summaries(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(r["summary"].get<std::string>());
  return out;
}

class Ledger : public testing::HomeTest {
 protected:
  std::filesystem::path file(const std::string& name) { return detail::directory() / name; }
  bool exists(const std::string& name) { return std::filesystem::exists(file(name)); }
  Json record(const std::string& task, const std::string& summary) {
    return record_action(task, "codex", "git push", summary, "");
  }
  testing::ScopedEnv env_;
};

TEST_F(Ledger, TaskIdsAreThirtyTwoOrSixtyFourLowercaseHexDigits) {
  for (const std::string& ok : {A, T}) EXPECT_EQ(task_id(ok), ok);
  for (const Json& bad :
       {Json(std::string(31, 'a')), Json(std::string(33, 'a')), Json(std::string(48, 'a')),
        Json(std::string(65, 'a')), Json(std::string(32, 'A')), Json(std::string(32, 'g')),
        Json(A + "\n"), Json(" " + A), Json(32), Json(nullptr)}) {
    try {
      task_id(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), "task_id must be a memory session ID or lifecycle digest");
    }
  }
}

TEST_F(Ledger, RowsAreCheckedBeforeTheLedgerIsTouchedAndReturnedAsStored) {
  EXPECT_THROW(record_action(A, 5, "", "x", ""), InvalidArgument);
  try {
    record_action(A, "codex", " \n ", "x", "");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "kind and summary must not be empty");
  }
  EXPECT_FALSE(exists(A + ".jsonl"));
  Json row = record_action(A, "codex", "git push", "pushed", "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "agent", "kind", "summary", "target"}));
  EXPECT_EQ(read_actions(A), std::vector<Json>{row});
  EXPECT_TRUE(read_actions(B).empty());
  EXPECT_FALSE(exists(B + ".jsonl"));
}

TEST_F(Ledger, TheCapRewritesTheNewestRowsEscapingWhatAppendsKeptRaw) {
  std::string text;
  for (int i = 0; i < 199; ++i)
    text += row_line("2026-01-01T00:00:00+00:00", "r" + std::to_string(i));
  write_text(file(A + ".jsonl"), text);
  record(A, "caf\u00e9");
  EXPECT_NE(read_text(file(A + ".jsonl")).find("caf\u00e9"), std::string::npos);
  EXPECT_EQ(read_actions(A).size(), 200u);
  record(A, "last");
  const std::vector<Json> rows = read_actions(A);
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front()["summary"], "r1");
  EXPECT_EQ(rows[198]["summary"], "caf\u00e9");
  EXPECT_EQ(rows.back()["summary"], "last");
  EXPECT_NE(read_text(file(A + ".jsonl")).find("caf\\u00e9"), std::string::npos);
}

TEST_F(Ledger, ATornFinalLineIsSkippedAndCutBeforeTheNextAppend) {
  const std::string whole = row_line("2026-01-01T00:00:00+00:00", "one");
  write_text(file(A + ".jsonl"), whole + "{\"timestamp\": \"2026-01-01T00:0");
  EXPECT_EQ(summaries(read_actions(A)), std::vector<std::string>{"one"});
  record(A, "two");
  const std::string after = read_text(file(A + ".jsonl"));
  EXPECT_EQ(after.substr(0, whole.size()), whole);
  EXPECT_EQ(after.find("2026-01-01T00:0\""), std::string::npos);  // the torn bytes are gone
  EXPECT_EQ(summaries(read_actions(A)), (std::vector<std::string>{"one", "two"}));
  // A damaged line that is not the last one still fails every use of the ledger.
  write_text(file(B + ".jsonl"), whole + "\n" + whole);
  EXPECT_THROW(read_actions(B), InvalidArgument);
  EXPECT_THROW(record(B, "x"), InvalidArgument);
  write_text(file(C + ".jsonl"), "{oops}\n" + whole);
  EXPECT_THROW(read_actions(C), JsonError);
  // The refusal names the ledger, its line and what to do about it.
  write_text(file(C + ".jsonl"), whole + "\n" + whole);
  try {
    record(C, "x");
    ADD_FAILURE() << "nothing thrown";
  } catch (const JsonError& e) {
    const std::string message = e.what();
    EXPECT_EQ(
        message.rfind(
            "The action ledger '" + file(C + ".jsonl").string() + "' is unreadable at line 2 (", 0),
        0u)
        << message;
    EXPECT_NE(message.find("); mend or remove that line, or move the file aside to start it again"),
              std::string::npos)
        << message;
  }
}

TEST_F(Ledger, BindingMergesByTimeAndLeavesAnAlias) {
  bind_task(A, B);
  EXPECT_EQ(read_text(file(B + ".jsonl")), "");
  EXPECT_EQ(read_text(file(A + ".task")), B + "\n");
  write_text(file(C + ".jsonl"), row_line("2026-01-02T00:00:00+00:00", "c-late") +
                                     row_line("2026-01-01T00:00:00+00:00", "c-early"));
  write_text(file(B + ".jsonl"), row_line("2026-01-02T00:00:00+00:00", "b-late"));
  bind_task(A, C);  // A's root is B: B's rows move, B becomes the alias
  EXPECT_EQ(read_text(file(A + ".task")), B + "\n");
  EXPECT_EQ(read_text(file(B + ".task")), C + "\n");
  EXPECT_FALSE(exists(B + ".jsonl"));
  EXPECT_EQ(summaries(read_actions(A)), (std::vector<std::string>{"c-early", "c-late", "b-late"}));
  const std::string before = read_text(file(C + ".jsonl"));
  bind_task(B, A);
  bind_task(A, C);
  EXPECT_EQ(read_text(file(C + ".jsonl")), before);
  record(A, "via alias");
  EXPECT_EQ(read_actions(C).back()["summary"], "via alias");
}

TEST_F(Ledger, ABindThatStoppedAfterRewritingTheTargetNeverDoublesRows) {
  // What a merge leaves when it fails after rewriting the target: the source's
  // rows in both ledgers and no alias yet.
  const std::string source = row_line("2026-01-01T00:00:00+00:00", "from-a");
  write_text(file(A + ".jsonl"), source);
  write_text(file(B + ".jsonl"), source + row_line("2026-01-03T00:00:00+00:00", "b"));
  bind_task(A, B);
  EXPECT_EQ(summaries(read_actions(B)), (std::vector<std::string>{"from-a", "b"}));
  EXPECT_FALSE(exists(A + ".jsonl"));
}

TEST_F(Ledger, HandWrittenAliasCyclesAndBadAliasesAreRefused) {
  write_text(file(A + ".task"), B + "\n");
  write_text(file(B + ".task"), "  " + A + "\n");
  for (const std::string& id : {A, B}) {
    try {
      read_actions(id);
      ADD_FAILURE();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), "action ledger task aliases contain a cycle");
    }
  }
  write_text(file(C + ".task"), std::string(32, 'D'));
  EXPECT_THROW(record(C, "x"), InvalidArgument);
}

TEST_F(Ledger, SessionTasksFollowTheEnvironmentHistoryAndMemorySession) {
  // The host sessions' lifecycle records, as the standalone store keeps them.
  auto record_state = [](const std::string& digest, const std::string& memory) {
    standalone::save_state(standalone::state_path(digest), Json{{"memory_session_id", memory}});
  };
  const std::string d1 = standalone::session_digest("claude", "s1");
  // Neither history nor state: the digest, and nothing written.
  EXPECT_EQ(session_task("claude", "s1"), d1);
  EXPECT_FALSE(exists(d1 + ".task"));
  EXPECT_FALSE(exists(d1 + ".jsonl"));
  // A memory session and no history: the memory session, the digest aliased to it.
  record_state(d1, M);
  EXPECT_EQ(session_task("claude", "s1"), M);
  EXPECT_EQ(read_text(file(d1 + ".task")), M + "\n");
  EXPECT_EQ(read_text(file(M + ".jsonl")), "");
  // A successor's task wins and binds both; later lookups keep it.
  const std::string d2 = standalone::session_digest("codex", "s2");
  write_text(file(d2 + ".jsonl"), row_line("2026-01-01T00:00:00+00:00", "old"));
  record_state(d2, A);
  env_.set(kTaskEnv, T);
  EXPECT_EQ(session_task("codex", "s2"), T);
  EXPECT_EQ(read_text(file(d2 + ".task")), T + "\n");
  EXPECT_EQ(read_text(file(A + ".task")), T + "\n");
  EXPECT_EQ(summaries(read_actions(T)), std::vector<std::string>{"old"});
  env_.set(kTaskEnv, "not-a-task");
  EXPECT_EQ(session_task("codex", "s2"), T);
  // A malformed task in the environment fails a session that has no alias yet.
  EXPECT_THROW(session_task("codex", "s3"), InvalidArgument);
  env_.set(kTaskEnv, "");
  // Its own history wins over a memory session that comes later.
  const std::string d4 = standalone::session_digest("codex", "s4");
  write_text(file(d4 + ".jsonl"), row_line("2026-01-01T00:00:00+00:00", "mine"));
  record_state(d4, C);
  EXPECT_EQ(session_task("codex", "s4"), d4);
  EXPECT_EQ(read_text(file(C + ".task")), d4 + "\n");
}

TEST(LedgerClean, FieldsLoseSecretsUrlsDetailAndExtraWhiteSpace) {
  const std::string abc600 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "abc ";
    return s;
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  line one\n\n  line   two \t", "line one line two"},
      {abc600, abc600.substr(0, 512)},
      {"a\x1c"
       "b\xc2\x85"
       "c\xe2\x80\xa8"
       "d",
       "a b c d"},
      {"sha " + std::string(32, 'a'), "sha [REDACTED]"},
      {"sha " + std::string(31, 'a'), "sha " + std::string(31, 'a')},
      {"\u00e9" + std::string(40, 'a'), "\u00e9" + std::string(40, 'a')},
      {"-" + std::string(40, 'a'), "-[REDACTED]"},
      {"opened https://github.com/acme/widgets-platform-service/pull/12345?x=1#frag",
       "opened https://github.[REDACTED]"},
      {"see https://user:pw@Example.COM:0443/a?q=secret", "see https://example.com:443/a"},
      {"curl -H 'Authorization: Basic abc123' https://x.io/p\nnext line",
       "curl -H '[REDACTED] next line"},
      {"AUTHORIZATION=xyz rest", "[REDACTED]"},
      {"mytoken=abcdef done", "my[REDACTED] done"},
      {"supersecret: value", "super[REDACTED]"},
      {"password=\"hunter2 with space\" ok", "[REDACTED] ok"},
      {"api_key 'k k'", "[REDACTED]"},
      {"Bearer abc", "Bearer [REDACTED]"},
      {"--token xyz", "[REDACTED]"},
      {"TO\u212a"
       "EN=abc",
       "[REDACTED]"},
      {"https://evil\u2100.com/x", "[REDACTED URL]"},
      {"https://\uff25\uff38.com/p", "https://\uff45\uff58.com/p"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(clean(input), expected) << input;
  EXPECT_THROW(clean(nullptr), InvalidArgument);
}

TEST(LedgerClean, UrlsKeepSchemeHostPortAndPathOrAreRedactedWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pw@Example.COM:0443/a/b?q=1#f", "https://example.com:443/a/b"},
      {"HTTP://h:0/x", "http://h/x"},
      {"http://h:/x", "http://h/x"},
      {"http://h", "http://h"},
      {"https://h:99999/", "[REDACTED URL]"},
      {"ssh://git@github.com:org/repo.git", "[REDACTED URL]"},
      {"http://[127.0.0.1]/", "[REDACTED URL]"},
      {"http://h]/", "[REDACTED URL]"},
      {"http://[::1/", "[REDACTED URL]"},
      {"http://x[::1]/", "[REDACTED URL]"},
      {"http://[::1]x:80/", "[REDACTED URL]"},
      {"http://[nothost]/", "[REDACTED URL]"},
      {"http://[::1]:8080/p", "http://::1:8080/p"},
      {"http://[v1.x]/", "http://v1.x/"},
      {"http://[fe80::1%EtH0]/", "http://fe80::1%EtH0/"},
      {"https://a\uff03b.com/", "[REDACTED URL]"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(safe_url(input), expected) << input;
}

}  // namespace
}  // namespace kestrova::coordination
