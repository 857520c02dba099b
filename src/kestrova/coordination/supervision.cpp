#include "kestrova/coordination/supervision.hpp"

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrova/base/beside.hpp"
#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/bus/bus.hpp"
#include "kestrova/config.hpp"
#include "kestrova/coordination/records.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::coordination {

namespace {

constexpr std::array<const char*, 9> kPayloadFields = {
    "job_id",    "status", "agent", "execution_mode", "exit_code",
    "timed_out", "model",  "write", "recovery_reason"};

Json empty_state() {
  Json state = Json::object();
  state["version"] = 1;
  state["consumers"] = Json::object();
  return state;
}

// Job ids are one path component of letters, digits and hyphens; anything else
// cannot name a job directory.
bool is_job_id_form(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The job directories are read through the dispatch home path, so the inbox
// needs nothing of the dispatcher's code. Anything that can write the log could forge a terminal
// event; only the outcome of a job the job store holds is an outcome.
class JobStoreView {
 public:
  bool holds(const bus::Event& event) {
    const auto it = event.payload.find("job_id");
    if (it == event.payload.end() || !it->is_string()) return false;
    const std::string& id = it->get_ref<const std::string&>();
    if (!is_job_id_form(id)) return false;
    if (!jobs_) jobs_ = config::dispatch_home(config::environment()) / "jobs";
    return fs::is_real_file(*jobs_ / id / "meta.json");
  }

 private:
  std::optional<std::filesystem::path> jobs_;
};

Json project_outcome(const bus::Event& event) {
  Json out = Json::object();
  out["seq"] = event.seq;
  out["event_id"] = event.event_id;
  out["event_type"] = event.event_type;
  out["timestamp"] = event.timestamp;
  const Json& payload = event.payload;
  for (const char* field : kPayloadFields) {
    if (!payload.is_object() || !payload.contains(field)) {
      out[field] = nullptr;
      continue;
    }
    const Json& value = payload[field];
    if (value.is_array() || value.is_object()) continue;
    out[field] = value;
  }
  return out;
}

using JobFilter = std::function<bool(std::string_view job_id)>;

// Whether `owns` (every job's without it) accepts the outcome's job.
bool owned_by(const JobFilter* owns, const bus::Event& event) {
  if (!owns) return true;
  const auto it = event.payload.find("job_id");
  return it != event.payload.end() && (*owns)(bus::text_form(*it));
}

// With `later`, the walk learns the filter only once it has held what it may:
// `later` is given the held outcomes and whether the walk has met every
// outcome, and gives the filter (none: the walk ends there).
using LaterFilter = std::function<const JobFilter*(std::vector<bus::Event>& held, bool ended)>;

// The oldest `limit` counted outcomes after `since` (all of them for 0) of
// the jobs `owns` accepts (every job's without it), found through the bus's
// outcome index: a cursor that nobody moves costs no read of the log behind
// it. With `later`, the filter is not known yet: the outcomes the job store
// holds are held in order until `limit` are there (enough were they all the
// owner's), then `later` gives the filter.
std::vector<bus::Event> unread_after(std::int64_t since, std::int64_t limit,
                                     const JobFilter* owns = nullptr,
                                     const LaterFilter& later = {}) {
  std::vector<bus::Event> out, held;
  JobStoreView store;
  bool known = !later;
  auto full = [&] { return limit > 0 && static_cast<std::int64_t>(out.size()) >= limit; };
  // Takes the filter and passes what was held through it; false when the
  // walk is to end.
  auto learn = [&](bool ended) {
    known = true;
    owns = later(held, ended);
    if (!owns) return false;
    for (bus::Event& event : held) {
      if (full()) break;
      if (owned_by(owns, event)) out.push_back(std::move(event));
    }
    held.clear();
    return !full();
  };
  bus::default_bus().visit_outcome_events(since, [&](bus::Event& event) {
    if (!known) {
      if (limit <= 0 || static_cast<std::int64_t>(held.size()) < limit) {
        if (store.holds(event)) held.push_back(std::move(event));
        return true;
      }
      if (!learn(false)) return false;
    }
    if (owned_by(owns, event) && store.holds(event)) out.push_back(std::move(event));
    return !full();
  });
  if (!known) learn(true);
  return out;
}

// The consumer's cursor. Read without the inbox lock, so that the listings of
// many agents never wait on each other: the inbox file is only ever replaced
// whole by a rename, under the lock, so a read sees one stored version, the
// one a read under the lock at that moment would have seen.
std::int64_t cursor_of(const std::string& consumer) {
  // The home is made (or its fault named) as a read under the lock made it.
  config::settings().ensure_dirs();
  return inbox_detail::acked_through(inbox_detail::load_state(), consumer);
}

// An answer of outcomes already projected; `last_seq` is the last one's.
Json listing_of(const std::string& consumer, std::int64_t cursor, Json outcomes,
                std::optional<std::int64_t> last_seq, std::optional<bool> truncated) {
  Json out = Json::object();
  out["consumer"] = consumer;
  out["acked_through_seq"] = cursor;
  const std::size_t count = outcomes.size();
  out["outcomes"] = std::move(outcomes);
  out["count"] = count;
  if (truncated) out["truncated"] = *truncated;
  out["next_ack_seq"] = last_seq ? Json(*last_seq) : Json(nullptr);
  return out;
}

Json listing(const std::string& consumer, std::int64_t cursor,
             const std::vector<bus::Event>& events, std::optional<bool> truncated) {
  Json outcomes = Json::array();
  for (const bus::Event& e : events) outcomes.push_back(project_outcome(e));
  return listing_of(consumer, cursor, std::move(outcomes),
                    events.empty() ? std::nullopt : std::optional(events.back().seq), truncated);
}

}  // namespace

namespace inbox_detail {

std::filesystem::path state_path() {
  return config::settings().home / "supervision-inbox.json";
}

Json load_state() {
  const std::filesystem::path path = state_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return empty_state();
  std::optional<Json> parsed;
  try {
    // Bytes that are not UTF-8 count like any other unusable file.
    parsed = json::try_parse(fsutil::read_state_file(path).value_or(""));
  } catch (const OsError&) {
    return empty_state();
  }
  if (!parsed || !parsed->is_object()) return empty_state();
  const Json version = parsed->value("version", Json());
  if (!equals_one(version)) return empty_state();
  auto consumers = parsed->find("consumers");
  if (consumers == parsed->end() || !consumers->is_object()) return empty_state();
  Json state = Json::object();
  state["version"] = 1;
  state["consumers"] = *consumers;
  return state;
}

std::int64_t acked_through(const Json& state, const std::string& consumer) {
  const Json& consumers = state["consumers"];
  auto entry = consumers.find(consumer);
  if (entry == consumers.end() || !entry->is_object()) return 0;
  auto value = entry->find("acked_through_seq");
  if (value == entry->end() || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) {
    const std::uint64_t u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  const std::int64_t n = value->get<std::int64_t>();
  return n < 0 ? 0 : n;
}

}  // namespace inbox_detail

Json list_unread_outcomes(const Json& agent_name, const Json& limit) {
  const std::string consumer = validated_agent_name(agent_name);
  const std::int64_t max = validated_limit(limit);
  const std::int64_t cursor = cursor_of(consumer);
  return listing(consumer, cursor, unread_after(cursor, max), std::nullopt);
}

Json list_unread_outcomes_for_jobs(const Json& agent_name,
                                   const std::function<bool(std::string_view job_id)>& owns,
                                   const Json& limit) {
  const std::string consumer = validated_agent_name(agent_name);
  const std::int64_t max = validated_limit(limit);
  const std::int64_t cursor = cursor_of(consumer);
  // One outcome past the limit tells whether the list was cut.
  std::vector<bus::Event> kept = unread_after(cursor, max + 1, &owns);
  const bool truncated = static_cast<std::int64_t>(kept.size()) > max;
  if (truncated) kept.erase(kept.begin() + max, kept.end());
  return listing(consumer, cursor, kept, truncated);
}

struct UnreadOutcomesAhead::Reading {
  Json agent_name, limit;
  std::string consumer;
  std::int64_t max = 0;
  bool by_owner = false;
  // The consumer's cursor, read first.
  std::int64_t cursor = 0;
  // The owner's filter, handed over by `finish`; none given by the end of
  // the walk's first `max + 1` outcomes holds the walk there. An empty one
  // ends it: given by the destructor, or by a `finish` that made its answer
  // of what the walk held.
  std::mutex mu;
  std::condition_variable given_cv;
  bool given = false;
  JobFilter owns;
  // While the walk waits for the filter: what it holds, each outcome as the
  // answer gives it (made before the wait), and whether the walk met every
  // outcome.
  bool waiting = false;
  std::vector<bus::Event>* held = nullptr;
  std::vector<Json> projected;
  bool ended = false;
  // The appends this process had begun when the reading began.
  std::uint64_t appends = 0;
  // The answer the walk made.
  beside::Handle<Json> done;

