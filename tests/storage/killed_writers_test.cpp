// What writers killed between the write of a temporary file and its rename
// leave beside the files they replace: a server killed while it saved the
// shared state or the subscriptions, a run killed while it wrote its record.
// The next writer of a file in that folder removes them, and leaves those of
// writers still at work.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/kill_point.hpp"
#include "support/forked.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::storage {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

// The id of a process that has ended and been reaped, as a killed writer's is.
std::string dead_pid() {
  testing::Forked child([] { return 0; });
  EXPECT_EQ(child.wait(), 0);
  return std::to_string(child.pid());
}

using testing::FakeScript;

// A leftover as the next writer meets it: not of the last few seconds, in
// which a writer that only looks gone may still rename it.
void age(const stdfs::path& left) {
  stdfs::last_write_time(left, stdfs::file_time_type::clock::now() - std::chrono::minutes(1));
}

class KilledWriters : public testing::HomeTest {
 protected:
  void SetUp() override {
    cli_.print("fake-agent", "finished the task\n");
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
  }
  testing::FakeCli cli_;
};

// What lies beside a file the program writes, in the home and in a host's
// folder: the leftovers of its own killed writers of that file (this build's
// and an earlier one's) go, in the home only; every other file stays, as do
// the temporary files of a writer still at work.
TEST_F(KilledWriters, TheNextWriterRemovesOnlyItsOwnLeftoversAndOnlyInTheHome) {
  const std::string dead = dead_pid(), alive = std::to_string(::getpid());
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Leftover {
    std::string name;  // "@" stands for the written file's name
    int age_seconds;
    bool ours;
  } leftovers[] = {
      {".@.kestrova-" + dead + "-" + hex + ".tmp", 60, true},
      {".@." + dead + "-" + hex + ".tmp", 60, true},             // an earlier build's form
      {".@.kestrova-" + alive + "-" + hex + ".tmp", 60, false},  // a writer at work
      {".draft.tmp", 7200, false},
      {".notes.md.4000000-abc.tmp", 60, false},
      {".@.4000000-abc.tmp", 7200, false},
      {".@.backup.tmp", 7200, false},
      {".other.json.kestrova-" + dead + "-" + hex + ".tmp", 7200, false},
  };
  FakeScript claude;
  claude.read_stdin = false;
  claude.body =
      "case \"$1 $2\" in\n  'mcp list') [ -f \"$0.added\" ] && echo 'kestrova: k - "
      "\xe2\x9c\x94 Connected';;\n  'mcp add') touch \"$0.added\";;\nesac\n";
  cli_.add("claude", claude);
  auto serve = [](const char* tool, const Json& args) {
    testing::McpClient server;
    server.initialize();
    server.call_ok(tool, args);
    server.finish();
  };
  struct Writer {
    stdfs::path file;
    bool in_home;
    std::function<void()> write;
  } writers[] = {
      {home().home() / "local-state.json", true,
       [&] {
         serve("get_sync_context", {{"agent_name", "codex"}});
       }},
      {home().home() / "subscriptions.json", true,
       [&] {
         serve("events", {{"action", "subscribe"}, {"agent_name", "codex"}});
       }},
      {home().user_home() / ".claude/settings.json", false,
       [] {
         const testing::BinaryResult r =
             testing::run_binary("kestrova", {"setup", "--cli", "claude"});
         EXPECT_EQ(r.exit_code, 0) << r;
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.file.string());
    stdfs::create_directories(w.file.parent_path());
    std::vector<std::pair<stdfs::path, bool>> planted;
    for (const Leftover& l : leftovers) {
      std::string name = l.name;
      if (const std::size_t at = name.find('@'); at != std::string::npos) {
        name.replace(at, 1, w.file.filename().string());
      }
      const stdfs::path p = w.file.parent_path() / name;
      testing::write_text(p, std::string(4096, '{'));
      stdfs::last_write_time(
          p, stdfs::file_time_type::clock::now() - std::chrono::seconds(l.age_seconds));
      planted.emplace_back(p, w.in_home && l.ours);
    }
    w.write();
    EXPECT_TRUE(stdfs::exists(w.file));
    for (const auto& [p, removed] : planted) EXPECT_EQ(!stdfs::exists(p), removed) << p;
  }
}

TEST_F(KilledWriters, TheNextWriterOfAJobRecordRemovesWhatAKilledRunLeft) {
  const stdfs::path jobs = home().dispatch_home() / "jobs";
  // The run killed with each write of its record written and not renamed,
  // until one leaves a running job whose process is gone.
  std::string id;
  stdfs::path left;
  for (int write = 1; id.empty(); ++write) {
    ASSERT_LT(write, 40) << "no write left a running record";
    testing::EnvMap killing = env();
    killing[kill_point::kVariable] = "record.written:" + std::to_string(write);
    testing::BinaryOptions options;
    options.env = killing;
    const testing::BinaryResult r =
        testing::run_binary("kestrova-dispatch", {"run", "fake", "killed"}, options);
    ASSERT_EQ(r.exit_code, -9) << r;
    for (const auto& dir : stdfs::directory_iterator(jobs)) {
      for (const auto& entry : stdfs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".meta.json.") || !name.ends_with(".tmp")) continue;
        if (!stdfs::exists(dir.path() / "meta.json")) continue;  // killed at its first write
        const Json record = json::parse(testing::read_text(dir.path() / "meta.json"));
        if (record.value("status", "") == "running") {
          id = dir.path().filename().string();
          left = entry.path();
        }
      }
    }
  }
  // A listing finds the run's process gone and fails the job: the write of
  // its record removes the leftover.
  age(left);
  const testing::BinaryResult status = testing::run_binary("kestrova-dispatch", {"status"});
  EXPECT_NE(status.out.find("[" + id + "] fake \u2014 failed"), std::string::npos) << status;
  EXPECT_FALSE(stdfs::exists(left)) << left;
}

}  // namespace
}  // namespace kestrova::storage
