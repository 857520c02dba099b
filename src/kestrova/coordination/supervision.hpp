// The supervision inbox: each consumer's unread terminal job outcomes, read from
// the event log after that consumer's durable cursor in supervision-inbox.json.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"

namespace kestrova::coordination {

using json::Json;

// The lock that serialises cursor reads and acknowledgements.
inline constexpr const char* kSupervisionInboxLock = "supervision-inbox";

// The oldest `limit` unread outcomes of the consumer `agent_name`:
// {consumer, acked_through_seq, outcomes, count, next_ack_seq}. Only events of a
// terminal type whose `job_id` names a job in the job store count. Never writes.
Json list_unread_outcomes(const Json& agent_name, const Json& limit = 50);

// The same, restricted to outcomes of the jobs whose ids `owns` accepts;
// filtered before the cut:
// {consumer, acked_through_seq, outcomes, count, truncated, next_ack_seq}.
Json list_unread_outcomes_for_jobs(const Json& agent_name,
                                   const std::function<bool(std::string_view job_id)>& owns,
                                   const Json& limit = 50);

// The unread outcomes of one consumer read ahead on a thread of their own
// while the caller does what its answer must come after: the reconciliation
// or listing that may publish outcomes, the listing that tells which jobs are
// the owner's. `finish` gives what `list_unread_outcomes` (or, with `owns`,
// `list_unread_outcomes_for_jobs`) would give when called then: what was read
// ahead stands unless this process has appended to a log since it began (the
// work it waited for may have published an outcome), else it is read again.
// What other processes append meanwhile may as well have come after.
// Any failure of the read is thrown by `finish`; the consumer's name and the
// limit are checked at once. With no thread to spare, `finish` reads.
class UnreadOutcomesAhead {
 public:
  // `by_owner` when `finish` will be given the owner's jobs.
  UnreadOutcomesAhead(const Json& agent_name, const Json& limit = 50, bool by_owner = false);
  ~UnreadOutcomesAhead();
  UnreadOutcomesAhead(const UnreadOutcomesAhead&) = delete;
  UnreadOutcomesAhead& operator=(const UnreadOutcomesAhead&) = delete;

  // Whether what was read ahead stands: this process has begun no append
  // since the read began.
  bool stands() const;
  // Whether the walk holds all it may before it knows whose outcomes count,
  // and waits for the filter.
  bool waits_for_filter() const;
  // The outcomes of every job.
  Json finish();
  // The outcomes of the jobs `owns` accepts, filtered before the cut. What
  // the waiting walk holds answers at once when it is enough: every outcome
  // there is, or one past the limit all the owner's.
  Json finish(const std::function<bool(std::string_view job_id)>& owns);

 private:
  struct Reading;
  std::unique_ptr<Reading> reading_;
};

// Moves the consumer's cursor to `through_seq`, which must be the seq of one of
// its unread outcomes (or at most the cursor, which changes nothing):
// {consumer, acked_through_seq, changed}.
Json acknowledge_outcomes(const Json& agent_name, const Json& through_seq);

namespace inbox_detail {

// `<home>/supervision-inbox.json`.
std::filesystem::path state_path();
// The stored state, or {version: 1, consumers: {}} for any file it cannot use.
Json load_state();
// The consumer's cursor: a non-negative integer entry, else 0.
std::int64_t acked_through(const Json& state, const std::string& consumer);

}  // namespace inbox_detail

}  // namespace kestrova::coordination
