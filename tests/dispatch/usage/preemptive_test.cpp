// Pre-emptive checks: when they apply, skip reasons, checkpoints.
#include <gtest/gtest.h>

#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/usage/preemptive.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace kestrova::dispatch::usage;
using kestrova::dispatch::AdapterConfig;
using kestrova::json::Json;

class PreemptiveTest : public kestrova::testing::HomeTest {
 protected:
  PreemptiveTest() {
    adapter_.name = "codex";
    adapter_.bin = "codex";
  }
  ThresholdEvaluation evaluation(const std::string& status, std::optional<double> pct) {
    ThresholdEvaluation e;
    e.status = status;
    e.threshold_percent = 90;
    e.provider = "p";
    e.account_scope = "s";
    if (pct) e.triggering_window = UsageWindow::make("weekly", "Weekly", *pct);
    return e;
  }
  Seat seat() const { return kestrova::dispatch::usage_seat(adapter_); }
  AdapterConfig adapter_;
};

TEST_F(PreemptiveTest, ActiveOnlyForExactHandoffWithUsageOn) {
  UsageConfig on, off;
  off.enabled = false;
  EXPECT_TRUE(preemptive_usage_active(on, "handoff"));
  EXPECT_FALSE(preemptive_usage_active(off, "handoff"));
  EXPECT_FALSE(preemptive_usage_active(on, "stop"));
  EXPECT_FALSE(preemptive_usage_active(on, std::nullopt));
  EXPECT_FALSE(preemptive_usage_active(on, "Handoff"));
}

TEST_F(PreemptiveTest, CoolingComesFirstThenTheThresholdText) {
  int evaluator_calls = 0;
  Evaluator counting = [&](const Seat&, const std::optional<UsageConfig>&,
                           const std::optional<UsageReadResult>&) {
    ++evaluator_calls;
    return evaluation("at_threshold", 91.26);
  };
  EXPECT_EQ(preflight_skip_reason(seat(), {.usage_config = UsageConfig{}, .evaluator = counting}),
            "usage at threshold (91.3% on Weekly)");
  EXPECT_EQ(preflight_skip_reason(seat(), {.evaluation = evaluation("at_threshold", 95)}),
            "usage at threshold (95.0% on Weekly)");
  EXPECT_EQ(preflight_skip_reason(seat(), {.evaluation = evaluation("at_threshold", std::nullopt)}),
            "usage at threshold");
  EXPECT_FALSE(
      preflight_skip_reason(seat(), {.evaluation = evaluation("unavailable", std::nullopt)}));
  EXPECT_FALSE(
      preflight_skip_reason(seat(), {.evaluation = evaluation("below_threshold", std::nullopt)}));
  kestrova::dispatch::mark_cooling(adapter_);
  evaluator_calls = 0;
  auto cooling =
      preflight_skip_reason(seat(), {.usage_config = UsageConfig{},
                                     .evaluation = evaluation("below_threshold", std::nullopt),
                                     .evaluator = counting});
  ASSERT_TRUE(cooling);
  EXPECT_EQ(cooling->rfind("provider account cooling until ", 0), 0u);
  EXPECT_EQ(evaluator_calls, 0);
}

TEST_F(PreemptiveTest, CheckpointReasonsWithoutASession) {
  EXPECT_EQ(
      has_usable_checkpoint(Json::object()),
      std::make_pair(false, std::optional<std::string>("no memory session checkpoint available")));
  EXPECT_EQ(has_usable_checkpoint({{"memorySessionId", ""}}).second,
            "no memory session checkpoint available");
  EXPECT_EQ(has_usable_checkpoint({{"memorySessionId", "not-hex"}}).second,
            "checkpoint unavailable");
  EXPECT_EQ(has_usable_checkpoint({{"memorySessionId", std::string(32, 'a')}}).second,
            "checkpoint unavailable");
}

TEST_F(PreemptiveTest, PublicStatusIsThePublicForm) {
  auto e = evaluation("at_threshold", 95);
  EXPECT_EQ(public_usage_status(e), e.to_public_dict());
}

}  // namespace
