// The kill points: armed through the variable, they kill a program of the
// test trees at the named passage; a shipped build's inert points never do.
#include "kestrova/base/kill_point.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/process.hpp"

namespace kestrova::kill_point {
namespace {

TEST(KillPoint, OnlyTheTestTreesDieAtAnArmedPoint) {
  struct Case {
    const char* probe;
    const char* armed;
    int exit_code;
    const char* out;
  } cases[] = {
      {KESTROVA_KILL_POINT_PROBE_ARMED, "record.renamed", -9, ""},
      {KESTROVA_KILL_POINT_PROBE_ARMED, "record.renamed:2", 0, "passed\n"},
      {KESTROVA_KILL_POINT_PROBE_ARMED, "another.point", 0, "passed\n"},
      {KESTROVA_KILL_POINT_PROBE_INERT, "record.renamed", 0, "passed\n"},
      {KESTROVA_KILL_POINT_PROBE_INERT, "record.renamed:1", 0, "passed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.probe) + " with " + c.armed);
    process::RunOptions options;
    options.env = process::Environment{{kVariable, c.armed}};
    options.timeout = std::chrono::seconds(30);
    const process::RunResult r = process::run({c.probe, "record.renamed"}, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace kestrova::kill_point
