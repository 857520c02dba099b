#include <gtest/gtest.h>

#include "support/loopback_server.hpp"

namespace kestrova::testing {
namespace {

TEST(LoopbackServer, AnswersRoutesAndLogsRequests) {
  LoopbackServer server;
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.reply("GET", "/v1/models", 200, R"({"data": []})");
  server.on("POST", "/v1/items/[0-9]+", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content("got " + req.body, "text/plain");
  });

  httplib::Client client("127.0.0.1", server.port());
  auto models = client.Get("/v1/models?limit=2", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(models->body, R"({"data": []})");
  auto posted = client.Post("/v1/items/42", "payload", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "got payload");
  auto missing = client.Get("/v1/items/42");  // wrong method
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A later route overrides an earlier one.
  server.reply("*", "/v1/models", 503, "down", "text/plain");
  EXPECT_EQ(client.Get("/v1/models")->status, 503);

  ASSERT_TRUE(server.wait_for_requests(4));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/v1/models");
  EXPECT_EQ(log[0].target, "/v1/models?limit=2");
  EXPECT_EQ(log[0].header("authorization"), "Bearer t");
  EXPECT_EQ(log[0].params.find("limit")->second, "2");
  EXPECT_EQ(log[1].body, "payload");
  server.clear_log();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(server.wait_for_requests(1, std::chrono::milliseconds(10)));

  server.stop();
  server.stop();
  EXPECT_FALSE(client.Get("/v1/models"));
}

}  // namespace
}  // namespace kestrova::testing
