// The Codex hook: whole sessions through the real binary against the real
// memory database and git, and the reserve notices through a fake core.
#include "kestrova/hooks/codex_hook.hpp"

#include "hooks/fake_core.hpp"
#include "hooks/hook_fixture.hpp"
#include "kestrova/base/sqlite.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/standalone/context.hpp"
#include "support/fake_cli.hpp"
#include "support/git_repo.hpp"

namespace kestrova::hooks::codex {
namespace {

using kestrova::testing::GitRepo;
using testing::FakeCore;
using testing::run_hook;
using testing::text_of;

constexpr const char* kHook = "kestrova-codex-hook";

Json event(const std::string& name, const std::string& session, const std::filesystem::path& cwd) {
  return {{"hook_event_name", name}, {"session_id", session}, {"cwd", cwd.string()}};
}

// Builds a successful shell call. The output holds the word "secret" so that a test can prove that
// tool output stays out of the ledger. Another tool name with the same command makes a call that
// must not be recorded.
Json push_call(const std::string& session, const std::filesystem::path& cwd,
               const std::string& tool = "exec_command") {
  Json p = event("PostToolUse", session, cwd);
  p["tool_name"] = tool;
  p["tool_input"] = {{"cmd", "git push origin main"}};
  p["tool_response"] = {{"exit_code", 0}, {"output", "secret tool output"}};
  return p;
}

class HookCodex : public testing::HookHome {
 protected:
  // The commit makes a.txt a tracked file in a clean tree, so whatever a test changes later is
  // exactly what a checkpoint should list.
  HookCodex() { repo_.commit("base", {{"a.txt", "a\n"}}); }
  // Runs in this process leave the database open. The handle is closed here, before the members
  // and the base class with its home are destroyed.
  ~HookCodex() override { memory::detail::close_local_db(); }

  // Opens its own connection for each query, so it sees what was committed to the file, whichever
  // process wrote it. The query must yield one integer; otherwise value() throws.
  std::int64_t count(const std::string& sql) {
    sqlite::Connection c(home().home() / "session_memory.db", sqlite::OpenOptions{});
    return sqlite::as_int64(c.scalar(sql).value()).value();
  }
  std::vector<Json> actions(const std::string& session) {
    return coordination::read_actions(coordination::session_task("codex", session));
  }
  // The hook runs in the test's process here, so it meets the FakeCore and shares the process-wide
  // database handle.
  Outcome in_process(const Json& payload) { return HookHome::in_process(&run, payload); }

  GitRepo repo_;
};

TEST_F(HookCodex, AWholeSessionLeavesItsMemoryAndLedgerAndTheNextStartSeesIt) {
  // The rest follows from this start: a degraded one fails here, by its warning.
  auto r = run_hook(kHook, text_of(event("SessionStart", "codex-1", repo_.path())));
  ASSERT_TRUE(r.ok()) << r;
  ASSERT_EQ(r.err, "") << r;

  r = run_hook(kHook, text_of(push_call("codex-1", repo_.path())));
  EXPECT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The command is the same as in the call before, so the single row expected later shows that the
  // tool's name decides.
  r = run_hook(kHook, text_of(push_call("codex-1", repo_.path(), "Read")));  // not a shell tool

  // The files change after the session starts and before Stop, because the checkpoint written at
  // Stop is what should list them.
  repo_.write("a.txt", "changed\n");
  repo_.write("new dir/x", "x\n");
  r = run_hook(kHook, text_of(event("Stop", "codex-1", repo_.path())));
  // Stop answers with JSON even when there is nothing to report, while the tool call before it and
  // the SessionEnd after it leave stdout empty.
  EXPECT_EQ(r.out, "{\"continue\": true}\n") << r;
  EXPECT_EQ(r.err, "");
  r = run_hook(kHook, text_of(event("SessionEnd", "codex-1", repo_.path())));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out + r.err, "");

  // Stop alone leaves a checkpoint; it is SessionEnd that brings the session to "completed", which
  // the next start reports.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE agent='codex' AND status='completed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE files_changed LIKE '%new dir/%'"), 1);
  std::vector<Json> rows = actions("codex-1");
  ASSERT_EQ(rows.size(), 1u);
  // The command is split for the ledger: "git push origin main" gives the kind "git push" and the
  // target "origin main".
  EXPECT_EQ(rows[0]["kind"], "git push");
  EXPECT_EQ(rows[0]["target"], "origin main");
  EXPECT_EQ(rows[0].dump().find("secret"), std::string::npos);