  const JobFilter* await_owner(std::vector<bus::Event>& walked, bool walk_ended) {
    {
      std::lock_guard lock(mu);
      if (given) return owns ? &owns : nullptr;
    }
    std::vector<Json> made;
    made.reserve(walked.size());
    for (const bus::Event& event : walked) made.push_back(project_outcome(event));
    std::unique_lock lock(mu);
    if (!given) {
      waiting = true;
      held = &walked;
      projected = std::move(made);
      ended = walk_ended;
      given_cv.wait(lock, [&] { return given; });
      held = nullptr;
    }
    return owns ? &owns : nullptr;
  }

  // The answer made of what the waiting walk holds, with `mu` held: when
  // the walk met every outcome, or when every outcome it holds is the
  // owner's (it holds one past the limit). None when the walk must go on.
  std::optional<Json> answer_held(const JobFilter& filter) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < held->size(); ++i) {
      if (owned_by(&filter, (*held)[i])) {
        kept.push_back(i);
      } else if (!ended) {
        return std::nullopt;
      }
    }
    if (!ended && static_cast<std::int64_t>(kept.size()) <= max) return std::nullopt;
    const bool truncated = static_cast<std::int64_t>(kept.size()) > max;
    if (truncated) kept.resize(static_cast<std::size_t>(max));
    Json outcomes = Json::array();
    for (std::size_t i : kept) outcomes.push_back(std::move(projected[i]));
    return listing_of(consumer, cursor, std::move(outcomes),
                      kept.empty() ? std::nullopt : std::optional((*held)[kept.back()].seq),
                      truncated);
  }

