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

std::string temp_name(const std::string& file, const std::string& pid) {
  return "." + file + "." + pid + "-0123456789abcdef0123456789abcdef.tmp";
}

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

TEST_F(KilledWriters, TheNextWriterOfAStateFileRemovesWhatTheyLeft) {
  // Leftovers as large as their files, of a server killed before its rename,
  // and one of a server still at work.
  const std::string dead = dead_pid(), alive = std::to_string(::getpid());
  struct Case {
    const char* file;
    std::function<void(testing::McpClient&)> write;
  } cases[] = {
      {"local-state.json",
       [](testing::McpClient& server) {
         server.call_ok("get_sync_context", {{"agent_name", "codex"}});
       }},
      {"subscriptions.json",
       [](testing::McpClient& server) {
         server.call_ok("events", {{"action", "subscribe"}, {"agent_name", "codex"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const stdfs::path left =
        home().write("home/" + temp_name(c.file, dead), std::string(4096, '{'));
    age(left);
    const stdfs::path working = home().write("home/" + temp_name(c.file, alive), "{");
    testing::McpClient server;
    server.initialize();
    c.write(server);
    server.finish();
    EXPECT_FALSE(stdfs::exists(left));
    EXPECT_TRUE(stdfs::exists(working));
    EXPECT_TRUE(stdfs::exists(home().home() / c.file));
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
