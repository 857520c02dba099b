// The Claude Code hook: its two events through the real binary, the ledger
// rows of its Bash calls, and its reserve notices through a fake core.
#include "kestrova/hooks/claude_hook.hpp"

#include "hooks/fake_core.hpp"
#include "hooks/hook_fixture.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "kestrova/handoff/usage_cache.hpp"

namespace kestrova::hooks::claude {
namespace {

using kestrova::testing::ScopedEnv;
using testing::FakeCore;
using testing::run_hook;
using testing::text_of;

constexpr const char* kHook = "kestrova-claude-hook";

// Builds a tool call whose command the ledger records. The default response has no exit code and
// isn't interrupted, which counts as success; passing an exit_code of 1 instead makes the same
// call a failed one.
Json bash_call(const std::string& session,
               Json response = {{"interrupted", false}, {"stdout", "done"}, {"stderr", ""}}) {
  return {{"hook_event_name", "PostToolUse"},
          {"session_id", session},
          {"cwd", "/srv/project"},
          {"tool_name", "Bash"},
          {"tool_input", {{"command", "gh pr create --fill"}}},
          {"tool_response", std::move(response)}};
}

class HookClaude : public testing::HookHome {
 protected:
  // Rows are looked up by agent and session together, so each test uses its own session id and
  // sees no rows of another.
  std::vector<Json> actions(const std::string& session) {
    return coordination::read_actions(coordination::session_task("claude", session));
  }
  // Runs the hook inside the test's own process, which is what lets a FakeCore answer it. The
  // binary started by run_hook is a separate process and can't see objects of the test.
  Outcome in_process(const Json& payload) { return HookHome::in_process(&run, payload); }
};

TEST_F(HookClaude, EventsAndMissingSessionIds) {
  auto r = run_hook(kHook, text_of({{"hook_event_name", "SessionStart"}, {"session_id", "c"}}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrova-claude-hook: ignored unsupported hook event: SessionStart\n");
  // A session id of nothing but spaces counts as missing.
  r = run_hook(kHook, text_of({{"hook_event_name", "Stop"}, {"session_id", "  "}}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrova-claude-hook: Stop ignored: payload had no session_id\n");
  // A tool call without a session is dropped silently, where Stop warns. It is dropped before the
  // check file is written, so it leaves no trace in the home.
  Json no_session = bash_call("x");
  no_session.erase("session_id");
  r = run_hook(kHook, text_of(no_session));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(std::filesystem::exists(home().home() / "claude-post-tool-checks.json"));
  r = run_hook(kHook, text_of({{"hook_event_name", "Stop"}, {"session_id", "c-1"}}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out + r.err, "");  // no notice: no answer at all
}

TEST_F(HookClaude, BashCallsLeaveLedgerRowsUnlessMemoryIsOff) {
  auto r = run_hook(kHook, text_of(bash_call("c-2")));
  EXPECT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out + r.err, "");
  r = run_hook(kHook, text_of(bash_call("c-2", {{"exit_code", 1}})));  // failed: not recorded
  std::vector<Json> rows = actions("c-2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["agent"], "claude");
  EXPECT_EQ(rows[0]["kind"], "gh pr create");
  // The file that paces the usage checks appears along with the first recorded call; the earlier
  // test relies on its absence when a call is dropped.
  EXPECT_TRUE(std::filesystem::exists(home().home() / "claude-post-tool-checks.json"));

  // The value is trimmed and compared without regard to case, so " OFF " is "off". Both rounds use
  // the session c-3, and one look at its rows afterwards covers them.
  for (std::string mode : {" OFF ", "explicit"}) {
    auto env = home().env_with({{"KESTROVA_STANDALONE_MEMORY_MODE", mode}});
    r = run_hook(kHook, text_of(bash_call("c-3")), env);
    EXPECT_EQ(r.out + r.err, "");  // another value is "off" without a warning
  }
  EXPECT_TRUE(actions("c-3").empty());
  ScopedEnv mode;
  mode.set("KESTROVA_STANDALONE_MEMORY_MODE", "Auto");
  EXPECT_EQ(memory_mode(), "auto");
  mode.set("KESTROVA_STANDALONE_MEMORY_MODE", "");
  // An empty variable means "auto", not "off", so clearing the value leaves memory on.
  EXPECT_EQ(memory_mode(), "auto");
}

TEST_F(HookClaude, ReserveNoticeBlocksStopOncePerWindow) {
  FakeCore core;
  Outcome out = in_process({{"hook_event_name", "Stop"}, {"session_id", "c-4"}, {"cwd", "/w"}});
  Json answer = json::parse(out.answer);
  EXPECT_EQ(answer["decision"], "block");
  EXPECT_EQ(answer["reason"], FakeCore::prompt());
  // The argument is false because this hook saves no checkpoint before its notice, which the
  // recorded request confirms below.
  EXPECT_EQ(out.warnings, Warnings{FakeCore::warning_text(false)});
  ASSERT_EQ(core.checks.size(), 1u);
  EXPECT_EQ(core.checks[0].cli, "claude");
  EXPECT_FALSE(core.checks[0].checkpoint_saved);
  // At Stop no minimum age is passed for the usage reading; after a tool call it is 60 seconds.
  EXPECT_FALSE(core.checks[0].min_refresh_seconds);
  EXPECT_FALSE(core.checks[0].prefetch);  // the core's own refresh
  EXPECT_EQ(core.checks[0].cwd, "/w");
  // The second Stop in the same window gets an empty answer, so the session can end instead of
  // being blocked again and again.
  out = in_process({{"hook_event_name", "Stop"}, {"session_id", "c-4"}});
  EXPECT_EQ(out.answer, "");
  EXPECT_TRUE(out.warnings.empty());
}

TEST_F(HookClaude, ReserveNoticeAfterAToolCallAndAFailingCore) {
  FakeCore core;
  Outcome out = in_process(bash_call("c-5"));
  Json answer = json::parse(out.answer);
  // After a tool call nothing is blocked: the warning goes out as a system message and the prompt
  // as additional context. Nothing is left for stderr, so the warnings stay empty.
  EXPECT_EQ(answer["systemMessage"], FakeCore::warning_text(false));
  EXPECT_EQ(answer["hookSpecificOutput"]["additionalContext"], FakeCore::prompt());
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(core.checks.back().min_refresh_seconds, 60.0);
  // A tool call is waiting on this check, so its time is bounded at 0.8 seconds.
  EXPECT_LE(core.checks.back().timeout_seconds, 0.8);
  EXPECT_EQ(actions("c-5").size(), 1u);  // recorded before the check
  out = in_process(bash_call("c-5"));    // gate closed: nothing asked
  EXPECT_EQ(core.checks.size(), 1u);

  core.fail = true;
  // A new session id is used, so the empty answer comes from the failure and not from a window
  // already asked about. The exception becomes a warning and doesn't block the Stop.
  out = in_process({{"hook_event_name", "Stop"}, {"session_id", "c-6"}});
  EXPECT_EQ(out.answer, "");
  EXPECT_EQ(out.warnings, Warnings{"hook degraded: RuntimeError: core broke"});
}

TEST_F(HookClaude, TheRealCoreBlocksStopOncePerWindowPastTheReserve) {
  using dispatch::usage::UsageReadResult;
  using dispatch::usage::UsageWindow;
  // A fresh cached reading past the reserve; the refresh at Stop finds no
  // sign-in here and leaves it in place.
  handoff::write_cache(UsageReadResult::available("claude", "seat", "claude-oauth", "test",
                                                  {UsageWindow::make("five_hour", "5h", 95.0)}),
                       "claude");
  const std::string stop =
      text_of({{"hook_event_name", "Stop"}, {"session_id", "real-1"}, {"cwd", "/w"}});
  auto r = run_hook(kHook, stop);
  EXPECT_TRUE(r.ok()) << r;
  Json answer = json::parse(r.out);
  EXPECT_EQ(answer["decision"], "block");
  // The prefix marks the text as automatic, so that it isn't taken for something the user wrote.
  EXPECT_TRUE(text::starts_with(answer["reason"].get<std::string>(),
                                "[Kestrova quota check: automatic message, not from the user] "))
      << r;
  EXPECT_TRUE(text::starts_with(r.err, "kestrova-claude-hook: Claude Code seat nearing limit: "))
      << r;
  // The two runs are separate processes, so the fact that the question was asked has to outlive
  // the first one.
  r = run_hook(kHook, stop);  // the same window is asked once
  EXPECT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(HookClaude, WarningsAreJoinedOnOneLineAndCutPlainly) {
  // Runs emit_warnings with descriptor 2 captured and returns what it wrote, so the prefix and the
  // line end are compared too.
  auto line = [&](const Warnings& w) {
    return testing::captured(2, home().root(),
                             [&] { emit_warnings(kWarningPrefix, w, &cut_plain); });
  };
  // Control characters become spaces, so one warning never breaks the line.
  EXPECT_EQ(line({"first\nline", "second\tpart"}),
            "kestrova-claude-hook: first line; second part\n");
  // The joined text is cut to 600 characters, not counting the prefix: 400 of "a", two for "; "
  // and 198 of the 248 "b". No mark shows the cut.
  EXPECT_EQ(line({std::string(400, 'a'), std::string(248, 'b')}),
            "kestrova-claude-hook: " + std::string(400, 'a') + "; " + std::string(198, 'b') + "\n");
  // With no warnings not even the prefix or a line end is written.
  EXPECT_EQ(line({}), "");
}

}  // namespace
}  // namespace kestrova::hooks::claude
