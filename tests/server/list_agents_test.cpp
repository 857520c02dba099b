// The agents listing of the list tool over roster rows, in process: the roster
// itself is a service set at start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/server/tools.hpp"
#include "support/harness.hpp"

namespace kestrova::server {
namespace {

// Runs list_agents against a home directory holding one agent record and a describe_agents hook
// that supplies the roster rows. The listing joins both: the hook gives identity and state,
// agents.json gives the default model and efforts. The presets directory and the hook outlive the
// fixture object, so its destructor resets both for the next test.
class ListAgents : public testing::HomeTest {
 protected:
  ListAgents() {
    // The directory is created but left without files, so the agent record under test comes from
    // the agents.json written below.
    dispatch::detail::set_presets_dir(home().root() / "presets");
    std::filesystem::create_directories(home().root() / "presets");
    home().write(
        "dispatch/agents.json",
        R"({"agents": [{"name": "fake", "bin": "fake-agent", "modelArgs": ["-m", "{model}"],)"
        R"( "defaultModel": "m1", "efforts": ["low", "high"], "effortArgs": ["-e", "{effort}"]}]})");
  }
  ~ListAgents() override {
    dispatch::detail::set_presets_dir(std::nullopt);
    dispatch_hooks().describe_agents = nullptr;
  }
};

TEST_F(ListAgents, BuildsRowsFromTheRosterAndTheAdapterRecord) {
  dispatch_hooks().describe_agents = [] {
    return Json::parse(R"([{"name": "fake", "display_name": "Fake", "family": "fake",)"
                       R"( "bin": "fake-agent", "source": "user", "binary_present": true,)"
                       R"( "mcp_installed": false, "mcp_detail": "not probed", "routable": true,)"
                       R"( "capabilities": ["general"], "routing_priority": 0}])");
  };
  Json rows = list_agents("orch");
  // Comparing the dumped text also fixes the order of the keys. The "available" key is not in the
  // hook's row, so the listing has to add it.
  EXPECT_EQ(json::dump(rows, json::compact()),
            R"([{"name":"fake","display_name":"Fake","family":"fake","available":true,)"
            R"("binary_present":true,"mcp_installed":false,"mcp_detail":"not probed",)"
            R"("routable":true,"source":"user","capabilities":["general"],"routing_priority":0,)"
            R"("default_model":"m1","efforts":["low","high"]}])");
  // Listing also writes an audit line, which carries the caller's name passed above and the number
  // of rows.
  std::string audit = testing::read_text(home().home() / "local-audit.jsonl");
  EXPECT_NE(audit.find(R"("agent": "orch", "action": "list_agents", "details": "count=1")"),
            std::string::npos);
}

TEST_F(ListAgents, WithoutTheRosterTheListingFails) {
  // The fixture leaves the hook unset, and the call must then throw instead of returning an empty
  // list.
  EXPECT_THROW(list_agents(), RuntimeError);
}

}  // namespace
}  // namespace kestrova::server
