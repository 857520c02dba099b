// The usage object of agents.json, reader names and thresholds.
#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace kestrova::dispatch::usage;
using kestrova::testing::HomeTest;

class UsageConfigTest : public HomeTest {
 protected:
  std::filesystem::path write(const std::string& text) {
    return home().write("dispatch/agents.json", text);
  }
  std::string failure(const std::string& text) {
    auto path = write(text);
    try {
      load_usage_config(path);
    } catch (const kestrova::InvalidArgument& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(UsageConfigTest, MissingFileAndNullOrEmptyUsageGiveDefaults) {
  UsageConfig none = load_usage_config();
  EXPECT_TRUE(none.enabled);
  EXPECT_EQ(none.defaultThresholdPercent, 90);
  EXPECT_FALSE(none.orchestratorReservePercent);
  EXPECT_EQ(none.pollingIntervalSeconds, 60);
  EXPECT_FALSE(none.readers.cursor);
  for (const char* text : {R"({"agents": []})", R"({"usage": null})", R"({"usage": {}})",
                           R"({"usage": {"default_threshold_percent": 5, "Enabled": false}})"})
    EXPECT_EQ(load_usage_config(write(text)), UsageConfig{}) << text;
}

TEST_F(UsageConfigTest, FileLevelFaultsHaveTheirTexts) {
  std::string p = (home().dispatch_home() / "agents.json").string();
  EXPECT_EQ(failure(R"({"usage": false})"), "usage in " + p + " must be an object");
  EXPECT_EQ(failure(R"({"usage": [1]})"), "usage in " + p + " must be an object");
  EXPECT_EQ(failure("[1]"), "Your agents.json at " + p + " is not an object");
  EXPECT_EQ(failure("{"), "Your agents.json at " + p +
                              " is invalid: Expecting property name enclosed in double quotes: "
                              "line 1 column 2 (char 1)");
  EXPECT_EQ(failure("\xEF\xBB\xBF{}").rfind("Your agents.json at " + p + " is invalid: ", 0), 0u);
}

TEST_F(UsageConfigTest, FieldRulesTable) {
  struct Case {
    const char* usage;
    const char* message;  // empty: accepted
  } cases[] = {
      {R"({"defaultThresholdPercent": null})", ""},
      {R"({"defaultThresholdPercent": 1})", ""},
      {R"({"defaultThresholdPercent": 100})", ""},
      {R"({"defaultThresholdPercent": 0})",
       "1 validation error for UsageConfig: defaultThresholdPercent: must be between 1 and 100 "
       "(got 0)"},
      {R"({"defaultThresholdPercent": 101})",
       "1 validation error for UsageConfig: defaultThresholdPercent: must be between 1 and 100 "
       "(got 101)"},
      {R"({"orchestratorReservePercent": ""})", ""},
      {R"({"orchestratorReservePercent": 0})",
       "1 validation error for UsageConfig: orchestratorReservePercent: must be between 1 and 100 "
       "(got 0)"},
      {R"({"pollingIntervalSeconds": 5})", ""},
      {R"({"pollingIntervalSeconds": 600})", ""},
      {R"({"pollingIntervalSeconds": 4})",
       "1 validation error for UsageConfig: pollingIntervalSeconds: must be between 5 and 600 (got "
       "4)"},
      {R"({"pollingIntervalSeconds": 601})",
       "1 validation error for UsageConfig: pollingIntervalSeconds: must be between 5 and 600 (got "
       "601)"},
      {R"({"pollingIntervalSeconds": null})",
       "1 validation error for UsageConfig: pollingIntervalSeconds: must be an integer, not null"},
      {R"({"enabled": null})",
       "1 validation error for UsageConfig: enabled: must be a boolean, not null"},
      {R"({"readers": null})", "1 validation error for UsageConfig: readers: must be an object"},
      {R"({"readers": {"cursor": "yes"}})",
       "1 validation error for UsageConfig: readers.cursor: must be a boolean, not a string"},
      {R"({"readers": {"codex": false}})", ""},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"usage": )") + c.usage + "}";
    EXPECT_EQ(failure(text) == "(no failure)" ? "" : failure(text), c.message) << c.usage;
  }
  auto reserve = load_usage_config(
      write(R"({"usage": {"orchestratorReservePercent": null, "defaultThresholdPercent": 85}})"));
  EXPECT_EQ(effective_reserve_percent(reserve), 85);
  auto cursor = load_usage_config(write(R"({"usage": {"readers": {"cursor": true}}})"));
  EXPECT_TRUE(reader_is_enabled("cursor-oauth", cursor));
}

TEST(ReaderNames, NormalisedOrRefusedWithTheSortedList) {
  EXPECT_EQ(validate_reader_name("  Claude-OAuth "), "claude-oauth");
  EXPECT_FALSE(validate_reader_name("   "));
  EXPECT_FALSE(validate_reader_name(std::nullopt));
  try {
    validate_reader_name(" claude ");
    FAIL();
  } catch (const kestrova::InvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown usage reader ' claude '. Known readers: antigravity-oauth, claude-oauth, "
                 "codex-oauth, cursor-oauth, grok-oauth, opencode-go");
  }
}

TEST(ReaderSwitches, OnlyExactCursorIsOptInAndThresholdsPreferTheAdapter) {
  UsageConfig c;
  EXPECT_FALSE(reader_is_enabled("cursor-oauth", c));
  EXPECT_TRUE(reader_is_enabled("Cursor-OAuth", c));
  c.enabled = false;
  EXPECT_TRUE(reader_is_enabled("codex-oauth", c));
  c.readers.cursor = true;
  EXPECT_EQ(reader_disabled_reason("cursor-oauth"),
            "cursor reader not enabled (set usage.readers.cursor)");
  EXPECT_FALSE(reader_disabled_reason("codex-oauth"));
  c.defaultThresholdPercent = 80;
  EXPECT_EQ(effective_threshold_percent(c, 95), 95);
  EXPECT_EQ(effective_threshold_percent(c, 50), 50);
  EXPECT_EQ(effective_threshold_percent(c, std::nullopt), 80);
  c.orchestratorReservePercent = 70;
  EXPECT_EQ(effective_reserve_percent(c), 70);
}

}  // namespace
