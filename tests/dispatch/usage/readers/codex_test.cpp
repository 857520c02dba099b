// The Codex reader against a real Codex home and a loopback usage endpoint,
// reached through the loopback base URL that config.toml may name.
#include "kestrova/dispatch/usage/readers/codex.hpp"

#include "dispatch/usage/readers/readers_fixture.hpp"

namespace {

using namespace kestrova::dispatch::usage::readers;
using kestrova::testing::Reply;
namespace json = kestrova::json;

constexpr const char* kUsagePath = "/backend-api/wham/usage";

std::string auth(const std::string& token, std::optional<std::string> account = "acc-1") {
  json::Json tokens = {{"access_token", token}};
  if (account) tokens["account_id"] = *account;
  return json::dump(json::Json{{"tokens", tokens}});
}

class CodexTest : public kestrova::testing::ReadersTest {
 protected:
  CodexOptions options() {
    CodexOptions o;
    o.codex_home = user(".codex");
    o.request_timeout_seconds = request_limit();
    return o;
  }
  void write_config(const std::string& toml) {
    kestrova::testing::write_text(user(".codex/config.toml"), toml);
  }
};

TEST_F(CodexTest, FilesAndRepliesGiveWindowsOrTheExactReason) {
  const std::string both = R"({"rate_limit": {"primary_window": {"used_percent": 12,
      "reset_at": 1772370000}, "secondary_window": {"used_percent": "  55.5 "}}})";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Reply usage;
    std::string expected;
    std::string scope;
    std::size_t requests;
  } cases[] = {
      {"no auth.json", std::nullopt, {}, "codex auth source missing", "openai:default", 0},
      {"an array", "[]", {}, "codex credentials unavailable", "openai:default", 0},
      {"api key only",
       R"({"OPENAI_API_KEY": "sk"})",
       {},
       "codex credentials unavailable",
       "openai:default",
       0},
      {"not json", "{", {}, "codex usage data malformed", "openai:default", 0},
      {"newline in account id",
       auth("tok", "a\nb"),
       {},
       "codex usage data malformed",
       "openai:default",
       0},
      {"both windows",
       auth(" tok "),
       {200, both},
       "primary 12 2026-03-01T13:00:00Z | weekly 55.5",
       "openai:acc-1",
       1},
      {"no account id",
       auth("tok", "  "),
       {200, both},
       "primary 12 2026-03-01T13:00:00Z | weekly 55.5",
       "openai:default",
       1},
      {"null primary hides secondary",
       auth("tok"),
       {200,
        R"({"rate_limit": {"primary_window": null, "secondary_window": {"used_percent": 5}}})"},
       "codex usage data malformed",
       "openai:acc-1",
       1},
      {"lone secondary",
       auth("tok"),
       {200, R"({"rate_limit": {"secondary_window": {"used_percent": 5, "reset_at": "42"}}})"},
       "primary 5 1970-01-01T00:00:42Z",
       "openai:acc-1",
       1},
      {"zero is a value",
       auth("tok"),
       {200, R"({"rate_limit": {"primary_window": {"used_percent": 0, "usage_percent": 50,
         "reset_at": 12.9}}})"},
       "primary 0 1970-01-01T00:00:12Z",
       "openai:acc-1",
       1},
      {"reset in milliseconds",
       auth("tok"),
       {200,
        R"({"rate_limit": {"primary_window": {"used_percent": 5, "reset_at": 1772370000000}}})"},
       "codex usage data malformed",
       "openai:default",
       1},
      {"no rate_limit", auth("tok"), {200, "{}"}, "codex usage data malformed", "openai:acc-1", 1},
      {"401", auth("tok"), {401}, "codex credentials unauthenticated", "openai:default", 1},
      {"403", auth("tok"), {403}, "codex credentials unauthenticated", "openai:default", 1},
      {"400", auth("tok"), {400}, "codex provider request failed", "openai:default", 1},
      {"429", auth("tok"), {429}, "codex provider request failed", "openai:default", 1},
      {"500", auth("tok"), {500}, "codex provider request failed", "openai:default", 1},
      {"redirect",
       auth("tok"),
       {307, "", false, "/elsewhere"},
       "codex provider request failed",
       "openai:default",
       1},
      {"1 000 000 bytes",
       auth("tok"),
       {200, kestrova::testing::padded_object(both, 1000000)},
       "primary 12 2026-03-01T13:00:00Z | weekly 55.5",
       "openai:acc-1",
       1},
      {"1 000 001 bytes",
       auth("tok"),
       {200, std::string(1000001, ' ')},
       "codex provider response too large",
       "openai:default",
       1},
      {"slow",
       auth("tok"),
       {200, both, true},
       "codex provider request failed",
       "openai:default",
       1},
      {"not json reply",
       auth("tok"),
       {200, "nope"},
       "codex usage data malformed",
       "openai:default",
       1},
      {"array reply",
       auth("tok"),
       {200, "[1]"},
       "codex provider response malformed",
       "openai:default",
       1},
      {"not utf-8",
       auth("tok"),
       {200, kestrova::testing::not_utf8()},
       "codex usage data malformed",
       "openai:default",
       1},
  };
  write_config("chatgpt_base_url = \"" + server_.url() + "/backend-api///\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    stdfs::remove(user(".codex/auth.json"));
    if (c.file) kestrova::testing::write_text(user(".codex/auth.json"), *c.file);
    serve("GET", kUsagePath, c.usage);
    auto result = CodexOAuthUsageReader(options()).read();
    EXPECT_EQ(summary(result), c.expected);
    EXPECT_EQ(result.account_scope, c.scope);
    EXPECT_EQ(result.provider, "codex");
    EXPECT_EQ(server_.requests().size(), c.requests);
    for (const auto& r : server_.requests()) {
      EXPECT_EQ(r.header("User-Agent"), "Kestrova-usage-reader/1.0");
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    }
  }
}

