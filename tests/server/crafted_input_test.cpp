// Keys crafted to collide in the hash that JSON objects once used, through the
// real server: a request that holds them holds up no call behind it, and
// events that hold them slow no agent that reads the bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "support/crafted_keys.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

class CraftedKeys : public HomeTest {};

TEST_F(CraftedKeys, APingOfCraftedKeysHoldsUpNoCallBehindIt) {
  McpClient c;
  c.initialize();
  c.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" +
              members_text(keys_colliding_in_std_hash(100000)) + "}}");
  std::optional<Json> pong = c.next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
  EXPECT_EQ(c.call_ok("health", Json::object())["ok"], true);
  EXPECT_EQ(c.finish().exit_code, 0);
}

// Twenty events of crafted keys, each under the payload bound, read back by
// another agent's sync context and poll, in a server of its own.
TEST_F(CraftedKeys, EventsOfCraftedKeysAreReadBackWhole) {
  const Json payload = json::parse("{" + members_text(keys_colliding_in_std_hash(6500)) + "}");
  {
    McpClient publisher;
    publisher.initialize();
    for (int i = 0; i < 20; ++i) {
      Json r = publisher.call_ok("events", {{"action", "publish"},
                                            {"agent_name", "codex"},
                                            {"event_type", "custom.crafted"},
                                            {"payload", payload}});
      ASSERT_EQ(r["ok"], true) << r.value("error", Json());
    }
    EXPECT_EQ(publisher.finish().exit_code, 0);
  }
  McpClient reader;
  reader.initialize();
  Json context = reader.call_ok("get_sync_context", {{"agent_name", "claude"}});
  EXPECT_TRUE(context.contains("supervision_inbox"));
  std::size_t read = 0;
  for (Json next = 0; !next.is_null();) {
    Json polled = reader.call_ok(
        "events",
        {{"action", "poll"}, {"agent_name", "claude"}, {"since_seq", next}, {"limit", 0}});
    for (const Json& e : polled["events"]) {
      EXPECT_EQ(e["payload"], payload) << e["seq"];
      ++read;
    }
    next = polled.value("next_since_seq", Json());
    ASSERT_LE(read, 20u);
  }
  EXPECT_EQ(read, 20u);
  EXPECT_EQ(reader.finish().exit_code, 0);
}

}  // namespace
}  // namespace kestrova::testing
