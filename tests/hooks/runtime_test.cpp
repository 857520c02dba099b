// The payload intake, the bounded fields, the budget and the output rules,
// in-process and through the real hook binaries.
#include "kestrova/hooks/runtime.hpp"

#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "hooks/hook_fixture.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/coordination/action_ledger.hpp"
#include "support/crafted_keys.hpp"

namespace kestrova::hooks {
namespace {

using testing::run_hook;
using testing::text_of;

std::string payload_error(std::string_view bytes) {
  try {
    parse_payload(bytes);
  } catch (const PayloadError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(HookPayload, RefusedPayloadsGiveTheirFixedMessages) {
  const std::string empty = "stdin payload was empty";
  const std::string not_json = "stdin payload was not valid JSON";
  const std::string not_object = "stdin payload was not a JSON object";
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", empty},
      {"  \n\r\n\t ", empty},
      {"\x1c\x1d\x1e\x1f \xc2\x85", empty},  // Python's white space includes these
      {"[1]", not_object},
      {"\"text\"", not_object},
      {"42", not_object},
      {"true", not_object},
      {"null", not_object},
      {"\xef\xbb\xbf{}", not_json},  // a byte-order mark is not white space
      {"{\"a\": 1", not_json},
      {"{} {}", not_json},
      {"garbage", not_json},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_error(c.bytes), c.message) << text::repr(c.bytes);
}

TEST(HookPayload, AcceptedPayloadsKeepEveryKey) {
  Json p = parse_payload(
      "\x1f {\"a\": 1, \"a\": 2, \"s\": \"x\xff"
      "y\", \"n\": NaN} \xc2\x85");
  EXPECT_EQ(p["a"], 2);                 // a repeated key keeps its last value
  EXPECT_EQ(p["s"], "x\xef\xbf\xbdy");  // invalid UTF-8 becomes U+FFFD
  EXPECT_TRUE(p["n"].is_number());
}

TEST(HookPayload, TheByteCapCountsExactly) {
  std::string body = "{\"pad\": \"";
  const std::string tail = "\"}";
  std::string exact = body + std::string(kMaxStdinBytes - body.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxStdinBytes);
  EXPECT_EQ(payload_error(exact), "<accepted>");
  EXPECT_EQ(payload_error(exact + " "), "stdin payload exceeded 1048576 bytes");
}

TEST(HookFields, BoundedStringsAreSingleLineTrimmedAndCut) {
  struct Case {
    Json value;
    std::size_t limit;
    std::optional<std::string> expected;
  } cases[] = {
      {Json(12), 200, std::nullopt},
      {Json(true), 200, std::nullopt},
      {Json(nullptr), 200, std::nullopt},
      {Json::array({"a"}), 200, std::nullopt},
      {Json("  abc \n"), 200, "abc"},
      {Json("a\tb\x7f"
            "c"),
       200, "a b c"},
      {Json("\x01\x02\x03"), 200, std::nullopt},
      {Json(std::string(250, 's')), 200, std::string(200, 's')},
      {Json("ab cd"), 3, "ab "},  // the cut comes after the trim
      {Json("\xc3\xa9\xc3\xa9\xc3\xa9"), 2, "\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_str(&c.value, c.limit), c.expected) << c.value.dump();
  }
  EXPECT_EQ(bounded_str(nullptr, 5), std::nullopt);
}

TEST(HookFields, OnlyTheFourAllowedKeysAreTakenWithTheirCaps) {
  Json payload = {{"session_id", std::string(250, 'i')},
                  {"cwd", std::string(4097, 'c')},
                  {"hook_event_name", " Stop\n"},
                  {"source", 5},
                  {"transcript_path", "/secret"}};
  Fields f = allowlisted_fields(payload);
  EXPECT_EQ(f.session_id, std::string(200, 'i'));
  EXPECT_EQ(f.cwd, std::string(4096, 'c'));
  EXPECT_EQ(f.hook_event_name, "Stop");
  EXPECT_EQ(f.source, std::nullopt);
}

TEST(HookBudget, RemainingSecondsIsCappedAndNeverNegative) {
  const Deadline now = Clock::now();
  EXPECT_EQ(remaining_seconds(now - std::chrono::seconds(1)), 0.0);
  const Deadline later = now + std::chrono::seconds(10);
  EXPECT_LE(remaining_seconds(later), 2.5);
  EXPECT_LE(remaining_seconds(later, 5.0), 2.5);
  EXPECT_LE(remaining_seconds(later, 0.8), 0.8);
  EXPECT_GT(remaining_seconds(later, 0.8), 0.7);
}

TEST(HookBudget, TheTestTreesMayLengthenTheBudget) {
  kestrova::testing::ScopedEnv env;
  env.unset(kTestWorkBudgetEnv);
  EXPECT_EQ(work_budget_seconds(), kHookWorkBudgetSeconds);
  for (const char* ignored : {"", "soon", "0", "-3", "1e9"}) {
    env.set(kTestWorkBudgetEnv, ignored);
    EXPECT_EQ(work_budget_seconds(), kHookWorkBudgetSeconds) << ignored;
  }
  env.set(kTestWorkBudgetEnv, "60");
  EXPECT_EQ(work_budget_seconds(), 60.0);
  EXPECT_GT(remaining_seconds(Clock::now() + std::chrono::seconds(30)), 29.0);
  EXPECT_LE(remaining_seconds(Clock::now() + std::chrono::seconds(30), 0.8), 0.8);
}

TEST(HookWarnings, CollectedWarningsAreBoundedAndBlankOnesSkipped) {
  std::vector<std::string> source(60, "w");
  source[0] = "  ";
  source[1] = std::string(700, 'x');
  Warnings out;
  collect_warnings(source, out);
  ASSERT_EQ(out.size(), 49u);  // the first 50 items, one of them blank
  EXPECT_EQ(out[0], std::string(600, 'x'));
}

TEST(HookWarnings, TheTwoCutsOfTheJoinedLine) {
  EXPECT_EQ(cut_with_marker(std::string(600, 'a')), std::string(600, 'a'));
  EXPECT_EQ(cut_with_marker(std::string(601, 'a')), std::string(597, 'a') + "...");
  EXPECT_EQ(cut_plain(std::string(650, 'a')), std::string(600, 'a'));
  const std::string wide = "\xe2\x82\xac";  // cuts fall on code points
  std::string many;
  for (int i = 0; i < 601; ++i) many += wide;
  EXPECT_EQ(text::length(cut_with_marker(many)), 600u);
}

TEST(HookWarnings, FailureKindsComeFromOneTable) {
  struct Case {
    std::exception_ptr error;
    std::string kind;
  } cases[] = {
      {std::make_exception_ptr(InvalidArgument("m")), "ValueError"},
      {std::make_exception_ptr(LockTimeout("m")), "TimeoutError"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
       "OSError"},
      {std::make_exception_ptr(std::bad_alloc()), "MemoryError"},
      {std::make_exception_ptr(std::runtime_error("m")), "RuntimeError"},
      {std::make_exception_ptr(std::out_of_range("m")), "IndexError"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(failure_kind(e), c.kind) << e.what();
    }
  }
  try {
    throw InvalidArgument("bad id");
  } catch (const std::exception& e) {
    EXPECT_EQ(degraded("step degraded: ", e), "step degraded: ValueError: bad id");
  }
}

// Through the binaries: what arrives on a pipe, and what a run writes.
class HookOutput : public kestrova::testing::HomeTest {};

TEST_F(HookOutput, BadPayloadsAnswerValidOutputAndExitZero) {
  struct Case {
    std::string input;
    std::string warning;
  } cases[] = {
      {"", "stdin payload was empty"},
      {"\xef\xbb\xbf{\"hook_event_name\": \"Stop\"}", "stdin payload was not valid JSON"},
      {"\x01\x02 garbage \xff", "stdin payload was not valid JSON"},
      {"[\"Stop\"]", "stdin payload was not a JSON object"},
      {std::string(2 * 1024 * 1024, ' '), "stdin payload exceeded 1048576 bytes"},
  };
  for (const Case& c : cases) {
    for (std::string name : {"kestrova-codex-hook", "kestrova-claude-hook"}) {
      auto r = run_hook(name, c.input);
      EXPECT_TRUE(r.ok()) << r;
      EXPECT_EQ(r.out, "") << r;
      EXPECT_EQ(r.err, name + ": " + c.warning + "\n") << r;
    }
  }
}

TEST_F(HookOutput, APayloadLargerThanOnePipeReadIsReadWhole) {
  Json payload = {{"hook_event_name", "Stop"}, {"pad", std::string(1000000, 'p')}};
  auto r = run_hook("kestrova-codex-hook", text_of(payload));
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "{\"continue\": true}\n");
  EXPECT_EQ(r.err, "kestrova-codex-hook: Stop checkpoint skipped: payload had no session_id\n");
}

class HookCrafted : public testing::HookHome {};

// A shell call whose response holds keys crafted to collide in the hash that
// JSON objects once used, near the payload cap (reading it took seconds,
// past the hook's budget): each hook reads it whole and records the call as
// it records any other.
TEST_F(HookCrafted, CraftedKeysNearThePayloadCapAreReadWholeByBothHooks) {
  const std::string members =
      kestrova::testing::members_text(kestrova::testing::keys_colliding_in_std_hash(30000));
  const struct {
    const char* hook;
    const char* cli;
    const char* tool;
    const char* command_key;
  } hooks[] = {{"kestrova-codex-hook", "codex", "exec_command", "cmd"},
               {"kestrova-claude-hook", "claude", "Bash", "command"}};
  for (const auto& h : hooks) {
    const std::string session = std::string(h.cli) + "-crafted";
    const std::string payload =
        R"({"hook_event_name": "PostToolUse", "session_id": ")" + session + R"(", "cwd": ")" +
        home().root().string() + R"(", "tool_name": ")" + h.tool + R"(", "tool_input": {")" +
        h.command_key + R"(": "git push origin main"}, "tool_response": {"exit_code": 0, )" +
        members + "}}";
    ASSERT_LE(payload.size(), kMaxStdinBytes);
    ASSERT_GT(payload.size(), kMaxStdinBytes * 9 / 10);
    auto r = run_hook(h.hook, payload);
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.err.find("stdin"), std::string::npos) << r;
    std::vector<Json> rows = coordination::read_actions(coordination::session_task(h.cli, session));
    ASSERT_EQ(rows.size(), 1u) << h.hook << r;
    EXPECT_EQ(rows[0]["kind"], "git push");
  }
}

TEST_F(HookOutput, UnsupportedEventsAreNamedInTheWarning) {
  struct Case {
    Json event;
    std::string named;
  } cases[] = {
      {Json("stop"), "stop"},
      {Json(std::string(100, 'E')), std::string(64, 'E')},
      {Json(7), "missing"},
      {Json("   "), "missing"},
  };
  for (const Case& c : cases) {
    for (std::string name : {"kestrova-codex-hook", "kestrova-claude-hook"}) {
      auto r = run_hook(name, text_of({{"hook_event_name", c.event}}));
      EXPECT_TRUE(r.ok()) << r;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, name + ": ignored unsupported hook event: " + c.named + "\n");
    }
  }
}

