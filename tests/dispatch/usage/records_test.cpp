// Validated records: collected field failures, the usage records' rules and
// their public form.
#include <gtest/gtest.h>

#include "kestrova/base/record.hpp"
#include "kestrova/dispatch/usage/evaluate.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace {

using kestrova::json::Json;
using kestrova::record::ValidationError;
using namespace kestrova::dispatch::usage;

std::string failure_of(const std::function<void()>& build) {
  try {
    build();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(RecordReader, CollectsEveryFailingFieldInReadOrderAndNamesEach) {
  Json data = {{"a", "x"}, {"b", true}, {"c", {{"d", 3}}}};
  kestrova::record::Reader r("Demo", data);
  r.integer("a");
  r.text("missing");
  r.integer("b", 0, {0, 10});
  r.nested<bool>("c", false, [](kestrova::record::Reader& sub) { return sub.boolean("d"); });
  EXPECT_EQ(r.errors().size(), 4u);
  EXPECT_EQ(failure_of([&] { r.finish(); }),
            "4 validation errors for Demo: a: must be an integer, not a string; missing: field "
            "required; b: must be an integer, not a boolean; c.d: must be a boolean, not an "
            "integer");
}

TEST(RecordReader, BoundsAreInclusiveAndWholeRealsCountAsIntegers) {
  Json data = {{"low", 1}, {"high", 100.0}, {"over", 101}};
  kestrova::record::Reader r("Demo", data);
  EXPECT_EQ(r.integer("low", 0, {1, 100}), 1);
  EXPECT_EQ(r.integer("high", 0, {1, 100}), 100);
  r.integer("over", 0, {1, 100});
  EXPECT_EQ(failure_of([&] { r.finish(); }),
            "1 validation error for Demo: over: must be between 1 and 100 (got 101)");
}

TEST(UsageWindowRecord, StripsIdsAndRefusesBlankOnesAndOutOfRangePercentages) {
  EXPECT_EQ(UsageWindow::make("  weekly  ", "Weekly", 0).id, "weekly");
  EXPECT_EQ(UsageWindow::make("w", "W", 100).used_percent, 100.0);
  struct Case {
    Json data;
    std::string message;
  } cases[] = {
      {{{"id", "   "}, {"label", "L"}, {"used_percent", 5}},
       "1 validation error for UsageWindow: id: must not be empty"},
      {{{"id", "i"}, {"label", ""}, {"used_percent", 5}},
       "1 validation error for UsageWindow: label: must not be empty"},
      {{{"id", "i"}, {"label", "L"}, {"used_percent", -0.5}},
       "1 validation error for UsageWindow: used_percent: must be between 0 and 100 (got -0.5)"},
      {{{"id", "i"}, {"label", "L"}, {"used_percent", 100.01}},
       "1 validation error for UsageWindow: used_percent: must be between 0 and 100 (got 100.01)"},
      {{{"id", 3}, {"label", "L"}},
       "2 validation errors for UsageWindow: id: must be a string, not an integer; "
       "used_percent: field required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { UsageWindow::from_json(c.data); }), c.message) << c.data.dump();
  EXPECT_NO_THROW(
      UsageWindow::from_json({{"id", "i"}, {"label", "L"}, {"used_percent", 1}, {"raw", 1}}));
}

TEST(UsageReadResultRecord, UnavailableHasFreshDefaultsAndStatusesAreExact) {
  auto before = kestrova::time::now();
  auto a = UsageReadResult::unavailable("p", "s", "why");
  auto after = kestrova::time::now();
  EXPECT_EQ(a.status, "unavailable");
  EXPECT_FALSE(a.reader);
  EXPECT_FALSE(a.source);
  EXPECT_TRUE(a.windows.empty());
  EXPECT_LE(before, a.observed_at);
  EXPECT_LE(a.observed_at, after);
  EXPECT_NE(failure_of([] {
              UsageReadResult::from_json(
                  {{"status", "Available"}, {"provider", "p"}, {"account_scope", "s"}});
            }),
            "(no failure)");
  EXPECT_NE(failure_of([] {
              UsageReadResult::from_json({{"status", "available"},
                                          {"provider", "p"},
                                          {"account_scope", "s"},
                                          {"observed_at", nullptr}});
            }),
            "(no failure)");
}

TEST(ThresholdEvaluationRecord, PublicFormLeavesOutNoneAndRoundTrips) {
  auto reset = kestrova::time::parse_iso("2026-03-01T17:05:00+00:00").instant;
  auto result = UsageReadResult::available("anthropic", "agent:claude", "claude-oauth", "api",
                                           {UsageWindow::make("primary", "Primary", 95, reset),
                                            UsageWindow::make("weekly", "Weekly", 10)});
  ThresholdEvaluation e = evaluate_threshold(result, 90);
  Json pub = e.to_public_dict();
  EXPECT_EQ(pub["windows"][0]["reset_at"], "2026-03-01T17:05:00Z");
  EXPECT_FALSE(pub["windows"][1].contains("reset_at"));
  EXPECT_FALSE(pub.contains("reason"));
  EXPECT_EQ(pub["threshold_percent"].dump(), "90.0");
  EXPECT_EQ(ThresholdEvaluation::from_json(pub), e);

  ThresholdEvaluation bare;
  bare.status = "below_threshold";
  bare.provider = "p";
  bare.account_scope = "s";
  Json keys = Json::array();
  Json bare_public = bare.to_public_dict();
  for (const auto& [k, v] : bare_public.items()) keys.push_back(k);
  EXPECT_EQ(keys, Json({"status", "threshold_percent", "provider", "account_scope", "windows"}));
  EXPECT_EQ(iso_z(kestrova::time::parse_iso("2026-03-01T17:05:00.25+00:00").instant),
            "2026-03-01T17:05:00.250000Z");
}

}  // namespace
