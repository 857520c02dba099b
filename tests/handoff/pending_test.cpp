// The pending offers file: its form, its bounds, and a writer killed mid-way.
#include "kestrova/handoff/pending.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "handoff/handoff_fixture.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::handoff {
namespace {

using json::Json;

using test::at;
using test::HandoffHome;

class PendingTest : public HandoffHome {
 protected:
  static HandoffNotice notice(const std::string& cli, std::vector<Successor> successors = {}) {
    HandoffNotice n;
    n.cli = cli;
    n.display = cli;
    n.window_label = "Primary";
    n.used_percent = 91;
    n.successors = std::move(successors);
    n.threshold_percent = 90;
    n.window_id = "primary";
    return n;
  }
  static std::vector<std::string> pairs() {
    std::vector<std::string> out;
    for (const Json& o : load_pending()) {
      out.push_back(text::py_str(o.value("cli", Json())) + "/" +
                    text::py_str(o.value("session_id", Json())));
    }
    return out;
  }
};

TEST_F(PendingTest, UnusableFilesLoadAsNoOffers) {
  EXPECT_TRUE(load_pending().empty());
  for (const char* text : {"", "{}", "[1, 2]", "not json"}) {
    testing::write_text(pending_path(), text);
    EXPECT_TRUE(load_pending().empty()) << text;
  }
  testing::write_text(pending_path(), R"([1, {"cli": "codex"}])");
  EXPECT_EQ(load_pending().size(), 1u);
  testing::write_text(pending_path(), "[\"\xff\"]");
  EXPECT_THROW(load_pending(), DecodeError);
}

TEST_F(PendingTest, RecordingWritesTheOfferInTheFileForm) {
  freeze(at("2026-03-01T17:05:00Z"));
  record_pending(notice("codex", {{"claude", 20, true}}), "S", "/w/caf\u00e9");
  EXPECT_EQ(
      testing::read_text(pending_path()),
      "[\n  {\n    \"cli\": \"codex\",\n    \"session_id\": \"S\",\n    \"cwd\": "
      "\"/w/caf\\u00e9\",\n    \"at\": \"2026-03-01T17:05:00+00:00\",\n    \"triggerUsage\": "
      "{\n      \"provider\": \"codex\",\n      \"window\": \"primary\",\n      "
      "\"used_percent\": 91.0,\n      \"threshold\": 90.0,\n      \"fetched_at\": null,\n   "
      "   \"source\": null\n    },\n    \"successors\": [\n      \"claude\"\n    ]\n  }\n]\n");
  EXPECT_EQ(load_pending()[0]["cwd"], "/w/caf\u00e9");
  record_pending(notice("claude"), "S", std::nullopt);
  EXPECT_EQ(load_pending()[1]["cwd"], nullptr);
  EXPECT_EQ(load_pending()[1]["successors"], Json::array());
}

TEST_F(PendingTest, OneOfferPerCliAndSessionAndTheNewestTwenty) {
  testing::write_text(pending_path(), R"([{"session_id": "S"}])");
  record_pending(notice("codex"), "S", std::nullopt);
  record_pending(notice("claude"), "S", std::nullopt);
  freeze(at("2026-03-01T18:00:00Z"));
  record_pending(notice("codex", {{"grok", 1, true}}), "S", std::nullopt);
  EXPECT_EQ(pairs(), (std::vector<std::string>{"None/S", "claude/S", "codex/S"}));
  EXPECT_EQ(load_pending().back()["at"], "2026-03-01T18:00:00+00:00");
  EXPECT_EQ(load_pending().back()["successors"], Json::array({"grok"}));
  for (int i = 0; i < 19; ++i) record_pending(notice("grok"), "g" + std::to_string(i), "/");
  const auto all = pairs();
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front(), "codex/S");  // the two oldest went first
  EXPECT_EQ(all.back(), "grok/g18");
}

TEST_F(PendingTest, ForgettingRemovesOnlyThatOffer) {
  record_pending(notice("codex"), "A", std::nullopt);
  record_pending(notice("codex"), "B", std::nullopt);
  record_pending(notice("claude"), "A", std::nullopt);
  forget_pending(load_pending()[0]);
  EXPECT_EQ(pairs(), (std::vector<std::string>{"codex/B", "claude/A"}));
  EXPECT_TRUE(testing::read_text(pending_path()).ends_with("]\n"));
}

TEST_F(PendingTest, AKilledWriterNeverWipesTheOtherOffers) {
  record_pending(notice("claude"), "keep", "/k");
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) record_pending(notice("codex"), "s" + std::to_string(i % 40), "/x");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto offers = load_pending();
    ASSERT_FALSE(offers.empty()) << "round " << round;
    EXPECT_NO_THROW(json::parse(testing::read_text(pending_path())));
  }
  // The other writer's offer may age out of the newest 20, never vanish with a torn file.
  record_pending(notice("claude"), "after", "/k");
  EXPECT_EQ(pairs().back(), "claude/after");
}

}  // namespace
}  // namespace kestrova::handoff
