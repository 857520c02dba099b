#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/dispatch_migration.hpp"
#include "support/child.hpp"
#include "support/file_mode.hpp"
#include "support/temp_home.hpp"

namespace kestrova::storage {
namespace {

using config::dispatch_home;
using config::EnvMap;

using testing::ChildResult;
using testing::run_in_child;
using testing::TempHome;
using testing::TempHomeOptions;
using testing::write_text;

using kestrova::testing::mode_of;

// A user home whose Kestrova home is the default one (~/.kestrova), so the
// dispatch home is at the default location and the migration applies.
class DispatchHome : public ::testing::Test {
 protected:
  // A copy racing another waits for the other's whole copy under the lock:
  // on a loaded machine that may take longer than the default wait.
  DispatchHome()
      : temp_(TempHomeOptions{{{"KESTROVA_HOME", std::nullopt},
                               {"AGENT_DISPATCH_HOME", std::nullopt},
                               {"KESTROVA_LOCK_TIMEOUT", "120"}}}) {
    // What start-up wires for the real program.
    config::set_dispatch_home_fill(&migrate_legacy_dispatch_home);
  }

  stdfs::path user() const { return temp_.user_home(); }
  stdfs::path target() const { return user() / ".kestrova" / "dispatch"; }
  stdfs::path legacy() const { return user() / ".claude" / "agent-dispatch"; }
  stdfs::path marker() const { return target() / ".legacy-migration-complete"; }
  EnvMap env(std::map<std::string, std::optional<std::string>> changes = {}) const {
    return temp_.env_with(changes);
  }

