// The life of a foreground delegation under the real server: it ends with its
// request (a cancellation, the end of input, a stop signal), and a cancel from
// another session ends only the job, never the server that runs it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using kestrova::testing::eventually;
using kestrova::testing::process_alive;

using json::Json;

// A member of a record, null when absent (a const record has no operator[] for those).
inline Json key(const Json& meta, const char* name) {
  return meta.value(name, Json());
}
// The record's last attempt, or an empty object.
inline Json last_attempt(const Json& meta) {
  const Json attempts = key(meta, "attempts");
  return attempts.is_array() && !attempts.empty() ? attempts.back() : Json::object();
}

class ForegroundLife : public HomeTest {
 protected:
  ForegroundLife() {
    stdfs::create_directories(work());
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "fake", "bin": "fake-agent", "input": "stdin"}]})");
    // The agent notes its pid and that of its own child, then waits.
    cli_.write("fake-agent",
               "cat > /dev/null\nsleep 60 &\necho \"$$ $!\" > '" + pids().string() + "'\nwait\n");
  }

  stdfs::path work() { return home().root() / "work"; }
  stdfs::path pids() { return home().root() / "agent.pids"; }

  // Starts a foreground delegation as request `id` and waits until its agent runs.
  void delegate(McpClient& c, int id) {
    Json args = {{"prompt", "Run until told"},
                 {"cwd", work().string()},
                 {"agent", "fake"},
                 {"memory_mode", "off"},
                 {"agent_name", "orch"}};
    c.send(Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "delegate_task"}, {"arguments", args}}}});
    ASSERT_TRUE(eventually([&] {
      return text::split_whitespace(fs::read_file_if_exists(pids()).value_or("")).size() == 2;
    }));
  }

  std::vector<int> agent_pids() {
    std::vector<int> out;
    for (const auto& p : text::split_whitespace(fs::read_file(pids()))) out.push_back(std::stoi(p));
    return out;
  }

  std::string job_id() {
    for (const auto& entry : stdfs::directory_iterator(home().dispatch_home() / "jobs")) {
      return entry.path().filename().string();
    }
    return "";
  }
  Json job() {
    return json::parse(read_text(home().dispatch_home() / "jobs" / job_id() / "meta.json"));
  }

  // The record of a job its server cancelled, and the agent tree gone.
  void expect_cancelled(const std::string& reason) {
    const Json meta = job();
    EXPECT_EQ(key(meta, "status"), "cancelled") << meta;
    EXPECT_EQ(key(meta, "cancelReason"), reason) << meta;
    ASSERT_TRUE(key(meta, "attempts").is_array() && !key(meta, "attempts").empty()) << meta;
    EXPECT_EQ(last_attempt(meta)["status"], "cancelled") << meta;
    for (int pid : agent_pids()) EXPECT_FALSE(process_alive(pid)) << pid;
    const std::string events = read_text(home().home() / "events.jsonl");
    EXPECT_NE(events.find("\"job.cancelled\""), std::string::npos) << events;
  }

  FakeCli cli_;
};

TEST_F(ForegroundLife, ACancelledRequestCancelsItsJobAndTheServerGoesOn) {
  McpClient c;
  c.initialize();
  delegate(c, 41);
  c.send(Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", 41}, {"reason", "user pressed escape"}}}});
  ASSERT_TRUE(eventually([&] { return job()["status"] == "cancelled"; }));
  Json listed = c.request("tools/list");
  EXPECT_TRUE(listed.contains("result"));
  BinaryResult end = c.finish();
  EXPECT_EQ(end.exit_code, 0);
  // A cancelled request gets no answer of any kind.
  EXPECT_EQ(end.out.find("\"id\":41"), std::string::npos) << end.out;
  expect_cancelled("the client cancelled the request");
}

struct Ending {
  const char* name;
  int signal;  // 0: the client closes the server's input
  const char* reason;
};

class ServerEnding : public ForegroundLife, public ::testing::WithParamInterface<Ending> {};

TEST_P(ServerEnding, CancelsTheRunningDelegationAndExits) {
  const Ending& e = GetParam();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a signal's handler until the thread it interrupted
  // leaves its system call, and the server's read of its input restarts.
  if (e.signal != 0) GTEST_SKIP() << "stop signals are deferred under ThreadSanitizer";
#endif
  McpClient c;
  c.initialize();
  delegate(c, 7);
  if (e.signal != 0) {
    ::kill(c.pid(), e.signal);
    // The server ends by itself, before its input is closed.
    ASSERT_TRUE(eventually([&] { return !process_alive(c.pid()); }));
  }
  BinaryResult end = c.finish();
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  expect_cancelled(e.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ServerEnding,
    ::testing::Values(Ending{"EndOfInput", 0, "the client closed the connection"},
                      Ending{"Sigterm", SIGTERM, "the server received SIGTERM"},
                      Ending{"Sigint", SIGINT, "the server received SIGINT"},
                      Ending{"Sighup", SIGHUP, "the server received SIGHUP"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ForegroundLife, CancelFromAnotherSessionSparesTheServerThatRunsTheJob) {
  McpClient owner;
  owner.initialize();
  delegate(owner, 3);
  McpClient other;
  other.initialize();
  Json answer = other.call("job", {{"action", "cancel"}, {"job_id", job_id()}});
  EXPECT_EQ(answer["structuredContent"]["result"], "Job " + job_id() + ": cancelled") << answer;
  for (int pid : agent_pids()) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
  // The owner still serves: its delegation answers, and so does a later call.
  EXPECT_TRUE(process_alive(owner.pid()));
  Json listed = owner.request("tools/list");
  EXPECT_TRUE(listed.contains("result")) << listed;
  EXPECT_EQ(owner.finish().exit_code, 0);
  other.finish();
  EXPECT_EQ(job()["status"], "cancelled");
  EXPECT_EQ(last_attempt(job())["status"], "cancelled");
}

}  // namespace
}  // namespace kestrova::testing
