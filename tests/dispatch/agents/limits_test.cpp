// The shared cooldown store (also across racing processes) and quota
// classification against the CLIs' own error texts.
#include "kestrova/dispatch/agents/limits.hpp"
#include "dispatch/agents/agents_fixture.hpp"
#include "kestrova/base/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/forked.hpp"

namespace {

using namespace kestrova::dispatch;
using kestrova::testing::AgentsTest;
using kestrova::testing::FakeClock;

// Tests the store of cooling agents and the code that recognises quota errors in an agent's
// output. Marks are written to one JSON file keyed by scope, which several agents may share, and
// reads also remove entries that have ended. Classification uses the adapter's own patterns, and a
// reset time is taken only from one strictly checked line. A fake clock fixes the current time
// wherever exact times matter. This helper builds a minimal adapter and leaves quotaScope unset
// unless one is given.
AdapterConfig adapter(const std::string& name, std::optional<std::string> scope = std::nullopt,
                      std::vector<std::string> patterns = {}) {
  Json m = {{"name", name}, {"bin", name}, {"quotaErrorPatterns", patterns}};
  if (scope) m["quotaScope"] = *scope;
  return AdapterConfig::from_json(m);
}

class LimitsTest : public AgentsTest {
 protected:
  std::filesystem::path store() { return home().dispatch_home() / "quota-cooldowns.json"; }
};

TEST_F(LimitsTest, MarksAreSharedPerScopeAndExpireAtTheirEnd) {
  FakeClock clock("2026-03-01T12:00:00+00:00");
  EXPECT_FALSE(cooldown_reason(adapter("a")));
  EXPECT_TRUE(list_cooldowns().empty());
  // Looking up and listing must not create the file.
  EXPECT_FALSE(std::filesystem::exists(store()));
  auto entry = mark_cooling(adapter("a", "team"));
  // Five hours after the fixed time, the default cooldown length.
  EXPECT_EQ(entry.until, "2026-03-01T17:00:00+00:00");
  // Agent b was never marked; it is cooling because it shares the scope "team" with a.
  EXPECT_EQ(cooldown_reason(adapter("b", "team")),
            "provider account cooling until 2026-03-01T17:00:00+00:00");
  EXPECT_FALSE(cooldown_reason(adapter("b")));
  // 14:00 at +02:00 is 12:00 UTC, exactly the current time of the fake clock.
  mark_cooling_until(adapter("c"), kestrova::time::parse_iso("2026-03-01T14:00:00+02:00").instant);
  // The file has to be read before the next lookup, since that lookup removes the ended entry for
  // c.
  EXPECT_EQ(
      kestrova::testing::read_text(store()),
      "{\n  \"team\": {\n    \"scope\": \"team\",\n    \"until\": \"2026-03-01T17:00:00+00:00\",\n"
      "    \"reason\": \"provider quota exhausted\"\n  },\n  \"agent:c\": {\n    \"scope\": "
      "\"agent:c\",\n    \"until\": \"2026-03-01T12:00:00+00:00\",\n    \"reason\": \"usage "
      "threshold reached\"\n  }\n}");
  EXPECT_FALSE(cooldown_reason(adapter("c")));  // ends exactly now: no longer cooling, removed
  EXPECT_EQ(list_cooldowns().size(), 1u);
  // Moves to 17:00, the exact end of the team entry; listing then also rewrites the file as an
  // empty object.
  clock.advance_seconds(5 * 3600);
  EXPECT_TRUE(list_cooldowns().empty());
  EXPECT_EQ(kestrova::testing::read_text(store()), "{}");
}

TEST_F(LimitsTest, DamagedStoresReadAsEmptyAndAreReplaced) {
  FakeClock clock;
  // Valid JSON of the wrong type, text that is not JSON, and bytes that are not UTF-8.
  for (const char* damaged : {"[1, 2]", "{not json", "\xff\xfe{}"}) {
    home().write("dispatch/quota-cooldowns.json", damaged);
    EXPECT_FALSE(cooldown_reason(adapter("a"))) << damaged;
    EXPECT_TRUE(list_cooldowns().empty());
    mark_cooling(adapter("a"));
    EXPECT_TRUE(cooldown_reason(adapter("a")));
  }
  // Only z is usable: x is not an object and the until of y is not a string. A time without an
  // offset is read as UTC, and the numeric reason becomes text.
  home().write(
      "dispatch/quota-cooldowns.json",
      R"({"x": "bad", "y": {"until": 5}, "z": {"until": "2099-01-01T00:00:00", "reason": 7}})");
  auto listed = list_cooldowns();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].until, "2099-01-01T00:00:00+00:00");
  EXPECT_EQ(listed[0].reason, "7");
  EXPECT_EQ(clear_cooldowns(), 1);
  // The previous call already removed z, so nothing is left to count.
  EXPECT_EQ(clear_cooldowns("z"), 0);
}