  TempHome temp_;
};

TEST_F(DispatchHome, OverrideWinsAndNeverMigrates) {
  write_text(legacy() / "agents.json", "{}");
  EXPECT_EQ(dispatch_home(env({{"AGENT_DISPATCH_HOME", "~/elsewhere"}})), user() / "elsewhere");
  EXPECT_EQ(dispatch_home(env({{"AGENT_DISPATCH_HOME", " /abs/d "}})), stdfs::path("/abs/d"));
  // The override has no legacy name.
  EXPECT_EQ(dispatch_home(env({{"PARLOWEN_DISPATCH_HOME", "/x"},
                               {"KESTROVA_HOME", (temp_.root() / "other").string()}})),
            temp_.root() / "other" / "dispatch");
  EXPECT_FALSE(stdfs::exists(target()));
  EXPECT_FALSE(stdfs::exists(user() / "elsewhere"));
}

TEST_F(DispatchHome, BlankOverrideCountsAsUnset) {
  write_text(legacy() / "agents.json", "{\"agents\": {}}");
  EXPECT_EQ(dispatch_home(env({{"AGENT_DISPATCH_HOME", "   "}})), target());
  EXPECT_TRUE(stdfs::exists(marker()));
  EXPECT_EQ(testing::read_text(target() / "agents.json"), "{\"agents\": {}}");
}

TEST_F(DispatchHome, AnotherHomeDoesNotMigrateButTheSameHomeByALinkDoes) {
  write_text(legacy() / "agents.json", "{}");
  auto other = temp_.root() / "other";
  EXPECT_EQ(dispatch_home(env({{"KESTROVA_HOME", other.string()}})), other / "dispatch");
  EXPECT_FALSE(stdfs::exists(other / "dispatch"));
  EXPECT_FALSE(stdfs::exists(marker()));

  stdfs::create_directories(user() / ".kestrova");
  stdfs::create_symlink(user() / ".kestrova", temp_.root() / "via-link");
  auto via = temp_.root() / "via-link";
  EXPECT_EQ(dispatch_home(env({{"KESTROVA_HOME", via.string()}})), via / "dispatch");
  EXPECT_TRUE(stdfs::exists(marker()));
}

TEST_F(DispatchHome, NoLegacyTreeCreatesNothing) {
  EXPECT_EQ(dispatch_home(env()), target());
  EXPECT_FALSE(stdfs::exists(target()));
  EXPECT_FALSE(migrate_legacy_dispatch_home(target(), legacy()));
  EXPECT_FALSE(stdfs::exists(marker()));
}

TEST_F(DispatchHome, CopiesWhatIsMissingOnceAndKeepsWhatIsThere) {
  write_text(legacy() / "agents.json", "legacy agents");
  auto meta = write_text(legacy() / "jobs" / "20260301120000-abc123" / "meta.json", "{\"id\": 1}");
  stdfs::permissions(meta, static_cast<stdfs::perms>(0640));
  const auto stamp = stdfs::file_time_type::clock::now() - std::chrono::hours(48);
  stdfs::last_write_time(meta, stamp);
  write_text(target() / "agents.json", "my agents");

  EXPECT_TRUE(migrate_legacy_dispatch_home(target(), legacy()));
  EXPECT_EQ(testing::read_text(target() / "agents.json"), "my agents");
  auto copied = target() / "jobs" / "20260301120000-abc123" / "meta.json";
  EXPECT_EQ(testing::read_text(copied), "{\"id\": 1}");
  EXPECT_EQ(stdfs::last_write_time(copied), stamp);
  EXPECT_EQ(mode_of(copied), 0640u);
  EXPECT_EQ(mode_of(target()), 0700u);
  EXPECT_EQ(mode_of(target() / "jobs"), 0700u);
  EXPECT_EQ(mode_of(target() / "jobs" / "20260301120000-abc123"), 0700u);
  EXPECT_EQ(testing::read_text(marker()), "legacy dispatch migration complete\n");
  EXPECT_EQ(mode_of(marker()), 0600u);
  // The legacy tree is untouched.
  EXPECT_EQ(testing::read_text(legacy() / "agents.json"), "legacy agents");

  write_text(legacy() / "late.json", "late");
  EXPECT_FALSE(migrate_legacy_dispatch_home(target(), legacy()));
  EXPECT_EQ(dispatch_home(env()), target());
  EXPECT_FALSE(stdfs::exists(target() / "late.json"));
}

TEST_F(DispatchHome, SameTreeTakesNoLock) {
  auto lonely = temp_.root() / "lonely";
  EnvMap e = env({{"KESTROVA_HOME", lonely.string()}});
  config::install_settings(config::Settings::from_env(e));
  stdfs::create_directories(target());
  EXPECT_FALSE(migrate_legacy_dispatch_home(target(), target() / "." / ""));
  EXPECT_FALSE(stdfs::exists(lonely));  // taking the lock would have made the home
}

TEST_F(DispatchHome, LinksInTheLegacyTree) {
  testing::TempDirectory outside;
  auto outside_file = write_text(outside / "content.txt", "by content");
  write_text(outside / "d" / "inner", "x");
  stdfs::create_directories(legacy());
  stdfs::create_symlink(outside_file, legacy() / "file-link");
  stdfs::create_symlink(outside / "d", legacy() / "dir-link");
  stdfs::create_symlink(outside / "missing", legacy() / "dangling");
  write_text(legacy() / "through", "must not land outside");
  // A dangling link already in the dispatch home is not written through.
  stdfs::create_directories(target());
  stdfs::create_symlink(outside / "planted", target() / "through");

  EXPECT_TRUE(migrate_legacy_dispatch_home(target(), legacy()));
  EXPECT_EQ(testing::read_text(target() / "file-link"), "by content");
  EXPECT_FALSE(stdfs::is_symlink(target() / "file-link"));
  EXPECT_FALSE(stdfs::exists(target() / "dir-link"));
  EXPECT_FALSE(stdfs::exists(target() / "dangling"));
  EXPECT_FALSE(stdfs::exists(outside / "planted"));
}

TEST_F(DispatchHome, AFileWhereTheLegacyTreeHasADirectoryFails) {
  write_text(legacy() / "jobs" / "j" / "meta.json", "{}");
  write_text(target() / "jobs", "a file");
  EXPECT_THROW(migrate_legacy_dispatch_home(target(), legacy()), OsError);
  EXPECT_FALSE(stdfs::exists(marker()));
  EXPECT_THROW(dispatch_home(env()), OsError);
}

TEST_F(DispatchHome, ACopyCutShortLeavesNoStubAndIsDoneWholeNextTime) {
  const std::string big(8192, 'x');
  write_text(legacy() / "jobs" / "j" / "stdout.log", big);
  // The child may write files of 1000 bytes at most, so the copy fails part-way.
  ChildResult child = run_in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      1000, 1000
    };
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      migrate_legacy_dispatch_home(target(), legacy());
    } catch (const OsError&) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(child.exit_code, 3);
  EXPECT_FALSE(stdfs::exists(target() / "jobs" / "j" / "stdout.log"));
  EXPECT_FALSE(stdfs::exists(marker()));
  EXPECT_TRUE(migrate_legacy_dispatch_home(target(), legacy()));
  EXPECT_EQ(testing::read_text(target() / "jobs" / "j" / "stdout.log"), big);
}

void make_legacy_tree(const stdfs::path& legacy, int jobs) {
  for (int i = 0; i < jobs; ++i) {
    auto job = legacy / "jobs" / ("job-" + std::to_string(i));
    write_text(job / "meta.json", "{}");
    write_text(job / "stdout.log", std::string(4096, 'x'));
  }
}

TEST_F(DispatchHome, TwoThreadsCopyOnce) {
  make_legacy_tree(legacy(), 50);
  std::atomic<int> copied{0};
  auto worker = [&] {
    if (migrate_legacy_dispatch_home(target(), legacy())) ++copied;
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(copied.load(), 1);
  EXPECT_TRUE(stdfs::exists(target() / "jobs" / "job-49" / "stdout.log"));
}

TEST_F(DispatchHome, TwoProcessesCopyOnce) {
  make_legacy_tree(legacy(), 200);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      int status = 3;
      try {
        status = migrate_legacy_dispatch_home(target(), legacy()) ? 0 : 1;
      } catch (const std::exception&) {
        status = 2;
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // both start at once
  std::vector<int> results;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<int>{0, 1}));
  EXPECT_TRUE(stdfs::exists(marker()));
  EXPECT_TRUE(stdfs::exists(target() / "jobs" / "job-199" / "meta.json"));
}

}  // namespace
}  // namespace kestrova::storage
