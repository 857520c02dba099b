// The Antigravity reader against its credential stores and a loopback
// Code Assist service and token endpoint.
#include "kestrova/dispatch/usage/readers/antigravity.hpp"

#include "dispatch/usage/readers/readers_fixture.hpp"

namespace {

using namespace kestrova::dispatch::usage::readers;
using kestrova::testing::kNowSeconds;
using kestrova::testing::Reply;
namespace json = kestrova::json;

constexpr const char* kLoadPath = "/v1internal:loadCodeAssist";
constexpr const char* kSummaryPath = "/v1internal:retrieveUserQuotaSummary";
constexpr const char* kTokenPath = "/token";

// A Credential Manager holding at most one blob, counting CredFree calls.
struct FakeStore : CredentialStore {
  std::optional<std::string> blob;
  int reads = 0;
  int frees = 0;
  std::optional<Record> read_generic(std::u16string_view target) override {
    ++reads;
    if (!blob || target != u"gemini:antigravity") return std::nullopt;
    return Record{reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), &blob};
  }
  void free(void* handle) override {
    EXPECT_EQ(handle, &blob);
    ++frees;
  }
};

std::string creds(const std::string& access, json::Json expiry, const std::string& refresh = "r") {
  return json::dump(
      json::Json{{"access_token", access}, {"refresh_token", refresh}, {"expiry_date", expiry}});
}
const long long kFresh = (kNowSeconds + 3600) * 1000;

class AntigravityTest : public kestrova::testing::ReadersTest {
 protected:
  AntigravityOptions options() {
    AntigravityOptions o;
    o.loopback_origin = server_.url();
    o.request_timeout_seconds = request_limit();
    o.credential_store = &store_;
    o.client_id = "cid";
    return o;
  }
  FakeStore store_;
};

TEST_F(AntigravityTest, StoresAndRepliesGiveWindowsOrTheExactReason) {
  const std::string two = R"({"groups": [7, {"buckets": "x"}, {"buckets": [1,
      {"remainingFraction": 0.7, "window": "session-5H", "resetTime": "2026-03-01T17:00:00Z"},
      {"remainingFraction": 0.25, "bucketId": "5h", "window": ""},
      {"remainingFraction": 1.5, "used_percent": "40", "window": "Weekly-Quota", "resetTime": "",
       "resets_at": 1772370000000},
      {"used_percent": 99, "window": "daily"}]}]})";
  struct Case {
    const char* name;
    std::optional<std::string> vault;  // the Credential Manager's blob
    std::optional<std::string> file;   // ~/.gemini/oauth_creds.json
    std::optional<Reply> token;
    Reply load;
    Reply summary;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {"no store", {}, {}, {}, {}, {}, "antigravity auth source missing", 0},
      {"file is an array", {}, "[]", {}, {}, {}, "antigravity auth source missing", 0},
      {"file not json", {}, "{", {}, {}, {}, "antigravity auth source missing", 0},
      {"vault not json",
       "nope",
       creds("f", kFresh),
       {},
       {},
       {},
       "antigravity usage data malformed",
       0},
      {"vault array reads the file",
       "[1]",
       creds("f", kFresh),
       {},
       {},
       {200, two},
       "primary 75 | weekly 40 2026-03-01T13:00:00Z",
       2},
      {"vault empty object reads the file",
       "{}",
       creds("f", kFresh),
       {},
       {},
       {200, two},
       "primary 75 | weekly 40 2026-03-01T13:00:00Z",
       2},
      {"vault with NUL padding",
       creds(" v ", kFresh) + std::string(4, '\0'),
       {},
       {},
       {200, R"({"cloudaicompanionProject": "abc-123"})"},
       {200, two},
       "primary 75 | weekly 40 2026-03-01T13:00:00Z",
       2},
      {"line break in token",
       creds("v\nX: y", kFresh),
       {},
       {},
       {},
       {},
       "antigravity usage data malformed",
       0},
      {"expired, renewed",
       creds("old", kNowSeconds),
       {},
       Reply{200, R"({"access_token": " new "})"},
       {},
       {200, R"({"groups": [{"buckets": [{"remainingFraction": 0.5, "window": "weekly"}]}]})"},
       "primary 50",
       3},
      {"expired without refresh token",
       creds("old", kNowSeconds, " "),
       {},
       {},
       {},
       {},
       "antigravity credentials unauthenticated",
       0},
      {"token endpoint 401",
       creds("old", kNowSeconds),
       {},
       Reply{401},
       {},
       {},
       "antigravity credentials unauthenticated",
       1},
      {"token endpoint 500",
       creds("old", kNowSeconds),
       {},
       Reply{500},
       {},
       {},
       "antigravity provider request failed",
       1},
      {"token answer with only a lifetime",
       creds("old", kNowSeconds),
       {},
       Reply{200, R"({"expires_in": 5})"},
       {},
       {},
       "antigravity credentials unauthenticated",
       1},
      {"load 403",
       creds("v", kFresh),
       {},
       {},
       {403},
       {},
       "antigravity credentials unauthenticated",
       1},
      {"load 429", creds("v", kFresh), {}, {}, {429}, {}, "antigravity provider request failed", 1},
      {"summary 500",
       creds("v", kFresh),
       {},
       {},
       {},
       {500},
       "antigravity provider request failed",
       2},
      {"summary redirect",
       creds("v", kFresh),
       {},
       {},
       {},
       {302, "", false, "/elsewhere"},
       "antigravity provider request failed",
       2},
      {"summary of 1 000 000 bytes",
       creds("v", kFresh),
       {},
       {},
       {},
       {200, kestrova::testing::padded_object(two, 1000000)},
       "primary 75 | weekly 40 2026-03-01T13:00:00Z",
       2},
      {"summary of 1 000 001 bytes",
       creds("v", kFresh),
       {},
       {},
       {},
       {200, std::string(1000001, ' ')},
       "antigravity provider request failed",
       2},
      {"slow summary",
       creds("v", kFresh),
       {},
       {},
       {},
       {200, two, true},
       "antigravity provider request failed",
       2},
      {"summary not json",
       creds("v", kFresh),
       {},
       {},
       {},
       {200, "nope"},
       "antigravity usage data malformed",
       2},
      {"summary array",
       creds("v", kFresh),
       {},
       {},
       {},
       {200, "[]"},
       "antigravity provider request failed",
       2},
      {"summary not utf-8",
       creds("v", kFresh),
       {},
       {},
       {},
       {200, kestrova::testing::not_utf8()},
       "antigravity usage data malformed",
       2},
      {"no pool",
       creds("v", kFresh),
       {},
       {},
       {},
       {200, R"({"groups": {}})"},
       "antigravity usage data malformed",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    store_ = FakeStore{};
    store_.blob = c.vault;
    stdfs::remove(user(".gemini/oauth_creds.json"));
    if (c.file) kestrova::testing::write_text(user(".gemini/oauth_creds.json"), *c.file);
    if (c.token) serve("POST", kTokenPath, *c.token);
    serve("POST", kLoadPath, c.load);
    serve("POST", kSummaryPath, c.summary);
    home().set_env("KESTROVA_ANTIGRAVITY_CLIENT_SECRET", "sec");
    home().install_settings();
    auto result = AntigravityOAuthUsageReader(options()).read();
    EXPECT_EQ(summary(result), c.expected);
    EXPECT_EQ(result.provider, "gemini");
    EXPECT_EQ(result.account_scope, "google:default");
    EXPECT_EQ(server_.requests().size(), c.requests);
    EXPECT_EQ(store_.frees, c.vault ? 1 : 0);
    auto requests = server_.requests();
    for (const auto& r : requests) EXPECT_NE(r.path, "/elsewhere");
    if (c.token && !requests.empty()) {
      EXPECT_EQ(requests[0].body,
                "grant_type=refresh_token&refresh_token=r&client_id=cid&"
                "client_secret=sec");
      EXPECT_EQ(requests[0].header("Authorization"), "");
    }
    if (std::string(c.name) == "vault with NUL padding") {
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer v");
      EXPECT_EQ(requests[0].body, "{}");
      EXPECT_EQ(requests[1].body, R"({"project": "projects/abc-123"})");
    }
    if (std::string(c.name) == "expired, renewed") {
      EXPECT_EQ(requests[1].header("Authorization"), "Bearer new");
    }
  }
}

