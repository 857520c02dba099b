// The offline fact queue: facts wait in `offline_queue.jsonl`, are claimed into
// spool files, given back or quarantined in `dead_letter.jsonl`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::storage {

inline constexpr std::string_view kQueueLock = "queue";
// The most the offline queue or one of its spool files may hold when read
// whole: a long offline stretch of facts, each far below a batch; a file
// grown past it by a fault is refused before it is read.
inline constexpr std::uint64_t kMaxQueueFileBytes = std::uint64_t{256} << 20;

// The result of a claim: the spool id ("" when no spool was made), the parsed
// lines of the spool in file order and the number of lines it quarantined.
struct ClaimResult {
  std::string spool_id;
  std::vector<json::Json> facts;
  int malformed_count = 0;
};

// Appends `fact` to the queue under the queue lock (queue time-out).
void enqueue_fact(const json::Json& fact);

// The parsed lines of the queue, in file order; blank, unparseable and
// non-UTF-8 lines are skipped. Takes no lock and changes no file.
std::vector<json::Json> read_queue();

// Moves the whole queue into a new spool `spools/spool-<id>.jsonl` by one
// rename, leaves an empty queue and returns the spool's parsed lines. A line
// that is not JSON (or not UTF-8) is quarantined as {timestamp, "malformed_json",
// raw_record}. The spool stays until `requeue_failed_facts` for its id.
ClaimResult claim_offline_queue();

// Appends `dead_letter` to the dead-letter file, then `failed` to the end of
// the queue, then deletes the spool of `spool_id` (none when empty; a missing
// one is no error).
void requeue_failed_facts(std::string_view spool_id, const std::vector<json::Json>& failed,
                          const std::vector<json::Json>& dead_letter);

// Returns every parseable line of every `spool-*.jsonl` spool to the end of the
// queue (one run per spool), quarantines its malformed lines and deletes it. A
// spool that fails on an OsError (lock time-out included) stays for a later pass.
void recover_orphan_spools();

// The quarantine record of a malformed raw line.
json::Json quarantine_record(std::string_view raw_line);

}  // namespace kestrova::storage
