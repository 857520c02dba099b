#include "kestrova/server/request_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::server {
namespace {

using json::Json;

// The id of a line that did not parse whole: found where the text holds it
// whole before it breaks off, null everywhere else.
TEST(RequestId, ReadsTheTopLevelIdAsFarAsTheTextGoes) {
  struct Case {
    std::string line;
    Json id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":[1,2,)", 7},
      {R"({"id":"x\"y","method":)", "x\"y"},
      {R"( { "\u0069d" : -3 , "method": "ping" } trailing)", -3},
      {R"({"params":{"id":1,"deep":[{"id":2}],"s":"}\"{"},"id":9,"method":)", 9},
      {R"({"id":1,"id":2,"method":)", 2},  // the last one, as a whole parse takes it
      {R"({"method":"ping","params":{"x":"unclosed)", nullptr},  // broke before any id
      {R"({"id":12)", nullptr},                                  // the number may go on
      {R"({"id":"abc)", nullptr},
      {R"({"id":null,"method":)", nullptr},
      {R"({"id":1.5,"method":)", nullptr},
      {R"({"id":true,"method":)", nullptr},
      {R"({"id":{"n":1},"method":)", nullptr},
      {R"({"id":[1],"method":)", nullptr},
      {R"([{"id":1}])", nullptr},
      {R"("id")", nullptr},
      {"", nullptr},
      {"{", nullptr},
      {"{}", nullptr},
      {"{\"id\":\xff\xfe", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(find_request_id(c.line), c.id) << c.line;
}

}  // namespace
}  // namespace kestrova::server
