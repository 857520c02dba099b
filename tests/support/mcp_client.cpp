#include "support/mcp_client.hpp"

#include <gtest/gtest.h>

namespace kestrova::testing {

namespace {

BinaryOptions options_for(const std::optional<std::map<std::string, std::string>>& env) {
  BinaryOptions options;
  if (env) options.env = *env;
  return options;
}

}  // namespace

McpClient::McpClient(std::optional<std::map<std::string, std::string>> env)
    : process_(BinaryProcess::start("kestrova", {"-m", "kestrova.server"}, options_for(env))) {}

McpClient::McpClient(const stdfs::path& program,
                     std::optional<std::map<std::string, std::string>> env)
    : process_(BinaryProcess::start_as(program, "kestrova", {"-m", "kestrova.server"},
                                       options_for(env))) {}

void McpClient::send_line(const std::string& line) {
  process_.send(line + "\n");
}

void McpClient::send(const json::Json& message) {
  send_line(json::dump(message, json::compact()));
}

std::optional<json::Json> McpClient::next(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = process_.read_line(timeout);
  if (!line) return std::nullopt;
  std::optional<json::Json> parsed = json::try_parse(*line);
  EXPECT_TRUE(parsed.has_value()) << "not JSON: " << *line;
  return parsed;
}

json::Json McpClient::request(const std::string& method, json::Json params) {
  long long id = next_id_++;
  send(json::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  for (;;) {
    std::optional<json::Json> msg = next();
    if (!msg) {
      ADD_FAILURE() << "no answer to " << method;
      return nullptr;
    }
    if (msg->contains("id") && (*msg)["id"] == id) return *msg;
  }
}

json::Json McpClient::initialize(const std::string& version, const std::string& client) {
  json::Json params = {{"protocolVersion", version},
                       {"capabilities", json::Json::object()},
                       {"clientInfo", {{"name", client}, {"version", "1.0.0"}}}};
  json::Json answer = request("initialize", params);
  send(json::Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return answer;
}

json::Json McpClient::call(const std::string& tool, json::Json arguments) {
  json::Json answer = request("tools/call", {{"name", tool}, {"arguments", arguments}});
  EXPECT_TRUE(answer.contains("result")) << json::dump(answer);
  return answer.value("result", json::Json());
}

json::Json McpClient::call_ok(const std::string& tool, json::Json arguments) {
  json::Json result = call(tool, std::move(arguments));
  EXPECT_EQ(result.value("isError", true), false) << json::dump(result);
  return result.value("structuredContent", json::Json());
}

BinaryResult McpClient::finish() {
  return process_.finish();
}

}  // namespace kestrova::testing
