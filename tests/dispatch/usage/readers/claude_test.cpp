// The Claude Code reader against real credential files and a loopback provider.
#include "kestrova/dispatch/usage/readers/claude.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "dispatch/usage/readers/readers_fixture.hpp"
#include "kestrova/base/fs.hpp"
#include "support/forked.hpp"

namespace {

using namespace kestrova::dispatch::usage::readers;
using kestrova::testing::kNowSeconds;
using kestrova::testing::Reply;
namespace json = kestrova::json;
namespace kfs = kestrova::fs;

constexpr const char* kUsagePath = "/api/oauth/usage";
constexpr const char* kTokenPath = "/v1/oauth/token";

std::string login(const std::string& access, long long expires_at_ms,
                  const std::string& refresh = "r1") {
  json::Json oauth = {{"accessToken", access},
                      {"refreshToken", refresh},
                      {"expiresAt", expires_at_ms},
                      {"scopes", {"user:inference"}}};
  return json::dump(json::Json{{"claudeAiOauth", oauth}, {"other", "\u00fc"}});
}
const long long kFresh = (kNowSeconds + 3600) * 1000;
const long long kStale = (kNowSeconds + 30) * 1000;  // within the 60 s skew

class ClaudeTest : public kestrova::testing::ReadersTest {
 protected:
  ClaudeOptions options(std::optional<double> budget = std::nullopt) {
    ClaudeOptions o;
    o.claude_home = user(".claude");
    o.loopback_origin = server_.url();
    o.request_timeout_seconds = request_limit();
    o.budget_seconds = budget;
    return o;
  }
  stdfs::path cred_path() { return user(".claude/.credentials.json"); }
};

TEST_F(ClaudeTest, FilesAndRepliesGiveWindowsOrTheExactReason) {
  const std::string two = R"({"limits": [{"kind": "session", "percent": 12}, {"kind": "other",
      "percent": 99}], "five_hour": {"utilization": 50}, "seven_day": {"utilization": 40,
      "resets_at": "2026-03-02T00:00:00Z"}})";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file; "<dir>": a directory
    std::optional<Reply> token;
    Reply usage;
    std::string expected;
    std::size_t requests;
    std::optional<double> budget = std::nullopt;
  } cases[] = {
      {"no file", std::nullopt, {}, {}, "claude auth source missing", 0},
      {"a directory", "<dir>", {}, {}, "claude auth source missing", 0},
      {"not json", "{", {}, {}, "claude usage data malformed", 0},
      {"an array", "[1]", {}, {}, "claude credentials unavailable", 0},
      {"no oauth", R"({"x": 1})", {}, {}, "claude credentials unavailable", 0},
      {"no tokens",
       R"({"claudeAiOauth": {"accessToken": 5}})",
       {},
       {},
       "claude credentials unavailable",
       0},
      {"line break in token",
       login("a\r\nX-Evil: 1", kFresh),
       {},
       {},
       "claude usage data malformed",
       0},
      {"limits before five_hour",
       login("tok", kFresh),
       {},
       {200, two},
       "primary 12 | weekly 40 2026-03-02T00:00:00Z",
       1},
      {"session over 100 falls back",
       login("tok", kFresh),
       {},
       {200, R"({"limits": [{"kind": "session", "percent": 150}], "five_hour": {"percent": 7,
         "resets_at": 1772370000}})"},
       "primary 7 2026-03-01T13:00:00Z",
       1},
      {"lone weekly",
       login("tok", kFresh),
       {},
       {200, R"({"seven_day": {"utilization": 5}})"},
       "primary 5",
       1},
      {"401", login("tok", kFresh), {}, {401}, "claude credentials unauthenticated", 1},
      {"403", login("tok", kFresh), {}, {403}, "claude credentials unauthenticated", 1},
      {"429", login("tok", kFresh), {}, {429}, "claude provider request failed (HTTP 429)", 1},
      {"500", login("tok", kFresh), {}, {500}, "claude provider request failed (HTTP 500)", 1},
      {"redirect",
       login("tok", kFresh),
       {},
       {302, "", false, "/elsewhere"},
       "claude provider request failed (HTTP 302)",
       1},
      {"1 000 000 bytes",
       login("tok", kFresh),
       {},
       {200, kestrova::testing::padded_object(R"({"seven_day": {"utilization": 5}})", 1000000)},
       "primary 5",
       1},
      {"1 000 001 bytes",
       login("tok", kFresh),
       {},
       {200, std::string(1000001, ' ')},
       "claude provider response too large",
       1},
      {"slow",
       login("tok", kFresh),
       {},
       {200, two, true},
       "claude provider request failed (timeout)",
       1},
      {"not json reply", login("tok", kFresh), {}, {200, "nope"}, "claude usage data malformed", 1},
      {"array reply",
       login("tok", kFresh),
       {},
       {200, "[]"},
       "claude provider response malformed",
       1},
      {"not utf-8",
       login("tok", kFresh),
       {},
       {200, kestrova::testing::not_utf8()},
       "claude usage data malformed",
       1},
      {"no window", login("tok", kFresh), {}, {200, "{}"}, "claude usage data malformed", 1},
      {"renewed",
       login("old", kStale),
       Reply{200, R"({"access_token": "new"})"},
       {200, two},
       "primary 12 | weekly 40 2026-03-02T00:00:00Z",
       2},
      {"blank refresh token",
       login("old", kStale, "  "),
       {},
       {},
       "claude credentials unauthenticated",
       0},
      {"token endpoint 400",
       login("old", kStale),
       Reply{400},
       {},
       "claude provider request failed (HTTP 400)",
       1},
      {"token answer without token",
       login("old", kStale),
       Reply{200, R"({"expires_in": 5})"},
       {},
       "claude credentials unauthenticated",
       1},
      {"short hook budget",
       login("old", kStale),
       Reply{200, R"({"access_token": "new"})"},
       {},
       "claude credentials unavailable (refresh deferred)",
       0,
       1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    stdfs::remove_all(user(".claude"));
    if (c.file && *c.file == "<dir>") {
      stdfs::create_directories(cred_path());
    } else if (c.file) {
      kestrova::testing::write_text(cred_path(), *c.file);
    }
    if (c.token) serve("POST", kTokenPath, *c.token);
    serve("GET", kUsagePath, c.usage);
    std::string before =
        c.file && *c.file != "<dir>" ? kestrova::testing::read_text(cred_path()) : "";
    auto result = ClaudeOAuthUsageReader(options(c.budget)).read();
    EXPECT_EQ(summary(result), c.expected);
    EXPECT_EQ(result.provider, "claude");
    EXPECT_EQ(result.reader, "claude-oauth");
    EXPECT_EQ(result.account_scope, "anthropic:default");
    EXPECT_EQ(server_.requests().size(), c.requests);
    if (!c.token || c.token->status != 200 || c.expected.rfind("primary", 0) != 0) {
      if (!before.empty()) {
        EXPECT_EQ(kestrova::testing::read_text(cred_path()), before);
      }
    }
    for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/elsewhere");
  }
}

