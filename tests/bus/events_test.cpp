#include "kestrova/bus/events.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/storage/locks.hpp"
#include "support/forked.hpp"
#include "support/temp_home.hpp"

namespace kestrova::bus {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

class BusTest : public kestrova::testing::HomeTest {
 protected:
  const EventBus& bus() { return default_bus(); }
  stdfs::path log() { return bus().events_file(); }

  // A log line as the bus writes it, for logs built without publishing.
  static std::string line(std::int64_t seq, const std::string& type = "t") {
    Event e(type, "agent");
    e.seq = seq;
    return json::dump(e.to_dict(), json::jsonl()) + "\n";
  }
  std::vector<Json> log_lines() {
    std::vector<Json> out;
    for (const auto& l : text::split(read_text(log()), "\n")) {
      if (auto v = json::try_parse(l)) out.push_back(*v);
    }
    return out;
  }
  static std::vector<std::int64_t> seqs(const std::vector<Event>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e.seq);
    return out;
  }
};

TEST_F(BusTest, TheFirstPublishesNumberFromOne) {
  Event first("job.started", "runner");
  EXPECT_EQ(&publish_event(first), &first);
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(read_text(bus().seq_file()), "1\n");
  EXPECT_EQ(publish_event(Event("x", "a")).seq, 2);
  EXPECT_EQ(read_text(bus().seq_file()), "2\n");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], first.to_dict());
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BusTest, TheNextNumberIsAboveBothTheSidecarAndTheLog) {
  struct Case {
    std::optional<std::string> sidecar;
    std::int64_t log_max;
    std::int64_t expected;
  };
  // The last case is a sidecar lagging behind the log (copied in, restored):
  // trusting it alone would hand out 4 a second time.
  for (const auto& c :
       {Case{std::nullopt, 7, 8}, Case{"abc", 7, 8}, Case{"-3", 7, 8}, Case{"", 7, 8},
        Case{" 12 \r\n", 7, 13}, Case{"20\n", 17, 21}, Case{"3\n", 7, 8}}) {
    stdfs::create_directories(log().parent_path());
    std::string text;
    for (std::int64_t s = 1; s <= c.log_max; ++s) text += line(s);
    write_text(log(), text);
    stdfs::remove(bus().seq_file());
    if (c.sidecar) write_text(bus().seq_file(), *c.sidecar);
    EXPECT_EQ(publish_event(Event("t", "a")).seq, c.expected) << c.sidecar.value_or("(none)");
  }
}

TEST_F(BusTest, TheLargestNumberIsRefusedRatherThanWrappedAround) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  stdfs::create_directories(log().parent_path());
  // A sidecar at the end of the range, and a log whose last line is there.
  for (const auto& [sidecar, text] : {std::pair{std::to_string(kMax) + "\n", line(1)},
                                      std::pair{std::string("3\n"), line(kMax)}}) {
    write_text(log(), text);
    write_text(bus().seq_file(), sidecar);
    Event e("t", "a");
    EXPECT_THROW(publish_event(e), RuntimeError);
    EXPECT_EQ(e.seq, 0);
    EXPECT_EQ(read_text(log()), text);
    EXPECT_EQ(read_text(bus().seq_file()), sidecar);
  }
}