  Json read() {
    cursor = cursor_of(consumer);
    if (!by_owner) return listing(consumer, cursor, unread_after(cursor, max), std::nullopt);
    // One outcome past the limit tells whether the owner's list was cut.
    std::vector<bus::Event> kept = unread_after(
        cursor, max + 1, nullptr, [this](std::vector<bus::Event>& walked, bool walk_ended) {
          return await_owner(walked, walk_ended);
        });
    const bool truncated = static_cast<std::int64_t>(kept.size()) > max;
    if (truncated) kept.erase(kept.begin() + max, kept.end());
    return listing(consumer, cursor, kept, truncated);
  }
};

UnreadOutcomesAhead::UnreadOutcomesAhead(const Json& agent_name, const Json& limit, bool by_owner)
    : reading_(std::make_unique<Reading>()) {
  Reading& r = *reading_;
  r.agent_name = agent_name;
  r.limit = limit;
  r.consumer = validated_agent_name(agent_name);
  r.max = validated_limit(limit);
  r.by_owner = by_owner;
  r.appends = bus::appends_begun_here();
  try {
    r.done = beside::run([&r] { return r.read(); });
  } catch (const std::system_error&) {
    // No thread to spare: `finish` reads.
  }
}

UnreadOutcomesAhead::~UnreadOutcomesAhead() {
  Reading& r = *reading_;
  {
    std::lock_guard lock(r.mu);
    if (!r.given) {
      r.given = true;
      r.waiting = false;
      r.owns = nullptr;
    }
  }
  r.given_cv.notify_all();
  if (r.done.valid()) r.done.wait();
}

bool UnreadOutcomesAhead::stands() const {
  return bus::appends_begun_here() == reading_->appends;
}

bool UnreadOutcomesAhead::waits_for_filter() const {
  std::lock_guard lock(reading_->mu);
  return reading_->waiting;
}

Json UnreadOutcomesAhead::finish() {
  Reading& r = *reading_;
  if (r.by_owner) return finish([](std::string_view) { return true; });
  if (r.done.valid()) {
    Json answer = r.done.get();
    if (stands()) return answer;
  }
  return list_unread_outcomes(r.agent_name, r.limit);
}

Json UnreadOutcomesAhead::finish(const std::function<bool(std::string_view job_id)>& owns) {
  Reading& r = *reading_;
  if (r.done.valid()) {
    // A walk that waits with all it needs is answered here, and let go
    // without waiting for it to wake: the caller's answer need not wait for
    // that thread to be run again.
    std::optional<Json> answer;
    {
      std::lock_guard lock(r.mu);
      if (r.waiting) answer = r.answer_held(owns);
      r.given = true;
      r.waiting = false;
      r.owns = answer ? nullptr : owns;
    }
    r.given_cv.notify_all();
    if (!answer) answer = r.done.get();
    if (stands()) return std::move(*answer);
  }
  return list_unread_outcomes_for_jobs(r.agent_name, owns, r.limit);
}

Json acknowledge_outcomes(const Json& agent_name, const Json& through_seq) {
  const std::string consumer = validated_agent_name(agent_name);
  if (!through_seq.is_number_integer() || !is_positive_integer(through_seq))
    throw InvalidArgument("through_seq must be a positive integer");
  const std::int64_t target =
      through_seq.is_number_unsigned() && through_seq.get<std::uint64_t>() > INT64_MAX
          ? INT64_MAX
          : through_seq.get<std::int64_t>();
  storage::FileLock lock = storage::file_lock(kSupervisionInboxLock);
  Json state = inbox_detail::load_state();
  const std::int64_t cursor = inbox_detail::acked_through(state, consumer);
  Json out = Json::object();
  out["consumer"] = consumer;
  if (target <= cursor) {
    out["acked_through_seq"] = cursor;
    out["changed"] = false;
    return out;
  }
  // Numbers rise along the log, so the first counted outcome after target - 1
  // is the one that carries target if any does.
  std::vector<bus::Event> next = unread_after(target - 1, 1);
  if (next.empty() || next.front().seq != target) {
    throw InvalidArgument("through_seq must identify an unread terminal job outcome");
  }
  Json entry = Json::object();
  entry["acked_through_seq"] = target;
  entry["updated_at"] = time::now_iso();
  state["consumers"][consumer] = std::move(entry);
  save_state_file(inbox_detail::state_path().string(), state);
  lock.release();
  out["acked_through_seq"] = target;
  out["changed"] = true;
  return out;
}

}  // namespace kestrova::coordination
