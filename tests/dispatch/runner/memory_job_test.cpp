// Job memory against a real database and real git: the project key of a
// checkout and its worktree, preparation and one-time finalisation.
#include <gtest/gtest.h>

#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/memory/maintenance.hpp"
#include "support/harness.hpp"

namespace kestrova::dispatch {
namespace {

using json::Json;

class JobMemoryTest : public testing::HomeTest {};

TEST_F(JobMemoryTest, CheckoutAndWorktreeShareOneKeyAndClonesDoNot) {
  testing::GitRepo repo;
  repo.commit("init", {{"a.txt", "a"}});
  const auto wt = repo.add_worktree(home().root() / "wt", "side");
  const auto key = infer_git_project_key(repo.path().string());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 68u);
  EXPECT_EQ(key->rfind("git-", 0), 0u);
  EXPECT_EQ(infer_git_project_key(wt.string()), key);
  EXPECT_EQ(validate_project_key(*key), *key);
  testing::GitRepo other;
  other.commit("init", {{"a.txt", "a"}});
  EXPECT_NE(infer_git_project_key(other.path().string()), key);
  EXPECT_FALSE(infer_git_project_key(home().root().string()));
  EXPECT_FALSE(infer_git_project_key((repo.path() / ".git").string()));
  EXPECT_FALSE(infer_git_project_key((repo.path() / "a.txt").string()));
  const auto resolved = resolve_dispatch_memory_project(std::nullopt, "auto", wt.string());
  EXPECT_EQ(resolved.key, key);
  EXPECT_EQ(resolved.source, "git");
}

TEST_F(JobMemoryTest, PrepareThenFinalizeOnce) {
  CreateJobArgs args;
  args.agent = "fake";
  args.prompt = "task";
  args.cwd = home().root().string();
  const std::string id = create_job(args)["id"];
  auto [prefix, warnings] = prepare_dispatch_memory(id, "proj", "fake", std::nullopt, std::nullopt);
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->rfind(std::string(kContextStart) + "\n{\"project_key\":\"proj\"", 0), 0u);
  Json meta = *get_job(id);
  EXPECT_EQ(meta["memoryFinalizeState"], "active");
  const std::string session = meta["memorySessionId"];
  EXPECT_EQ(meta["memoryCheckpointId"], dispatch_checkpoint_id(id, session));

  update_job(id, Json{{"status", "failed"}, {"timedOut", true}, {"diff", {{"files", {"x.c"}}}}});
  EXPECT_TRUE(finalize_dispatch_memory(id).empty());
  meta = *get_job(id);
  EXPECT_EQ(meta["memoryFinalized"], true);
  EXPECT_EQ(meta["memoryFinalizeState"], "finalized");
  const Json shown = memory::memory_show(session);
  ASSERT_EQ(shown["checkpoints"].size(), 1u);
  EXPECT_EQ(shown["checkpoints"][0]["status"], "timed_out");
  EXPECT_EQ(shown["checkpoints"][0]["durable_facts"],
            Json::array({"dispatch-job:" + id + ":timed_out"}));
  EXPECT_TRUE(finalize_dispatch_memory(id).empty());
  EXPECT_EQ(memory::memory_show(session)["checkpoints"].size(), 1u);
}

TEST_F(JobMemoryTest, BadKeyDegradesWithoutSessionAndWarningsMergeOnce) {
  CreateJobArgs args;
  args.agent = "fake";
  args.prompt = "task";
  args.cwd = home().root().string();
  const std::string id = create_job(args)["id"];
  auto [prefix, warnings] = prepare_dispatch_memory(id, "key ", "fake", std::nullopt, std::nullopt);
  EXPECT_FALSE(prefix);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "session memory degraded: project_key must not contain surrounding whitespace or "
            "control characters");
  EXPECT_FALSE(get_job(id)->contains("memorySessionId"));
  update_job(id, Json{{"warnings", {"a", "a"}}});
  append_warnings(id, {"a"});
  EXPECT_EQ((*get_job(id))["warnings"], Json::array({"a"}));
  append_warnings(id, {"b", "a"});
  EXPECT_EQ((*get_job(id))["warnings"], Json::array({"a", "b"}));
  EXPECT_THROW(finalize_dispatch_memory("../bad"), InvalidArgument);
}

}  // namespace
}  // namespace kestrova::dispatch