// What config.toml may name, judged by the URL parser that sends the request.
TEST_F(CodexTest, BaseUrlOverrideIsAcceptedOnlyForTheServiceOrLoopback) {
  using detail::codex_normalize_base_url;
  struct Case {
    const char* value;
    std::optional<std::string> accepted;
  } cases[] = {
      {"https://chatgpt.com/backend-api///", "https://chatgpt.com/backend-api"},
      {"HTTPS://CHATGPT.COM/backend-api", "HTTPS://CHATGPT.COM/backend-api"},
      {"https://www.chatgpt.com", "https://www.chatgpt.com"},
      {"http://localhost:8080/api/", "http://localhost:8080/api"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://chatgpt.com/backend-api", std::nullopt},
      {"https://localhost/api", std::nullopt},
      {"chatgpt.com/backend-api", std::nullopt},
      {"https://chatgpt.com.evil.example/", std::nullopt},
      {"https://chatgpt.com@evil.example/", std::nullopt},
      {"https://user@evil.example\\@chatgpt.com/", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"ftp://chatgpt.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      EXPECT_EQ(codex_normalize_base_url(c.value), c.accepted);
    } catch (const kestrova::InvalidArgument&) {
      // A URL the parser rejects outright never becomes the request's target.
      EXPECT_FALSE(c.accepted);
    }
  }
  EXPECT_THROW(codex_normalize_base_url("https://[::1"), kestrova::InvalidArgument);

  // Through a fetch function: the URL asked for, whatever config.toml holds.
  kestrova::testing::write_text(user(".codex/auth.json"), auth("tok", std::nullopt));
  std::vector<std::string> urls;
  CodexOptions o = options();
  o.fetch_fn = [&](const std::string& url, const Headers& headers, const std::string&,
                   const std::optional<std::string>&) {
    urls.push_back(url);
    EXPECT_EQ(headers.size(), 3u);  // no account header without an account id
    return json::Json{{"rate_limit", {{"primary_window", {{"used_percent", 1}}}}}};
  };
  for (const char* config : {"chatgpt_base_url = 5", "not toml [", "chatgpt_base_url = \"  \"",
                             "chatgpt_base_url = \"http://chatgpt.com\"",
                             "chatgpt_base_url = \"http://localhost:9/x/\""}) {
    write_config(config);
    EXPECT_EQ(summary(CodexOAuthUsageReader(o).read()), "primary 1");
  }
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://chatgpt.com/backend-api/wham/usage",
                      "https://chatgpt.com/backend-api/wham/usage",
                      "https://chatgpt.com/backend-api/wham/usage",
                      "https://chatgpt.com/backend-api/wham/usage",
                      "http://localhost:9/x/wham/usage",
                  }));
  write_config("chatgpt_base_url = \"https://[::1\"");
  EXPECT_EQ(summary(CodexOAuthUsageReader(o).read()), "codex usage data malformed");
  o.fetch_fn = [](const std::string&, const Headers&, const std::string&,
                  const std::optional<std::string>&) -> json::Json { throw HttpError(403); };
  write_config("");
  EXPECT_EQ(summary(CodexOAuthUsageReader(o).read()), "codex credentials unauthenticated");
}

}  // namespace
