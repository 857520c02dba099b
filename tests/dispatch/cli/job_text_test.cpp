// The status block of one job: header parts, detail lines in their order, and
// the failure reason taken from the job's result file.
#include "kestrova/dispatch/cli/job_text.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch::cli {
namespace {

using json::Json;

// The id shared by the record that job() builds, the folder that write_result() fills and the
// expected text, so the block and the result file belong to one job.
constexpr const char* kId = "20260301170500-abc123";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Records live only in memory and go straight to fmt_job; only the result file is written under
// the temporary home, where fmt_job finds it by the record's id.
class JobTextTest : public testing::HomeTest {
 protected:
  // A record with the three keys every block needs, plus `extra`.
  static Json job(Json extra = Json::object()) {
    Json m = {{"id", kId}, {"agent", "codex"}, {"status", "done"}};
    // Keys in `extra` replace the defaults: {"status", "pending"} turns the "done" above into
    // "pending".
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }
  void write_result(const std::string& text) {
    home().write(std::string("dispatch/jobs/") + kId + "/result.md", text);
  }
};

// Blocks are compared whole, so a line added, lost or moved fails the case, as does a trailing
// newline.
TEST_F(JobTextTest, BlocksFollowTheRecord) {
  const std::string head = std::string("[") + kId + "] ";
  const std::string long_prompt(101, 'p');
  struct Case {
    const char* name;
    Json extra;
    std::string block;
  };
  // Some results hinge on small differences. An empty taskPrompt falls back to prompt. A threshold
  // stored as 90.0 prints "90.0%", while an integer 0 prints "0%". timedOut shows only beside an
  // exit code. An attempt without a status prints "None". The prompt limit counts code points: 101
  // two-byte characters keep 100 of them, 200 bytes, before the ellipsis.
  const std::vector<Case> cases = {
      {"pending without exit",
       {{"status", "pending"}, {"prompt", "task"}, {"exitCode", nullptr}},
       head + "codex \u2014 pending\n  prompt: task"},
      {"exit 0 and stored floats",
       {{"exitCode", 0},
        {"taskPrompt", ""},
        {"prompt", "p"},
        {"usageEvaluation", {{"status", "below_threshold"}, {"threshold_percent", 90.0}}}},
       head +
           "codex \u2014 done (exit 0)\n  prompt: p\n  usage: below_threshold (unknown @ 90.0%)"},
      {"timed out with and without code",
       {{"exitCode", 124}, {"timedOut", true}},
       head + "codex \u2014 done (exit 124, TIMED OUT)\n  prompt: "},
      {"timed out, no code", {{"timedOut", true}}, head + "codex \u2014 done\n  prompt: "},
      {"role wins over route",
       {{"role", "reviewer"}, {"routing", {{"reason", "best fit"}}}},
       head + "codex (role: reviewer) \u2014 done\n  prompt: \n  route: best fit"},
      {"auto",
       {{"routing", {{"reason", "r"}}}},
       head + "codex (auto) \u2014 done\n  prompt: \n  route: r"},
      {"prompt of 100 stays whole",
       {{"prompt", std::string(100, 'x')}},
       head + "codex \u2014 done\n  prompt: " + std::string(100, 'x')},
      {"prompt of 101 is cut",
       {{"taskPrompt", long_prompt}},
       head + "codex \u2014 done\n  prompt: " + std::string(100, 'p') + "\u2026"},
      {"prompt cut by code points",
       {{"prompt", repeat("\u00e9", 101)}},
       head + "codex \u2014 done\n  prompt: " + repeat("\u00e9", 100) + "\u2026"},
      {"empty check results add no verdict",
       {{"checkResults", Json::array()}},
       head + "codex \u2014 done\n  prompt: "},
      {"passing checks mark the header pass",
       {{"exitCode", 0}, {"checkResults", {{{"name", "t"}, {"passed", true}}}}},
       head + "codex \u2014 done (exit 0)  verdict: pass\n  prompt: "},
      {"one failed check marks it fail",
       {{"checkResults", {{{"name", "t"}, {"passed", true}}, {{"name", "u"}, {"passed", false}}}}},
       head + "codex \u2014 done  verdict: fail\n  prompt: "},
      {"every detail line in order",
       {{"worktreePath", "/r/.kestrova-wt/x"},
        {"worktreeKept", true},
        {"branch", "agent/x"},
        {"pullRequest", {{"opened", true}}},
        {"attempts", {{{"agent", "codex"}, {"status", "failed"}}, {{"agent", "claude"}}}},
        {"handoffs", {{{"from", "codex"}, {"to", "claude"}, {"reason", "quota"}}}},
        {"handoffBlocked", "no successor"},
        {"successorUsageUnknown", true},
        {"preemptiveBlocked", "held"},
        {"usageSkips", {{{"agent", "grok"}, {"reason", "cooling"}}}},
        {"usageEvaluation", {{"account_scope", "acct"}, {"threshold_percent", 0}}},
        {"quotaFailure", {{"cooldownUntil", "2026-03-01T18:00:00+00:00"}}},
        {"cancellationWarning", "tree alive"},
        {"warnings", {"w1", "w2"}}},
       head +
           "codex \u2014 done\n  prompt: \n  worktree kept: /r/.kestrova-wt/x (branch agent/x; its "
           "folder is gone)\n"
           "  pull request: (opened)\n  attempts: codex:failed -> claude:None\n"
           "  handoff: codex -> claude (quota)\n  handoff stopped: no successor\n"
           "  successor usage unknown: usage unavailable\n  pre-emptive blocked: held\n"
           "  usage skip: grok (cooling)\n  usage: unknown (acct @ 0%)\n"
           "  quota exhausted: unknown; cooling until 2026-03-01T18:00:00+00:00\n"
           "  warning: tree alive\n  warning: w1\n  warning: w2"},
      {"pull request skipped, usage without threshold",
       {{"pullRequest", {{"opened", false}, {"reason", "no remote"}}},
        {"successorUsageUnknown", true},
        {"successorUsageUnknownReason", "reader off"},
        {"usageEvaluation", {{"status", "unavailable"}, {"account_scope", "a"}}},
        {"quotaFailure", {{"scope", "codex:x"}}}},
       head + "codex \u2014 done\n  prompt: \n  pull request skipped: no remote\n"
              "  successor usage unknown: reader off\n  usage: unavailable (a)\n"
              "  quota exhausted: codex:x"},
      {"unopened pull request without reason, cancelled with a result file",
       {{"status", "cancelled"}, {"pullRequest", {{"opened", false}}}},
       head + "codex \u2014 cancelled\n  prompt: "},
  };
  // No case has the job status "failed", so this text must stay out of every block, including the
  // cancelled one and the one whose attempts list a failed agent.
  write_result("should never show\n");
  for (const Case& c : cases) EXPECT_EQ(fmt_job(job(c.extra)), c.block) << c.name;
}

// The record's field stays as it is; the folder on disk says whether the
// worktree is still there.
TEST_F(JobTextTest, AKeptWorktreeRemovedSinceIsSaidToBeGone) {
  const std::filesystem::path worktree = home().root() / "repo/.kestrova-wt" / kId;
  std::filesystem::create_directories(worktree);
  // The record is const and serves both calls below, so only the folder on disk can change the
  // wording.
  const Json m = job({{"worktreePath", worktree.string()},
                      {"worktreeKept", true},
                      {"branch", std::string("agent/") + kId}});
  // Stops before the closing parenthesis, so each check can add its own ending. Finding ")" right
  // after the branch proves that no note about a missing folder was put there.
  const std::string kept = "  worktree kept: " + worktree.string() + " (branch agent/" + kId;
  EXPECT_NE(fmt_job(m).find(kept + ")"), std::string::npos) << fmt_job(m);
  std::filesystem::remove(worktree);
  EXPECT_NE(fmt_job(m).find(kept + "; its folder is gone)"), std::string::npos) << fmt_job(m);
}

TEST_F(JobTextTest, FailedJobsNameTheFirstLineOfTheAgentsOwnOutput) {
  const std::string failed = std::string("[") + kId + "] codex \u2014 failed (exit 1)\n  prompt: ";
  const std::string full = std::string("\n  full output: kestrova-dispatch result ") + kId;
  const Json m = job({{"status", "failed"}, {"exitCode", 1}});
  // Has to run before the loop, whose first write_result() leaves a result file in place for the
  // rest of the test.
  EXPECT_EQ(fmt_job(m), failed + full) << "no result file";
  const std::string two_hundred(200, 'r');
  // Each pair is the file's content and the reason expected from it. The "[dispatch]" line,
  // "stderr:" and the "stderr was empty" notice are passed over, so the first pair has no reason
  // and the second gives "boom". Trimming covers \x0b, the no-break space and the ideographic
  // space. A line of 200 characters stays whole, one of 201 is cut to 200 plus an ellipsis, and an
  // invalid byte becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n  [dispatch] Agent failed (exit code 1).\n stderr:\n", ""},
      {"[dispatch] Agent failed (exit code 1).\nstderr:\nboom\n", "boom"},
      {"\r\n \u00a0Error: not logged in\u3000\r\nmore\n", "Error: not logged in"},
      {"stderr was empty; see supervisor.log\n\x0b" + two_hundred + "\n", two_hundred},
      {two_hundred + "s\n", two_hundred + "\u2026"},
      {std::string("bad \xff byte\n"), "bad \ufffd byte"},
  };
  for (const auto& [content, reason] : cases) {
    write_result(content);
    // value_or("") treats a missing reason and an empty one alike, so this check accepts either
    // for the first pair.
    EXPECT_EQ(failure_reason(kId).value_or(""), reason) << content;
    // Without a reason the whole "reason:" line drops out, while the pointer to the full output
    // stays last.
    EXPECT_EQ(fmt_job(m), failed + (reason.empty() ? "" : "\n  reason: " + reason) + full);
  }
  // Text that is not a job id yields no reason instead of an exception.
  EXPECT_EQ(failure_reason("not a job id"), std::nullopt);
}

TEST_F(JobTextTest, RecordsWithoutTheKeysTheBlockNeedsFail) {
  for (const char* key : {"id", "agent", "status"}) {
    // Built anew for each key, so exactly one required key is missing at a time.
    Json m = job();
    m.erase(key);
    EXPECT_THROW(fmt_job(m), NotFound) << key;
  }
  // Optional parts have needs of their own once present: routing must carry a reason, and a kept
  // worktree must carry a branch.
  EXPECT_THROW(fmt_job(job({{"routing", {{"agent", "x"}}}})), NotFound);
  EXPECT_THROW(fmt_job(job({{"worktreePath", "/w"}, {"worktreeKept", true}})), NotFound);
}

}  // namespace
}  // namespace kestrova::dispatch::cli
