// Authentication wording, the probe classification and its one-minute cache.
#include "kestrova/dispatch/agents/auth.hpp"
#include "dispatch/agents/agents_fixture.hpp"
#include "support/fake_cli.hpp"

namespace {

using namespace kestrova::dispatch;
using kestrova::testing::AgentsTest;

// Covers the three layers that decide whether an agent is logged in: matching of error wording,
// classification of a probe's exit code and output, and caching of the result. The wording table
// works on plain strings, the probe test runs fake command-line programs, and the cache test
// replaces both clock and runner. Probe timeout, clock, runner and cache are shared state, so the
// tests put them back when done.
TEST(AuthWording, Table) {
  struct Case {
    const char* text;
    bool auth;
  } cases[] = {
      {"Error: 401 Unauthorized", true},
      {"{\"loggedIn\":false}", true},
      {"{\"loggedIn\": false}", true},
      {"\"loggedIn\" : false", false},
      {"HTTP 401", true},
      {"status: 401", true},
      {"Error:401", true},
      {"HTTP/1.1 401", false},
      {"status 4010", false},
      {"xhttp 401", false},
      {"not logged into", true},
      {"unauthorizedaccess", true},
      {"Please Sign In", true},
      {"please login", true},
      {"", false},
      {"\n", false},
      {"Not logged in", true},
      {"invalid API key", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_auth_error(std::string(c.text)), c.auth) << c.text;
  EXPECT_FALSE(looks_like_auth_error(std::nullopt));
}

TEST_F(AgentsTest, CheckLoginAgainstRealProbes) {
  kestrova::testing::FakeCli cli;
  // Creates an executable with the given behaviour and classifies it through the real runner.
  auto probe = [&](const char* name, kestrova::testing::FakeScript script_spec) {
    auto path = cli.add(name, script_spec);
    AdapterConfig a =
        AdapterConfig::from_json({{"name", name}, {"bin", name}, {"authCheckArgs", {"status"}}});
    return check_login(a, path.string(), run_auth_check);
  };
  // Exit code 0 wins over the output, even when the text reads like a login error.
  EXPECT_EQ(probe("ok-cli", {.out = "not logged in", .exit_code = 0}), "ok");
  // A failing exit without recognisable wording is not enough to report logged_out.
  EXPECT_EQ(probe("empty-cli", {.exit_code = 1}), "unknown");
  EXPECT_EQ(probe("out-cli", {.err = "Error: 401 Unauthorized\n", .exit_code = 1}), "logged_out");
  // Far below the five-second sleep. The script would exit with 0, so "unknown" can only come from
  // the timeout.
  detail::set_probe_timeout(0.2);
  EXPECT_EQ(probe("hang-cli", {.exit_code = 0, .sleep_seconds = 5}), "unknown");
  detail::set_probe_timeout(15);
  AdapterConfig none =
      AdapterConfig::from_json({{"name", "n"}, {"bin", "n"}, {"authCheckArgs", Json::array()}});
  // With no authCheckArgs there is no state at all, which differs from "unknown".
  EXPECT_EQ(check_login(none, "/bin/true", run_auth_check), std::nullopt);
  // A program that cannot be started is reported as return code 1, not as an exception.
  EXPECT_EQ(run_auth_check("/nonexistent/cli", {"x"}).returncode, 1);
}

TEST_F(AgentsTest, LoginStateIsCachedBelowSixtySecondsPerAgentAndPath) {
  double clock = 100;
  int probes = 0;
  detail::clear_login_cache();
  detail::set_login_clock([&] { return clock; });
  detail::set_login_runner([&](const std::string&, const std::vector<std::string>& args) {
    ++probes;
    return ProbeResult{args, 1, "", "not signed in"};
  });
  AdapterConfig a =
      AdapterConfig::from_json({{"name", "a"}, {"bin", "a"}, {"authCheckArgs", {"whoami"}}});
  EXPECT_EQ(cached_login_state(a, "/x/a"), "logged_out");
  // 59 seconds after the first probe at 100, so the entry is still used.
  clock = 159;
  EXPECT_EQ(cached_login_state(a, "/x/a"), "logged_out");
  EXPECT_EQ(probes, 1);
  // The same agent under another path has its own entry and needs a probe.
  cached_login_state(a, "/y/a");
  EXPECT_EQ(probes, 2);
  // Exactly 60 seconds old already counts as expired.
  clock = 160;
  cached_login_state(a, "/x/a");
  EXPECT_EQ(probes, 3);
  // Both hooks refer to local variables of this test, so they must be removed before it returns.
  detail::set_login_runner({});
  detail::set_login_clock({});
  detail::clear_login_cache();
}

}  // namespace
