// Job worktrees in real repositories.
#include "kestrova/dispatch/jobs/worktree.hpp"

#include <filesystem>
#include <regex>
#include <thread>

#include "kestrova/base/fs.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "support/fake_cli.hpp"
#include "support/git_repo.hpp"
#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::GitRepo;
using kestrova::testing::ScopedEnv;
using kestrova::testing::TempDirectory;

// git here must not read the developer's configuration.
class WorktreeTest : public kestrova::testing::HomeTest {
 protected:
  WorktreeTest() {
    scoped_.set("HOME", home().user_home().string());
    scoped_.set("GIT_CONFIG_NOSYSTEM", "1");
    scoped_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    for (const auto& name : AMBIENT_REPO_ENV) scoped_.unset(name);
    scoped_.set("GIT_AUTHOR_NAME", "t");
    scoped_.set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    scoped_.set("GIT_COMMITTER_NAME", "t");
    scoped_.set("GIT_COMMITTER_EMAIL", "t@example.invalid");
  }
  ScopedEnv scoped_;
  TempDirectory parent_;
  GitRepo repo_{parent_.path() / "app"};
  const std::string job_ = "20260301120000-abcdef";
};

TEST_F(WorktreeTest, GitRunnerAnswersTextOrNone) {
  repo_.commit("first");
  EXPECT_EQ(git(repo_.path(), {"status", "--porcelain"}), "");
  EXPECT_EQ(git(repo_.path(), {"rev-parse", "--verify", "nope"}), std::nullopt);
  EXPECT_EQ(git((parent_.path() / "missing").string(), {"status"}), std::nullopt);
  EXPECT_EQ(git(repo_.path(), {"-c", "alias.x=!sleep 5", "x"}, {false, 0.2}), std::nullopt);

  GitRepo other;
  other.commit("elsewhere");
  scoped_.set("GIT_DIR", (other.path() / ".git").string());
  EXPECT_EQ(git(repo_.path(), {"rev-parse", "HEAD"}).value_or("<none>"), other.head() + "\n");
  EXPECT_EQ(git(repo_.path(), {"rev-parse", "HEAD"}, {true, 15.0}).value_or("<none>"),
            repo_.head() + "\n");
}

TEST_F(WorktreeTest, AnAmbientGitDirDoesNotRedirectTheJobWorktree) {
  repo_.commit("first");
  GitRepo other;
  other.commit("elsewhere");
  scoped_.set("GIT_DIR", (other.path() / ".git").string());
  EXPECT_EQ(repo_root(repo_.path().string()), repo_.path().string());
  Worktree wt = create_worktree(repo_.path().string(), job_);
  EXPECT_EQ(wt.base_commit, repo_.head());
  EXPECT_TRUE(stdfs::exists(stdfs::path(wt.path) / ".git"));
  EXPECT_FALSE(has_changes(wt.path, wt.base_commit));
  EXPECT_TRUE(remove_worktree(repo_.path().string(), wt.path, wt.branch));
  EXPECT_EQ(other.git({"branch", "--list", "agent/*"}), "");
}

TEST_F(WorktreeTest, RootAndHead) {
  stdfs::create_directories(repo_.path() / "sub");
  EXPECT_EQ(head_commit(repo_.path()), std::nullopt);  // no commits yet
  EXPECT_EQ(repo_root((repo_.path() / "sub").string()), repo_.path().string());
  try {
    repo_root(parent_.path().string());
    ADD_FAILURE();
  } catch (const WorktreeError& e) {
    EXPECT_EQ(std::string(e.what()), "Path '" + parent_.path().string() +
                                         "' is not inside a git repo (or git is not available)");
  }
}

TEST_F(WorktreeTest, CreateRefusesAnUnbornHeadAndASecondAdd) {
  try {
    create_worktree(repo_.path(), job_);
    ADD_FAILURE();
  } catch (const WorktreeError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not resolve HEAD in '" + repo_.path().string() + "'");
  }
  EXPECT_FALSE(stdfs::exists(parent_.path() / ".kestrova-wt"));

  std::string base = repo_.commit("first");
  Worktree wt = create_worktree(repo_.path(), job_);
  EXPECT_EQ(wt.path, (parent_.path() / ".kestrova-wt" / job_).string());
  EXPECT_EQ(wt.branch, "agent/" + job_);
  EXPECT_EQ(wt.base_commit, base);
  EXPECT_EQ(wt.base_branch, "main");
  EXPECT_EQ(wt.to_json().size(), 4u);
  try {
    create_worktree(repo_.path(), job_);
    ADD_FAILURE();
  } catch (const WorktreeError& e) {
    std::string message = e.what();
    EXPECT_EQ(message.rfind("Failed to create worktree: ", 0), 0u) << message;
    EXPECT_NE(message.find("fatal: a branch named 'agent/" + job_ + "' already exists\n"),
              std::string::npos)
        << message;
  }
  EXPECT_TRUE(stdfs::exists(wt.path));

  EXPECT_THROW(create_worktree(repo_.path(), "../../escape-1"), InvalidArgument);
  repo_.git({"checkout", "--detach", "HEAD"});
  EXPECT_EQ(create_worktree(repo_.path(), "20260301120000-abcde0").base_branch, "");
}

