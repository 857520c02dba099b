// The reserve check end to end over real cache, asked-state and offers files.
#include "kestrova/handoff/reserve_check.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "handoff/handoff_fixture.hpp"
#include "kestrova/handoff/pending.hpp"
#include "support/child.hpp"

namespace kestrova::handoff {
namespace {

using json::Json;

using test::at;
using test::HandoffHome;
using test::window;

class ReserveCheckTest : public HandoffHome {
 protected:
  void SetUp() override {
    HandoffHome::SetUp();
    cli_.print("claude-cli", "");
    write_agents(
        R"([{"name": "codex", "bin": "codex-cli"}, {"name": "claude", "bin": "claude-cli"}])");
  }
  // A check for codex that never reaches a provider: the prefetch is counted only.
  std::optional<HandoffNotice> check(const std::string& session, CheckOptions options = {}) {
    options.prefetch = [this](const std::string&, double) { ++prefetches_; };
    return check_handoff("codex", session, options);
  }
  void at_reserve(std::optional<time::TimePoint> reset = at("2026-03-01T20:00:00Z"),
                  double used = 95) {
    cache("codex", {window("primary", used, reset)});
  }
  Json asked() { return json::parse(testing::read_text(asked_path("codex"))); }
  int prefetches_ = 0;
};

TEST_F(ReserveCheckTest, AsksOncePerWindowAndSessionAlsoAfterARestart) {
  at_reserve();
  const auto first = check("S1", {.timeout_seconds = 2, .checkpoint_saved = true, .cwd = "/w"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cli, "codex");
  EXPECT_EQ(first->display, "Codex");
  EXPECT_EQ(first->window_label, "Primary");
  EXPECT_EQ(first->used_percent, 95);
  EXPECT_EQ(first->threshold_percent, 90);
  EXPECT_TRUE(first->checkpoint_saved);
  ASSERT_EQ(first->successors.size(), 1u);
  EXPECT_EQ(first->successors[0].agent, "claude");
  EXPECT_EQ(testing::read_text(asked_path("codex")),
            "{\n  \"S1\": \"primary|2026-03-01T20:00:00+00:00\"\n}\n");
  const auto offers = load_pending();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["cwd"], "/w");
  EXPECT_EQ(offers[0]["successors"], Json::array({"claude"}));

  EXPECT_FALSE(check("S1"));
  // A new process knows nothing but the files, and still does not ask again.
  const auto child = testing::run_in_child([&] {
    return check_handoff("codex", "S1", {.prefetch = [](const std::string&, double) {}}) ? 1 : 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_TRUE(check("S2"));  // another session of the same CLI gets its own notice
  EXPECT_EQ(prefetches_, 3);
}

TEST_F(ReserveCheckTest, ResetJitterAndKeyShapesDecideTheWindow) {
  struct Case {
    const char* stored;
    std::optional<const char*> reset;
    bool asks;
  };
  const Case cases[] = {{"primary|2026-03-01T20:00:00+00:00", "2026-03-01T20:15:00Z", false},
                        {"primary|2026-03-01T20:00:00+00:00", "2026-03-01T20:15:01Z", true},
                        {"primary|", "2026-03-01T20:00:00Z", true},
                        {"primary|", std::nullopt, false},
                        {"primary|not a time", "2026-03-01T20:00:00Z", true},
                        {"weekly|2026-03-01T20:00:00+00:00", "2026-03-01T20:00:00Z", true}};
  for (const Case& c : cases) {
    testing::write_text(asked_path("codex"), std::string("{\"S\": \"") + c.stored + "\"}");
    at_reserve(c.reset ? std::optional(at(*c.reset)) : std::nullopt);
    EXPECT_EQ(check("S").has_value(), c.asks) << c.stored << " " << c.reset.value_or("-");
  }
  EXPECT_EQ(asked()["S"], "primary|2026-03-01T20:00:00+00:00");
}

TEST_F(ReserveCheckTest, NothingIsAskedOrWrittenBelowTheReserveOrWithChecksOff) {
  at_reserve(std::nullopt, 50);
  EXPECT_FALSE(check("S"));
  EXPECT_FALSE(std::filesystem::exists(asked_path("codex")));
  at_reserve();
  EXPECT_FALSE(check("S", {.memory_mode = "off"}));
  EXPECT_EQ(prefetches_, 1);  // "off" does not even refresh
  write_agents("[]", R"({"enabled": false})");
  EXPECT_FALSE(check("S"));
  home().write("dispatch/agents.json", "{broken");
  EXPECT_FALSE(check("S"));
  EXPECT_FALSE(std::filesystem::exists(asked_path("codex")));
  EXPECT_THROW(check_handoff("gemini", "S", {}), InvalidArgument);
}

TEST_F(ReserveCheckTest, TheReserveSettingAndAnEvaluationWithoutWindowKey) {
  write_agents(R"([{"name": "claude", "bin": "claude-cli"}])",
               R"({"orchestratorReservePercent": 60})");
  at_reserve(std::nullopt, 70);
  const auto n = check("S");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->threshold_percent, 60);
  EXPECT_EQ(asked()["S"], "primary|");
  dispatch::usage::ThresholdEvaluation bare;
  bare.status = "at_threshold";
  EXPECT_EQ(detail::window_key(bare), "threshold|");
}

TEST_F(ReserveCheckTest, TheMinimumRefreshIntervalSkipsAYoungCache) {
  const auto written = at("2026-03-01T12:00:00Z");
  cache("codex", {window("primary", 10)}, written);
  struct Case {
    const char* now;
    bool refresh;
  };
  const Case cases[] = {{"2026-03-01T12:00:30Z", false},
                        {"2026-03-01T12:01:00Z", true},
                        {"2026-03-01T11:59:00Z", true}};
  for (const Case& c : cases) {
    freeze(at(c.now));
    const int before = prefetches_;
    check("S", {.min_refresh_seconds = 60});
    EXPECT_EQ(prefetches_ - before, c.refresh ? 1 : 0) << c.now;
  }
  std::filesystem::remove(cache_path("codex"));
  check("S", {.min_refresh_seconds = 60});
  EXPECT_EQ(prefetches_, 3);
}

TEST_F(ReserveCheckTest, AnUnwritableAskedStateGivesNoNoticeAndNoOffer) {
  at_reserve();
  std::filesystem::create_directories(asked_path("codex"));  // a directory cannot be written
  EXPECT_FALSE(check("S"));
  EXPECT_TRUE(load_pending().empty());
}

TEST_F(ReserveCheckTest, TheAskedStateKeepsTheLastTwoHundredSessions) {
  testing::write_text(asked_path("codex"), "[1, 2]");
  at_reserve();
  ASSERT_TRUE(check("s0"));
  EXPECT_EQ(asked().size(), 1u);
  AskedState state;
  for (int i = 0; i < 201; ++i) state.emplace_back("s" + std::to_string(i), "k");
  detail::save_asked("codex", state);
  const auto loaded = detail::load_asked("codex");
  ASSERT_EQ(loaded.size(), 200u);
  EXPECT_EQ(loaded.front().first, "s1");
  // Asked again, a session moves to the end.
  ASSERT_TRUE(check("s1"));
  EXPECT_EQ(detail::load_asked("codex").back().first, "s1");
  testing::write_text(asked_path("codex"), "\xff");
  EXPECT_THROW(check("s1"), DecodeError);
}

}  // namespace
}  // namespace kestrova::handoff
