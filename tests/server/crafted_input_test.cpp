// Keys crafted to collide in the hash that JSON objects once used, through the
// real server: a request that holds them holds up no call behind it, and
// events that hold them slow no agent that reads the bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/server/protocol.hpp"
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

// Messages whose few bytes of text would cost a hundred times their size
// once parsed: each past the bound on values is refused with an error that
// says why, each within it is answered, and the server goes on.
TEST(CraftedMessages, AMessageOfTooManyValuesIsRefusedAndTheServerGoesOn) {
  TempHome home;
  McpClient c;
  c.initialize("2025-03-26");  // the revision that takes batches
  // The refusal carries the request's id, read before the bound stopped the
  // parse; a batch has none of its own.
  auto refused = [](const Json& id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error",
                 {{"code", -32600},
                  {"message",
                   "Invalid Request: the message holds more than 262144 JSON values, more than "
                   "one message may hold; send less at once"}}}};
  };
  auto ping_holding = [](const std::string& item, std::size_t n) {
    std::string line = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":[)";
    line.reserve(line.size() + n * (item.size() + 1) + 3);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) line += ',';
      line += item;
    }
    return line + "]}}";
  };
  const Json pong = {{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}};

  // 60 MiB of empty objects, then a ping just within the bound.
  c.send_line(ping_holding("{}", std::size_t{20} << 20));
  EXPECT_EQ(c.next(), refused(7));
  // The envelope holds six values: the message, its three members, params, "a".
  c.send_line(ping_holding("0", server::kMaxMessageValues - 6));
  EXPECT_EQ(c.next(), pong);

  // A batch of a million pings (40 MB), then one of a thousand.
  std::string batch = "[";
  for (int i = 0; i < 1000000; ++i) {
    if (i > 0) batch += ',';
    batch += R"({"jsonrpc":"2.0","id":)";
    batch += std::to_string(i);
    batch += R"(,"method":"ping"})";
  }
  c.send_line(batch + "]");
  EXPECT_EQ(c.next(), refused(nullptr));
  batch.resize(batch.find(R"({"jsonrpc":"2.0","id":1000,)") - 1);
  c.send_line(batch + "]");
  std::optional<Json> answers = c.next();
  ASSERT_TRUE(answers && answers->is_array());
  EXPECT_EQ(answers->size(), 1000u);
  EXPECT_EQ((*answers)[999], (Json{{"jsonrpc", "2.0"}, {"id", 999}, {"result", Json::object()}}));

  EXPECT_EQ(c.call_ok("health", Json::object())["ok"], true);
  EXPECT_EQ(c.finish().exit_code, 0);
}

}  // namespace
}  // namespace kestrova::testing
