// A server that keeps answering sync contexts sends again an answer it made
// before only while nothing it is made of has changed: after every change,
// here or in another process, its answer is a fresh server's.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/bus/bus.hpp"
#include "support/harness.hpp"
#include "support/mcp_client.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

class SyncAnswer : public HomeTest {
 protected:
  // The whole result of one call of a server started for it alone.
  Json fresh(const std::string& agent) {
    McpClient c;
    c.initialize();
    Json r = c.call("get_sync_context", {{"agent_name", agent}});
    c.finish();
    return r;
  }
  // One call of another server (another process's change).
  Json elsewhere(const std::string& tool, const Json& args) {
    McpClient c;
    c.initialize();
    Json r = c.call_ok(tool, args);
    c.finish();
    return r;
  }
};

TEST_F(SyncAnswer, AKeptAnswerIsAFreshServersAfterEveryChange) {
  const std::string job = "20260101000000-aaaaaa";
  write_text(home().dispatch_home() / "jobs" / job / "meta.json", "{\"id\": \"" + job + "\"}");
  elsewhere("update_focus", {{"agent_name", "orch"},
                             {"project", "p"},
                             {"branch", "main"},
                             {"focus", "first"},
                             {"paths", {"src/a"}}});
  McpClient kept;
  kept.initialize();
  struct Step {
    const char* what;
    std::string agent;
    bool changes;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing yet", "orch", true, [] {}},
      {"nothing changed", "orch", false, [] {}},
      {"another agent asks", "worker", true, [] {}},
      {"the first agent again", "orch", true, [] {}},
      {"another agent's focus", "orch", true,
       [&] {
         elsewhere("update_focus", {{"agent_name", "worker"},
                                    {"project", "p"},
                                    {"branch", "main"},
                                    {"focus", "second"},
                                    {"paths", {"src/a"}}});
       }},
      {"the state's bytes written again alike", "orch", false,
       [&] {
         const auto state = home().home() / "local-state.json";
         write_text(state, read_text(state));
       }},
      {"a fact in the compiled truth", "orch", true,
       [&] { write_text(home().home() / "compiled-truth" / "team.md", "# Team\nfacts\n"); }},
      {"a hold for the agent", "orch", true,
       [&] {
         elsewhere("decision_hold", {{"action", "create"},
                                     {"agent_name", "orch"},
                                     {"request_id", "r1"},
                                     {"reason_code", "deploy"},
                                     {"subject", "svc"},
                                     {"options", {"approve", "reject"}}});
       }},
      {"an outcome in the inbox", "orch", true,
       [&] {
         bus::publish_event(
             bus::Event(bus::EventType::JOB_COMPLETED, "runner", Json{{"job_id", job}}));
       }},
      {"the outcome acknowledged", "orch", true,
       [&] {
         const Json inbox = elsewhere("supervision", {{"action", "list"}, {"agent_name", "orch"}});
         elsewhere(
             "supervision",
             {{"action", "ack"}, {"agent_name", "orch"}, {"through_seq", inbox["next_ack_seq"]}});
       }},
  };
  Json before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const Json answer = kept.call("get_sync_context", {{"agent_name", step.agent}});
    EXPECT_EQ(answer["isError"], false) << answer;
    EXPECT_EQ(answer, fresh(step.agent));
    EXPECT_EQ(answer != before, step.changes);
    before = answer;
  }
  kept.finish();
}

// Many servers ask at once while another agent keeps changing its focus:
// once the changes end, each one's next answer is a fresh server's. (A server
// of the sanitized test builds holds some 170 MB of its own, so a hundred of
// them beside the rest of the suite would drive the machine into swap.)
TEST_F(SyncAnswer, ServersAskingWhileTheStateChangesEndOnTheFreshAnswer) {
  constexpr int kServers = 24;
  std::vector<std::unique_ptr<McpClient>> servers;
  for (int s = 0; s < kServers; ++s) servers.push_back(std::make_unique<McpClient>());
  {
    std::vector<std::thread> starting;
    for (auto& server : servers) starting.emplace_back([&server] { server->initialize(); });
    for (std::thread& t : starting) t.join();
  }
  std::thread changer([&] {
    McpClient c;
    c.initialize();
    for (int i = 0; i < 20; ++i) {
      c.call_ok("update_focus", {{"agent_name", "changer"},
                                 {"project", "p"},
                                 {"branch", "main"},
                                 {"focus", "change " + std::to_string(i)},
                                 {"paths", {"src/" + std::to_string(i)}}});
    }
    c.finish();
  });
  std::vector<std::thread> askers;
  std::vector<int> failed(kServers, 0);
  for (int s = 0; s < kServers; ++s) {
    askers.emplace_back([&, s] {
      for (int i = 0; i < 3; ++i) {
        const Json r = servers[s]->call("get_sync_context", {{"agent_name", "orch"}});
        failed[s] += r["isError"] != false;
      }
    });
  }
  changer.join();
  for (std::thread& t : askers) t.join();
  const Json expected = fresh("orch");
  EXPECT_EQ(expected["structuredContent"]["local_state"]["current_focus"], "change 19");
  std::vector<Json> last(kServers);
  std::vector<std::thread> ending;
  for (int s = 0; s < kServers; ++s) {
    ending.emplace_back([&, s] {
      last[s] = servers[s]->call("get_sync_context", {{"agent_name", "orch"}});
      servers[s]->finish();
    });
  }
  for (std::thread& t : ending) t.join();
  for (int s = 0; s < kServers; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(failed[s], 0);
    EXPECT_EQ(last[s], expected);
  }
}

}  // namespace
}  // namespace kestrova::testing
