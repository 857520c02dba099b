// The readers' shared JSON request against a loopback server, and the value conversions.
#include <gtest/gtest.h>

#include <thread>

#include "kestrova/dispatch/usage/common.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace kestrova::dispatch::usage;
using kestrova::json::Json;
using kestrova::testing::LoopbackServer;

std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const AuthRequired& e) {
    return std::string("AuthRequired:") + e.what();
  } catch (const ProviderFailure& e) {
    return "ProviderFailure:" + e.reason;
  } catch (const kestrova::InvalidArgument& e) {
    return std::string("InvalidArgument");
  }
  return "(no failure)";
}

TEST(HttpJson, StatusesMapToTheTwoFailureKinds) {
  LoopbackServer server;
  for (int status : {200, 401, 403, 404, 429, 500})
    server.reply("GET", "/s" + std::to_string(status), status, R"({"ok": true})");
  EXPECT_EQ(http_json(server.url() + "/s200", {}), Json({{"ok", true}}));
  EXPECT_EQ(failure([&] { http_json(server.url() + "/s401", {}); }), "AuthRequired:");
  EXPECT_EQ(failure([&] { http_json(server.url() + "/s403", {}); }), "AuthRequired:");
  for (int status : {404, 429, 500})
    EXPECT_EQ(failure([&] { http_json(server.url() + "/s" + std::to_string(status), {}); }),
              "ProviderFailure:provider request failed (HTTP " + std::to_string(status) + ")");
}

TEST(HttpJson, SendsHeadersAndBodyUnchangedAndRefusesRedirects) {
  LoopbackServer server;
  server.reply("POST", "/usage", 200, R"({"a": 1})");
  server.on("GET", "/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server.url() + "/usage");
  });
  HttpJsonOptions post;
  post.method = "POST";
  post.body = "{}";
  http_json(server.url() + "/usage",
            {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}, post);
  auto logged = server.requests().back();
  EXPECT_EQ(logged.header("Authorization"), "Bearer t");
  EXPECT_EQ(logged.body, "{}");
  EXPECT_EQ(failure([&] {
              http_json(server.url() + "/moved", {{"Authorization", "Bearer t"}});
            }),
            "ProviderFailure:provider request failed (HTTP 302)");
}

TEST(HttpJson, BodySizeCapIsOneMillionBytes) {
  LoopbackServer server;
  std::string exact = "{\"x\": \"" + std::string(1000000 - 9, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 1000000u);
  server.reply("GET", "/exact", 200, exact);
  server.reply("GET", "/over", 200, exact + " ");
  server.reply("GET", "/huge", 200, std::string(5000000, ' '));
  EXPECT_TRUE(http_json(server.url() + "/exact", {}).contains("x"));
  EXPECT_EQ(failure([&] { http_json(server.url() + "/over", {}); }),
            "ProviderFailure:provider response too large");
  EXPECT_EQ(failure([&] { http_json(server.url() + "/huge", {}); }),
            "ProviderFailure:provider response too large");
}

TEST(HttpJson, BodiesThatAreNotObjectsOrNotJson) {
  LoopbackServer server;
  for (const char* body : {"[]", "42", "null"})
    server.reply("GET", std::string("/") + (body[0] == '[' ? "list" : body), 200, body);
  server.reply("GET", "/empty", 200, "");
  server.reply("GET", "/bytes", 200, "{\"a\": \"\xff\"}");
  for (const char* path : {"/list", "/42", "/null"})
    EXPECT_EQ(failure([&] { http_json(server.url() + path, {}); }),
              "ProviderFailure:provider response malformed");
  EXPECT_EQ(failure([&] { http_json(server.url() + "/empty", {}); }), "InvalidArgument");
  EXPECT_EQ(failure([&] { http_json(server.url() + "/bytes", {}); }), "InvalidArgument");
}