// The rewrite keeps every other member in its place, appends what was missing,
// escapes non-ASCII and ends with a newline; the file stays owner-only, and a
// second process reading all the while only ever sees a whole document.
TEST_F(ClaudeTest, RefreshRewritesTheFileByteExactlyUnderTheLock) {
  kestrova::testing::write_text(
      cred_path(),
      R"({"claudeAiOauth": {"refreshToken": "r 1/\u00fc", "scopes": ["a"], "n": 1.0}, "other": {}})");
  ::chmod(cred_path().c_str(), 0600);
  serve("POST", kTokenPath, {200, R"({"access_token": "new", "expires_in": 3600})"});
  serve("GET", kUsagePath, {200, R"({"five_hour": {"utilization": 10}})"});
  // The child only makes system calls: a forked copy of a threaded test
  // process must not touch the allocator.
  const std::string path = cred_path().string();
  kestrova::testing::Signal started;
  kestrova::testing::Forked reader_process([&] {
    started.notify();
    static char buf[8192];
    for (int i = 0; i < 1000000; ++i) {
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return 2;
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n < 2 || buf[0] != '{' || (buf[n - 1] != '}' && buf[n - 1] != '\n')) return 3;
      if (::memmem(buf, static_cast<std::size_t>(n), "\"new\"", 5) != nullptr) return 0;
    }
    return 4;
  });
  ASSERT_TRUE(started.await());
  auto result = ClaudeOAuthUsageReader(options()).read();
  EXPECT_EQ(summary(result), "primary 10");
  EXPECT_EQ(reader_process.wait(), 0);
  EXPECT_EQ(kestrova::testing::read_text(cred_path()),
            "{\n  \"claudeAiOauth\": {\n    \"refreshToken\": \"r 1/\\u00fc\",\n    \"scopes\": [\n"
            "      \"a\"\n    ],\n    \"n\": 1.0,\n    \"accessToken\": \"new\",\n"
            "    \"expiresAt\": " +
                std::to_string((kNowSeconds + 3600) * 1000) + "\n  },\n  \"other\": {}\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(cred_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=r+1%2F%C3%BC&client_id="
            "3f7e0b2c-8a46-4c1d-b5e0-27c3a9f10d68");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer new");
}

