// The event log as a fault or a user leaves it, read through the real server:
// a tail without a line feed (a writer that died, a torn write, a tail grown
// by `truncate`, of real bytes or a huge sparse hole) and lines past the
// event bound among good ones. Every call answers, every readable event is
// read, and a new event is published and read after the damage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class TornLog : public HomeTest {
 public:
  stdfs::path log() { return home().home() / "events.jsonl"; }

  void append(const std::string& bytes) {
    std::ofstream out(log(), std::ios::binary | std::ios::app);
    out << bytes;
  }
  // `n` bytes of `c` appended in pieces, so the test holds none of it whole.
  void append_run(std::size_t n, char c) {
    std::ofstream out(log(), std::ios::binary | std::ios::app);
    const std::string piece(1 << 20, c);
    for (; n >= piece.size(); n -= piece.size()) out << piece;
    out << piece.substr(0, n);
  }
  void grow_sparse(off_t by) {
    ASSERT_EQ(::truncate(log().c_str(), static_cast<off_t>(stdfs::file_size(log())) + by), 0);
  }
};

Json publish(McpClient& c, const std::string& type) {
  Json r = c.call_ok("events", {{"action", "publish"},
                                {"agent_name", "codex"},
                                {"event_type", type},
                                {"payload", {{"type", type}}}});
  EXPECT_EQ(r["ok"], true) << json::dump(r);
  return r;
}

// The seqs a poll since `since` gives `agent`.
std::vector<std::int64_t> polled(McpClient& c, const std::string& agent, std::int64_t since) {
  Json r = c.call_ok(
      "events", {{"action", "poll"}, {"agent_name", agent}, {"since_seq", since}, {"limit", 0}});
  std::vector<std::int64_t> out;
  for (const Json& e : r["events"]) out.push_back(e["seq"].get<std::int64_t>());
  return out;
}

TEST_F(TornLog, EveryCallAnswersAndEveryReadableEventIsRead) {
  using Seqs = std::vector<std::int64_t>;
  struct Case {
    const char* what;
    std::function<void(TornLog&)> damage;
  } cases[] = {
      {"a 64 MiB tail of bytes without a line feed",
       [](TornLog& t) { t.append_run(std::size_t{64} << 20, 'x'); }},
      {"a torn line grown by 2 GiB of sparse hole",
       [](TornLog& t) {
         t.append(R"({"seq": 99, "event_type": "custom.b", "payload": {"torn)");
         t.grow_sparse(off_t{2} << 30);
       }},
      {"a readable event past the event bound and a 20 MiB run, between good lines",
       [](TornLog& t) {
         t.append(R"({"seq": 99, "event_type": "custom.b", "payload": {"x": ")");
         t.append_run(std::size_t{17} << 20, 'y');
         t.append("\"}}\n");
         t.append_run(std::size_t{20} << 20, 'z');
         t.append("\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(log());
    for (const char* suffix : {".seq", ".once-index", ".outcome-index"}) {
      stdfs::remove(log().string() + suffix);
    }
    McpClient server;
    server.initialize();
    // A subscriber of one type polls through the search for its type's bytes.
    server.call_ok(
        "events",
        {{"action", "subscribe"}, {"agent_name", "claude"}, {"event_types", {"custom.b"}}});
    publish(server, "custom.a");
    publish(server, "custom.b");
    publish(server, "custom.a");
    c.damage(*this);

    EXPECT_EQ(polled(server, "dispatch", 0), (Seqs{1, 2, 3}));
    EXPECT_EQ(polled(server, "dispatch", 2), (Seqs{3}));
    EXPECT_EQ(polled(server, "claude", 0), (Seqs{2}));
    server.call_ok("get_sync_context", {{"agent_name", "dispatch"}});
    EXPECT_EQ(publish(server, "custom.b")["seq"], 4);
    EXPECT_EQ(polled(server, "dispatch", 3), (Seqs{4}));
    EXPECT_EQ(polled(server, "claude", 2), (Seqs{4}));
    server.call_ok("fleet_snapshot", {{"agent_name", "dispatch"}});
    EXPECT_EQ(server.finish().exit_code, 0);
    const BinaryResult fleet = run_binary("kestrova", {"fleet"});
    EXPECT_EQ(fleet.exit_code, 0) << fleet;
  }
}

}  // namespace
}  // namespace kestrova::testing
