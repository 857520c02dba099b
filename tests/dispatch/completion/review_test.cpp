// Review verdicts and reports of job records, as tables of fixture maps.
#include "kestrova/dispatch/completion/review.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"

namespace kestrova::dispatch {
namespace {

Json record(const char* text) {
  return json::parse(text);
}

TEST(ReviewVerdict, ReasonsComeInTheirThreeGroups) {
  struct Case {
    const char* meta;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {R"({"status":"done"})", {}},
      {R"({"status":"done","checks":["a","b","c"],"checkResults":[{"name":"a","passed":true}]})",
       {"2 of 3 requested checks produced no result"}},
      {R"({"status":"done","checks":["a","b","c"]})",
       {"3 of 3 requested checks produced no result"}},
      {R"({"status":"done","checkResults":[{"name":"a","passed":true},{"name":"b","passed":true}]})",
       {}},
      {R"({"status":"done","checkResults":[{"name":"lint","passed":false,"exitCode":null,"timedOut":true},)"
       R"({"name":"tests","passed":false,"exitCode":1}]})",
       {"check \"lint\" timed out", "check \"tests\" failed (exit 1)"}},
      {R"({"status":"done","checkResults":[{"name":"x","passed":false,"exitCode":3,"timedOut":true}]})",
       {"check \"x\" timed out"}},
      {R"({"status":"done","checkResults":[{"name":"check runner","passed":false,"exitCode":null}]})",
       {"check \"check runner\" could not be run"}},
      {R"({"status":"done","checkResults":[{"passed":false,"exitCode":2}]})",
       {"check \"unknown\" failed (exit 2)"}},
      {R"({"status":"failed","timedOut":true,"exitCode":1})", {"job failed (timed out)"}},
      {R"({"status":"failed","exitCode":0})", {"job failed (exit 0)"}},
      {R"({"status":"failed","exitCode":-1})", {"job failed (exit -1)"}},
      {R"({"status":"failed"})", {"job failed"}},
      {R"({"status":"cancelled"})", {"job status is cancelled"}},
      {R"({})", {"job status is None"}},
      {R"({"status":"done","write":true,"diff":{"filesChanged":0}})",
       {"no files changed by a write job"}},
      {R"({"status":"done","write":true,"diff":{}})", {"no files changed by a write job"}},
      {R"({"status":"done","write":true})", {"no files changed by a write job"}},
      {R"({"status":"done","write":true,"diff":{"filesChanged":2}})", {}},
      {R"({"status":"failed","write":true,"diff":{"filesChanged":0},)"
       R"("checkResults":[{"name":"t","passed":false,"exitCode":1}]})",
       {"job failed", "check \"t\" failed (exit 1)", "no files changed by a write job"}},
  };
  for (const Case& c : cases) {
    const Json v = verdict(record(c.meta));
    EXPECT_EQ(v, (Json{{"passed", c.reasons.empty()}, {"reasons", c.reasons}})) << c.meta;
  }
}

TEST(ReviewReport, HeaderVerdictChecksAndDiffSections) {
  const Json meta = record(
      R"({"id":"20260101000000-abcdef","agent":"codex","status":"failed","exitCode":-1,)"
      R"("baseCommit":"abc","checkResults":[)"
      R"({"name":"lint","passed":true,"durationMs":1250,"output":"hidden"},)"
      R"({"name":"a-very-long-check-name-indeed","passed":false,"exitCode":1,"durationMs":150,)"
      R"("output":"  first\n\nthird\u2028fourth  "},)"
      R"({"passed":false,"exitCode":1,"durationMs":450,"output":"   "}],)"
      R"("diff":{"filesChanged":1,"insertions":3,"deletions":0,"files":["a.txt"],"commits":1}})");
  EXPECT_EQ(format_review(meta),
            "Job 20260101000000-abcdef  agent: codex  status: failed (exit -1)\n"
            "VERDICT: FAIL\n"
            "  - job failed (exit -1)\n"
            "  - check \"a-very-long-check-name-indeed\" failed (exit 1)\n"
            "  - check \"unknown\" failed (exit 1)\n"
            "\n"
            "checks:\n"
            "  [PASS] lint                 1.2s\n"
            "  [FAIL] a-very-long-check-name-indeed 0.1s\n"
            "    first\n"
            "    \n"
            "    third\n"
            "    fourth\n"
            "  [FAIL]                      0.5s\n"
            "\n"
            "diff vs base: 1 file, +3 -0, 1 commit\n"
            "  a.txt");
  EXPECT_EQ(format_review(record(R"({"status":"done"})")),
            "Job unknown  agent: unknown  status: done\nVERDICT: PASS");
  EXPECT_EQ(format_review(record(
                R"({"status":"done","baseCommit":"b","diff":)"
                R"({"filesChanged":0,"insertions":0,"deletions":0,"files":[],"commits":0}})")),
            "Job unknown  agent: unknown  status: done\nVERDICT: PASS\n\n"
            "diff vs base: 0 files, +0 -0, 0 commits");
  EXPECT_EQ(
      format_review(record(R"({"status":"done","diff":{"filesChanged":0,"commits":0,"x":1}})")),
      "Job unknown  agent: unknown  status: done\nVERDICT: PASS");
}

TEST(ReviewReport, AWriteJobWithoutAStoredDiffIsMeasuredInItsDirectory) {
  kestrova::testing::GitRepo repo;
  const std::string base = repo.commit("init", {{"a.txt", "a\n"}});
  repo.write("b.txt", "b\n");
  Json meta = Json{{"status", "done"},   {"write", true}, {"cwd", repo.path().string()},
                   {"baseCommit", base}, {"id", "j"},     {"agent", "fake"}};
  EXPECT_EQ(verdict(meta)["passed"], true);
  EXPECT_EQ(format_review(meta),
            "Job j  agent: fake  status: done\nVERDICT: PASS\n\ndiff vs base: 1 file, +1 -0, "
            "0 commits\n  b.txt");
}

}  // namespace
}  // namespace kestrova::dispatch
