// The parts every reader shares: time-out rule, form bodies, loopback-only
// endpoint override, header refusal and the registry's named arguments.
#include "kestrova/dispatch/usage/readers/shape.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace kestrova::dispatch::usage::readers;
using kestrova::json::Json;

TEST(ReaderShape, TimeoutFormEndpointAndHeaderRules) {
  struct Timeout {
    std::optional<Json> value;
    double seconds;
  } timeouts[] = {
      {std::nullopt, 30.0}, {Json(nullptr), 30.0}, {Json(0), 0.05},     {Json(-1), 0.05},
      {Json(120), 30.0},    {Json(7.5), 7.5},      {Json("10"), 10.0},  {Json(" 1e1 "), 10.0},
      {Json("1_0"), 10.0},  {Json("inf"), 30.0},   {Json("nan"), 0.05}, {Json("\xef\xbc\x95"), 5.0},
      {Json(0.01), 0.05},   {Json(true), 1.0},
  };
  for (const auto& t : timeouts) {
    SCOPED_TRACE(t.value ? t.value->dump() : "none");
    EXPECT_EQ(request_timeout(t.value), t.seconds);
  }
  for (const Json& bad : {Json("ten"), Json::array(), Json::object()})
    EXPECT_THROW(request_timeout(bad), kestrova::InvalidArgument) << bad.dump();

  EXPECT_EQ(
      form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "a b+c/~_.-\xc3\xbc&="}}),
      "grant_type=refresh_token&refresh_token=a+b%2Bc%2F~_.-%C3%BC%26%3D");

  CommonOptions o;
  const std::string url = "https://api.example.com/v1/usage?x=1";
  EXPECT_EQ(endpoint(url, o), url);
  for (const char* loopback : {"http://127.0.0.1:8080", "http://localhost:9/", "http://[::1]:7"}) {
    o.loopback_origin = loopback;
    std::string origin = loopback;
    if (origin.back() == '/') origin.pop_back();
    EXPECT_EQ(endpoint(url, o), origin + "/v1/usage?x=1") << loopback;
  }
  for (const char* elsewhere :
       {"http://10.0.0.1:80", "https://127.0.0.1:8080", "http://evil.example",
        "http://127.0.0.1@evil.example", "http://127.0.0.1:1/path", "nope"}) {
    o.loopback_origin = elsewhere;
    EXPECT_EQ(endpoint(url, o), url) << elsewhere;
  }

  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_THROW(check_header_values({{"Authorization", bad}}), kestrova::InvalidArgument);
  EXPECT_NO_THROW(check_header_values({{"Authorization", "Bearer a b\t"}}));

  CommonOptions parsed = common_from_args(
      Json{{"account_scope", "s"}, {"request_timeout_seconds", 3.0}, {"budget_seconds", 1}},
      {"budget_seconds"});
  EXPECT_EQ(parsed.account_scope, "s");
  EXPECT_EQ(parsed.request_timeout_seconds, Json(3.0));
  EXPECT_THROW(common_from_args(Json{{"provider", "x"}}, {}), kestrova::RuntimeError);
  EXPECT_EQ(scope_or(std::string(""), "d"), "d");
  EXPECT_EQ(scope_or(std::string(" s "), "d"), " s ");
}

}  // namespace