TEST(HttpJson, ASlowHandlerIsATimeoutAndAClosedPortATransportError) {
  LoopbackServer server;
  server.on("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  HttpJsonOptions quick;
  quick.timeout = 0.2;
  EXPECT_EQ(failure([&] { http_json(server.url() + "/slow", {}, quick); }),
            "ProviderFailure:provider request failed (timeout)");
  // A request without a scheme is refused before anything is sent.
  std::string bare = server.url().substr(server.url().find("://") + 3) + "/slow";
  EXPECT_EQ(failure([&] { http_json(bare, {}, quick); }), "InvalidArgument");
  int port = server.port();
  server.stop();
  EXPECT_EQ(
      failure([&] { http_json("http://127.0.0.1:" + std::to_string(port) + "/", {}, quick); }),
      "ProviderFailure:provider request failed (transport error)");
}

TEST(Conversions, CoercePercentTable) {
  struct Case {
    Json in;
    std::optional<double> out;
  } cases[] = {{true, {}},          {false, {}}, {50, 50.0},  {" 42.5 ", 42.5},
               {"1e2", 100.0},      {"50%", {}}, {"abc", {}}, {"", {}},
               {-0.1, {}},          {100.5, {}}, {0, 0.0},    {100, 100.0},
               {Json::array(), {}}, {"nan", {}}, {"inf", {}}, {nullptr, {}}};
  for (const auto& c : cases) EXPECT_EQ(coerce_percent(c.in), c.out) << c.in.dump();
}

TEST(Conversions, RemainingToUsedAndResetTimes) {
  EXPECT_EQ(remaining_to_used(0.25), 75.0);
  EXPECT_EQ(remaining_to_used(0), 100.0);
  EXPECT_EQ(remaining_to_used(1), 0.0);
  EXPECT_EQ(remaining_to_used(0.7), (1.0 - 0.7) * 100.0);
  EXPECT_FALSE(remaining_to_used(1.5));
  EXPECT_FALSE(remaining_to_used("0.5"));
  EXPECT_FALSE(remaining_to_used(true));

  auto seconds = parse_reset_at(1772384700);
  EXPECT_EQ(seconds, parse_reset_at(1772384700000LL));
  EXPECT_EQ(seconds, parse_reset_at("1772384700"));
  EXPECT_EQ(iso_z(*seconds), "2026-03-01T17:05:00Z");
  EXPECT_EQ(iso_z(*parse_reset_at(1772384700.25)), "2026-03-01T17:05:00.250000Z");
  EXPECT_EQ(parse_reset_at("2026-03-01T17:05:00Z"), parse_reset_at("2026-03-01T19:05:00+02:00"));
  EXPECT_EQ(iso_z(*parse_reset_at("2026-03-01")), "2026-03-01T00:00:00Z");
  EXPECT_EQ(iso_z(*parse_reset_at("20260301")), "1970-08-23T11:51:41Z");
  for (Json bad : {Json("1.5e3"), Json(""), Json("   "), Json(false), Json::array()})
    EXPECT_FALSE(parse_reset_at(bad)) << bad.dump();
  EXPECT_THROW(parse_reset_at(1000000000000LL), kestrova::InvalidArgument);
}

TEST(Conversions, SessionAndWeeklyWindows) {
  auto both = session_weekly_windows(10, std::nullopt, 20, std::nullopt);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, "primary");
  EXPECT_EQ(both[1].id, "weekly");
  auto weekly_only = session_weekly_windows(std::nullopt, std::nullopt, 30, std::nullopt);
  ASSERT_EQ(weekly_only.size(), 1u);
  EXPECT_EQ(weekly_only[0].label, "Primary");
  EXPECT_EQ(weekly_only[0].used_percent, 30.0);
  EXPECT_EQ(session_weekly_windows(0.0, std::nullopt, std::nullopt, std::nullopt).size(), 1u);
  EXPECT_TRUE(
      session_weekly_windows(std::nullopt, std::nullopt, std::nullopt, std::nullopt).empty());
}

}  // namespace
