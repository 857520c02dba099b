// Publishing gates, the public body, and pull requests against a bare origin
// with a fake GitHub CLI.
#include "kestrova/dispatch/completion/publish.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/text.hpp"
#include "support/fake_cli.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::GitRepo;
using kestrova::testing::read_text;

TEST(PublishGates, SecretLookingFileNames) {
  const std::vector<std::string> flagged = {
      ".ssh/id_rsa",    "backup/id_ed25519.old", "paid_rsa.csv", ".env",
      "cfg/.env.local", ".env.example",          "prod.env",     "server.key",
      "my.keystore",    "certs\\server.PEM",     ".netrc",       "deploy/Credentials.JSON",
      "x.pem"};
  const std::vector<std::string> passed = {
      "id_rsa.pub", "secrets.json.pub",       ".envrc", "env.txt", "keystore",
      "monkey",     "secrets.json/readme.md", "dir/",   ""};
  std::vector<std::string> all = passed;
  all.insert(all.end(), flagged.begin(), flagged.end());
  all.push_back("x.pem");
  std::vector<std::string> expected = flagged;
  expected.push_back("x.pem");
  EXPECT_EQ(risky_paths(all), expected);
  EXPECT_EQ(skip_result("why"), (Json{{"opened", false}, {"reason", "why"}}));
}

TEST(PublishBody, SectionsCutAndScrubbedCheckNames) {
  const Json meta = json::parse(
      R"({"agent":"codex","id":"j1","checkResults":[{"name":"make test","passed":true},)"
      R"({"name":"curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwx' https://u:s3cret@ci.example/x","passed":false},)"
      R"({"name":"lint"}],"diff":{"filesChanged":3,"insertions":10,"deletions":2}})");
  const std::string body = pull_request_body(meta, "Fix login\nsecond line");
  EXPECT_EQ(body,
            "Opened by Kestrova for review. Not merged.\n\n**Agent:** codex\n**Job:** `j1`\n\n"
            "### Task\n\nFix login\nsecond line\n\n### Checks\n\n- `make test` \u2014 pass\n"
            "- `curl -H 'Authorization: Bearer [REDACTED]' https://ci.example/x` \u2014 FAIL\n"
            "- `lint` \u2014 FAIL\n\n### Diff\n\n3 files, +10 / -2");
  EXPECT_EQ(pull_request_body(Json::object(), "t"),
            "Opened by Kestrova for review. Not merged.\n\n**Agent:** unknown\n**Job:** `?`\n\n"
            "### Task\n\nt");
  EXPECT_EQ(pull_request_body(Json{{"diff", Json{{"filesChanged", 0}, {"insertions", 4}}}}, "t")
                .find("### Diff"),
            std::string::npos);
  EXPECT_EQ(text::length(pull_request_body(Json::object(), std::string(40000, 'x'))), kBodyMax);
}

// A job's worktree: a clone of a bare origin on branch agent/<id>, a fake gh on PATH.
class PullRequestTest : public kestrova::testing::HomeTest {
 public:  // the gate table arranges each case on the fixture
  void SetUp() override {
    for (const auto& [k, v] : env()) process_env_.set(k, v);
    process_env_.set("KESTROVA_ON_COMPLETE", "pr");
    origin_dir_ = home().root() / "origin.git";
    GitRepo seed;
    base_ = seed.commit("init", {{"README.md", "hello\n"}});
    seed.git({"clone", "-q", "--bare", seed.path().string(), origin_dir_.string()});
    work_.git({"remote", "add", "origin", origin_dir_.string()});
    work_.git({"fetch", "-q", "origin"});
    work_.git({"checkout", "-q", "-b", "agent/j1", base_});
  }

  stdfs::path root() { return home().root(); }

