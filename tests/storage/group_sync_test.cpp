// One sync of a log serving many appenders: a line counts as on disk only
// once a sync that began after it was written has ended, in this process or
// another, and never on the word of a record made for another file.
#include "kestrova/storage/group_sync.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/storage/state.hpp"
#include "support/eventually.hpp"
#include "support/forked.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"
#include "support/temp_home.hpp"

namespace kestrova::storage {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class GroupSyncTest : public testing::HomeTest {
 protected:
  stdfs::path log() { return home().home() / "group.jsonl"; }
  stdfs::path record() { return home().settings().lock_dir / "group.jsonl.synced"; }
  fs::Fd append(const std::string& line) {
    home().settings().ensure_dirs();
    return fs::append_unsynced(log(), line + "\n");
  }
  // The log open as a writer that has just appended its last line sees it.
  fs::Fd at_end() {
    fs::Fd fd = fs::open_for_append(log());
    ::lseek(fd.get(), 0, SEEK_END);
    return fd;
  }
};

TEST_F(GroupSyncTest, ASyncCoversTheLinesWrittenBeforeItBeganAndNoLaterOne) {
  fs::Fd first = append("one"), second = append("two");
  // The second line's sync also forces the first line, written before it.
  EXPECT_EQ(sync_appended(second, log()), SyncOutcome::kSynced);
  EXPECT_FALSE(second);
  EXPECT_EQ(sync_appended(first, log()), SyncOutcome::kCovered);
  fs::Fd third = append("three");
  EXPECT_EQ(sync_appended(third, log()), SyncOutcome::kSynced);
  fs::Fd none;
  EXPECT_EQ(sync_appended(none, log()), SyncOutcome::kNothing);
  EXPECT_EQ(testing::read_text(log()), "one\ntwo\nthree\n");
}

// Appenders in many processes that all wrote their lines before one of them
// synced: the others find their lines covered by that sync, and none of them
// syncs again.
TEST_F(GroupSyncTest, ProcessesWhoseLinesASyncCoveredDoNotSyncAgain) {
  constexpr int kProcesses = 12;
  int appended[2], go[2];
  ASSERT_EQ(::pipe(appended), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::unique_ptr<testing::Forked>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<testing::Forked>([&, p] {
      fs::Fd fd = append("line of " + std::to_string(p));
      char byte = 'a';
      if (::write(appended[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) return 9;
      return static_cast<int>(sync_appended(fd, log()));
    }));
  }
  for (int p = 0; p < kProcesses; ++p) {
    char byte = 0;
    ASSERT_EQ(::read(appended[0], &byte, 1), 1);
  }
  // One of them syncs first, the others after its sync has ended.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int first = -1;
  while (first < 0) {
    for (std::size_t c = 0; c < children.size() && first < 0; ++c) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(children[c]->pid()), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == children[c]->pid()) {
        first = static_cast<int>(c);
        EXPECT_EQ(children[c]->wait(), static_cast<int>(SyncOutcome::kSynced));
      }
    }
    if (first < 0) ::usleep(1000);
  }
  children.erase(children.begin() + first);
  const std::string bytes(kProcesses - 1, 'g');
  ASSERT_EQ(::write(go[1], bytes.data(), bytes.size()), kProcesses - 1);
  for (auto& child : children) EXPECT_EQ(child->wait(), static_cast<int>(SyncOutcome::kCovered));
  for (int fd : {appended[0], appended[1], go[0], go[1]}) ::close(fd);
}

