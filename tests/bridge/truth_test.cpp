// Remote consolidation and the compiled-truth pull through a real sshd and scp.
#include "kestrova/bridge/truth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/remote_fixture.hpp"
#include "support/harness.hpp"

namespace kestrova::bridge {
namespace {

namespace stdfs = std::filesystem;
using testing_support::RemoteStoreTest;

class Truth : public RemoteStoreTest {
 protected:
  stdfs::path local_truth() { return home().home() / "compiled-truth"; }
  std::vector<std::string> staging_dirs() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(home().home())) {
      std::string name = e.path().filename().string();
      if (name.rfind("staging-truth-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_F(Truth, ConsolidateThenPullPublishesTheRemoteTruth) {
  writer_mode("current", "alpha.md beta.md notes.txt");
  WriteResult c = consolidate_remote();
  ASSERT_TRUE(c.ok) << c.error.value_or("");
  EXPECT_EQ(c.stdout_text, "consolidated");
  WriteResult p = pull_compiled_truth();
  ASSERT_TRUE(p.ok) << p.error.value_or("");
  EXPECT_EQ(kestrova::testing::read_text(local_truth() / "alpha.md"), "# alpha.md\n");
  EXPECT_TRUE(stdfs::exists(local_truth() / "beta.md"));
  EXPECT_FALSE(stdfs::exists(local_truth() / "notes.txt"));
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(Truth, PullWithoutMarkdownKeepsTheLocalTruth) {
  kestrova::testing::write_text(local_truth() / "kept.md", "old\n");
  kestrova::testing::write_text(remote_ / "compiled-truth" / "readme.txt", "no truth here");
  WriteResult p = pull_compiled_truth();
  EXPECT_FALSE(p.ok);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->rfind("Failed to publish truth: Refusing to publish", 0), 0u) << *p.error;
  EXPECT_EQ(kestrova::testing::read_text(local_truth() / "kept.md"), "old\n");
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(Truth, FailuresAreRedactedResults) {
  writer_mode("current");
  std::filesystem::remove(remote_ / "tools" / "parlowen_consolidate.py");
  WriteResult c = consolidate_remote();
  EXPECT_FALSE(c.ok);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->find(remote_.string()), std::string::npos) << *c.error;
  WriteResult p = pull_compiled_truth();  // no compiled-truth directory at all
  EXPECT_FALSE(p.ok);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->find(remote_.string()), std::string::npos) << *p.error;
  EXPECT_EQ(p.error->find(sshd_->host()), std::string::npos) << *p.error;
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(Truth, PathsTheRemoteShellCouldReinterpretAreRefusedBeforeScp) {
  struct Row {
    std::string root, subdir, error_start;
  };
  const std::string unsafe = "SCP pull refused: the remote root and truth directory";
  std::vector<Row> rows = {
      {remote_.string() + " x", "compiled-truth", unsafe},
      {remote_.string(), "ct;touch pwned", unsafe},
      {remote_.string(), "$(id)", unsafe},
      {"-oProxyCommand=x", "compiled-truth", unsafe},
      {remote_.string(), "'q'", unsafe},
      {remote_.string(), "//", "SCP pull refused: the remote truth directory is empty"},
  };
  for (const Row& row : rows) {
    home().set_env("KESTROVA_REMOTE_ROOT", row.root);
    home().set_env("KESTROVA_REMOTE_TRUTH_SUBDIR", row.subdir);
    home().install_settings();
    WriteResult p = pull_compiled_truth();
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error.value_or("").rfind(row.error_start, 0), 0u) << row.root << " " << row.subdir;
  }
  EXPECT_FALSE(stdfs::exists(home().home() / "pwned"));
  EXPECT_TRUE(staging_dirs().empty());
}

}  // namespace
}  // namespace kestrova::bridge
