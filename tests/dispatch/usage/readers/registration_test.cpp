// The built-in readers in the usage registry, and routing that follows what
// two of them report.
#include "kestrova/dispatch/usage/readers/registration.hpp"

#include "dispatch/usage/readers/readers_fixture.hpp"
#include "kestrova/dispatch/agents/routing.hpp"
#include "kestrova/dispatch/usage/readers/claude.hpp"
#include "kestrova/dispatch/usage/readers/codex.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "support/fake_cli.hpp"

namespace {

using namespace kestrova::dispatch;
using namespace kestrova::dispatch::usage::readers;
namespace json = kestrova::json;

class RegistrationTest : public kestrova::testing::ReadersTest {
 protected:
  ~RegistrationTest() override { usage::detail::reset_readers(); }
  static AdapterConfig adapter(const std::string& name, const std::string& reader, int priority) {
    return AdapterConfig::from_json(json::Json{{"name", name},
                                               {"bin", name},
                                               {"capabilities", {"coding"}},
                                               {"routingPriority", priority},
                                               {"usageReader", reader}});
  }
};

TEST_F(RegistrationTest, EveryBuiltInReaderIsInTheTableAndReadsWithTheRegistryArguments) {
  install_readers();
  std::vector<std::string> names;
  for (auto name : built_in_reader_names()) names.emplace_back(name);
  std::vector<std::string> known = usage::known_readers();
  for (const auto& name : names)
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end());
  // With no login on the machine every built-in reader answers its own reason
  // (the Cursor reader consults the switch in agents.json itself).
  home().write("dispatch/agents.json", R"({"usage": {"readers": {"cursor": true}}})");
  for (const auto& name : names) {
    usage::SafeReadOptions o;
    o.account_scope = "agent:x";
    o.usage_config = usage::UsageConfig{};
    o.usage_config->readers.cursor = true;
    o.extra = json::Json{{"request_timeout_seconds", 3.0}};
    auto result = usage::safe_read(name, o);
    EXPECT_EQ(result.status, "unavailable") << name;
    EXPECT_EQ(result.reader, name);
    EXPECT_NE(result.reason->find("auth source missing"), std::string::npos) << *result.reason;
  }
}

// Claude's seat is nearly used up and Codex's is not: routing passes over the
// preferred agent once both readers have reported.
TEST_F(RegistrationTest, RoutingPicksTheSeatWithQuotaLeft) {
  install_readers();
  kestrova::testing::FakeCli cli;
  for (const char* bin : {"claude", "codex"}) cli.print(bin, "");
  kestrova::testing::write_text(
      user(".claude/.credentials.json"),
      R"({"claudeAiOauth": {"accessToken": "c", "refreshToken": "r", "expiresAt": 4102444800000}})");
  serve("GET", "/api/oauth/usage", {200, R"({"five_hour": {"utilization": 95}})"});
  // The registry's own Claude factory, pointed at the loopback provider.
  usage::register_reader("claude-oauth", [this](const usage::ReaderArgs& args) {
    ClaudeOptions o;
    static_cast<CommonOptions&>(o) = common_from_args(args, {});
    o.loopback_origin = server_.url();
    return std::make_unique<ClaudeOAuthUsageReader>(o);
  });
  kestrova::testing::write_text(user(".codex/auth.json"), R"({"tokens": {"access_token": "x"}})");
  kestrova::testing::write_text(user(".codex/config.toml"),
                                "chatgpt_base_url = \"" + server_.url() + "/backend-api\"\n");
  serve("GET", "/backend-api/wham/usage",
        {200, R"({"rate_limit": {"primary_window": {"used_percent": 10}}})"});

  SelectOptions o;
  o.adapters =
      AdapterSet{adapter("claude", "claude-oauth", 90), adapter("codex", "codex-oauth", 0)};
  o.usage_config = usage::UsageConfig{};
  o.usage_aware = true;
  o.login_state = [](const AdapterConfig&, const std::string&) {
    return std::optional<std::string>("ok");
  };
  json::Json decision = select_agent("fix the parser", o);
  EXPECT_EQ(decision["agent"], "codex");
  EXPECT_NE(json::dump(decision).find("usage at threshold (95.0% on Primary)"), std::string::npos)
      << json::dump(decision);
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