// After a sync that covered the whole log, a log that is no longer that file
// (or a record that no longer holds what a syncer wrote) covers nothing.
TEST_F(GroupSyncTest, ARecordOfAnotherFileOrADamagedOneCoversNothing) {
  const std::string long_line(200, 'x');
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the log replaced by a copy of itself",
       [&] {
         const stdfs::path copy = log().string() + ".copy";
         stdfs::copy_file(log(), copy);
         stdfs::rename(copy, log());
       }},
      {"the log removed and written again as long",
       [&] {
         stdfs::remove(log());
         testing::write_text(log(), std::string(long_line.size(), 'y') + "\n");
       }},
      {"the log cut back and written again as long",
       [&] {
         stdfs::resize_file(log(), 0);
         fs::Fd fd = append(std::string(long_line.size(), 'z'));
       }},
      {"the log cut back", [&] { stdfs::resize_file(log(), 10); }},
      {"the record damaged",
       [&] {
         fs::Fd fd(::open(record().c_str(), O_WRONLY));
         ASSERT_EQ(::pwrite(fd.get(), "\x7f", 1, 40), 1);
       }},
      {"the record cut", [&] { stdfs::resize_file(record(), 30); }},
      {"the record removed", [&] { stdfs::remove(record()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(log());
    fs::Fd line = append(long_line);
    ASSERT_EQ(sync_appended(line, log()), SyncOutcome::kSynced);
    fs::Fd again = at_end();
    ASSERT_EQ(sync_appended(again, log()), SyncOutcome::kCovered);
    c.change();
    fs::Fd after = at_end();
    EXPECT_EQ(sync_appended(after, log()), SyncOutcome::kSynced);
    fs::Fd then = at_end();
    EXPECT_EQ(sync_appended(then, log()), SyncOutcome::kCovered);
  }
}

// A server killed after its audit line reached the disk but before it could
// say so leaves a record that does not claim the line; killed before its
// sync, likewise. The next server's sync then covers it.
TEST_F(GroupSyncTest, ASyncerKilledAtAnyStepLeavesARecordClaimingOnlyWhatWasSynced) {
  const stdfs::path audit = home().settings().audit_file;
  const std::string session =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_sync_context","arguments":{"agent_name":"codex"}}})"
      "\n";
  auto audit_at_end = [&] {
    fs::Fd fd = fs::open_for_append(audit);
    ::lseek(fd.get(), 0, SEEK_END);
    return fd;
  };
  for (const char* point : {"group-sync.sized", "group-sync.synced"}) {
    SCOPED_TRACE(point);
    testing::EnvMap killing = env();
    killing[kill_point::kVariable] = point;
    testing::BinaryOptions options;
    options.env = killing;
    options.input = session;
    const testing::BinaryResult killed =
        testing::run_binary("kestrova", {"-m", "kestrova.server"}, options);
    ASSERT_EQ(killed.exit_code, -9) << killed;
    ASSERT_NE(testing::read_text(audit).find("\"get_sync_context\""), std::string::npos);
    fs::Fd fd = audit_at_end();
    EXPECT_EQ(sync_appended(fd, audit), SyncOutcome::kSynced);
    options.env = env();
    const testing::BinaryResult served =
        testing::run_binary("kestrova", {"-m", "kestrova.server"}, options);
    ASSERT_EQ(served.exit_code, 0) << served;
    fs::Fd after = audit_at_end();
    EXPECT_EQ(sync_appended(after, audit), SyncOutcome::kCovered);
  }
}

// A server held (SIGSTOP, by a preloaded shim) just before the sync of its
// audit line, with the turn to sync taken; a line written before that server
// began its call is then left to the other's sync, or synced by its own
// writer once the wait for the held one has passed its bound.
class HeldSyncer : public GroupSyncTest {
 protected:
  stdfs::path audit() { return home().settings().audit_file; }
  stdfs::path audit_record() { return home().settings().lock_dir / "local-audit.jsonl.synced"; }
  // Whether some process holds the turn: a lock on the audit's record.
  bool turn_taken() {
    fs::Fd fd(::open(audit_record().c_str(), O_RDONLY | O_CLOEXEC));
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return fd && ::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  }
  static bool stopped(int pid) {
    const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  }
  // Starts a server whose first forced write stops it, and asks it for a
  // sync context; returns once it is held inside its turn.
  std::unique_ptr<testing::McpClient> held_server() {
    std::map<std::string, std::string> held = env();
    held["LD_PRELOAD"] = KESTROVA_STOP_AT_DATASYNC_LIBRARY;
    held["KESTROVA_TEST_STOP_DATASYNC"] = "1";
    held["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    auto server = std::make_unique<testing::McpClient>(held);
    server->initialize();
    server->send(
        {{"jsonrpc", "2.0"},
         {"id", 7},
         {"method", "tools/call"},
         {"params", {{"name", "get_sync_context"}, {"arguments", {{"agent_name", "a"}}}}}});
    EXPECT_TRUE(testing::eventually([&] { return stopped(server->pid()) && turn_taken(); }));
    return server;
  }
  void SetUp() override {
    // The state and the audit log exist, so the held call's first forced
    // write is its audit line's.
    testing::McpClient first;
    first.initialize();
    first.call_ok("get_sync_context", {{"agent_name", "a"}});
    first.finish();
  }
  // Lets the held server go on and end.
  static void release(testing::McpClient& server) {
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    std::optional<Json> answer = server.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["isError"], false);
    server.finish();
  }
};

TEST_F(HeldSyncer, ALineWaitsForTheSyncUnderWayAndIsCoveredByIt) {
  fs::Fd mine = fs::append_unsynced(audit(), "{\"written\": \"before\"}\n");
  std::unique_ptr<testing::McpClient> server = held_server();
  testing::Forked waiter([&] {
    ::setenv("KESTROVA_TEST_SYNC_WAIT", "120", 1);
    return static_cast<int>(sync_appended(mine, audit()));
  });
  // The waiter finds the turn taken meanwhile; its own sync would not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release(*server);
  EXPECT_EQ(waiter.wait(), static_cast<int>(SyncOutcome::kCovered));
}

TEST_F(HeldSyncer, ASyncerStoppedInItsTurnOnlyMakesTheOthersSyncThemselves) {
  std::unique_ptr<testing::McpClient> server = held_server();
  fs::Fd mine = fs::append_unsynced(audit(), "{\"written\": \"meanwhile\"}\n");
  EXPECT_EQ(sync_appended(mine, audit()), SyncOutcome::kSynced);
  fs::Fd again = fs::append_unsynced(audit(), "{\"written\": \"after\"}\n");
  EXPECT_EQ(sync_appended(again, audit()), SyncOutcome::kSynced);
  release(*server);
  // Once it is let go its record stands again.
  fs::Fd last = fs::append_unsynced(audit(), "{\"written\": \"last\"}\n");
  EXPECT_EQ(sync_appended(last, audit()), SyncOutcome::kSynced);
  fs::Fd at = fs::open_for_append(audit());
  ::lseek(at.get(), 0, SEEK_END);
  EXPECT_EQ(sync_appended(at, audit()), SyncOutcome::kCovered);
}

}  // namespace
}  // namespace kestrova::storage
