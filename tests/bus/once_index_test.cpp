#include "kestrova/bus/once_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/events.hpp"
#include "support/temp_home.hpp"

namespace kestrova::bus {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kestrova::testing::read_text;
using kestrova::testing::write_text;

class OnceIndexTest : public kestrova::testing::HomeTest {
 protected:
  const EventBus& bus() { return default_bus(); }
  stdfs::path log() { return bus().events_file(); }
  stdfs::path index() { return log().parent_path() / (log().filename().string() + ".once-index"); }

  // What publish-once must find: the first readable line with the id, by a
  // read of the whole log.
  std::optional<Event> first_logged(const std::string& id) {
    for (const auto& l : text::split(read_text(log()), "\n")) {
      std::optional<Json> rec = detail::parse_record(l);
      if (!rec || !rec->contains("event_id") || text_form((*rec)["event_id"]) != id) continue;
      try {
        return Event::from_dict(*rec);
      } catch (const InvalidArgument&) {
      }
    }
    return std::nullopt;
  }
  Event once(const std::string& id, const std::string& type = "job.failed") {
    Event e(type, "store");
    e.event_id = id;
    return publish_event_once(e);
  }
};

TEST_F(OnceIndexTest, RandomIdsAreLeftToTheLogEveryOtherIdIsIndexed) {
  EXPECT_FALSE(detail::indexed_id(""));
  EXPECT_FALSE(detail::indexed_id(new_record_id()));
  EXPECT_TRUE(detail::indexed_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_TRUE(detail::indexed_id("dispatch-orphan-recovery:j-1:failed"));
  EXPECT_TRUE(detail::indexed_id("0123456789abcdef0123456789abcde"));
}

TEST_F(OnceIndexTest, PublishOnceFindsWhatAFullReadFindsWhateverTheIndexHolds) {
  std::mt19937 rng(15);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("recovery:" + std::to_string(i));
  ids.push_back("needs \"escaping\"/é");
  ids.push_back(new_record_id());
  for (int round = 0; round < 300; ++round) {
    switch (rng() % 8) {
      case 0:  // plain events, some with an id that publish-once also uses
      case 1: {
        Event e("noise", "p");
        if (rng() % 3 == 0) e.event_id = ids[rng() % ids.size()];
        publish_event(e);
        break;
      }
      case 2:  // a line written by another program: other key order, escapes
        fs::append_synced(log(), "{\"event_id\": \"recovery:" + std::to_string(rng() % 50) +
                                     "\", \"seq\": 0, \"event_type\": \"x\\/y\", "
                                     "\"timestamp\": \"2026-01-01T00:00:00+00:00\"}\n");
        break;
      case 3:  // a torn line that looks like ours, then whatever comes next
        fs::append_synced(log(),
                          "{\"seq\": 1, \"event_id\": \"recovery:" + std::to_string(rng() % 40) +
                              "\", \"event_type\": ",
                          false);
        break;
      case 4:
        if (rng() % 4 == 0) stdfs::remove(index());
        if (rng() % 6 == 0) fs::append_synced(index(), "17 \"recovery:", false);
        break;
      default: {
        const std::string& id = ids[rng() % ids.size()];
        std::optional<Event> expected = first_logged(id);
        Event got = once(id, "round-" + std::to_string(round));
        if (expected) {
          EXPECT_EQ(got, *expected) << id << " round " << round;
        } else {
          EXPECT_EQ(got.event_type, "round-" + std::to_string(round)) << id;
          EXPECT_EQ(first_logged(id), got) << id;
        }
      }
    }
  }
}

TEST_F(OnceIndexTest, AnIndexForAnotherOrAShorterLogIsRebuilt) {
  Event first = once("recovery:a");
  EXPECT_EQ(once("recovery:a"), first);
  EXPECT_TRUE(stdfs::exists(index()));
  std::string saved = read_text(log());
  // The log replaced by a copy without the event: another file.
  publish_event(Event("noise", "p"));
  stdfs::remove(log());
  write_text(log(), "");
  EXPECT_NE(once("recovery:a").seq, first.seq);
  // The same file cut shorter than the index has read.
  std::string now = read_text(log());
  for (int i = 0; i < 5; ++i) publish_event(Event("noise", "p"));
  once("recovery:b");
  fs::Fd fd(::open(log().c_str(), O_WRONLY | O_TRUNC));
  ASSERT_TRUE(fd);
  fs::write_all(fd.get(), now);
  fd.reset();
  Event b = once("recovery:b");
  EXPECT_EQ(first_logged("recovery:b"), b);
  // Rewritten in place to the same length with other content.
  std::string other = read_text(log());
  std::string swapped = saved.substr(0, std::min(saved.size(), other.size()));
  swapped.resize(other.size(), '\n');
  fd.reset(::open(log().c_str(), O_WRONLY | O_TRUNC));
  fs::write_all(fd.get(), swapped);
  fd.reset();
  for (const char* id : {"recovery:b", "recovery:a"}) {
    Event got = once(id);
    EXPECT_EQ(first_logged(id), got) << id;
  }
}

// A log rotated by copy and truncate (the same file, so the same inode) and
// grown back to exactly the length the index had read, ending with a line
// like the one it ended with: an id published meanwhile without publish-once
// is still found, so publish-once never writes it a second time.
TEST_F(OnceIndexTest, ALogRotatedInPlaceAndGrownBackToTheIndexedLengthIsReadAgain) {
  once("recovery:a");
  publish_event(Event("noise", "p", Json{{"pad", ""}}));
  once("recovery:b");
  publish_event(Event("noise", "p", Json{{"pad", ""}}));
  EXPECT_EQ(once("recovery:b").event_id, "recovery:b");  // the index now covers the whole log
  const std::uintmax_t indexed = stdfs::file_size(log());
  ASSERT_EQ(::truncate(log().c_str(), 0), 0);
  Event stable("noise", "p");
  stable.event_id = "recovery:c";
  publish_event(stable);
  for (int step = 0; step < 40 && stdfs::file_size(log()) < indexed; ++step) {
    const std::uintmax_t before = stdfs::file_size(log());
    publish_event(Event("noise", "p", Json{{"pad", ""}}));
    const std::uintmax_t empty = stdfs::file_size(log()) - before;
    const std::uintmax_t left = indexed - stdfs::file_size(log());
    if (left >= empty + 8 && left < 4 * empty) {
      publish_event(Event("noise", "p", Json{{"pad", std::string(left - empty, 'x')}}));
    }
  }
  ASSERT_EQ(stdfs::file_size(log()), indexed);
  const std::optional<Event> logged = first_logged("recovery:c");
  ASSERT_TRUE(logged);
  EXPECT_EQ(once("recovery:c"), *logged);
}

}  // namespace
}  // namespace kestrova::bus