// A reader that finds the login locked waits, and uses what the lock holder
// wrote instead of renewing a second time.
TEST_F(ClaudeTest, AConcurrentRenewalIsAwaitedAndReused) {
  kestrova::testing::write_text(cred_path(), login("old", kStale));
  serve("POST", kTokenPath, {200, R"({"access_token": "mine"})"});
  serve("GET", kUsagePath, {200, R"({"five_hour": {"utilization": 10}})"});
  const std::string path = cred_path().string();
  const std::string temporary = path + ".theirs";
  const std::string theirs = login("theirs", kFresh);
  kestrova::testing::Signal locked;
  kestrova::testing::Forked holder([&] {  // system calls only, as above
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
    locked.notify();
    ::usleep(200000);
    int out = ::open(temporary.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (out < 0 ||
        ::write(out, theirs.data(), theirs.size()) != static_cast<ssize_t>(theirs.size()))
      return 3;
    ::close(out);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return 4;
    ::close(fd);
    return 0;
  });
  ASSERT_TRUE(locked.await());
  auto result = ClaudeOAuthUsageReader(options()).read();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(summary(result), "primary 10");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer theirs");
}

TEST_F(ClaudeTest, KeychainAndSettingsAndExpiryEdges) {
  int asked = 0;
  ClaudeOptions o = options();
  o.account_scope = "team";
  o.keychain_fn = [&] {
    ++asked;
    return std::optional<std::string>(login("old", kStale));
  };
  EXPECT_EQ(summary(ClaudeOAuthUsageReader(o).read()), "claude keychain token expired");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ClaudeOAuthUsageReader(o).read().account_scope, "team");

  struct FakeKeychain : Keychain {
    std::optional<std::string> answer;
    std::string asked_for;
    std::optional<std::string> find_generic_password(std::string_view service) override {
      asked_for = service;
      return answer;
    }
  } keychain;
  EXPECT_EQ(read_macos_keychain(keychain), std::nullopt);
  EXPECT_EQ(keychain.asked_for, "Claude Code-credentials");
  keychain.answer = "  {\"a\": 1}\n";
  EXPECT_EQ(read_macos_keychain(keychain), "{\"a\": 1}");
  keychain.answer = " \n";
  EXPECT_EQ(read_macos_keychain(keychain), std::nullopt);
  EXPECT_EQ(read_macos_keychain(), std::nullopt);  // Linux has no keychain

  using detail::claude_token_expired;
  EXPECT_TRUE(claude_token_expired(json::Json((kNowSeconds + 60) * 1000)));
  EXPECT_FALSE(claude_token_expired(json::Json((kNowSeconds + 61) * 1000)));
  EXPECT_TRUE(claude_token_expired(json::Json(kNowSeconds + 60)));  // seconds
  EXPECT_FALSE(claude_token_expired(json::Json("0")));
  EXPECT_FALSE(claude_token_expired(json::Json(true)));

  // The OAuth client id is a setting; a boolean lifetime is no lifetime.
  home().set_env("KESTROVA_CLAUDE_OAUTH_CLIENT_ID", "my-client");
  home().install_settings();
  kestrova::testing::write_text(cred_path(), login("old", kStale));
  serve("POST", kTokenPath, {200, R"({"access_token": "new", "expires_in": true})"});
  serve("GET", kUsagePath, {200, R"({"five_hour": {"utilization": 10}})"});
  server_.clear_log();
  EXPECT_EQ(summary(ClaudeOAuthUsageReader(options()).read()), "primary 10");
  EXPECT_NE(server_.requests().at(0).body.find("client_id=my-client"), std::string::npos);
  auto stored = json::parse(kestrova::testing::read_text(cred_path()));
  EXPECT_EQ(stored["claudeAiOauth"]["expiresAt"], (kNowSeconds + 28800) * 1000);
}

}  // namespace