TEST_F(AntigravityTest, ExpiryClientAndLoaderEdges) {
  using detail::antigravity_token_expired;
  EXPECT_TRUE(antigravity_token_expired(json::Json((kNowSeconds + 60) * 1000)));
  EXPECT_FALSE(antigravity_token_expired(json::Json((kNowSeconds + 61) * 1000)));
  EXPECT_TRUE(antigravity_token_expired(json::Json(kNowSeconds + 3600)));  // seconds: long gone
  EXPECT_FALSE(antigravity_token_expired(json::Json("2026-03-01T13:00:00Z")));
  EXPECT_FALSE(antigravity_token_expired(json::Json("2026-03-01T13:00:00")));
  for (const json::Json& gone :
       {json::Json("soon"), json::Json("  "), json::Json(true), json::Json()})
    EXPECT_TRUE(antigravity_token_expired(gone)) << gone.dump();

  // A loader replaces both stores, even when it has nothing; a blank client
  // id option is no client id, whatever the environment says.
  AntigravityOptions o = options();
  int loads = 0;
  o.credential_loader = [&]() -> std::optional<json::Json> {
    ++loads;
    return std::nullopt;
  };
  store_.blob = creds("v", kFresh);
  EXPECT_EQ(summary(AntigravityOAuthUsageReader(o).read()), "antigravity auth source missing");
  EXPECT_EQ(store_.reads, 0);
  o.credential_loader = [] {
    return std::optional<json::Json>(json::Json{{"token", {{"refresh_token", "r"}}},
                                                {"expiry", nullptr},
                                                {"expiry_date", (kNowSeconds + 3600) * 1000}});
  };
  o.client_id = "  ";
  home().set_env("KESTROVA_ANTIGRAVITY_CLIENT_ID", "env-id");
  home().set_env("KESTROVA_ANTIGRAVITY_CLIENT_SECRET", "sec");
  home().install_settings();
  EXPECT_EQ(summary(AntigravityOAuthUsageReader(o).read()),
            "antigravity credentials unauthenticated");
  EXPECT_TRUE(server_.requests().empty());

  // A fetch function: its 403 and 500, and an answer that is no object.
  o.credential_loader = [] { return std::optional<json::Json>(json::parse(creds("v", kFresh))); };
  o.account_scope = " team ";
  for (long status : {403L, 500L}) {
    o.fetch_fn = [status](const std::string&, const Headers&, const std::string&,
                          const std::optional<std::string>&) -> json::Json {
      throw HttpError(status);
    };
    auto result = AntigravityOAuthUsageReader(o).read();
    EXPECT_EQ(result.account_scope, " team ");
    EXPECT_EQ(summary(result), status == 403 ? "antigravity credentials unauthenticated"
                                             : "antigravity provider request failed");
  }
  o.fetch_fn = [](const std::string&, const Headers&, const std::string&,
                  const std::optional<std::string>&) { return json::Json::array(); };
  EXPECT_THROW(AntigravityOAuthUsageReader(o).read(), kestrova::RuntimeError);
}

}  // namespace
