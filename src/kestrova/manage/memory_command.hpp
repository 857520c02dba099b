// `kestrova memory`: the memory store's statistics, sessions, pruning and
// semantic recall and consolidation from a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "kestrova/base/json.hpp"

namespace kestrova::manage {

// "96.0 KB", "1.0 MB": kilobytes with one decimal below 1024 KB, else megabytes.
std::string format_db_size(std::int64_t size_bytes);

// The text forms of the four inspection results, every line ending in "\n".
std::string format_memory_stats(const json::Json& report);
std::string format_memory_list(const json::Json& entries);
std::string format_memory_show(const json::Json& session);
std::string format_memory_prune(const json::Json& result);

}  // namespace kestrova::manage
