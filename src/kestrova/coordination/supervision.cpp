#include "kestrova/coordination/supervision.hpp"

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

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

// The oldest `limit` counted outcomes after `since` (all of them for 0) of
// the jobs `owns` accepts (every job's without it), found through the bus's
// outcome index: a cursor that nobody moves costs no read of the log behind
// it. With `later`, the filter is not known yet: the outcomes the job store
// holds are held in order until `limit` are there (enough were they all the
// owner's), then `later` gives the filter (none: the walk ends there).
std::vector<bus::Event> unread_after(std::int64_t since, std::int64_t limit,
                                     const JobFilter* owns = nullptr,
                                     const std::function<const JobFilter*()>& later = {}) {
  std::vector<bus::Event> out, held;
  JobStoreView store;
  bool known = !later;
  auto full = [&] { return limit > 0 && static_cast<std::int64_t>(out.size()) >= limit; };
  auto owned = [&](const bus::Event& event) {
    if (!owns) return true;
    const auto it = event.payload.find("job_id");
    return it != event.payload.end() && (*owns)(bus::text_form(*it));
  };
  // Takes the filter and passes what was held through it; false when the
  // walk is to end.
  auto learn = [&] {
    known = true;
    owns = later();
    if (!owns) return false;
    for (bus::Event& event : held) {
      if (full()) break;
      if (owned(event)) out.push_back(std::move(event));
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
      if (!learn()) return false;
    }
    if (owned(event) && store.holds(event)) out.push_back(std::move(event));
    return !full();
  });
  if (!known) learn();
  return out;
}

std::int64_t cursor_of(const std::string& consumer) {
  return storage::with_file_lock(kSupervisionInboxLock, std::nullopt, [&] {
    return inbox_detail::acked_through(inbox_detail::load_state(), consumer);
  });
}

Json listing(const std::string& consumer, std::int64_t cursor,
             const std::vector<bus::Event>& events, std::optional<bool> truncated) {
  Json out = Json::object();
  out["consumer"] = consumer;
  out["acked_through_seq"] = cursor;
  out["outcomes"] = Json::array();
  for (const bus::Event& e : events) out["outcomes"].push_back(project_outcome(e));
  out["count"] = events.size();
  if (truncated) out["truncated"] = *truncated;
  out["next_ack_seq"] = events.empty() ? Json(nullptr) : Json(events.back().seq);
  return out;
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
  // The owner's filter, handed over by `finish`; none given by the end of
  // the walk's first `max + 1` outcomes holds the walk there. An empty one
  // given by the destructor ends it.
  std::mutex mu;
  std::condition_variable given_cv;
  bool given = false;
  JobFilter owns;
  // The appends this process had begun when the reading began.
  std::uint64_t appends = 0;
  // What the walk found.
  struct Found {
    std::int64_t cursor = 0;
    std::vector<bus::Event> kept;
  };
  std::future<Found> done;

  const JobFilter* await_owner() {
    std::unique_lock lock(mu);
    given_cv.wait(lock, [&] { return given; });
    return owns ? &owns : nullptr;
  }

  Found read() {
    Found found;
    found.cursor = cursor_of(consumer);
    // One outcome past the limit tells whether the owner's list was cut.
    if (by_owner) {
      found.kept = unread_after(found.cursor, max + 1, nullptr, [this] { return await_owner(); });
    } else {
      found.kept = unread_after(found.cursor, max);
    }
    return found;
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
    r.done = std::async(std::launch::async, [&r] { return r.read(); });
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
      r.owns = nullptr;
    }
  }
  r.given_cv.notify_all();
  if (r.done.valid()) r.done.wait();
}

bool UnreadOutcomesAhead::stands() const {
  return bus::appends_begun_here() == reading_->appends;
}

Json UnreadOutcomesAhead::finish() {
  Reading& r = *reading_;
  if (r.by_owner) return finish([](std::string_view) { return true; });
  if (r.done.valid()) {
    Reading::Found found = r.done.get();
    if (stands()) {
      return listing(r.consumer, found.cursor, found.kept, std::nullopt);
    }
  }
  return list_unread_outcomes(r.agent_name, r.limit);
}

Json UnreadOutcomesAhead::finish(const std::function<bool(std::string_view job_id)>& owns) {
  Reading& r = *reading_;
  if (r.done.valid()) {
    {
      std::lock_guard lock(r.mu);
      r.given = true;
      r.owns = owns;
    }
    r.given_cv.notify_all();
    Reading::Found found = r.done.get();
    if (stands()) {
      const bool truncated = static_cast<std::int64_t>(found.kept.size()) > r.max;
      if (truncated) found.kept.erase(found.kept.begin() + r.max, found.kept.end());
      return listing(r.consumer, found.cursor, found.kept, truncated);
    }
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
