// The outcome index beside the event log: the number and line start of every
// terminal job event, so that unread outcomes are found without reading the
// log onwards from a cursor that nobody moves.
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
// rebuilt when missing, unreadable, made for another log file or ahead of the
// log. Needs no lock of the log.
std::vector<OutcomeLine> outcome_lines(const std::filesystem::path& index_path, const LogFile& log);

}  // namespace kestrova::bus::detail
