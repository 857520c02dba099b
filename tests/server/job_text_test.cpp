// The one-job text of the job tool's status action, from records in memory.
#include <gtest/gtest.h>

#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/server/protocol.hpp"
#include "kestrova/server/tools.hpp"

namespace kestrova::server {
namespace {

// Checks two text renderers: fmt_dispatch_job over small JSON records and fit_answer_text over
// strings too large for one answer. A TextCase row goes through JobText, which parses the record,
// fills in missing basic fields and compares the whole text, so a changed space or line break
// fails the case. The excerpt and cut tests build their inputs in loops, because there the length
// of the input is what matters.
struct TextCase {
  const char* name;
  const char* record;  // JSON; id, agent and status are added when missing
  std::string text;
};

class JobText : public ::testing::TestWithParam<TextCase> {};

TEST_P(JobText, RendersTheRecord) {
  Json m = json::parse(GetParam().record);
  for (const char* k : {"id", "agent", "status"}) {
    // Just an absent key gets a default, so a row may still set its own value. The record
    // {"exitCode": 0} becomes job J of agent a with status done.
    if (!m.contains(k))
      m[k] = std::string(k) == "id" ? "J" : std::string(k) == "agent" ? "a" : "done";
  }
  EXPECT_EQ(fmt_dispatch_job(m), GetParam().text);
}

const std::string kDash = " \u2014 ";

// Pairs of rows fix the edges between present and absent. Exit code 0 is printed but null is not,
// and the time-out mark needs an exit code beside it. An empty routing object adds neither
// "(auto)" nor a route line, and a role takes the place of "(auto)". An attempt without an agent
// prints as None.
INSTANTIATE_TEST_SUITE_P(
    Records, JobText,
    ::testing::Values(
        TextCase{"running_no_exit", R"({"status": "running"})",
                 "[J] a" + kDash + "running\n  prompt: "},
        TextCase{"exit_zero_counts", R"({"exitCode": 0})",
                 "[J] a" + kDash + "done (exit 0)\n  prompt: "},
        TextCase{"timed_out_needs_exit", R"({"exitCode": null, "timedOut": true})",
                 "[J] a" + kDash + "done\n  prompt: "},
        TextCase{"timed_out", R"({"exitCode": -9, "timedOut": true})",
                 "[J] a" + kDash + "done (exit -9, TIMED OUT)\n  prompt: "},
        TextCase{"role_and_routing", R"({"role": "rev", "routing": {"reason": "why\nso"}})",
                 "[J] a (role: rev)" + kDash + "done\n  prompt: \n  route: why\nso"},
        TextCase{"empty_routing_is_absent", R"({"routing": {}})",
                 "[J] a" + kDash + "done\n  prompt: "},
        TextCase{"auto", R"({"routing": {"reason": "r"}})",
                 "[J] a (auto)" + kDash + "done\n  prompt: \n  route: r"},
        TextCase{"attempts_and_handoff",
                 R"({"attempts": [{"agent": "a", "status": "failed"}, {"status": "done"}],)"
                 R"( "handoffBlocked": "no successor"})",
                 "[J] a" + kDash +
                     "done\n  prompt: \n  attempts: a:failed -> None:done\n"
                     "  handoff stopped: no successor"},
        TextCase{"empty_task_prompt_falls_back", R"({"taskPrompt": "", "prompt": "plain task"})",
                 "[J] a" + kDash + "done\n  prompt: plain task"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(JobTextExcerpt, CutsAt100CodePoints) {
  std::string hundred;
  // This letter takes two bytes in UTF-8, so the prompt is 200 bytes but 100 code points. A limit
  // counted in bytes would cut it and fail the first check.
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  Json m = {{"id", "J"}, {"agent", "a"}, {"status", "done"}, {"taskPrompt", hundred}};
  EXPECT_EQ(fmt_dispatch_job(m), "[J] a \u2014 done\n  prompt: " + hundred);
  // With 101 code points the z is dropped and the ellipsis is put after the full hundred, not in
  // place of the last one.
  m["taskPrompt"] = hundred + "z";
  EXPECT_EQ(fmt_dispatch_job(m), "[J] a \u2014 done\n  prompt: " + hundred + "\u2026");
}

}  // namespace
}  // namespace kestrova::server

namespace kestrova::server {
namespace {

TEST(AnswerText, LongTextsAreCutToFitWithALineNamingTheFullFile) {
  EXPECT_EQ(fit_answer_text("short", "/j/result.md"), "short");
  // Quotes and control characters grow on the wire; é is escaped to six bytes.
  for (const std::string& unit : {std::string("abcd"), std::string("\"\x01\""), std::string("é")}) {
    std::string text;
    while (text.size() < (21u << 17)) text += unit;  // 2.6 MiB
    std::string cut = fit_answer_text(text, "/j/result.md");
    EXPECT_LE(result_wire_bytes(ResultKind::text, cut), kMaxResultBytes);
    // The lower bound rejects a cut that fits merely because it threw away far more text than it
    // had to.
    EXPECT_GT(result_wire_bytes(ResultKind::text, cut), kMaxResultBytes / 2);
    EXPECT_TRUE(cut.ends_with("\n\n[Cut to fit the answer; the full text is in /j/result.md]"));
    // A cut at an arbitrary byte could split the two-byte é, which this check would catch.
    EXPECT_TRUE(text::is_valid_utf8(cut));
  }
}

}  // namespace
}  // namespace kestrova::server