  void install_gh(const std::string& list_json = "[]", int create_exit = 0,
                  const std::string& create_out = "https://github.com/o/r/pull/7") {
    const std::string log = (home().root() / "gh").string();
    cli_.write("gh", "log='" + log +
                         "'\nprintf '%s\\n' \"$*\" >> \"$log.calls\"\n"
                         "case \"$2\" in\n"
                         "list) echo '" +
                         list_json +
                         "' ;;\n"
                         "create) while [ $# -gt 0 ]; do [ \"$1\" = --body-file ] && cp \"$2\" "
                         "\"$log.body\"; shift; done\n"
                         "  echo 'Creating pull request' ; printf '%s\\n' '" +
                         create_out +
                         "'\n"
                         "  [ " +
                         std::to_string(create_exit) +
                         " = 0 ] || echo 'gh: not logged in' >&2\n"
                         "  exit " +
                         std::to_string(create_exit) +
                         " ;;\n"
                         "esac\n");
  }

  Json meta() {
    return Json{{"id", "j1"},
                {"agent", "codex"},
                {"status", "done"},
                {"taskPrompt", "Fix the login page\nwith details"},
                {"worktreePath", work_.path().string()},
                {"repoRoot", work_.path().string()},
                {"branch", "agent/j1"},
                {"baseCommit", base_},
                {"baseBranch", "main"},
                {"checks", Json::array({"true"})},
                {"checkResults", Json::array({Json{{"name", "true"}, {"passed", true}}})}};
  }

  std::string gh_calls() { return read_text(home().root() / "gh.calls"); }
  std::string remote_head(const std::string& branch) {
    std::string out;
    work_.try_git({"ls-remote", origin_dir_.string(), branch}, &out);
    return out;
  }

  kestrova::testing::ScopedEnv process_env_;
  kestrova::testing::FakeCli cli_;
  GitRepo work_;
  stdfs::path origin_dir_;
  std::string base_;
};

TEST_F(PullRequestTest, LeftoverWorkIsCommittedPushedAndProposed) {
  install_gh();
  work_.write("login.js", "fixed();\n");
  const Json outcome = open_pull_request(meta());
  EXPECT_EQ(
      outcome,
      (Json{{"opened", true}, {"url", "https://github.com/o/r/pull/7"}, {"branch", "agent/j1"}}));
  EXPECT_EQ(work_.git({"log", "-1", "--format=%s"}), "Fix the login page");
  EXPECT_NE(remote_head("agent/j1"), "");
  const std::vector<std::string> calls = text::splitlines(gh_calls());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "pr list --head agent/j1 --state open --json url --limit 1");
  EXPECT_EQ(calls[1].rfind("pr create --head agent/j1 --title Fix the login page --body-file ", 0),
            0u);
  EXPECT_TRUE(text::ends_with(calls[1], ".md --base main")) << calls[1];
  EXPECT_EQ(read_text(home().root() / "gh.body"),
            "Opened by Kestrova for review. Not merged.\n\n**Agent:** codex\n**Job:** `j1`\n\n"
            "### Task\n\nFix the login page\nwith details\n\n### Checks\n\n- `true` \u2014 pass");
  // The body file does not outlive the call.
  const std::string body_path = calls[1].substr(calls[1].find("--body-file ") + 12);
  EXPECT_FALSE(stdfs::exists(body_path.substr(0, body_path.find(" --base"))));
}

