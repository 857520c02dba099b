#include "kestrova/storage/queue.hpp"

#include <signal.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::storage {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

class QueueTest : public kestrova::testing::HomeTest {
 protected:
  const config::Settings& s() { return home().settings(); }
  std::vector<Json> lines_of(const stdfs::path& p) {
    std::vector<Json> out;
    if (!stdfs::exists(p)) return out;
    for (const auto& line : text::split(read_text(p), "\n")) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::size_t spool_count() {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(s().spool_dir)) n += e.is_regular_file();
    return n;
  }
};

TEST_F(QueueTest, AMissingOrEmptyQueueClaimsNothingAndCreatesNothing) {
  EXPECT_TRUE(read_queue().empty());
  ClaimResult none = claim_offline_queue();
  EXPECT_EQ(none.spool_id, "");
  EXPECT_FALSE(stdfs::exists(s().offline_queue_file));
  write_text(s().offline_queue_file, "");
  EXPECT_EQ(claim_offline_queue().spool_id, "");
  EXPECT_TRUE(stdfs::exists(s().offline_queue_file));
  EXPECT_EQ(spool_count(), 0u);
}

TEST_F(QueueTest, BlankLinesAreClaimedIntoASpoolThatTheRequeueDeletes) {
  write_text(s().offline_queue_file, "\n  \n");
  ClaimResult claim = claim_offline_queue();
  EXPECT_EQ(claim.spool_id.size(), 32u);
  EXPECT_TRUE(claim.facts.empty());
  EXPECT_EQ(claim.malformed_count, 0);
  EXPECT_EQ(stdfs::file_size(s().offline_queue_file), 0u);
  EXPECT_EQ(spool_count(), 1u);
  requeue_failed_facts(claim.spool_id, {}, {});
  EXPECT_EQ(spool_count(), 0u);
  EXPECT_NO_THROW(requeue_failed_facts(claim.spool_id, {}, {}));  // already gone
}

TEST_F(QueueTest, AClaimReturnsEveryValueAndQuarantinesBrokenAndUndecodableLines) {
  // A damaged byte must not stop every later sync: that line goes to the dead
  // letters like any unparseable one, the others are claimed.
  write_text(s().offline_queue_file,
             "{\"fact\": 1}\n  42  \n[1, 2]\n\"s\"\n  not json \n{\"bad\": \"\xff\"}\r\n");
  ClaimResult claim = claim_offline_queue();
  EXPECT_EQ(claim.facts, (std::vector<Json>{Json{{"fact", 1}}, 42, Json{1, 2}, "s"}));
  EXPECT_EQ(claim.malformed_count, 2);
  auto dead = lines_of(s().dead_letter_file);
  ASSERT_EQ(dead.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : dead[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "error", "raw_record"}));
  EXPECT_EQ(dead[0]["error"], "malformed_json");
  EXPECT_EQ(dead[0]["raw_record"], "not json");
  EXPECT_EQ(dead[1]["raw_record"], "{\"bad\": \"\xEF\xBF\xBD\"}");
  EXPECT_EQ(read_queue().size(), 0u);
}

TEST_F(QueueTest, AFactAppendedAfterATornLineIsNotSwallowed) {
  write_text(s().offline_queue_file, "{\"cut\": tr");
  enqueue_fact(Json{{"whole", 1}});
  EXPECT_EQ(read_queue(), std::vector<Json>{(Json{{"whole", 1}})});
  ClaimResult claim = claim_offline_queue();
  EXPECT_EQ(claim.facts, std::vector<Json>{(Json{{"whole", 1}})});
  EXPECT_EQ(claim.malformed_count, 1);
}

