// Completion projections, the sink command and the outbox, with real sink
// scripts and a second process holding the sink's lock.
#include "kestrova/dispatch/completion/sink.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrova/base/text.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/fake_cli.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::dispatch {
namespace {

namespace stdfs = std::filesystem;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

Json event(const std::string& id, const std::string& type, Json payload) {
  return Json{{"event_id", id}, {"event_type", type}, {"payload", std::move(payload)}};
}

TEST(CompletionProjection, AllowListedMembersOnly) {
  const Json done = event("e1", "job.completed", Json{{"job_id", "J"}, {"status", "done"}});
  EXPECT_EQ(public_completion_projection(done, nullptr), (Json{{"event_id", "e1"},
                                                               {"job_id", "J"},
                                                               {"status", "done"},
                                                               {"summary", "Job J completed."}}));
  EXPECT_EQ(
      public_completion_projection(
          event("e", "job.failed", Json{{"job_id", "J"}, {"status", "Done"}}), nullptr)["summary"],
      "Job J ended (Done).");
  EXPECT_EQ(public_completion_projection(event("e", "job.failed", "not a map"), nullptr)["summary"],
            "Job unknown ended (unknown).");
  const Json meta = Json{{"id", "R"},
                         {"status", "failed"},
                         {"prompt", "never published"},
                         {"taskPrompt", std::string(1000, 't') + "\nnext"},
                         {"pullRequest", Json{{"url", "https://github.com/o/r/pull/1"}}}};
  const Json p = public_completion_projection(event("e", "job.failed", Json{{"job_id", 42}}), meta);
  EXPECT_EQ(p["job_id"], "unknown");  // a truthy non-text id hides the record's
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["public_task_summary"], std::string(240, 't'));
  EXPECT_EQ(p["pr_url"], "https://github.com/o/r/pull/1");
  EXPECT_FALSE(p.contains("prompt"));
  Json ftp = meta;
  ftp["pullRequest"]["url"] = "HTTPS://x";
  EXPECT_FALSE(public_completion_projection(event("e", "job.failed", Json::object()), ftp)
                   .contains("pr_url"));
  EXPECT_EQ(
      public_completion_projection(event("e", "job.failed", Json{{"job_id", ""}}), meta)["job_id"],
      "R");
  EXPECT_EQ(bounded("  a\n\tb  ", 80), "a b");
  EXPECT_EQ(bounded("   ", 80), std::nullopt);
  EXPECT_EQ(bounded(5, 80), std::nullopt);
  EXPECT_EQ(bounded("a b c", 2), "a ");
  EXPECT_EQ(normalize_projection(Json::array()), std::nullopt);
  EXPECT_EQ(normalize_projection(Json{{"event_id", 3}}), std::nullopt);
  EXPECT_EQ(
      *normalize_projection(Json{
          {"event_id", "e"}, {"prompt", "p"}, {"status", 3}, {"summary", "   "}, {"job_id", ""}}),
      (Json{{"event_id", "e"}, {"summary", "   "}}));
}

class SinkTest : public kestrova::testing::HomeTest {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : env()) process_env_.set(k, v);
  }
  // A sink script that appends each line it gets to `received`, then runs `tail`.
  void sink(const std::string& tail = "exit 0") {
    const std::string log = (home().root() / "received").string();
    cli_.write("sink", "cat >> '" + log + "'\n" + tail + "\n");
    write_text(home().home() / "orchestration.json",
               "{\"completionSinkCmd\": [\" " + (cli_.bin_dir() / "sink").string() + " \"]}");
  }
  std::vector<std::string> received() {
    std::error_code ec;
    if (!stdfs::exists(home().root() / "received", ec)) return {};
    return text::splitlines(read_text(home().root() / "received"));
  }
  Json outbox() { return json::parse(read_text(home().home() / "completion-sink-outbox.json")); }

  kestrova::testing::ScopedEnv process_env_;
  kestrova::testing::FakeCli cli_;
};

