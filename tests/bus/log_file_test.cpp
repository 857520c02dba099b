// The log's line walks against a plain split of the same bytes: lines of
// every length around the read chunks and the event bound, with and without a
// last line feed. Each walk gives exactly the lines within the bound, at
// their starts, once each.
#include "kestrova/bus/log_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace kestrova::bus::detail {
namespace {

namespace stdfs = std::filesystem;

struct Line {
  std::string text;
  std::uint64_t start = 0;
  bool operator==(const Line&) const = default;
};

// A record line of exactly `length` bytes numbered `seq` (or junk of that
// length when it cannot hold one).
std::string record_of(std::int64_t seq, std::size_t length) {
  std::string head = R"({"seq": )" + std::to_string(seq) + R"(, "event_type": "t", "pad": ")";
  const std::string tail = "\"}";
  if (length < head.size() + tail.size()) return std::string(length, 'j');
  return head + std::string(length - head.size() - tail.size(), 'p') + tail;
}

std::vector<Line> split(const std::string& bytes) {
  std::vector<Line> out;
  std::size_t begin = 0;
  for (std::size_t nl; (nl = bytes.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    out.push_back({bytes.substr(begin, nl - begin), begin});
  }
  if (begin < bytes.size()) out.push_back({bytes.substr(begin), begin});
  return out;
}

TEST(LogFileLines, EveryWalkGivesTheLinesWithinTheBoundOnce) {
  testing::TempDirectory tmp;
  constexpr std::size_t kChunk = 256 * 1024;
  const std::vector<std::size_t> lengths = {
      0,  40, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk, kMaxLineBytes, 200, kMaxLineBytes + 1,
      60, 0};
  for (bool last_feed : {true, false}) {
    SCOPED_TRACE(last_feed ? "ending in a line feed" : "ending inside a line");
    std::string bytes;
    std::int64_t seq = 0;
    for (std::size_t length : lengths) bytes += record_of(++seq, length) + "\n";
    bytes += record_of(++seq, 70);
    bytes += std::string(last_feed ? "\n" : "");
    const stdfs::path path = testing::write_text(tmp / "log", bytes);
    std::optional<LogFile> log = LogFile::open(path);
    ASSERT_TRUE(log);

    std::vector<Line> expected;
    for (const Line& line : split(bytes)) {
      if (line.text.size() <= kMaxLineBytes) expected.push_back(line);
    }
    std::vector<Line> walked;
    log->for_each_line(0, [&](std::string_view text, std::uint64_t start) {
      walked.push_back({std::string(text), start});
      return true;
    });
    EXPECT_EQ(walked.size(), expected.size());
    EXPECT_TRUE(walked == expected);

    // From a line start, and up to a line end only.
    const Line& third = expected[2];
    const std::uint64_t end = expected[8].start;
    walked.clear();
    log->for_each_line(
        third.start,
        [&](std::string_view text, std::uint64_t start) {
          walked.push_back({std::string(text), start});
          return true;
        },
        end);
    const std::vector<Line> middle(expected.begin() + 2, expected.begin() + 8);
    EXPECT_TRUE(walked == middle) << walked.size();

    // The search gives the lines holding a needle; padding never matches.
    std::vector<Line> found;
    log->for_each_line_containing_any(0, {"\"t\"", "jjj"},
                                      [&](std::string_view text, std::uint64_t start) {
                                        found.push_back({std::string(text), start});
                                        return true;
                                      });
    std::vector<Line> holding;
    for (const Line& line : expected) {
      if (line.text.find("\"t\"") != std::string::npos ||
          line.text.find("jjj") != std::string::npos) {
        holding.push_back(line);
      }
    }
    EXPECT_EQ(found.size(), holding.size());
    EXPECT_TRUE(found == holding);

    // The last numbered line, the end of the last whole line, a cursor's place.
    EXPECT_EQ(log->last_seq(), seq);
    EXPECT_EQ(log->whole_end(0), last_feed ? bytes.size() : bytes.rfind('\n') + 1);
    for (std::int64_t since : {std::int64_t{3}, std::int64_t{8}, seq - 1}) {
      const std::uint64_t from = log->start_after(since);
      std::int64_t first = 0;
      log->for_each_line(from, [&](std::string_view text, std::uint64_t) {
        if (auto rec = parse_record(text)) {
          if (auto s = record_seq(*rec); s && *s > since) first = *s;
        }
        return first == 0;
      });
      EXPECT_EQ(first, since + 1 + (since == 8 ? 1 : 0)) << since;
    }
  }
}

}  // namespace
}  // namespace kestrova::bus::detail