TEST_F(QueueTest, FailedFactsGoBehindThoseEnqueuedMeanwhileAndRejectsToDeadLetters) {
  enqueue_fact(Json{{"id", "a"}});
  enqueue_fact(Json{{"id", "b"}});
  ClaimResult claim = claim_offline_queue();
  enqueue_fact(Json{{"id", "c"}});
  requeue_failed_facts(claim.spool_id, {claim.facts[1]}, {claim.facts[0]});
  EXPECT_EQ(read_queue(), (std::vector<Json>{Json{{"id", "c"}}, Json{{"id", "b"}}}));
  EXPECT_EQ(lines_of(s().dead_letter_file), std::vector<Json>{(Json{{"id", "a"}})});
  EXPECT_EQ(spool_count(), 0u);
}

TEST_F(QueueTest, RecoveryReturnsSpoolsAndSkipsWhatItCannotRead) {
  home().settings().ensure_dirs();
  write_text(s().spool_dir / "spool-1.jsonl", "{\"id\": 1}\nbroken\n{\"id\": 2}\n");
  write_text(s().spool_dir / "spool-2.jsonl", "oops\n");
  write_text(s().spool_dir / "other.jsonl", "{\"id\": 9}\n");
  stdfs::create_directory(s().spool_dir / "spool-dir.jsonl");  // cannot be read as a file
  recover_orphan_spools();
  EXPECT_EQ(read_queue(), (std::vector<Json>{Json{{"id", 1}}, Json{{"id", 2}}}));
  EXPECT_EQ(lines_of(s().dead_letter_file).size(), 2u);
  EXPECT_FALSE(stdfs::exists(s().spool_dir / "spool-1.jsonl"));
  EXPECT_FALSE(stdfs::exists(s().spool_dir / "spool-2.jsonl"));
  EXPECT_TRUE(stdfs::exists(s().spool_dir / "other.jsonl"));
  EXPECT_TRUE(stdfs::exists(s().spool_dir / "spool-dir.jsonl"));
}

TEST_F(QueueTest, RacingProducersClaimersAndACrashLoseAndDuplicateNothing) {
  // Producers enqueue while claimers take the queue and give every fact back;
  // one claimer dies between its claim and its requeue. Recovery then returns
  // its spool, and every fact is in the queue exactly once.
  auto producer = [](int p) {
    for (int i = 0; i < 60; ++i) enqueue_fact(Json{{"id", p * 1000 + i}});
    return 0;
  };
  auto claimer = [](int) {
    for (int i = 0; i < 15; ++i) {
      ClaimResult c = claim_offline_queue();
      requeue_failed_facts(c.spool_id, c.facts, {});
    }
    return 0;
  };
  std::vector<std::unique_ptr<testing::Forked>> children;
  for (int p = 0; p < 3; ++p) {
    children.push_back(std::make_unique<testing::Forked>([&, p] { return producer(p); }));
  }
  for (int c = 0; c < 2; ++c) {
    children.push_back(std::make_unique<testing::Forked>([&, c] { return claimer(c); }));
  }
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);

  testing::Forked crasher([] {
    ClaimResult c = claim_offline_queue();
    ::kill(::getpid(), SIGKILL);  // dies holding the spool
    return c.spool_id.empty() ? 2 : 0;
  });
  EXPECT_EQ(crasher.wait(), -SIGKILL);
  EXPECT_EQ(spool_count(), 1u);

  recover_orphan_spools();
  EXPECT_EQ(spool_count(), 0u);
  std::map<int, int> seen;
  for (const auto& fact : read_queue()) ++seen[fact["id"].get<int>()];
  EXPECT_EQ(seen.size(), 180u);
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  EXPECT_FALSE(stdfs::exists(s().dead_letter_file));
}

TEST_F(QueueTest, QueueLockTimeOutFailsTheEnqueueWithoutWriting) {
  home().set_env("KESTROVA_QUEUE_LOCK_TIMEOUT", "0.2");
  home().install_settings();
  testing::Signal held, done;
  testing::Forked holder([&] {
    FileLock lock = file_lock(kQueueLock, 5.0);
    held.notify();
    done.await();
    return 0;
  });
  ASSERT_TRUE(held.await());
  EXPECT_THROW(enqueue_fact(Json{{"id", 1}}), LockTimeout);
  done.notify();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(read_queue().empty());
}

}  // namespace
}  // namespace kestrova::storage
