// The roster writer: outcomes, backups, the written form and racing writers.
#include <regex>

#include "dispatch/agents/agents_fixture.hpp"
#include "support/forked.hpp"

namespace {

using namespace kestrova::dispatch;
using kestrova::testing::AgentsTest;

std::vector<std::filesystem::path> backups(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("agents.", 0) == 0 && e.path().extension() == ".bak")
      out.push_back(e.path());
  return out;
}

TEST_F(AgentsTest, ConfigureUpdateAndRefuse) {
  Json r = upsert_user_agent({{"name", " foo "}, {"bin", "foo"}, {"displayName", "Fö"}});
  EXPECT_EQ(r["action"], "configured");
  EXPECT_TRUE(r["backup"].is_null());
  EXPECT_EQ(kestrova::testing::read_text(agents_json()),
            "{\n  \"agents\": [\n    {\n      \"name\": \"foo\",\n      \"bin\": \"foo\",\n"
            "      \"displayName\": \"F\\u00f6\"\n    }\n  ]\n}\n");
  EXPECT_EQ(
      upsert_user_agent({{"name", "foo"}, {"bin", "foo"}, {"displayName", "Other"}})["action"],
      "already_configured");
  std::string p = agents_json().string();
  EXPECT_EQ(failure([] {
              upsert_user_agent({{"name", "foo"}, {"bin", "bar"}});
            }),
            "Agent 'foo' is already in " + p + ". Re-run with --force to update it.");
  EXPECT_EQ(failure([] {
              upsert_user_agent({{"name", "foo"}, {"bin", "bar"}}, false, true);
            }),
            "Agent 'foo' is already in " + p + ". Re-run with --force to update it.");
  EXPECT_EQ(upsert_user_agent({{"name", "new"}}, false, true)["action"], "would_configure");
  EXPECT_EQ(failure([] {
              upsert_user_agent({{"name", "new"}});
            }).rfind("Adapter missing name/bin: ", 0),
            0u);
  EXPECT_EQ(failure([] { upsert_user_agent({{"name", "  "}}); }), "agent name is required");
  Json u = upsert_user_agent({{"name", "foo"}, {"capabilities", {"coding"}}}, true);
  EXPECT_EQ(u["action"], "updated");
  EXPECT_EQ(
      u["agent"],
      Json({{"name", "foo"}, {"bin", "foo"}, {"displayName", "Fö"}, {"capabilities", {"coding"}}}));
  EXPECT_EQ(backups(agents_json().parent_path()).size(), 1u);
  EXPECT_TRUE(std::regex_match(backups(agents_json().parent_path())[0].filename().string(),
                               std::regex(R"(agents\.\d{8}-\d{6}\.[0-9a-f]{6}\.json\.bak)")));
}

TEST_F(AgentsTest, OtherBlocksAndNonMapElementsSurvive) {
  write_agents(
      R"({"roles": {"r": {"agent": "codex"}}, "agents": ["keep", {"name": "Foo", "bin": "f"}], "usage": {"enabled": false}})");
  upsert_user_agent({{"name", "foo"}, {"bin", "g"}});
  Json doc = kestrova::json::parse(kestrova::testing::read_text(agents_json()));
  EXPECT_EQ(doc["roles"], Json({{"r", {{"agent", "codex"}}}}));
  EXPECT_EQ(doc["agents"].size(), 3u);
  EXPECT_EQ(doc["agents"][0], "keep");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>({"roles", "agents", "usage"}));
}

TEST_F(AgentsTest, ADispatchHomeThatCannotBeCreatedIsAnOperatingSystemError) {
  std::filesystem::remove_all(home_path() / "dispatch");
  home().write("dispatch", "not a directory");
  EXPECT_THROW(upsert_user_agent({{"name", "foo"}, {"bin", "foo"}}), kestrova::OsError);
  EXPECT_EQ(kestrova::testing::read_text(home_path() / "dispatch"), "not a directory");
}

TEST_F(AgentsTest, ConcurrentRegistrationsLoseNoEntry) {
  std::vector<std::unique_ptr<kestrova::testing::Forked>> children;
  for (int i = 0; i < 6; ++i)
    children.push_back(std::make_unique<kestrova::testing::Forked>([i] {
      upsert_user_agent({{"name", "agent" + std::to_string(i)}, {"bin", "b"}});
      return 0;
    }));
  for (auto& c : children) EXPECT_EQ(c->wait(), 0);
  Json doc = read_user_config(agents_json());
  EXPECT_EQ(doc["agents"].size(), 6u);
}

}  // namespace
