// The runner's pure pieces: result text, empty-result wording, event payload,
// checkpoint payload, agent environment and run classification.
#include <gtest/gtest.h>

#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"

namespace kestrova::dispatch {
namespace {

using detail::compose_result;
using json::Json;

TEST(WorktreeNote, IsTheFixedText) {
  EXPECT_EQ(text::length(detail::kWorktreePromptNote), 333u);
  EXPECT_TRUE(text::starts_with(detail::kWorktreePromptNote, "\n\n---\nYou are running"));
}

struct ResultCase {
  Json result;
  std::string expected;
};

TEST(ComposeResult, FollowsTheTable) {
  const std::vector<ResultCase> cases = {
      {{{"stdout", ""}, {"stderr", "boom\n"}, {"exitCode", 1}, {"timedOut", false}},
       "[dispatch] Agent failed (exit code 1).\nstderr:\nboom\n"},
      {{{"stdout", "partial\n\n"}, {"stderr", ""}, {"exitCode", 0}, {"timedOut", true}},
       "partial\n\n[dispatch] Agent failed (timed out).\n"},
      {{{"stdout", ""}, {"stderr", ""}, {"exitCode", 2}, {"timedOut", false}},
       "[dispatch] Agent failed (exit code 2).\nstderr was empty; see supervisor.log in the job "
       "directory.\n"},
      {{{"stdout", "all good\n"}, {"stderr", "warning\n"}, {"exitCode", 0}, {"timedOut", false}},
       "all good\n"},
      {{{"stdout", ""}, {"exitCode", 0}}, ""},
      {{{"stdout", "x"}}, "x\n\n[dispatch] Agent failed (exit code None).\n"},
      {{{"stdout", ""}, {"stderr", " \n\t"}, {"exitCode", -9}},
       "[dispatch] Agent failed (exit code -9).\nstderr was empty; see supervisor.log in the job "
       "directory.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_result(c.result, ""), c.expected) << c.result;
}

TEST(ComposeResult, CutsStderrAfter4000CodePoints) {
  const std::string exact(4000, 'e');
  Json r{{"stdout", ""}, {"stderr", exact}, {"exitCode", 1}};
  EXPECT_EQ(compose_result(r, ""),
            "[dispatch] Agent failed (exit code 1).\nstderr:\n" + exact + "\n");
  r["stderr"] = "X" + exact;
  EXPECT_EQ(compose_result(r, ""),
            "[dispatch] Agent failed (exit code 1).\nstderr:\n"
            "\u2026(stderr truncated)\u2026\n" +
                exact + "\n");
}

TEST(DescribeEmptyResult, NamesWhyThereIsNothing) {
  EXPECT_EQ(describe_empty_result(Json{{"status", "running"}}),
            "(no result yet \u2014 job is running)");
  EXPECT_EQ(describe_empty_result(Json{{"status", "cancelled"}}),
            "(no output \u2014 job was cancelled)");
  EXPECT_EQ(describe_empty_result(Json{{"status", "failed"}, {"timedOut", true}, {"exitCode", 3}}),
            "(no output \u2014 job failed: timed out, and stderr was empty)");
  EXPECT_EQ(describe_empty_result(Json{{"status", "failed"}, {"exitCode", nullptr}}),
            "(no output \u2014 job failed: exit code None, and stderr was empty)");
  EXPECT_EQ(describe_empty_result(Json{{"status", "done"}}),
            "(no output \u2014 the agent produced nothing)");
}

TEST(JobEventPayload, FillsDefaultsOnlyForMissingKeys) {
  const Json bare{{"id", "j"}, {"timedOut", nullptr}, {"routing", nullptr}};
  EXPECT_EQ(json::dump(detail::job_event_payload(bare), json::compact()),
            "{\"job_id\":\"j\",\"agent\":null,\"status\":null,\"execution_mode\":\"worker\","
            "\"delegation_depth\":1,\"exit_code\":null,\"timed_out\":null,\"model\":null,"
            "\"write\":null,\"routed_automatically\":false,\"required_capabilities\":[]}");
  const Json routed{{"routing", {{"agent", "codex"}, {"requiredCapabilities", {"code"}}}}};
  const Json p = detail::job_event_payload(routed);
  EXPECT_EQ(p["routed_automatically"], true);
  EXPECT_EQ(p["required_capabilities"], Json::array({"code"}));
}

TEST(CheckpointPayload, EscapesAndCuts) {
  EXPECT_EQ(detail::checkpoint_payload(Json::object()), "{}");
  EXPECT_EQ(detail::checkpoint_payload(Json{{"status", "d\u00e9j\u00e0"}, {"tests", {1, 2}}}),
            "{\"status\":\"d\\u00e9j\\u00e0\",\"tests\":[1,2]}");
  // {"status":"<x...>"} is 13 characters around the text.
  const std::string whole =
      detail::checkpoint_payload(Json{{"status", std::string(8000 - 13, 'x')}});
  EXPECT_EQ(whole.size(), 8000u);
  const std::string cut = detail::checkpoint_payload(Json{{"status", std::string(8001 - 13, 'x')}});
  EXPECT_EQ(cut.size(), 8000u + 14);
  EXPECT_TRUE(text::ends_with(cut, "x\"...(truncated)"));
}

TEST(AgentEnv, SetsWorkerAndTaskPerJob) {
  const EnvMap base{{"KESTROVA_ACTION_TASK", "old"}, {"PARLOWEN_WORKER", "1"}, {"PATH", "/bin"}};
  auto worker = detail::agent_env(Json{{"executionMode", "worker"}, {"actionTaskId", "abc"}}, base);
  EXPECT_EQ(worker.at("KESTROVA_WORKER"), "1");
  EXPECT_EQ(worker.at("KESTROVA_ACTION_TASK"), "abc");
  EXPECT_EQ(worker.count("PARLOWEN_WORKER"), 0u);
  auto orchestrator =
      detail::agent_env(Json{{"executionMode", "orchestrator"}, {"actionTaskId", ""}}, base);
  EXPECT_EQ(orchestrator.count("KESTROVA_WORKER"), 0u);
  EXPECT_EQ(orchestrator.count("PARLOWEN_WORKER"), 0u);
  EXPECT_EQ(orchestrator.count("KESTROVA_ACTION_TASK"), 0u);
  EXPECT_EQ(orchestrator.at("PATH"), "/bin");
}

TEST(ClassifyRun, DoneOnlyForACleanUnflaggedExit) {
  EXPECT_EQ(detail::classify_run(Json{{"exitCode", 0}, {"timedOut", false}}, true), "done");
  EXPECT_EQ(detail::classify_run(Json{{"exitCode", 0}, {"timedOut", true}}, true), "failed");
  EXPECT_EQ(detail::classify_run(Json{{"exitCode", 0}, {"preemptiveThreshold", true}}, true),
            "preemptive");
  EXPECT_EQ(detail::classify_run(Json{{"exitCode", 0}, {"preemptiveThreshold", true}}, false),
            "reactive");
  EXPECT_EQ(detail::classify_run(Json{{"exitCode", 1}}, true), "reactive");
}

TEST(ArgModeShim, RefusedOnlyOnWindowsForArgInputThroughCmd) {
  AdapterConfig a;
  a.name = "agent";
  a.input = "arg";
  EXPECT_NO_THROW(assert_arg_mode_spawn_safe(a, "C:\\bin\\agent.CMD", "linux"));
  EXPECT_NO_THROW(assert_arg_mode_spawn_safe(a, "C:\\bin\\agent.exe", "win32"));
  a.input = "stdin";
  EXPECT_NO_THROW(assert_arg_mode_spawn_safe(a, "C:\\bin\\agent.CMD", "win32"));
}

}  // namespace
}  // namespace kestrova::dispatch
