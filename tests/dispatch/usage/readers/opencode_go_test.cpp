// The OpenCode Go reader against a real auth.json and a loopback usage endpoint.
#include "kestrova/dispatch/usage/readers/opencode_go.hpp"

#include "dispatch/usage/readers/readers_fixture.hpp"

namespace {

using namespace kestrova::dispatch::usage::readers;
using kestrova::testing::Reply;
namespace json = kestrova::json;

constexpr const char* kUsagePath = "/zen/go/v1/usage";
const std::string kKey = R"({"opencode-go": {"key": "  "}, "opencode": {"key": " k "}})";

class OpenCodeGoTest : public kestrova::testing::ReadersTest {
 protected:
  OpenCodeGoOptions options() {
    OpenCodeGoOptions o;
    o.loopback_origin = server_.url();
    o.request_timeout_seconds = request_limit();
    return o;
  }
  stdfs::path auth() { return user(".local/share/opencode/auth.json"); }
};

TEST_F(OpenCodeGoTest, FilesAndRepliesGiveWindowsOrTheExactReason) {
  const std::string two = R"({"usage": {"rolling": {"percent": 10, "resetsAt": 0,
      "resetAt": 1772370000000}, "weekly": {"percent": 30}, "monthly": {"usagePercent": 50,
      "resetsAt": "2026-03-31T00:00:00Z"}}})";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Reply usage;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {"no auth.json", {}, {}, "opencode auth source missing", 0},
      {"an array", "[]", {}, "opencode credentials unavailable", 0},
      {"no usable key",
       R"({"opencode-go": {"key": 5}})",
       {},
       "opencode credentials unavailable",
       0},
      {"not json", "{", {}, "opencode usage data malformed", 0},
      {"line break in key",
       R"({"opencode": {"key": "a\nb"}})",
       {},
       "opencode usage data malformed",
       0},
      {"monthly fuller",
       kKey,
       {200, two},
       "primary 10 2026-03-01T13:00:00Z | weekly 50 2026-03-31T00:00:00Z",
       1},
      {"tie keeps weekly",
       kKey,
       {200, R"({"usage": {"weeklyUsage": {"percent": 50}, "monthly": {"percent": 50,
         "resetAt": 5}}})"},
       "primary 50",
       1},
      {"rolling text",
       kKey,
       {200, R"({"usage": {"rollingUsage": {"usagePercent": " 7.5 "}}})"},
       "primary 7.5",
       1},
      {"percent null hides usagePercent",
       kKey,
       {200, R"({"usage": {"rolling": {"percent": null, "usagePercent": 40}}})"},
       "opencode usage data malformed",
       1},
      {"over 100",
       kKey,
       {200, R"({"usage": {"weekly": {"percent": 120}}})"},
       "opencode usage data malformed",
       1},
      {"no usage", kKey, {200, "{}"}, "opencode usage data malformed", 1},
      {"401", kKey, {401}, "opencode credentials unauthenticated", 1},
      {"403", kKey, {403}, "opencode credentials unauthenticated", 1},
      {"400", kKey, {400}, "opencode provider request failed", 1},
      {"429", kKey, {429}, "opencode provider request failed", 1},
      {"500", kKey, {500}, "opencode provider request failed", 1},
      {"redirect", kKey, {302, "", false, "/elsewhere"}, "opencode provider request failed", 1},
      {"1 000 000 bytes",
       kKey,
       {200, kestrova::testing::padded_object(two, 1000000)},
       "primary 10 2026-03-01T13:00:00Z | weekly 50 2026-03-31T00:00:00Z",
       1},
      {"1 000 001 bytes",
       kKey,
       {200, std::string(1000001, ' ')},
       "opencode provider request failed",
       1},
      {"slow", kKey, {200, two, true}, "opencode provider request failed", 1},
      {"not json reply", kKey, {200, "nope"}, "opencode usage data malformed", 1},
      {"array reply", kKey, {200, "[]"}, "opencode provider request failed", 1},
      {"not utf-8", kKey, {200, kestrova::testing::not_utf8()}, "opencode usage data malformed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    stdfs::remove(auth());
    if (c.file) kestrova::testing::write_text(auth(), *c.file);
    serve("GET", kUsagePath, c.usage);
    auto result = OpenCodeGoUsageReader(options()).read();
    EXPECT_EQ(summary(result), c.expected);
    EXPECT_EQ(result.provider, "opencode");
    EXPECT_EQ(result.account_scope, "opencode-go:default");
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer k");
  }
}

TEST_F(OpenCodeGoTest, HomeLookupAndFetchFunction) {
  kestrova::testing::write_text(user("data/opencode/auth.json"),
                                R"({"opencode-go": {"key": "g"}})");
  home().set_env("XDG_DATA_HOME", user("data").string());
  home().install_settings();
  OpenCodeGoOptions o;
  o.account_scope = "team";
  o.fetch_fn = [](const std::string& url, const Headers& headers, const std::string& method,
                  const std::optional<std::string>& body) -> json::Json {
    EXPECT_EQ(url, "https://opencode.ai/zen/go/v1/usage");
    EXPECT_EQ(headers.at(0).second, "Bearer g");
    EXPECT_EQ(method, "GET");
    EXPECT_FALSE(body);
    throw HttpError(403);
  };
  auto result = OpenCodeGoUsageReader(o).read();
  EXPECT_EQ(summary(result), "opencode credentials unauthenticated");
  EXPECT_EQ(result.account_scope, "team");
  o.opencode_home = user("elsewhere");  // replaces the whole lookup
  EXPECT_EQ(summary(OpenCodeGoUsageReader(o).read()), "opencode auth source missing");
}

}  // namespace
