// A job started with a named agent has no routing decision to exclude the
// human-facing host from: when that agent's quota runs out, the successor is
// still never the host's own agent, nor another name for the host's program.
// Through the real binary, from both doors a host uses: `kestrova-dispatch run`
// (the host known from KESTROVA_CALLER_CLI) and the MCP server's
// `delegate_task` (the host known from the client's declared name only).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::dispatch::test {
namespace {

using json::Json;
using testing::FakeScript;

class HandoffHostTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // The host's agents rank far above the one free agent: only their
    // exclusion keeps the job away from them.
    home().write("dispatch/agents.json", R"({"agents": [
      {"name": "codex", "bin": "codex", "input": "stdin",
       "quotaErrorPatterns": ["(?i)usage limit reached"]},
      {"name": "cursor-agent", "bin": "cursor-agent", "input": "stdin", "routingPriority": 100},
      {"name": "cur2", "bin": "cursor-agent", "input": "stdin",
       "capabilities": ["coding", "general"], "routingPriority": 100},
      {"name": "helper", "bin": "helper-agent", "input": "stdin",
       "capabilities": ["coding", "general"], "routingPriority": 1}]})");
    FakeScript exhausted;
    exhausted.err = "Error: usage limit reached. Try again later.\n";
    exhausted.exit_code = 1;
    cli_.add("codex", exhausted);
    cli_.print("cursor-agent", "the host's own agent ran\n");
    cli_.print("helper-agent", "helper finished\n");
    repo_.commit("init", {{"a.txt", "a"}});
  }

  // The one job of the home.
  Json only_job() {
    const std::vector<JobRecord> jobs = list_jobs();
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? Json(nullptr) : *jobs.front();
  }

  void expect_handed_to_helper(const Json& job) {
    ASSERT_TRUE(job.is_object()) << job;
    EXPECT_EQ(job["status"], "done") << json::dump(job, json::pretty(2));
    EXPECT_EQ(job["agent"], "helper") << job;
    EXPECT_EQ(job["callerCli"], "cursor") << job;
    ASSERT_EQ(job["handoffs"].size(), 1u) << job;
    EXPECT_EQ(job["handoffs"][0]["from"], "codex");
    EXPECT_EQ(job["handoffs"][0]["to"], "helper");
    const auto excluded = job["handoffRouting"]["excludedAgents"].get<std::vector<std::string>>();
    for (const char* name : {"codex", "cursor", "cursor-agent", "cur2"}) {
      EXPECT_NE(std::find(excluded.begin(), excluded.end(), name), excluded.end())
          << name << " in " << job["handoffRouting"];
    }
    EXPECT_TRUE(cli_.calls("cursor-agent").empty()) << "the host's program was started";
    EXPECT_EQ(cli_.calls("helper-agent").size(), 1u);
  }

  testing::FakeCli cli_;
  testing::GitRepo repo_;
};

TEST_F(HandoffHostTest, ACommandLineJobOfANamedAgentIsNeverHandedToTheHost) {
  testing::BinaryOptions in_cursor;
  in_cursor.env = home().env_with({{"KESTROVA_CALLER_CLI", "cursor"}});
  const auto run = testing::run_binary(
      "kestrova-dispatch",
      {"run", "codex", "fix the failing parser test", "--cwd", repo_.path().string(), "--worktree",
       "--on-limit", "handoff", "--memory-mode", "off"},
      in_cursor);
  EXPECT_EQ(run.exit_code, 0) << run;
  EXPECT_NE(run.out.find("helper finished"), std::string::npos) << run;
  expect_handed_to_helper(only_job());
}

TEST_F(HandoffHostTest, ADelegatedJobOfANamedAgentIsNeverHandedToTheDeclaredHost) {
  testing::McpClient server;  // no KESTROVA_CALLER_CLI: only the client says who it is
  server.initialize("2025-11-25", "cursor-vscode");
  const Json answer = server.call("delegate_task", {{"agent", "codex"},
                                                    {"prompt", "fix the failing parser test"},
                                                    {"cwd", repo_.path().string()},
                                                    {"worktree", true},
                                                    {"on_limit", "handoff"},
                                                    {"memory_mode", "off"},
                                                    {"agent_name", "orch"}});
  server.finish();
  EXPECT_EQ(answer["isError"], false) << answer;
  EXPECT_NE(json::dump(answer).find("helper finished"), std::string::npos) << answer;
  expect_handed_to_helper(only_job());
}

}  // namespace
}  // namespace kestrova::dispatch::test