// Eight processes write five distinct scopes each. If one overwrote the file from a stale read,
// fewer than 40 entries would remain.
TEST_F(LimitsTest, RacingProcessesNeverLoseEachOthersMarks) {
  std::vector<std::unique_ptr<kestrova::testing::Forked>> children;
  for (int i = 0; i < 8; ++i)
    children.push_back(std::make_unique<kestrova::testing::Forked>([i] {
      for (int j = 0; j < 5; ++j)
        mark_cooling(adapter("agent" + std::to_string(i) + "-" + std::to_string(j)));
      return 0;
    }));
  for (auto& c : children) EXPECT_EQ(c->wait(), 0);
  EXPECT_EQ(list_cooldowns().size(), 40u);
}

TEST_F(LimitsTest, ClassificationAgainstTheCliErrorTexts) {
  FakeClock clock("2026-03-01T12:00:00+00:00");
  AdapterConfig claude = resolve_adapter("claude");
  AdapterConfig codex = resolve_adapter("codex");
  // The number is a Unix time 18300 seconds after the fake clock's, that is 17:05 UTC.
  std::string claude_err = "Claude AI usage limit reached|1772384700\n";
  auto hit = classify_quota_exhaustion(claude, "", claude_err);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->pattern, CLAUDE_RESET_PATTERN);
  EXPECT_EQ(hit->scope, "agent:claude");
  EXPECT_EQ(kestrova::time::iso_utc(*extract_reactive_reset_at(claude, claude_err)),
            "2026-03-01T17:05:00+00:00");
  EXPECT_EQ(reactive_reset_source(claude), "claude-stderr-epoch");
  std::string codex_err =
      "\u25a0 You've hit your usage limit. Upgrade to Pro (https://openai.com/chatgpt/pricing) or "
      "try again in 4 days 11 hours 23 minutes.\n";
  EXPECT_TRUE(classify_quota_exhaustion(codex, "", codex_err));
  // The relative wait in the text is not turned into a time, so the adapter's configured cooldown
  // applies.
  EXPECT_FALSE(extract_reactive_reset_at(codex, codex_err));
  EXPECT_EQ(reactive_reset_source(codex), "quotaCooldownSeconds");
  // Generic failures never count; a limit printed on stdout does.
  EXPECT_FALSE(
      classify_quota_exhaustion(codex, "", "stream error: connection reset; retrying 5/5"));
  EXPECT_TRUE(classify_quota_exhaustion(codex, codex_err, ""));
  // Only the tail of both streams joined is read.
  EXPECT_FALSE(classify_quota_exhaustion(codex, "", codex_err + std::string(20000, 'x')));
  // Stderr follows stdout in the joined text, so 16000 characters there push the message out of
  // the part that is read, while 15000 leave it inside.
  EXPECT_FALSE(classify_quota_exhaustion(codex, codex_err, std::string(16000, 'x')));
  EXPECT_TRUE(classify_quota_exhaustion(codex, codex_err, std::string(15000, 'x')));
  // The allow-listed line: any case, trailing blanks; not past, not beyond 7 days, first line only.
  struct Case {
    std::string err;
    bool has_time;
  } cases[] = {
      {"claude ai usage limit reached|1772384700 \r\n", true},
      {"Claude AI usage limit reached|177238470\n", false},
      {"Claude AI usage limit reached|1772384700x\n", false},
      {"Claude AI usage limit reached|0772384700\n", false},
      {"Claude AI usage limit reached|1772366400\n", false},
      {"Claude AI usage limit reached|" + std::to_string(1772366400 + 7 * 86400) + "\n", true},
      {"Claude AI usage limit reached|" + std::to_string(1772366400 + 7 * 86400 + 1) + "\n", false},
      {"Claude AI usage limit reached|1772366000\nClaude AI usage limit reached|1772384700\n",
       false},
      {"   \n", false},
  };
  // With the clock at 1772366400, that very second is refused as not in the future. Seven days are
  // 604800 seconds: 1772971200 is accepted and one second more is not. In the two-line case the
  // first line is 400 seconds past, and the valid second line is not consulted.
  for (const auto& c : cases)
    EXPECT_EQ(extract_reactive_reset_at(claude, c.err).has_value(), c.has_time) << c.err;
  // The same text means nothing to an adapter that has no patterns.
  EXPECT_FALSE(classify_quota_exhaustion(adapter("plain"), "", claude_err));
  // An empty pattern matches even empty output.
  EXPECT_TRUE(classify_quota_exhaustion(adapter("empty", std::nullopt, {""}), "", ""));
}

}  // namespace