  // A different session id in the same repository: what this start reports comes from the earlier
  // session, not from its own.
  r = run_hook(kHook, text_of(event("SessionStart", "codex-2", repo_.path())));
  ASSERT_TRUE(r.ok()) << r;
  ASSERT_EQ(r.err, "") << r;
  Json answer = json::parse(r.out);
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "SessionStart");
  const std::string context = answer["hookSpecificOutput"]["additionalContext"];
  EXPECT_TRUE(text::starts_with(context, standalone::kContextStart)) << context;
  EXPECT_NE(context.find("\"session_status\":\"completed\""), std::string::npos) << context;
  // Compares the raw text, because parsing would hide the order of the keys and the spaces after
  // colons and commas.
  EXPECT_EQ(r.out.rfind("{\"hookSpecificOutput\": {\"hookEventName\": \"SessionStart\", ", 0), 0u);
}

TEST_F(HookCodex, MissingSessionIdsAndMemoryModeOff) {
  const std::filesystem::path cwd = repo_.path();
  // Each event with a missing id has its own outcome: Stop still has to answer, and a tool call
  // passes without a warning.
  struct Case {
    std::string event;
    std::string out;
    std::string err;
  } missing[] = {
      {"SessionStart", "", "SessionStart ignored: payload had no session_id"},
      {"Stop", "{\"continue\": true}\n", "Stop checkpoint skipped: payload had no session_id"},
      {"SessionEnd", "", "SessionEnd ignored: payload had no session_id"},
      {"PostToolUse", "", ""},
  };
  for (const Case& c : missing) {
    auto r = run_hook(kHook, text_of({{"hook_event_name", c.event}, {"session_id", " \t"}}));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : std::string(kWarningPrefix) + c.err + "\n");
  }
  // " OFF " is a recognised value once trimmed and lowered. "on" isn't one and also disables
  // memory, but with a warning.
  for (std::string mode : {" OFF ", "on"}) {
    auto env = home().env_with({{"KESTROVA_STANDALONE_MEMORY_MODE", mode}});
    auto r = run_hook(kHook, text_of(push_call("off-1", cwd)), env);
    EXPECT_EQ(r.out + r.err, "");
    r = run_hook(kHook, text_of(event("Stop", "off-1", cwd)), env);
    // Comparing both streams joined shows that stderr is empty even for the bad value. The warning
    // is left to SessionStart, so it doesn't repeat at each tool call.
    EXPECT_EQ(r.out + r.err, "{\"continue\": true}\n");
    r = run_hook(kHook, text_of(event("SessionStart", "off-1", cwd)), env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, mode == "on"
                         ? std::string(kWarningPrefix) +
                               "KESTROVA_STANDALONE_MEMORY_MODE value is not one of auto, off; "
                               "session memory disabled\n"
                         : "");
  }
  EXPECT_TRUE(actions("off-1").empty());
  // With memory off the tool call stops before the pacing of usage checks, so its file is never
  // made.
  EXPECT_FALSE(std::filesystem::exists(home().home() / "codex-post-tool-checks.json"));
}

TEST_F(HookCodex, LifecycleRefusalsBecomeDegradedWarnings) {
  // The slash makes the id unacceptable to the session memory. The refusal reaches the user as a
  // warning and the start gives no answer.
  Outcome out = in_process(event("SessionStart", "bad/id", repo_.path()));
  EXPECT_EQ(out.answer, "");
  EXPECT_EQ(out.warnings, Warnings{"session memory start degraded: ValueError: "
                                   "external_session_id must not contain path separators"});
  out = in_process(event("Stop", "bad/id", repo_.path()));
  // A refused checkpoint must not keep the turn from ending, so the usual Stop answer is still
  // given.
  EXPECT_EQ(out.answer, kStopOutput);
  EXPECT_EQ(out.warnings[0].rfind("session memory checkpoint degraded: ValueError: ", 0), 0u);
  // A session that was never started is a normal case and not an error: the warning says "skipped"
  // and carries no exception name.
  out = in_process(event("Stop", "never-started", home().root()));
  EXPECT_EQ(out.answer, kStopOutput);
  EXPECT_EQ(out.warnings, Warnings{"standalone session checkpoint skipped: no active session"});
}

