#include "kestrova/manage/config_command.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/fs.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "manage_fixture.hpp"

namespace kestrova::manage {
namespace {

using testing::run_main;
namespace stdfs = std::filesystem;

class ConfigCommandTest : public testing::ManageTest {
 protected:
  stdfs::path policy_file() { return home().home() / "orchestration.json"; }
};

TEST_F(ConfigCommandTest, WholePolicyWithoutAFile) {
  auto r = run_main({"config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"mode\": \"auto\",\n  \"announce\": true,\n  \"maxParallel\": 3,\n"
            "  \"avoidHumanFacingAgent\": true,\n  \"onComplete\": \"branch\",\n"
            "  \"completionSinkCmd\": [],\n  \"projects\": {}\n}\nPolicy: " +
                policy_file().string() + "\n");
  EXPECT_FALSE(stdfs::exists(policy_file()));
}

// One invocation of `config` after the steps before it in the same table.
struct Step {
  std::vector<std::string> words;
  int status;
  std::string out;  // exact for reads; the saved value for writes (checked in the file)
  std::string err;
};

TEST_F(ConfigCommandTest, ReadsWritesAndRefusals) {
  const std::string allowed =
      "'. Allowed: announce, avoidHumanFacingAgent, maxParallel, mode, onComplete\n";
  const std::vector<Step> steps = {
      {{"config", "mode"}, 0, "\"auto\"\n", ""},
      {{"config", "orchestration.mode"}, 0, "\"auto\"\n", ""},
      {{"config", "x.y.mode"}, 0, "\"auto\"\n", ""},
      {{"config", "completionSinkCmd"}, 0, "[]\n", ""},
      {{"config", ""}, 2, "", "Unknown orchestration setting ''.\n"},
      {{"config", "Mode"}, 2, "", "Unknown orchestration setting 'Mode'.\n"},
      {{"config", "x.mode", "suggest"}, 2, "", "Unknown orchestration setting 'x.mode" + allowed},
      {{"config", "completionSinkCmd", "x"},
       2,
       "",
       "Unknown orchestration setting 'completionSinkCmd" + allowed},
      {{"config", "orchestration.announce", "maybe"},
       2,
       "",
       "orchestration.announce must be true or false\n"},
      {{"config", "announce", "yes"}, 2, "", "announce must be true or false\n"},
      {{"config", "bogus.maxParallel", "x"}, 2, "", "bogus.maxParallel must be an integer\n"},
      {{"config", "maxParallel", "3.5"}, 2, "", "maxParallel must be an integer\n"},
      {{"config", "onComplete", "merge"}, 2, "", "onComplete must be one of: pr, branch, none\n"},
      {{"config", "maxParallel", "4", "--project", "."},
       2,
       "",
       "'maxParallel' cannot be set per project. Per-project settings: onComplete\n"},
      {{"config", "onComplete", "pr", "--project", ""},
       2,
       "",
       "A project override needs a repository path\n"},
  };
  for (const Step& s : steps) {
    auto r = run_main(s.words);
    EXPECT_EQ(r.status, s.status) << ::testing::PrintToString(s.words) << r;
    EXPECT_EQ(r.out, s.out) << ::testing::PrintToString(s.words);
    EXPECT_EQ(r.err, s.err) << ::testing::PrintToString(s.words);
  }
  EXPECT_FALSE(stdfs::exists(policy_file())) << "no refusal may write the policy";
  // Range checks are the record's: nothing saved, the message names the field.
  for (const char* bad : {"17", "0"}) {
    auto r = run_main({"config", "maxParallel", bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("maxParallel"), std::string::npos) << r.err;
  }
  for (const char* bad : {"Auto", " auto"}) EXPECT_EQ(run_main({"config", "mode", bad}).status, 2);
  EXPECT_FALSE(stdfs::exists(policy_file()));
}

TEST_F(ConfigCommandTest, ChangesAreSavedAndPrinted) {
  const std::vector<std::pair<std::vector<std::string>, std::pair<std::string, Json>>> changes = {
      {{"config", "announce", " TRUE "}, {"announce", true}},
      {{"config", "avoidHumanFacingAgent", "False"}, {"avoidHumanFacingAgent", false}},
      {{"config", "maxParallel", " 16 "}, {"maxParallel", 16}},
      {{"config", "orchestration.mode", "suggest"}, {"mode", "suggest"}},
      {{"config", "onComplete", "PR"}, {"onComplete", "pr"}},
  };
  for (const auto& [words, expected] : changes) {
    auto r = run_main(words);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("Restart configured CLIs to refresh Kestrova's session instructions.\n"),
              std::string::npos);
    EXPECT_EQ(policy::load_policy().to_json()[expected.first], expected.second);
  }
  // A per-project override, read back for that repository and not for another.
  const stdfs::path repo = home().root() / "repo";
  stdfs::create_directories(repo);
  auto set = run_main({"config", "onComplete", "none", "--project", repo.string()});
  ASSERT_EQ(set.status, 0) << set;
  EXPECT_NE(set.out.find(stdfs::canonical(repo).string()), std::string::npos) << set.out;
  EXPECT_EQ(run_main({"config", "onComplete", "--project", repo.string()}).out, "\"none\"\n");
  EXPECT_EQ(run_main({"config", "onComplete", "--project", home().root().string()}).out,
            "\"pr\"\n");
  EXPECT_EQ(run_main({"config", "maxParallel", "--project", repo.string()}).out, "16\n");
}

TEST(ConfigValueTest, ValueFormsFollowTheLeaf) {
  EXPECT_EQ(parse_config_value("a.announce", "false"), Json(false));
  EXPECT_EQ(parse_config_value("maxParallel", "-2"), Json(-2));
  EXPECT_EQ(parse_config_value("mode", " Auto "), Json(" Auto "));
  EXPECT_EQ(parse_config_value("onComplete", " Branch\t"), Json("branch"));
}

}  // namespace
}  // namespace kestrova::manage