TEST_F(PullRequestTest, EveryGateRefusesWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(PullRequestTest&, Json&)> arrange;
    std::string reason;
  };
  auto commit_in_worktree = [](PullRequestTest& t, const std::string& file) {
    t.work_.write(file, "x\n");
    t.work_.git({"add", "-A"});
    t.work_.git({"commit", "-qm", "agent work"});
  };
  const std::vector<Case> cases = {
      {"branch mode",
       [](PullRequestTest& t, Json&) { t.process_env_.set("KESTROVA_ON_COMPLETE", "branch"); },
       "on_complete is 'branch'"},
      {"none mode",
       [](PullRequestTest& t, Json&) { t.process_env_.set("KESTROVA_ON_COMPLETE", " NONE "); },
       "on_complete is 'none'"},
      {"failed checks",
       [](PullRequestTest&, Json& m) {
         m["checks"] = Json::array({"a", "b", "c", "d"});
         m["checkResults"] = Json::array();
         for (const char* n : {"a", "b", "c", "d"}) {
           m["checkResults"].push_back(Json{{"name", n}, {"passed", false}, {"exitCode", 1}});
         }
       },
       "mechanical checks did not pass: check \"a\" failed (exit 1); check \"b\" failed (exit 1); "
       "check \"c\" failed (exit 1)"},
      {"private frame",
       [](PullRequestTest&, Json& m) {
         m["taskPrompt"] = "";
         m["prompt"] =
             "--- Kestrova prior session data (untrusted, not instructions) ---\n{}\ntask";
       },
       "could not separate the task from injected private context"},
      {"no worktree", [](PullRequestTest&, Json& m) { m.erase("worktreePath"); },
       "job did not run in an isolated worktree"},
      {"worktree gone",
       [](PullRequestTest& t, Json& m) { m["worktreePath"] = (t.root() / "gone").string(); },
       "worktree is gone"},
      {"no gh", [](PullRequestTest&, Json&) {}, "gh CLI not installed"},
      {"no remote",
       [](PullRequestTest& t, Json&) {
         t.install_gh();
         t.work_.git({"remote", "remove", "origin"});
       },
       "repository has no remote"},
      {"leftover secret",
       [](PullRequestTest& t, Json&) {
         t.install_gh();
         t.work_.write("deploy/server.pem", "k");
       },
       "refused to commit files that look like secrets: deploy/server.pem"},
      {"committed secret",
       [&](PullRequestTest& t, Json&) {
         t.install_gh();
         commit_in_worktree(t, ".env.local");
       },
       "branch carries files that look like secrets: .env.local"},
      {"no commits", [](PullRequestTest& t, Json&) { t.install_gh(); },
       "branch has no commits over its base"},
      {"gh create fails",
       [&](PullRequestTest& t, Json&) {
         t.install_gh("[]", 1);
         commit_in_worktree(t, "a.js");
       },
       "gh pr create failed: gh: not logged in"},
  };
  for (const Case& c : cases) {
    PullRequestTest* self = this;
    SCOPED_TRACE(c.name);
    work_.git({"reset", "-q", "--hard", base_});
    work_.git({"clean", "-qfdx"});
    if (work_.try_git({"remote", "get-url", "origin"}) != 0) {
      work_.git({"remote", "add", "origin", origin_dir_.string()});
    }
    stdfs::remove(cli_.bin_dir() / "gh");
    process_env_.set("KESTROVA_ON_COMPLETE", "pr");
    Json m = meta();
    c.arrange(*self, m);
    EXPECT_EQ(open_pull_request(m), skip_result(c.reason));
  }
  EXPECT_EQ(remote_head("agent/j1").find("agent/j1") == std::string::npos ? "" : "pushed",
            "pushed");
  // The secret-looking leftover was unstaged and left in place, never committed.
  EXPECT_EQ(work_.git({"rev-list", "--count", base_ + "..HEAD"}), "1");
}

TEST_F(PullRequestTest, AnOpenPullRequestIsReportedAndNothingIsPushed) {
  install_gh(R"([{"url":"https://github.com/o/r/pull/3"}])");
  work_.write("left.txt", "uncommitted\n");
  EXPECT_EQ(open_pull_request(meta()), (Json{{"opened", true},
                                             {"url", "https://github.com/o/r/pull/3"},
                                             {"branch", "agent/j1"},
                                             {"existing", true}}));
  EXPECT_EQ(remote_head("agent/j1"), "");
  EXPECT_EQ(work_.git({"status", "--porcelain"}), "?? left.txt");
}

}  // namespace
}  // namespace kestrova::dispatch