TEST_F(HookCodex, SourcesAndContextBounding) {
  Warnings w;
  EXPECT_EQ(resolve_source(std::nullopt, w), std::nullopt);
  EXPECT_EQ(resolve_source("resume", w), "resume");
  EXPECT_TRUE(w.empty());
  // The match is exact: case counts, and a known name with a suffix is as unknown as a new one.
  for (std::string bad : {"Startup", "startup_v2", "new_source"}) {
    EXPECT_EQ(resolve_source(bad, w), std::nullopt);
  }
  // Each of the three bad values adds its own warning; equal texts are not merged.
  EXPECT_EQ(w, Warnings(3, "ignored unrecognized SessionStart source"));

  w.clear();
  EXPECT_EQ(bounded_context(std::nullopt, w), std::nullopt);
  // A blank context counts as none and gives no warning.
  EXPECT_EQ(bounded_context(" \n ", w), std::nullopt);
  // The limit is inclusive, so a text of exactly this length passes unchanged.
  const std::string exact(standalone::kMaxContextChars, 'c');
  EXPECT_EQ(bounded_context(exact, w), exact);
  EXPECT_TRUE(w.empty());
  auto cut = bounded_context(exact + "c", w);
  // One character too many cuts the text back to 7970 characters before the marker is added, so
  // that the marker fits within the limit as well.
  EXPECT_EQ(*cut, std::string(7970, 'c') + std::string(kTruncationMarker));
  EXPECT_EQ(w, Warnings{"session memory context truncated to fit the Codex hook limit"});
  // A cut inside the data frame keeps the frame's closing line.
  const std::string framed = std::string(standalone::kContextStart) + "\n" +
                             std::string(9000, 'j') + "\n" + std::string(standalone::kContextEnd) +
                             "\n\n";
  // The 9000 characters of body push the closing line past the limit. The cut is made early enough
  // for the marker and that line to follow, and the result is exactly as long as the limit allows.
  cut = bounded_context(framed, w);
  EXPECT_EQ(text::length(*cut), standalone::kMaxContextChars);
  EXPECT_TRUE(text::ends_with(
      *cut, std::string(kTruncationMarker) + "\n" + std::string(standalone::kContextEnd)));
}

TEST_F(HookCodex, ReserveNoticeAtStopOncePerWindow) {
  FakeCore core;
  // The checkpoint below is saved only into the session this start opens.
  Outcome out = in_process(event("SessionStart", "q-1", repo_.path()));
  ASSERT_TRUE(out.warnings.empty()) << ::testing::PrintToString(out.warnings);
  out = in_process(event("Stop", "q-1", repo_.path()));
  EXPECT_EQ(json::parse(out.answer)["decision"], "block");
  EXPECT_EQ(out.warnings, Warnings{FakeCore::warning_text(true)});  // after a saved checkpoint
  ASSERT_EQ(core.checks.size(), 1u);
  EXPECT_EQ(core.checks[0].cli, "codex");
  // At Stop the checkpoint is written before the core is asked, so the request can already say
  // that one was saved.
  EXPECT_TRUE(core.checks[0].checkpoint_saved);
  EXPECT_FALSE(core.checks[0].min_refresh_seconds);
  EXPECT_EQ(core.checks[0].cwd, repo_.path().string());
  // The core's refresh is the Codex one, whichever CLI it names.
  core.checks[0].prefetch("other", 0.5);
  EXPECT_EQ(core.prefetches.back(), std::make_pair(std::string("codex"), 0.5));
  // The window has been asked about, so the answer falls back to the ordinary one that lets the
  // turn end.
  out = in_process(event("Stop", "q-1", repo_.path()));
  EXPECT_EQ(out.answer, kStopOutput);
  core.fail = true;
  out = in_process(event("Stop", "q-1", repo_.path()));
  EXPECT_EQ(out.answer, kStopOutput);
  EXPECT_TRUE(out.warnings.empty());  // a failing core is dropped silently at Stop
  // A Stop whose checkpoint only skipped still offers the takeover, without
  // claiming a checkpoint.
  core.fail = false;
  // The session q-5 was never started, so its checkpoint has nothing to attach to. A new id also
  // keeps the window used up by q-1 from hiding the notice.
  out = in_process(event("Stop", "q-5", repo_.path()));
  EXPECT_EQ(json::parse(out.answer)["decision"], "block");
  EXPECT_FALSE(core.checks.back().checkpoint_saved);
  // The order matters in this comparison: the skipped checkpoint is reported before the notice.
  EXPECT_EQ(out.warnings, (Warnings{"standalone session checkpoint skipped: no active session",
                                    FakeCore::warning_text(false, true)}));
}

