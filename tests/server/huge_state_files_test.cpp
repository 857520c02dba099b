// The home's state files grown to 64 GiB (sparse, as `truncate -s` or a
// damaged disk leaves them), each read through the real server or command:
// every call answers at once, as it answers for any other file it cannot
// read, and nothing tries to hold the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kestrova/base/json.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class HugeStateFiles : public HomeTest {};

TEST_F(HugeStateFiles, EachCallAnswersAsForAnUnreadableFile) {
  struct Case {
    const char* file;  // below the home
    const char* tool;  // the call that reads it
    Json arguments;
    const char* found;  // in the answer's text
  } cases[] = {
      {"subscriptions.json",
       "events",
       {{"action", "poll"}, {"agent_name", "claude"}},
       "\"ok\": true"},
      {"supervision-inbox.json",
       "supervision",
       {{"action", "list"}, {"agent_name", "claude"}},
       "\"ok\": true"},
      {"decision-holds.json",
       "get_sync_context",
       {{"agent_name", "claude"}},
       "decision hold state is unreadable"},
      {"orchestration.json", "get_orchestration_policy", Json::object(),
       "orchestration.json' holds more than 64 MiB, more than such a file may hold"},
      {"local-state.json",
       "get_sync_context",
       {{"agent_name", "claude"}},
       "local-state.json' holds more than 64 MiB, more than such a file may hold"},
  };
  // A policy of that size is an invalid policy for the server starting too.
  const stdfs::path policy = home().home() / "orchestration.json";
  write_text(policy, "{}");
  ASSERT_EQ(::truncate(policy.c_str(), off_t{64} << 30), 0);
  McpClient server;
  const Json started = server.initialize();
  EXPECT_NE(json::dump(started).find("more than such a file may hold"), std::string::npos)
      << json::dump(started);
  stdfs::remove(policy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const stdfs::path file = home().home() / c.file;
    write_text(file, "{}");
    ASSERT_EQ(::truncate(file.c_str(), off_t{64} << 30), 0);
    const Json answer = server.call(c.tool, c.arguments);
    const std::string text = answer["content"][0].value("text", "");
    EXPECT_NE(text.find(c.found), std::string::npos) << text;
    EXPECT_EQ(text.find("bad_alloc"), std::string::npos) << text;
    stdfs::remove(file);
  }
  EXPECT_EQ(server.call_ok("health", Json::object())["ok"], true);
  EXPECT_EQ(server.finish().exit_code, 0);

  // The dispatch home's quota cooldowns, read by the command line.
  const stdfs::path cooldowns = home().dispatch_home() / "quota-cooldowns.json";
  stdfs::create_directories(cooldowns.parent_path());
  write_text(cooldowns, "{}");
  ASSERT_EQ(::truncate(cooldowns.c_str(), off_t{64} << 30), 0);
  const BinaryResult limits = run_binary("kestrova-dispatch", {"limits"});
  EXPECT_EQ(limits.exit_code, 0) << limits;
  EXPECT_EQ(limits.out, "No active provider quota cooldowns.\n");
}

}  // namespace
}  // namespace kestrova::testing