TEST_F(WorktreeTest, ChangesAreJudgedSafely) {
  std::string base = repo_.commit("first");
  Worktree wt = create_worktree(repo_.path(), job_);
  EXPECT_FALSE(has_changes(wt.path, base));
  EXPECT_TRUE(has_changes(wt.path, std::nullopt));
  EXPECT_TRUE(has_changes(wt.path, ""));
  EXPECT_TRUE(has_changes(wt.path, "--all"));               // never read as an option
  EXPECT_TRUE(has_changes(wt.path, std::string(40, 'f')));  // unknown base
  kestrova::testing::write_text(stdfs::path(wt.path) / "new.txt", "x");
  EXPECT_TRUE(has_changes(wt.path, base));  // untracked alone
  repo_.git({"add", "new.txt"}, wt.path);
  repo_.git({"commit", "-m", "agent work"}, wt.path);
  EXPECT_TRUE(has_changes(wt.path, base));  // a commit on a clean tree

  // The directory vanished, but the branch still holds the agent's commit.
  stdfs::remove_all(wt.path);
  EXPECT_FALSE(has_changes(wt.path, base));
  EXPECT_TRUE(has_changes(wt.path, base, repo_.path().string(), wt.branch));
  // A git that cannot answer for the branch is no proof that it is empty.
  EXPECT_TRUE(has_changes(wt.path, base, (home().root() / "not-a-repo").string(), wt.branch));
}

TEST_F(WorktreeTest, RemoveActsOnlyOnJobWorktrees) {
  std::string base = repo_.commit("first");
  Worktree wt = create_worktree(repo_.path(), job_);
  // Record values that do not name a job worktree are refused untouched.
  EXPECT_FALSE(remove_worktree(repo_.path(), wt.path, "main"));
  EXPECT_FALSE(remove_worktree(repo_.path(), repo_.path().string(), wt.branch));
  EXPECT_FALSE(remove_worktree(repo_.path(), wt.path, "agent/--force"));
  EXPECT_TRUE(stdfs::exists(wt.path));
  EXPECT_EQ(repo_.try_git({"rev-parse", "--verify", "main"}), 0);

  EXPECT_TRUE(remove_worktree(repo_.path(), wt.path, wt.branch));
  EXPECT_FALSE(stdfs::exists(wt.path));
  EXPECT_NE(repo_.try_git({"rev-parse", "--verify", "refs/heads/" + wt.branch}), 0);
  EXPECT_FALSE(has_changes(wt.path, base, repo_.path().string(), wt.branch));
  EXPECT_EQ(repo_.worktrees().size(), 1u);
  // Already gone, branch too: still an answer, never an error.
  EXPECT_TRUE(remove_worktree(repo_.path(), wt.path, wt.branch));
}

// Background worktree jobs submitted at once to three servers in one
// repository: every add, remove and prune of every round succeeds.
TEST_F(WorktreeTest, ParallelJobsFromThreeServersAllGetAndReturnTheirWorktrees) {
  constexpr int kServers = 3, kJobs = 16, kRounds = 10;
  kestrova::testing::FakeCli cli;
  cli.add("fake-agent", {.record = false});
  home().write("dispatch/agents.json",
               R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
  repo_.commit("first");
  std::vector<std::unique_ptr<kestrova::testing::McpClient>> servers;
  for (int s = 0; s < kServers; ++s) {
    servers.push_back(std::make_unique<kestrova::testing::McpClient>());
    servers.back()->initialize();
  }
  const json::Json args{{"prompt", "tidy"},    {"agent", "fake"},    {"cwd", repo_.path().string()},
                        {"worktree", true},    {"background", true}, {"memory_mode", "off"},
                        {"agent_name", "orch"}};
  const std::regex started("Started background job (\\S+) \\(agent: fake\\)[\\s\\S]*");
  long long next_id = 1000;
  for (int round = 0; round < kRounds; ++round) {
    // Every request is sent before any answer is read, so each server
    // launches its share of the jobs side by side.
    std::vector<int> sent(kServers, 0);
    for (int j = 0; j < kJobs; ++j) {
      servers[j % kServers]->send(
          json::Json{{"jsonrpc", "2.0"},
                     {"id", next_id++},
                     {"method", "tools/call"},
                     {"params", {{"name", "delegate_task"}, {"arguments", args}}}});
      ++sent[j % kServers];
    }
    std::vector<std::string> ids, refusals;
    for (int s = 0; s < kServers; ++s) {
      while (sent[s] > 0) {
        const auto answer = servers[s]->next(std::chrono::seconds(60));
        ASSERT_TRUE(answer) << "round " << round << ": server " << s << " fell silent";
        if (!answer->contains("id")) continue;
        --sent[s];
        const json::Json result = (*answer).value("result", json::Json::object());
        const json::Json said = result.value("structuredContent", json::Json::object());
        const std::string text = said.value("result", json::dump(*answer));
        std::smatch m;
        if (std::regex_match(text, m, started)) {
          ids.push_back(m[1]);
        } else {
          refusals.push_back(text);
        }
      }
    }
    ASSERT_TRUE(refusals.empty()) << "round " << round << ": " << refusals.front();
    for (const std::string& id : ids) {
      // The worktree's fate is recorded after the final status.
      std::optional<json::Json> meta;
      for (int i = 0; i < 1200; ++i) {
        meta = get_job(id);
        if (meta && (*meta)["worktreeKept"].is_boolean()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(meta);
      EXPECT_EQ((*meta)["status"], "done") << "round " << round << ": " << *meta;
      EXPECT_EQ((*meta)["worktreeKept"], false) << "round " << round << ": " << *meta;
    }
    ASSERT_FALSE(HasFailure());
  }
  for (auto& server : servers) server->finish();
  EXPECT_EQ(repo_.worktrees().size(), 1u);
}

}  // namespace
}  // namespace kestrova::dispatch