TEST_F(SinkTest, SendsOneAsciiLineAndKeepsWhatTheCommandRefuses) {
  EXPECT_EQ(sink_cmd(), std::nullopt);
  deliver_completion_event(
      event("e0", "job.completed", Json{{"job_id", "J0"}, {"status", "done"}}));
  EXPECT_FALSE(
      stdfs::exists(home().home() / "completion-sink-outbox.json"));  // sink off: nothing kept

  sink();
  ASSERT_TRUE(sink_cmd());
  EXPECT_EQ(sink_cmd()->front(), (cli_.bin_dir() / "sink").string());  // trimmed
  Json e1 = event("e1", "job.completed", Json{{"job_id", "caf\u00e9"}, {"status", "done"}});
  deliver_completion_event(e1);
  deliver_completion_event(e1);  // already delivered: not queued again
  EXPECT_EQ(
      received(),
      (std::vector<std::string>{
          R"({"event_id": "e1", "job_id": "caf\u00e9", "status": "done", "summary": "Job caf\u00e9 completed."})"}));
  EXPECT_EQ(read_text(home().home() / "completion-sink-outbox.json"), "[]\n");
  EXPECT_EQ(read_text(home().home() / "completion-sink-delivered.json"), "[\n  \"e1\"\n]\n");

  sink("exit 1");
  deliver_completion_event(event("e2", "job.failed", Json{{"job_id", "J2"}, {"status", "failed"}}));
  deliver_completion_event(event("e3", "job.failed", Json{{"job_id", "J3"}, {"status", "failed"}}));
  ASSERT_EQ(outbox().size(), 2u);
  EXPECT_EQ(outbox()[0]["event_id"], "e2");  // the refused one first, in order
  sink();
  deliver_completion_event(event("s", "job.started", Json::object()));  // other events drain
  EXPECT_EQ(outbox(), Json::array());
  const std::vector<std::string> got = received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got[got.size() - 2].find("\"e2\""), std::string::npos);
  EXPECT_NE(got.back().find("\"e3\""), std::string::npos);
}

TEST_F(SinkTest, TryingASendTimeOutsMissingProgramsAndLeftovers) {
  const Json p = Json{{"event_id", "e"}};
  cli_.write("slow", "sleep 30\n");
  cli_.write("keeps-pipe", "(sleep 30) &\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(try_send({(cli_.bin_dir() / "slow").string()}, p, 0.5));
  EXPECT_TRUE(try_send({(cli_.bin_dir() / "keeps-pipe").string()}, p, 3.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(try_send({(home().root() / "missing").string()}, p, 1.0));
  EXPECT_FALSE(try_send({"/bin/true"}, p, 0));
  EXPECT_TRUE(try_send({"/bin/sh", "-c", "exit 0", "| not > interpreted"}, p, 2.0));
}

TEST_F(SinkTest, AnEventWaitsOutABusyLockInsteadOfBeingLost) {
  sink();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  kestrova::testing::Forked holder([&] {
    storage::FileLock lock = storage::file_lock("completion-sink", 5.0);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::sleep(2);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  home().set_env("KESTROVA_LOCK_TIMEOUT", "0.5");
  home().install_settings();
  deliver_completion_event(
      event("e9", "job.completed", Json{{"job_id", "J9"}, {"status", "done"}}));
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_NE(received()[0].find("\"e9\""), std::string::npos);
}

TEST_F(SinkTest, ADamagedOutboxReadsEmptyAndOnlyEightSendsADrain) {
  sink();
  write_text(home().home() / "completion-sink-outbox.json", "{\"not\": \"a list\"}");
  drain_completion_outbox();
  EXPECT_EQ(outbox(), Json::array());
  Json many = Json::array();
  for (int i = 0; i < 10; ++i) many.push_back(Json{{"event_id", "q" + std::to_string(i)}});
  many.push_back(Json{{"event_id", "q0"}, {"summary", "repeat"}});
  many.push_back(7);
  write_text(home().home() / "completion-sink-outbox.json", many.dump());
  drain_completion_outbox();
  EXPECT_EQ(received().size(), 8u);
  EXPECT_EQ(outbox(), (Json::array({Json{{"event_id", "q8"}}, Json{{"event_id", "q9"}}})));
}

}  // namespace
}  // namespace kestrova::dispatch
