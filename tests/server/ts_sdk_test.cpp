// The official TypeScript MCP clients against the real server: the 1.x SDK
// (handshake era) and the 2.x client negotiating automatically and pinned to
// the stateless revision. Skipped when the test-only npm folder is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

stdfs::path sdk_dir() {
  return source_dir() / ".deps" / "mcp-sdk";
}

// The tests' own node when it and the clients are in place; none otherwise.
std::optional<std::string> sdk_node() {
  if (!stdfs::exists(sdk_dir() / "node_modules" / "@modelcontextprotocol")) return std::nullopt;
  return process::which((test_node_bin() / "node").string());
}
std::string sdk_missing() {
  return "the tests' node in " + test_node_bin().string() + " or the npm folder " +
         sdk_dir().string() + " is missing (scripts/install-deps test installs them)";
}

class TypeScriptClient : public HomeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TypeScriptClient, ConnectsListsAndCallsTools) {
  const std::optional<std::string> node = sdk_node();
  if (!node) GTEST_SKIP() << sdk_missing();
  BinaryResult r = run_as(*node, "node",
                          {(source_dir() / "tests/server/ts/drive.mjs").string(), GetParam(),
                           kestrova_binary().string(), sdk_dir().string()});
  ASSERT_TRUE(r.ok()) << r;
  Json seen = json::parse(text::strip(r.out));
  EXPECT_EQ(seen["server"], (Json{{"name", "Kestrova"}, {"version", "1.1.5"}}));
  // The SDK validated every definition of the pinned list on its way in.
  Json golden = json::parse(read_text(source_dir() / "tests/server/golden/tools_list.json"));
  EXPECT_EQ(seen["tools"].size(), golden["tools"].size());
  EXPECT_EQ(seen["boot"]["ok"], true);
  EXPECT_EQ(seen["ev"]["seq"], 1);
  EXPECT_EQ(seen["errors"], Json::array({false, false, false, false}));
  ASSERT_EQ(seen["sync"].size(), 2u);
  EXPECT_EQ(seen["sync"][0], seen["sync"][1]);
  EXPECT_EQ(seen["sync"][0]["structured"]["home"], home().home().string());
  EXPECT_EQ(json::parse(seen["sync"][0]["text"].get<std::string>()), seen["sync"][0]["structured"]);
  if (std::string(GetParam()) != "sdk1") {
    EXPECT_EQ(seen["era"], "modern");
  }
  std::string audit = read_text(home().home() / "local-audit.jsonl");
  EXPECT_NE(audit.find("\"action\": \"memory_bootstrap\""), std::string::npos);
  EXPECT_NE(audit.find("\"action\": \"publish_event\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sdk, TypeScriptClient, ::testing::Values("sdk1", "auto", "pin"));

// Error answers the 1.x client can match: a call past the server's bound of
// JSON values per message fails at once with the server's refusal (its id was
// read before the bound stopped the parse), not at the client's time-out; a
// line the server cannot read at all is answered with a null id, and the
// client goes on.
TEST_F(HomeTest, TheSdkClientMatchesErrorAnswersToItsRequests) {
  const std::optional<std::string> node = sdk_node();
  if (!node) GTEST_SKIP() << sdk_missing();
  BinaryOptions options;
  options.timeout = std::chrono::seconds(90);
  BinaryResult r = run_as(*node, "node",
                          {(source_dir() / "tests/server/ts/error_ids.mjs").string(),
                           kestrova_binary().string(), sdk_dir().string()},
                          options);
  ASSERT_TRUE(r.ok()) << r;
  Json seen = json::parse(text::strip(r.out));
  const Json& refused = seen["overBound"];
  ASSERT_TRUE(refused.is_object()) << seen;
  EXPECT_EQ(refused["code"], -32600) << seen;
  EXPECT_NE(refused["message"].get<std::string>().find("the message holds more than 262144 JSON "
                                                       "values"),
            std::string::npos)
      << seen;
  EXPECT_GT(seen["afterTools"].get<int>(), 0) << seen;
  for (const Json& e : seen["reported"]) {
    EXPECT_EQ(e.get<std::string>().find("unknown message ID"), std::string::npos) << seen;
  }
}

// Calls that outlive the SDK's default request time-out of 60 s: an agent that
// runs 75 s, a foreground delegation and a job wait, each at the client's
// defaults and with resetTimeoutOnProgress.
class TypeScriptLongCalls : public HomeTest {
 protected:
  TypeScriptLongCalls() {
    stdfs::create_directories(work());
    home().write("dispatch/agents.json",
                 R"({"agents": [{"name": "slow", "bin": "slow-agent", "input": "stdin"}]})");
    cli_.write("slow-agent", "cat > /dev/null\nsleep 75\necho finished after 75 s\n");
  }
  stdfs::path work() { return home().root() / "work"; }
  FakeCli cli_;
};

TEST_F(TypeScriptLongCalls, ProgressKeepsThemAliveAndACutDelegationSaysWhy) {
  const std::optional<std::string> node = sdk_node();
  if (!node) GTEST_SKIP() << sdk_missing();
  BinaryOptions options;
  options.timeout = std::chrono::seconds(240);
  BinaryResult r = run_as(*node, "node",
                          {(source_dir() / "tests/server/ts/long_calls.mjs").string(),
                           kestrova_binary().string(), sdk_dir().string(), work().string()},
                          options);
  ASSERT_TRUE(r.ok()) << r;
  Json seen = json::parse(text::strip(r.out));

  // At the defaults the client gives up after 60 s and cancels the request,
  // which cancels the foreground job; its text names the cause and the fix.
  const Json& fg = seen["fgDefault"];
  EXPECT_EQ(fg["error"]["code"], -32001) << fg;
  EXPECT_NE(fg["error"]["message"].get<std::string>().find("Request timed out"), std::string::npos)
      << fg;
  ASSERT_TRUE(fg["status"].is_string()) << fg;
  const std::string status = fg["status"].get<std::string>();
  EXPECT_NE(status.find("\u2014 cancelled"), std::string::npos) << status;
  EXPECT_NE(status.find("\n  cancelled: the client cancelled the request (likely the host's tool "
                        "time-out: raise it, for Codex with tool_timeout_sec in the "
                        "[mcp_servers.kestrova] table of its config.toml, for other clients with "
                        "their MCP request time-out;"),
            std::string::npos)
      << status;

  // Progress every 15 s resets the client's time-out: the calls answer.
  for (const char* name : {"fgAlive", "waitAlive"}) {
    const Json& kept = seen[name];
    ASSERT_TRUE(kept["answer"].is_object()) << name << ": " << kept;
    EXPECT_EQ(kept["answer"]["isError"], false) << kept;
    EXPECT_GE(kept["progress"].size(), 4u) << kept;
  }
  EXPECT_NE(seen["fgAlive"]["answer"]["text"].get<std::string>().find("finished after 75 s"),
            std::string::npos)
      << seen["fgAlive"];
  EXPECT_NE(
      seen["waitAlive"]["answer"]["text"].get<std::string>().find("reached terminal status 'done'"),
      std::string::npos)
      << seen["waitAlive"];

  // A wait cut at the defaults leaves its job running.
  const Json& wait = seen["waitDefault"];
  EXPECT_EQ(wait["error"]["code"], -32001) << wait;
  EXPECT_NE(wait["status"].get<std::string>().find("\u2014 running"), std::string::npos) << wait;
}

}  // namespace
}  // namespace kestrova::testing