TEST_F(BusTest, PublishersInManyProcessesGetUniqueRisingNumbers) {
  auto statuses = testing::run_all(4, [](int p) {
    for (int i = 0; i < 40; ++i) publish_event(Event("t", "p" + std::to_string(p)));
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 160u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["seq"], static_cast<std::int64_t>(i + 1));
    ids.insert(lines[i]["event_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 160u);
}

// The sidecar is rewritten in place: the same file afterwards, holding only
// the new number, with its mode brought back to 0600. The torn cases are what
// a writer killed between writing the number and cutting the old text leaves.
TEST_F(BusTest, TheSidecarIsRewrittenInPlaceToHoldOnlyTheNewNumber) {
  struct Case {
    std::string sidecar;
    std::int64_t log_max;
    std::int64_t expected;
  };
  for (const auto& c : {Case{"7\n", 7, 8}, Case{" 12 \r\n", 7, 13}, Case{"99999\n", 3, 100000},
                        Case{"13\n\r\n", 7, 14}, Case{"8\nc123456789\n", 7, 8}, Case{"9\n", 9, 10},
                        Case{"", 2, 3}}) {
    SCOPED_TRACE(text::repr(c.sidecar));
    stdfs::create_directories(log().parent_path());
    std::string text;
    for (std::int64_t s = 1; s <= c.log_max; ++s) text += line(s);
    write_text(log(), text);
    stdfs::remove(bus().seq_file());
    write_text(bus().seq_file(), c.sidecar);
    ASSERT_EQ(::chmod(bus().seq_file().c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat(bus().seq_file().c_str(), &before), 0);
    EXPECT_EQ(publish_event(Event("t", "a")).seq, c.expected);
    EXPECT_EQ(read_text(bus().seq_file()), std::to_string(c.expected) + "\n");
    struct stat after {};
    ASSERT_EQ(::stat(bus().seq_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(publish_event(Event("t", "a")).seq, c.expected + 1);
    EXPECT_EQ(read_text(bus().seq_file()), std::to_string(c.expected + 1) + "\n");
  }
}

// A sidecar grown into a huge sparse file (a damaged disk, a stray tool) holds
// no number: only its start is read, the log decides, and the file is cut
// back to the new number.
TEST_F(BusTest, AHugeSparseSidecarIsReadToItsBoundAndCutBack) {
  stdfs::create_directories(log().parent_path());
  std::string text;
  for (std::int64_t s = 1; s <= 7; ++s) text += line(s);
  write_text(log(), text);
  write_text(bus().seq_file(), "5\n");
  ASSERT_EQ(::truncate(bus().seq_file().c_str(), off_t{8} << 30), 0);
  EXPECT_EQ(publish_event(Event("t", "a")).seq, 8);
  EXPECT_EQ(read_text(bus().seq_file()), "8\n");
}

// What stands at the sidecar's path and is no private regular file is never
// written through: a second name of a file elsewhere keeps its text, and a
// pipe (which holds no number, and must not hang the publisher) is replaced.
TEST_F(BusTest, ASidecarThatIsNoPrivateFileIsReplacedNotWrittenThrough) {
  stdfs::create_directories(log().parent_path());
  write_text(log(), line(1) + line(2) + line(3));
  stdfs::path other = log().parent_path() / "elsewhere";
  write_text(other, "5\n");
  stdfs::create_hard_link(other, bus().seq_file());
  EXPECT_EQ(publish_event(Event("t", "a")).seq, 6);
  EXPECT_EQ(read_text(other), "5\n");
  EXPECT_EQ(read_text(bus().seq_file()), "6\n");
  EXPECT_EQ(stdfs::hard_link_count(bus().seq_file()), 1u);

  stdfs::remove(bus().seq_file());
  ASSERT_EQ(::mkfifo(bus().seq_file().c_str(), 0600), 0);
  EXPECT_EQ(publish_event(Event("t", "a")).seq, 7);
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(bus().seq_file())));
  EXPECT_EQ(read_text(bus().seq_file()), "7\n");
}

// The log is opened before a number is reserved: a link in its place fails the
// publish with the sidecar as it was.
TEST_F(BusTest, ALinkInPlaceOfTheLogFailsBeforeANumberIsSpent) {
  stdfs::create_directories(log().parent_path());
  write_text(bus().seq_file(), "4\n");
  stdfs::path target = log().parent_path() / "target";
  const std::string kept = line(1);
  write_text(target, kept);
  stdfs::create_symlink(target, log());
  EXPECT_THROW(publish_event(Event("t", "a")), OsError);
  EXPECT_EQ(read_text(bus().seq_file()), "4\n");
  EXPECT_EQ(read_text(target), kept);
}

// Publishers killed at random points, mid-publish included, leave numbers
// that still rise strictly through the log, and the next publish numbers
// above all of them.
TEST_F(BusTest, PublishersKilledMidPublishNeverLeaveANumberTwice) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    std::vector<std::unique_ptr<testing::Forked>> children;
    testing::Signal started;
    for (int p = 0; p < 3; ++p) {
      children.push_back(std::make_unique<testing::Forked>([&started, p] {
        publish_event(Event("t", "p" + std::to_string(p)));
        started.notify();
        for (;;) publish_event(Event("t", "p" + std::to_string(p)));
        return 0;
      }));
    }
    for (int p = 0; p < 3; ++p) ASSERT_TRUE(started.await());
    ::usleep(static_cast<useconds_t>(rng() % 20000));
    for (auto& c : children) ::kill(c->pid(), SIGKILL);
    for (auto& c : children) EXPECT_EQ(c->wait(), -SIGKILL);
  }
  std::int64_t last = 0;
  std::size_t numbered = 0;
  for (const Json& l : log_lines()) {
    if (!l.is_object() || !l.contains("seq")) continue;
    std::int64_t seq = l["seq"].get<std::int64_t>();
    EXPECT_GT(seq, last);
    last = seq;
    ++numbered;
  }
  EXPECT_GE(numbered, 18u);
  EXPECT_GT(publish_event(Event("after", "a")).seq, last);
}

// The step a caller runs between the append and the sync sees the numbered,
// stamped event with the lock already free; when it fails, its error passes
// on and the line stays in the log.
TEST_F(BusTest, TheStepBeforeTheSyncRunsOnceAfterTheLockIsFree) {
  int runs = 0;
  Event first("t", "a");
  publish_event(first, [&](const Event& numbered) {
    ++runs;
    EXPECT_EQ(numbered.seq, 1);
    EXPECT_FALSE(numbered.timestamp.empty());
    storage::FileLock free_now = storage::file_lock(kEventsLock, 0.5);
    EXPECT_EQ(log_lines().size(), 1u);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log_lines().at(0), first.to_dict());

  Event second("t", "a");
  EXPECT_THROW(publish_event(second, [](const Event&) { throw RuntimeError("audit failed"); }),
               RuntimeError);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(publish_event(Event("t", "a")).seq, 3);
}

TEST_F(BusTest, AnEventAfterATornLastLineStaysReadable) {
  stdfs::create_directories(log().parent_path());
  write_text(log(), line(1) + "{\"seq\": 2, \"event_id\": \"cu");
  write_text(bus().seq_file(), "2\n");
  Event next = publish_event(Event("after", "a"));
  EXPECT_EQ(next.seq, 3);
  EXPECT_EQ(seqs(poll_events(0)), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(bus().scan_max_seq(), 3);
}

TEST_F(BusTest, PublishOnceReturnsTheStoredEventAndChangesNothing) {
  Event stored("job.failed", "store");
  stored.event_id = "dispatch-orphan-recovery:job-1:failed";
  publish_event(Event("other", "a"));
  Event kept = publish_event_once(stored);
  EXPECT_EQ(kept.seq, 2);
  std::string log_before = read_text(log()), seq_before = read_text(bus().seq_file());

  Event again("job.failed", "someone else");
  again.event_id = stored.event_id;
  again.timestamp = "2020-01-01T00:00:00+00:00";
  Event result = publish_event_once(again);
  EXPECT_EQ(result, kept);
  EXPECT_EQ(again.seq, 0);
  EXPECT_EQ(read_text(log()), log_before);
  EXPECT_EQ(read_text(bus().seq_file()), seq_before);
  // Only publish-once compares ids.
  publish_event(again);
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(BusTest, PublishOnceRacedByProcessesAppendsOneEvent) {
  for (const std::string id : {"dispatch-orphan-recovery:job-7:failed", "needs \"escaping\"/é"}) {
    auto statuses = testing::run_all(4, [&](int p) {
      for (int i = 0; i < 5; ++i) {
        publish_event(Event("noise", "p"));
        Event e("job.failed", "p" + std::to_string(p));
        e.event_id = id;
        publish_event_once(e);
      }
      return 0;
    });
    for (int s : statuses) EXPECT_EQ(s, 0);
    int with_id = 0;
    for (const auto& l : log_lines()) with_id += l["event_id"] == id;
    EXPECT_EQ(with_id, 1) << id;
  }
}

TEST_F(BusTest, PollTakesTheOldestAfterTheCursorUpToTheLimit) {
  for (int i = 1; i <= 10; ++i) publish_event(Event(i % 2 ? "focus.changed" : "job.failed", "a"));
  struct Case {
    std::int64_t since, limit;
    std::vector<std::int64_t> expected;
  };
  for (const auto& c :
       {Case{0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, Case{0, -5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        Case{4, 3, {5, 6, 7}}, Case{0, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, Case{10, 50, {}},
        Case{-3, 2, {1, 2}}}) {
    EXPECT_EQ(seqs(poll_events(c.since, std::nullopt, c.limit)), c.expected) << c.since;
  }
}

TEST_F(BusTest, ExplicitTypesWinOverASubscriptionWhichFiltersOtherwise) {
  for (int i = 1; i <= 6; ++i) publish_event(Event(i % 2 ? "focus.changed" : "job.failed", "a"));
  subscribe("watcher", std::vector<TypeText>{EventType::FOCUS_CHANGED});
  subscribe("everything", std::vector<TypeText>{});
  auto only = [&](std::optional<std::vector<TypeText>> types, std::optional<std::string> agent) {
    return seqs(poll_events(0, types, 0, agent));
  };
  EXPECT_EQ(only(std::vector<TypeText>{EventType::JOB_FAILED}, "watcher"),
            (std::vector<std::int64_t>{2, 4, 6}));
  EXPECT_EQ(only(std::vector<TypeText>{}, "watcher"), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(only(std::nullopt, "everything").size(), 6u);
  EXPECT_EQ(only(std::nullopt, "stranger").size(), 6u);
}

TEST_F(BusTest, TheCursorIsFoundBySeekingAndGivesWhatAFullReadWould) {
  // A large log with gaps, torn and foreign lines, and lines without a number.
  stdfs::create_directories(log().parent_path());
  std::string text;
  std::vector<std::int64_t> all;
  std::int64_t seq = 0;
  for (int i = 0; i < 6000; ++i) {
    seq += 1 + (i % 7 == 0 ? 3 : 0);
    text += line(seq);
    all.push_back(seq);
    if (i % 501 == 0) text += "{\"torn\": \n";
    if (i % 733 == 0) text += "{\"event_type\": \"no number\"}\n";
    if (i % 977 == 0) text += "[1, 2]\n\xff\xfe\n\n";
  }
  write_text(log(), text);
  for (std::int64_t since : {std::int64_t{0}, std::int64_t{1}, all[10], all[2999] - 1, all[2999],
                             all[5990], all.back() - 1, all.back(), all.back() + 5}) {
    for (std::int64_t limit : {0, 1, 50}) {
      std::vector<std::int64_t> expected;
      for (auto s : all) {
        if (s > since && (limit <= 0 || static_cast<std::int64_t>(expected.size()) < limit)) {
          expected.push_back(s);
        }
      }
      EXPECT_EQ(seqs(poll_events(since, std::nullopt, limit)), expected)
          << "since " << since << " limit " << limit;
    }
  }
  EXPECT_EQ(bus().scan_max_seq(), all.back());
}

TEST_F(BusTest, AFilteredPollGivesWhatFilteringAFullReadGives) {
  // Types that are prefixes of others or sit in payloads and ids, types
  // stored as numbers, booleans or with escapes, and lines that are no events.
  stdfs::create_directories(log().parent_path());
  std::mt19937 rng(4);
  const char* raw_types[] = {
      "\"job\"", "\"job.completed\"", "\"focus.changed\"", "5",         "true",
      "null",    "\"a\\/b\"",         "\"\\u006aob\"",     "[\"job\"]", "\"caf\\u00e9\""};
  std::string text;
  for (int seq = 1; seq <= 3000; ++seq) {
    std::string type = raw_types[rng() % std::size(raw_types)];
    std::string payload = rng() % 4 == 0 ? "{\"note\": \"job.completed job\"}" : "{}";
    text += "{\"seq\": " + std::to_string(seq) + ", \"event_id\": \"id-" + std::to_string(seq) +
            (rng() % 9 == 0 ? "-focus.changed" : "") + "\", \"event_type\": " + type +
            ", \"agent_name\": \"a\", \"payload\": " + payload +
            ", \"timestamp\": \"2026-01-01T00:00:00+00:00\", \"correlation_id\": null}\n";
    if (rng() % 200 == 0) text += "{\"seq\": 9999999, \"event_type\": \"job\"\n\n";
  }
  text += "{\"seq\": 4000, \"event_type\": \"job\"}";  // last line without a line feed
  write_text(log(), text);
  const std::vector<Event> all = poll_events(0, std::nullopt, 0);
  const std::vector<std::vector<TypeText>> filters = {{"job"},   {"job.completed", "focus.changed"},
                                                      {"5"},     {"True"},
                                                      {"None"},  {"a/b"},
                                                      {"café"},  {"['job']"},
                                                      {"never"}, {"job", "never"}};
  for (const auto& types : filters) {
    for (std::int64_t since : {0, 1, 1500, 2999, 4000}) {
      for (std::int64_t limit : {0, 1, 7}) {
        std::vector<std::int64_t> expected;
        for (const Event& e : all) {
          bool wanted = std::any_of(types.begin(), types.end(),
                                    [&](const TypeText& t) { return t.value == e.event_type; });
          if (wanted && e.seq > since &&
              (limit <= 0 || static_cast<std::int64_t>(expected.size()) < limit)) {
            expected.push_back(e.seq);
          }
        }
        EXPECT_EQ(seqs(poll_events(since, types, limit)), expected)
            << types.front().value << " since " << since << " limit " << limit;
      }
    }
  }
}

TEST_F(BusTest, ModuleLevelPollDefaultsToFiftyFromTheStart) {
  stdfs::create_directories(log().parent_path());
  std::string text;
  for (int s = 1; s <= 60; ++s) text += line(s);
  write_text(log(), text);
  auto events = poll_events();
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events.front().seq, 1);
  EXPECT_TRUE(EventBus(home().root() / "none.jsonl").poll_events().empty());
}

class SubscriptionTest : public BusTest {
 protected:
  stdfs::path file() { return bus().subscriptions_file(); }
};

TEST_F(SubscriptionTest, EntriesKeepTheirPlaceAndOtherMembersSurvive) {
  EXPECT_EQ(bus().get_subscription("a"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(file()));
  Json first = subscribe("a", std::vector<TypeText>{EventType::JOB_FAILED, "job.failed", "x.y"});
  EXPECT_EQ(first["event_types"], (Json{"job.failed", "job.failed", "x.y"}));
  subscribe("b");
  Json all = json::parse(read_text(file()));
  all["extra"] = Json{{"keep", true}};
  write_text(file(), json::dump(all));
  subscribe("a", std::vector<TypeText>{"z"});
  Json now = json::parse(read_text(file()));
  std::vector<std::string> keys;
  for (const auto& item : now.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "extra"}));
  EXPECT_EQ(bus().get_subscription("a"), (Json{"z"}));
  EXPECT_EQ(bus().get_subscription("b"), Json::array());
  EXPECT_EQ(now["extra"], (Json{{"keep", true}}));
  std::string text = read_text(file());
  EXPECT_EQ(text.substr(0, 9), "{\n  \"a\": ");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(SubscriptionTest, TheFileIsReplacedWholeNeverRewrittenInPlace) {
  subscribe("a", std::vector<TypeText>{"one"});
  std::string before = read_text(file());
  fs::Fd old(::open(file().c_str(), O_RDONLY));
  ASSERT_TRUE(old);
  subscribe("b", std::vector<TypeText>{"two"});
  // The old file is untouched: a write cut short could only ever lose the new
  // content, never every stored subscription.
  char buf[4096];
  ssize_t n = ::pread(old.get(), buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), before);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : stdfs::directory_iterator(file().parent_path())) {
    EXPECT_FALSE(text::ends_with(e.path().filename().string(), ".tmp")) << e.path();
  }
}

TEST_F(SubscriptionTest, DamagedFilesReadAsNoneOrFail) {
  stdfs::create_directories(file().parent_path());
  for (const char* broken : {"", "{\"a\": ["}) {
    write_text(file(), broken);
    EXPECT_EQ(bus().get_subscription("a"), std::nullopt);
    subscribe("b", std::vector<TypeText>{"t"});
    EXPECT_EQ(json::parse(read_text(file())).size(), 1u);
  }
  write_text(file(), "[1]");
  EXPECT_EQ(bus().get_subscription("a"), std::nullopt);
  EXPECT_THROW(subscribe("a"), RuntimeError);
  EXPECT_EQ(read_text(file()), "[1]");
  write_text(file(), "{\"a\": 3, \"b\": {\"event_types\": \"text\"}, \"c\": {}}");
  EXPECT_THROW(bus().get_subscription("a"), RuntimeError);
  EXPECT_EQ(bus().get_subscription("b"), Json("text"));
  EXPECT_EQ(bus().get_subscription("c"), std::nullopt);
  write_text(file(), "{\"a\": \"\xff\"}");
  EXPECT_THROW(bus().get_subscription("a"), DecodeError);
}

TEST_F(SubscriptionTest, ConcurrentSubscribersLoseNoEntry) {
  auto statuses = testing::run_all(4, [](int p) {
    for (int i = 0; i < 10; ++i) subscribe("agent" + std::to_string(p), std::vector<TypeText>{"t"});
    return 0;
  });
  for (int s : statuses) EXPECT_EQ(s, 0);
  EXPECT_EQ(json::parse(read_text(file())).size(), 4u);
}

}  // namespace
}  // namespace kestrova::bus

namespace kestrova::bus {
namespace {

class BusFiles : public kestrova::testing::HomeTest {};

// The sidecar's temporary file is made under a fresh random name, so a link
// planted under the old guessable name is never opened, let alone truncated.
TEST_F(BusFiles, APlantedLinkUnderTheSidecarsOldTemporaryNameIsLeftAlone) {
  home().settings().ensure_dirs();
  const EventBus& bus = default_bus();
  stdfs::path victim = home().root() / "victim";
  write_text(victim, "keep");
  stdfs::path guessed = bus.seq_file().parent_path() / ("." + bus.seq_file().filename().string() +
                                                        "." + std::to_string(::getpid()) + ".tmp");
  stdfs::create_symlink(victim, guessed);
  EXPECT_EQ(bus.publish_event(Event("t", "a")).seq, 1);
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(text::strip(read_text(bus.seq_file())), "1");
}

}  // namespace
}  // namespace kestrova::bus