TEST_F(HookCodex, ReserveNoticeAfterAToolCallCheckpointsFirst) {
  FakeCore core;
  Outcome out = in_process(event("SessionStart", "q-2", repo_.path()));
  ASSERT_TRUE(out.warnings.empty()) << ::testing::PrintToString(out.warnings);
  // The file changes before the tool call, so a checkpoint written during that call has something
  // to list.
  repo_.write("a.txt", "mid-turn\n");
  out = in_process(push_call("q-2", repo_.path()));
  Json answer = json::parse(out.answer);
  EXPECT_EQ(answer["systemMessage"], FakeCore::warning_text(true));
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  EXPECT_TRUE(out.warnings.empty());
  ASSERT_EQ(core.checks.size(), 1u);
  // The core is asked before a checkpoint exists, yet the message above says that one was saved.
  // The checkpoint is thus written once a notice is due, and the text follows from how that went.
  // Calls without a notice are spared the work.
  EXPECT_FALSE(core.checks[0].checkpoint_saved);
  EXPECT_EQ(core.checks[0].min_refresh_seconds, 60.0);
  EXPECT_LE(core.checks[0].timeout_seconds, 0.8);
  // Proves the claim in the message: the change made in the middle of the turn really is in the
  // database.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints WHERE files_changed LIKE '%a.txt%'"), 1);
  // The gate holds the next call of the same session back, core unasked.
  out = in_process(push_call("q-2", repo_.path()));
  EXPECT_EQ(out.answer, "");
  EXPECT_EQ(core.checks.size(), 1u);
  // A session with no memory session still gets the offer; its checkpoint
  // only skips, and the notice says none could be written.
  out = in_process(push_call("q-3", repo_.path()));
  EXPECT_EQ(json::parse(out.answer)["systemMessage"], FakeCore::warning_text(false, true));
  EXPECT_EQ(out.warnings, Warnings{"standalone session checkpoint skipped: no active session"});
  core.fail = true;
  // Another new id, since the gate is kept per session and would hold back a second call of q-3.
  // Unlike at Stop, a failing core is reported here.
  out = in_process(push_call("q-4", repo_.path()));
  EXPECT_EQ(out.answer, "");
  EXPECT_EQ(out.warnings, Warnings{"usage check degraded: RuntimeError: core broke"});
}

TEST_F(HookCodex, SessionStartRefreshesUsageOnlyWithAContext) {
  FakeCore core;
  // The usage refresh is tied to a start that produces a context, so a directory without a
  // repository must not trigger one.
  in_process(event("SessionStart", "p-1", home().root()));  // no git: no context
  EXPECT_TRUE(core.prefetches.empty());
  Outcome out = in_process(event("SessionStart", "p-2", repo_.path()));
  ASSERT_FALSE(out.answer.empty()) << ::testing::PrintToString(out.warnings);
  ASSERT_EQ(core.prefetches.size(), 1u);
  EXPECT_EQ(core.prefetches[0].first, "codex");
  // The refresh delays the start of the session, so it gets the same bound of 0.8 seconds as the
  // check after a tool call.
  EXPECT_LE(core.prefetches[0].second, 0.8);
}

TEST_F(HookCodex, ALockedDatabaseStillAnswersWithinTheBudget) {
  // The session is started while the database is still free, so the later Stop has an active
  // session to save into and the lock is what hinders it.
  const Outcome start = in_process(event("SessionStart", "lock-1", repo_.path()));
  ASSERT_TRUE(start.warnings.empty()) << ::testing::PrintToString(start.warnings);
  // The start ran in this process and left its handle open. It is closed so that the holder below
  // is the connection that controls the lock.
  memory::detail::close_local_db();
  sqlite::OpenOptions o;
  sqlite::Connection holder(home().home() / "session_memory.db", o);
  holder.exec("BEGIN EXCLUSIVE");
  // The lock outlasts the run's budget: the hook gives up on the database at
  // the budget and answers. The budget is a few times a user's 2.5 s, which a
  // sanitized hook on a starved machine can spend before it reads its payload.
  kestrova::testing::BinaryOptions bo;
  bo.env = home().env_with({{kTestWorkBudgetEnv, "8"}});
  // The outer limit is far above the budget of 8: it ends a hook that keeps waiting for the lock,
  // without cutting off one that is just slow.
  bo.timeout = std::chrono::seconds(40);
  bo.input = text_of(event("Stop", "lock-1", repo_.path()));
  auto r = kestrova::testing::run_binary(kHook, {}, bo);
  EXPECT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "{\"continue\": true}\n");
  // The same options are used again with a new payload, so the environment with its budget and the
  // outer limit carry over to the second run.
  r = kestrova::testing::run_binary(kHook, {}, [&] {
    bo.input = text_of(event("SessionStart", "lock-2", repo_.path()));
    return bo;
  }());
  // Here the exit status is checked and the output is not. The lock is still held, and is released
  // only after both runs.
  EXPECT_TRUE(r.ok()) << r;
  holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace kestrova::hooks::codex
