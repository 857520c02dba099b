#include "kestrova/bus/outcome_index.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "kestrova/base/fs.hpp"
#include "kestrova/bus/events.hpp"
#include "support/temp_home.hpp"

namespace kestrova::bus {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

class OutcomeIndexTest : public kestrova::testing::HomeTest {
 protected:
  const EventBus& bus() { return default_bus(); }
  stdfs::path log() { return bus().events_file(); }
  stdfs::path index() { return bus().outcome_index_file(); }

  // What the index must give: a poll of the terminal types over the whole log.
  static std::vector<Event> polled(std::int64_t since) {
    return poll_events(since, std::vector<TypeText>{"job.completed", "job.failed", "job.cancelled"},
                       0);
  }
  std::vector<Event> visited(std::int64_t since, std::size_t limit = 0) {
    std::vector<Event> out;
    bus().visit_outcome_events(since, [&](Event& e) {
      out.push_back(e);
      return limit == 0 || out.size() < limit;
    });
    return out;
  }
  void expect_same(const std::string& what) {
    std::int64_t last = 0;
    for (const Event& e : polled(0)) last = std::max(last, e.seq);
    for (std::int64_t since : {std::int64_t{0}, last / 3, last / 2, last - 1, last}) {
      EXPECT_EQ(visited(since), polled(since)) << what << " since " << since;
    }
    std::vector<Event> all = polled(0);
    if (all.size() > 2) {
      std::vector<Event> first_two(all.begin(), all.begin() + 2);
      EXPECT_EQ(visited(0, 2), first_two) << what;
    }
  }
};

TEST_F(OutcomeIndexTest, OutcomesAreWhatAPollOfTheTerminalTypesFindsWhateverTheIndexHolds) {
  std::mt19937 rng(37);
  const char* types[] = {"job.completed", "job.failed", "job.cancelled", "job.started", "noise"};
  for (int round = 0; round < 90; ++round) {
    switch (rng() % 7) {
      case 0:
      case 1:
      case 2:
        publish_event(Event(types[rng() % 5], "p", Json{{"job_id", "j-" + std::to_string(round)}}));
        break;
      case 3:  // written by another program: a type spelt with an escape, a seq-less line
        fs::append_synced(log(), "{\"seq\": " + std::to_string(bus().next_seq()) +
                                     ", \"event_type\": \"job.c\\u006fmpleted\", \"agent_name\": "
                                     "\"x\", \"payload\": {}, \"event_id\": \"e" +
                                     std::to_string(round) +
                                     "\", \"timestamp\": \"2026-01-01T00:00:00+00:00\"}\n"
                                     "{\"event_type\": \"job.failed\", \"event_id\": \"z\", "
                                     "\"timestamp\": \"t\"}\nnot json\n");
        break;
      case 4:  // a line still being written: seen once it is whole
        fs::append_synced(log(), "{\"seq\": 999999, \"event_type\": \"job.failed\"", false);
        expect_same("torn line, round " + std::to_string(round));
        fs::append_synced(log(),
                          ", \"agent_name\": \"t\", \"payload\": {}, \"event_id\": \"t" +
                              std::to_string(round) +
                              "\", \"timestamp\": \"2026-01-01T00:00:00+00:00\"}\n",
                          false);
        break;
      case 5:  // an index lost, or torn by a crash half-way through an append
        if (rng() % 2 == 0) {
          stdfs::remove(index());
        } else {
          fs::append_synced(index(), "12 34", false);
        }
        break;
      default:
        expect_same("round " + std::to_string(round));
    }
  }
  expect_same("at the end");
}

TEST_F(OutcomeIndexTest, AnIndexForAnotherOrAShorterOrRewrittenLogIsRebuilt) {
  for (int i = 0; i < 6; ++i) publish_event(Event("job.completed", "p", Json{{"job_id", i}}));
  expect_same("first");
  ASSERT_TRUE(stdfs::exists(index()));
  const std::string saved = read_text(log());
  // Another file at the log's path.
  stdfs::remove(log());
  publish_event(Event("noise", "p"));
  publish_event(Event("job.failed", "p"));
  expect_same("another file");
  // The same file cut shorter than the index has read.
  const std::string shorter = read_text(log());
  for (int i = 0; i < 4; ++i) publish_event(Event("job.cancelled", "p"));
  expect_same("grown");
  fs::Fd fd(::open(log().c_str(), O_WRONLY | O_TRUNC));
  ASSERT_TRUE(fd);
  fs::write_all(fd.get(), shorter);
  fd.reset();
  expect_same("cut");
  // Rewritten in place to the same length with other lines.
  for (int i = 0; i < 3; ++i) publish_event(Event("job.completed", "p"));
  expect_same("grown again");
  const std::string now = read_text(log());
  std::string other = saved.substr(0, std::min(saved.size(), now.size()));
  other.resize(now.size(), '\n');
  fd.reset(::open(log().c_str(), O_WRONLY | O_TRUNC));
  fs::write_all(fd.get(), other);
  fd.reset();
  expect_same("rewritten");
  // An index that is no index at all.
  write_text(index(), "garbage\n@x y z\n");
  expect_same("garbage index");
}

// Whatever byte of the index is damaged, and however, the answer stays the
// poll's: the damage is found and the index rebuilt, never trusted.
TEST_F(OutcomeIndexTest, AnyDamagedByteOfTheIndexLeavesTheAnswerAsAPollGivesIt) {
  for (int i = 0; i < 12; ++i) {
    publish_event(Event(i % 3 == 0 ? "noise" : "job.failed", "p", Json{{"job_id", i}}));
    if (i % 4 == 3) expect_same("batch " + std::to_string(i));
  }
  const std::string kept = read_text(index());
  ASSERT_GT(kept.size(), 100u);
  for (std::size_t at = 0; at < kept.size(); ++at) {
    std::string damaged = kept;
    damaged[at] = static_cast<char>(damaged[at] ^ 1);  // a digit stays a digit
    write_text(index(), damaged);
    expect_same("byte " + std::to_string(at) + " changed");
    if (::testing::Test::HasFailure()) return;
  }
}

// A long-running reader keeps the index it read; another reader's appends
// are seen, and the index never comes to hold an entry twice.
TEST_F(OutcomeIndexTest, AReaderThatKeptTheIndexSeesAnotherReadersAppends) {
  auto starts_rise = [&] {
    std::int64_t last = -1;
    std::size_t entries = 0;
    const std::string text = read_text(index());
    std::string_view rest = text;
    rest.remove_prefix(rest.find('\n') + 1);  // the header
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.empty() || line.front() == '@') continue;
      const std::int64_t start = std::stoll(std::string(line.substr(line.find(' ') + 1)));
      if (start <= last) return false;
      last = start;
      ++entries;
    }
    return entries == polled(0).size();
  };
  for (int i = 0; i < 3; ++i) publish_event(Event("job.completed", "p", Json{{"job_id", i}}));
  expect_same("first");
  for (int round = 0; round < 3; ++round) {
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      publish_event(Event("job.failed", "p"));
      publish_event(Event("noise", "p"));
      ::_exit(visited(0).size() == polled(0).size() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_same("after another reader, round " + std::to_string(round));
    EXPECT_TRUE(starts_rise()) << read_text(index());
  }
}

TEST_F(OutcomeIndexTest, NoLogMeansNoOutcomesAndNoIndex) {
  EXPECT_TRUE(visited(0).empty());
  EXPECT_FALSE(stdfs::exists(index()));
}

}  // namespace
}  // namespace kestrova::bus