// A hook whose host writes the payload and keeps standard input open: what it
// wrote, how it ended and how long the end took.
struct HeldOpenRun {
  std::optional<int> status;
  std::string out, err;
};

std::string drain(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

HeldOpenRun run_with_stdin_held_open(const std::string& name, const std::string& input,
                                     const testing::EnvMap& env) {
  process::Child::Options options;
  options.env = process::Environment(env.begin(), env.end());
  process::Child child =
      process::Child::start({(kestrova::testing::binary_dir() / name).string()}, options);
  EXPECT_EQ(::write(child.stdin_fd(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  HeldOpenRun run;
  // Far past the budget: a hook still reading by then waits for the end of input.
  for (int i = 0; i < 1000 && !run.status; ++i) {
    run.status = child.poll();
    if (!run.status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!run.status) {
    process::kill_group(child.pid(), SIGKILL);
    child.wait();
    return run;
  }
  run.out = drain(child.stdout_fd());
  run.err = drain(child.stderr_fd());
  return run;
}

// The budget holds from the start, reading included: a whole payload ends the
// read at once, and a payload that never completes ends it at the deadline.
TEST_F(HookOutput, AnInputLeftOpenByTheHostDoesNotHoldTheHook) {
  for (std::string name : {"kestrova-codex-hook", "kestrova-claude-hook"}) {
    const HeldOpenRun whole = run_with_stdin_held_open(
        name, text_of({{"hook_event_name", "Stop"}, {"pad", std::string(100000, 'p')}}), env());
    ASSERT_EQ(whole.status, 0) << name << " still waited for the end of its input";
    EXPECT_EQ(whole.err, name == "kestrova-codex-hook"
                             ? name + ": Stop checkpoint skipped: payload had no session_id\n"
                             : name + ": Stop ignored: payload had no session_id\n");

    // Braces, quotes and backslashes inside strings, and a byte that is not
    // UTF-8 before a closing quote, do not hide the object's end.
    const HeldOpenRun tricky = run_with_stdin_held_open(
        name,
        R"({"hook_event_name": "Stop", "s": "}{\"}\\", "t": {"u": "{", "v": [{}]}, "w": "x)"
        "\xC3"
        R"("})",
        env());
    ASSERT_EQ(tricky.status, 0) << name << " still waited for the end of its input";
    EXPECT_EQ(tricky.err, whole.err) << name;

    const HeldOpenRun torn =
        run_with_stdin_held_open(name, "{\"hook_event_name\": \"Stop\"", env());
    ASSERT_EQ(torn.status, 0) << name << " waited past its budget";
    EXPECT_EQ(torn.out, "");
    EXPECT_EQ(torn.err, name + ": stdin unreadable: TimeoutError\n");
  }
}

std::string stdout_of(std::string_view text, const std::filesystem::path& dir) {
  return testing::captured(1, dir, [&] { emit_stdout(text); });
}

TEST_F(HookOutput, AnAnswerIsWrittenWholeOrNotAtAll) {
  const std::string exact(kMaxStdoutBytes, 'a');
  EXPECT_EQ(stdout_of(exact, home().root()), exact + "\n");
  EXPECT_EQ(stdout_of(exact + "b", home().root()), "");
  EXPECT_EQ(stdout_of("", home().root()), "");
}

TEST_F(HookOutput, TheCodexWarningsLineIsOneLineCutWithAMarker) {
  auto line = [&](const Warnings& w) {
    return testing::captured(2, home().root(),
                             [&] { emit_warnings("kestrova-codex-hook: ", w, &cut_with_marker); });
  };
  EXPECT_EQ(line({"a\nb", "c\x7f"}), "kestrova-codex-hook: a b; c \n");
  EXPECT_EQ(line({std::string(300, 'a'), std::string(298, 'b')}),
            "kestrova-codex-hook: " + std::string(300, 'a') + "; " + std::string(298, 'b') + "\n");
  EXPECT_EQ(
      line({std::string(300, 'a'), std::string(299, 'b')}),
      "kestrova-codex-hook: " + std::string(300, 'a') + "; " + std::string(295, 'b') + "...\n");
}

}  // namespace
}  // namespace kestrova::hooks
