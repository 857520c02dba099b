// The official TypeScript MCP clients against the real server: the 1.x SDK
// (handshake era) and the 2.x client negotiating automatically and pinned to
// the stateless revision. Skipped when the test-only npm folder is missing.
#include <gtest/gtest.h>

#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/process.hpp"
#include "kestrova/base/text.hpp"
#include "support/harness.hpp"

namespace kestrova::testing {
namespace {

using json::Json;

stdfs::path sdk_dir() {
  return source_dir() / ".deps" / "mcp-sdk";
}

class TypeScriptClient : public HomeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TypeScriptClient, ConnectsListsAndCallsTools) {
  std::optional<std::string> node = process::which("node", "/usr/local/bin:/usr/bin:/bin");
  if (!node || !stdfs::exists(sdk_dir() / "node_modules" / "@modelcontextprotocol")) {
    GTEST_SKIP() << "node or the npm folder " << sdk_dir() << " is missing";
  }
  BinaryResult r = run_as(*node, "node",
                          {(source_dir() / "tests/server/ts/drive.mjs").string(), GetParam(),
                           kestrova_binary().string(), sdk_dir().string()});
  ASSERT_TRUE(r.ok()) << r;
  Json seen = json::parse(text::strip(r.out));
  EXPECT_EQ(seen["server"], (Json{{"name", "Kestrova"}, {"version", "1.1.5"}}));
  // The SDK validated every definition of the pinned list on its way in.
  Json golden = json::parse(read_text(source_dir() / "tests/server/golden/tools_list.json"));
  EXPECT_EQ(seen["tools"].size(), golden["tools"].size());
  EXPECT_EQ(seen["boot"]["ok"], true);
  EXPECT_EQ(seen["ev"]["seq"], 1);
  EXPECT_EQ(seen["errors"], Json::array({false, false}));
  if (std::string(GetParam()) != "sdk1") {
    EXPECT_EQ(seen["era"], "modern");
  }
  std::string audit = read_text(home().home() / "local-audit.jsonl");
  EXPECT_NE(audit.find("\"action\": \"memory_bootstrap\""), std::string::npos);
  EXPECT_NE(audit.find("\"action\": \"publish_event\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sdk, TypeScriptClient, ::testing::Values("sdk1", "auto", "pin"));

}  // namespace
}  // namespace kestrova::testing
