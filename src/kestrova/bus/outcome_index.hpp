// The outcome index beside the event log: the number and line start of every
// terminal job event, so that unread outcomes are found without reading the
// log onwards from a cursor that nobody moves. What it trusts of the log and
// of its own file, and what makes it start over, is said in log_index.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kestrova/bus/log_file.hpp"

namespace kestrova::bus::detail {

// The lock under which the outcome index is changed (readers of an index that
// is up to date take none).
inline constexpr std::string_view kOutcomeIndexLock = "events-outcomes";

// One indexed line: its `seq` as the log holds it and where it starts.
struct OutcomeLine {
  std::int64_t seq = 0;
  std::uint64_t start = 0;
};

// The lines of `log` up to its last whole line whose event type is
// "job.completed", "job.failed" or "job.cancelled", in file order; every such
// readable line is among them. The index at `index_path` is first brought up
// to date with the log: lines appended since its last use are read, and it is
// rebuilt when missing, unusable, damaged, made for another log or ahead of
// the log, and written whole when its coverage lines outgrow its entries.
// Needs no lock of the log.
std::vector<OutcomeLine> outcome_lines(const std::filesystem::path& index_path, const LogFile& log);

// Removes the index at `index_path` (under its lock), for a reader that found
// it naming a line that is not the outcome it names; the next reader
// rebuilds it. A lock time-out leaves it.
void drop_outcome_index(const std::filesystem::path& index_path) noexcept;

}  // namespace kestrova::bus::detail
