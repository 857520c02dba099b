// A small MCP client that talks to the real server over pipes, one JSON-RPC
// line at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "support/binary_process.hpp"

namespace kestrova::testing {

class McpClient {
 public:
  // Starts `kestrova -m kestrova.server` with `env` (default: the current
  // TempHome's map). Nothing is sent yet.
  explicit McpClient(std::optional<std::map<std::string, std::string>> env = std::nullopt);
  // The same, running the executable `program` (a copy of another build).
  McpClient(const stdfs::path& program, std::optional<std::map<std::string, std::string>> env);

  // Sends one raw line (a line feed is added).
  void send_line(const std::string& line);
  // Sends `message` as one compact JSON line.
  void send(const json::Json& message);
  // The next line the server wrote, parsed; none when nothing came in time.
  std::optional<json::Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends a request and returns the answer with the same id, skipping other
  // lines. Fails the test when none arrives.
  json::Json request(const std::string& method, json::Json params = json::Json::object());
  // `initialize` with `version` and the client name `client`; then the
  // initialized notification.
  json::Json initialize(const std::string& version = "2025-11-25",
                        const std::string& client = "test-client");
  // tools/call; returns the result object (content, structuredContent, isError).
  json::Json call(const std::string& tool, json::Json arguments);
  // The structured content of a successful call.
  json::Json call_ok(const std::string& tool, json::Json arguments);

  // The server's process id.
  int pid() const noexcept { return process_.pid(); }

  // Closes stdin and waits for the exit.
  BinaryResult finish();

 private:
  BinaryProcess process_;
  long long next_id_ = 1;
};

}  // namespace kestrova::testing
