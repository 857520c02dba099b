// The once-id index beside the event log: where each event id that a caller
// may publish once first appears, so publish-once reads a few lines, not the log.
// It is tied to the log's content and checks itself as every index beside
// the log does (log_index.hpp); each entry it names is read again and
// compared, so an entry can only make publish-once read a line too many.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/bus/log_file.hpp"

namespace kestrova::bus::detail {

// Whether the index keeps the lines of event id `id`: every id except the
// empty one and the random 32-hex form events get by default (publish-once of
// such an id reads the log itself).
bool indexed_id(std::string_view id);

// The starts of the lines of `log` whose event id may be `event_id` (in its
// text form), in file order; every such readable line is among them. The
// index at `index_path` is first brought up to date with the log: lines
// appended since its last use are read, and it is rebuilt when missing,
// unreadable, damaged, made for another log or ahead of the log. Call with
// the events lock held.
std::vector<std::uint64_t> once_id_lines(const std::filesystem::path& index_path,
                                         const LogFile& log, const std::string& event_id);

}  // namespace kestrova::bus::detail
