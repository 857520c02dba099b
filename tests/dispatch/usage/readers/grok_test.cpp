// The Grok CLI reader against a real Grok home and a loopback billing endpoint.
#include "kestrova/dispatch/usage/readers/grok.hpp"

#include "dispatch/usage/readers/readers_fixture.hpp"

namespace {

using namespace kestrova::dispatch::usage::readers;
using kestrova::testing::Reply;
namespace json = kestrova::json;

constexpr const char* kBillingPath = "/v1/billing";
const std::string kLogin = R"({"a": {"auth_mode": "api_key", "key": "no"},
                               "b": {"access_token": " tok ", "user_id": " u1 "}})";

class GrokTest : public kestrova::testing::ReadersTest {
 protected:
  GrokOptions options() {
    GrokOptions o;
    o.grok_home = "~/.grok-home";
    o.loopback_origin = server_.url();
    o.request_timeout_seconds = request_limit();
    return o;
  }
};

TEST_F(GrokTest, FilesAndRepliesGiveWindowsOrTheExactReason) {
  const std::string two = R"({"config": {"creditUsagePercent": 40, "productUsage": [7,
      {"usagePercent": null, "creditUsagePercent": 5}, {"creditUsagePercent": "12.5"},
      {"usagePercent": 30}], "currentPeriod": {"end": 1767225600000}}})";
  struct Case {
    const char* name;
    std::optional<std::string> auth;
    std::optional<std::string> version;
    Reply billing;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {"no auth.json", {}, {}, {}, "grok auth source missing", 0},
      {"an array", "[]", {}, {}, "grok credentials unavailable", 0},
      {"only api keys",
       R"({"a": {"auth_mode": "web_login", "key": "k"}})",
       {},
       {},
       "grok credentials unavailable",
       0},
      {"blank key skips the entry",
       R"({"a": {"key": " ", "access_token": "t"}})",
       {},
       {},
       "grok credentials unavailable",
       0},
      {"not json", "{", {}, {}, "grok usage data malformed", 0},
      {"auth_mode a list",
       R"({"a": {"auth_mode": [], "key": "k"}})",
       {},
       {},
       "grok usage data malformed",
       0},
      {"line break in user id",
       R"({"a": {"key": "k", "user_id": "u\r\nX: 1"}})",
       {},
       {},
       "grok usage data malformed",
       0},
      {"both windows",
       kLogin,
       "2.0.1\n",
       {200, two},
       "primary 12.5 | weekly 40 2026-01-01T00:00:00Z",
       1},
      {"credit alone",
       kLogin,
       {},
       {200, R"({"config": {"creditUsagePercent": 40, "currentPeriod": 5,
         "billingPeriodEnd": 1767225600}})"},
       "primary 40 2026-01-01T00:00:00Z",
       1},
      {"no config", kLogin, {}, {200, "{}"}, "grok usage data malformed", 1},
      {"401", kLogin, {}, {401}, "grok credentials unauthenticated", 1},
      {"403", kLogin, {}, {403}, "grok credentials unauthenticated", 1},
      {"400", kLogin, {}, {400}, "grok provider request failed", 1},
      {"429", kLogin, {}, {429}, "grok provider request failed", 1},
      {"500", kLogin, {}, {500}, "grok provider request failed", 1},
      {"redirect", kLogin, {}, {301, "", false, "/elsewhere"}, "grok provider request failed", 1},
      {"1 000 000 bytes",
       kLogin,
       {},
       {200, kestrova::testing::padded_object(two, 1000000)},
       "primary 12.5 | weekly 40 2026-01-01T00:00:00Z",
       1},
      {"1 000 001 bytes",
       kLogin,
       {},
       {200, std::string(1000001, ' ')},
       "grok provider request failed",
       1},
      {"slow", kLogin, {}, {200, two, true}, "grok provider request failed", 1},
      {"not json reply", kLogin, {}, {200, "nope"}, "grok usage data malformed", 1},
      {"array reply", kLogin, {}, {200, "[]"}, "grok provider request failed", 1},
      {"not utf-8",
       kLogin,
       {},
       {200, kestrova::testing::not_utf8()},
       "grok usage data malformed",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    stdfs::remove_all(user(".grok-home"));
    if (c.auth) kestrova::testing::write_text(user(".grok-home/auth.json"), *c.auth);
    if (c.version) kestrova::testing::write_text(user(".grok-home/.metadata_version"), *c.version);
    serve("GET", kBillingPath, c.billing);
    auto result = GrokOAuthUsageReader(options()).read();
    EXPECT_EQ(summary(result), c.expected);
    EXPECT_EQ(result.provider, "grok");
    EXPECT_EQ(result.account_scope, "xai:default");
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) {
      EXPECT_EQ(r.target, "/v1/billing?format=credits");
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
      EXPECT_EQ(r.header("x-userid"), "u1");
      std::string version = c.version ? "2.0.1" : "1.0.13";
      EXPECT_EQ(r.header("User-Agent"), "grok-cli/" + version);
      EXPECT_EQ(r.header("x-grok-client-version"), version);
    }
  }
}

TEST_F(GrokTest, HomeLookupAndFetchFunction) {
  kestrova::testing::write_text(user("xai/auth.json"), R"({"a": {"key": "k"}})");
  home().set_env("GROK_HOME", "");
  home().set_env("XAI_HOME", user("xai").string());
  home().install_settings();
  GrokOptions o;
  o.account_scope = "";
  std::vector<std::string> tokens;
  o.fetch_fn = [&](const std::string& url, const Headers& headers, const std::string&,
                   const std::optional<std::string>&) {
    EXPECT_EQ(url, "https://cli-chat-proxy.grok.com/v1/billing?format=credits");
    tokens.push_back(headers.at(0).second);
    EXPECT_EQ(headers.size(), 6u);  // no x-userid without a user id
    return json::Json::array();
  };
  auto result = GrokOAuthUsageReader(o).read();
  EXPECT_EQ(summary(result), "grok usage data malformed");
  EXPECT_EQ(result.account_scope, "xai:default");
  EXPECT_EQ(tokens, std::vector<std::string>{"Bearer k"});
  home().set_env("GROK_HOME", "  ");  // blanks count as set, then fall back to ~/.grok
  home().install_settings();
  EXPECT_EQ(summary(GrokOAuthUsageReader(o).read()), "grok auth source missing");
}

}  // namespace
