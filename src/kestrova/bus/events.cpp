#include "kestrova/bus/events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/log_file.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::bus {

namespace stdfs = std::filesystem;
using detail::LogFile;

namespace detail {
// Creates the directory that holds `file_path`, with any missing ancestor.
void ensure_parent_dir(const stdfs::path& file_path) {
  stdfs::path parent = file_path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw_os_error(ec.value(), parent.string());
}
}  // namespace detail

namespace {

// The sidecar's number when it holds a non-negative ASCII integer.
std::optional<std::int64_t> read_sidecar(const stdfs::path& seq_file) {
  std::optional<std::string> text;
  try {
    text = fs::read_file_if_exists(seq_file);
  } catch (const OsError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  if (std::any_of(text->begin(), text->end(), [](char c) { return (c & 0x80) != 0; })) {
    return std::nullopt;
  }
  auto value = numbers::try_parse_int(*text);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

std::optional<LogFile> open_quietly(const stdfs::path& path) {
  try {
    return LogFile::open(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

// Texts that some JSON writer might escape cannot be found by their raw bytes.
bool searchable_raw(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '/';
  });
}

// The number after `seq`. A sidecar or log edited from outside can hold the
// largest number there is; refusing beats wrapping around to a number that
// sorts before every event already logged.
std::int64_t following(std::int64_t seq) {
  if (seq == std::numeric_limits<std::int64_t>::max()) {
    throw RuntimeError("Event sequence numbers are exhausted at " + std::to_string(seq));
  }
  return seq + 1;
}

// Removes the sidecar's temporary file on every way out.
struct TempRemover {
  stdfs::path path;
  ~TempRemover() { ::unlink(path.c_str()); }
};

}  // namespace

EventBus::EventBus(std::optional<stdfs::path> events_file,
                   std::optional<stdfs::path> subscriptions_file)
    : events_file_(std::move(events_file)), subscriptions_file_(std::move(subscriptions_file)) {}

stdfs::path EventBus::events_file() const {
  return events_file_ ? *events_file_ : config::settings().events_file;
}

stdfs::path EventBus::subscriptions_file() const {
  return subscriptions_file_ ? *subscriptions_file_ : config::settings().subscriptions_file;
}

stdfs::path EventBus::seq_file() const {
  stdfs::path log = events_file();
  return log.parent_path() / (log.filename().string() + ".seq");
}

std::int64_t EventBus::scan_max_seq() const {
  std::optional<LogFile> log = open_quietly(events_file());
  if (!log) return 0;
  std::int64_t best = 0;
  log->for_each_line(0, [&](std::string_view line, std::uint64_t) {
    if (auto rec = detail::parse_record(line)) {
      if (auto seq = detail::record_seq(*rec)) best = std::max(best, *seq);
    }
    return true;
  });
  return best;
}

std::int64_t EventBus::next_seq() const {
  std::optional<std::int64_t> reserved = read_sidecar(seq_file());
  std::int64_t next = following(reserved ? *reserved : scan_max_seq());
  // A sidecar copied in from elsewhere or restored from a backup can lag the
  // log; the log's own last number then decides, so no number is reused.
  if (reserved) {
    if (std::optional<LogFile> log = open_quietly(events_file())) {
      next = std::max(next, following(log->last_seq()));
    }
  }
  return next;
}

void EventBus::reserve_seq(std::int64_t seq) const {
  stdfs::path sidecar = seq_file();
  TempRemover temp{sidecar.parent_path() /
                   ("." + sidecar.filename().string() + "." + std::to_string(::getpid()) + ".tmp")};
  {
    fs::Fd fd(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw_os_error(errno, temp.path.string());
    fs::write_all(fd.get(), std::to_string(seq) + "\n");
    if (::fsync(fd.get()) != 0) throw_os_error(errno, temp.path.string());
    if (::close(fd.release()) != 0) throw_os_error(errno, temp.path.string());
  }
  fs::chmod_quiet(temp.path, 0600);
  fsutil::replace_with_retry(temp.path, sidecar);
  fs::chmod_quiet(sidecar, 0600);
}

Event& EventBus::append_locked(Event& event) const {
  // The number is made durable before the line that carries it: a crash
  // between the two leaves a gap, never a number handed out twice.
  std::int64_t seq = next_seq();
  reserve_seq(seq);
  event.seq = seq;
  if (event.timestamp.empty()) event.timestamp = utc_now_iso();
  std::string line = json::dump(event.to_dict(), json::jsonl()) + "\n";
  fs::append_synced(events_file(), line, /*repair_torn_line=*/true);
  return event;
}

Event& EventBus::publish_event(Event& event) const {
  detail::ensure_parent_dir(events_file());
  storage::FileLock lock = storage::file_lock(kEventsLock, std::nullopt);
  append_locked(event);
  lock.release();
  return event;
}

Event EventBus::publish_event(Event&& event) const {
  publish_event(event);
  return std::move(event);
}

std::optional<Event> EventBus::find_logged(const std::string& event_id) const {
  std::optional<LogFile> log = LogFile::open(events_file());
  if (!log) return std::nullopt;
  std::optional<Event> found;
  auto check = [&](std::string_view line) {
    std::optional<json::Json> rec = detail::parse_record(line);
    if (!rec || !rec->contains("event_id") || text_form((*rec)["event_id"]) != event_id) {
      return true;
    }
    try {
      found = Event::from_dict(*rec);
      return false;
    } catch (const InvalidArgument&) {
      return true;  // unreadable as an event: the scan goes on
    }
  };
  // Only lines holding the id's bytes can match, so most lines are never parsed.
  if (searchable_raw(event_id)) {
    log->for_each_line_containing(event_id, check);
  } else {
    log->for_each_line(0, [&](std::string_view line, std::uint64_t) { return check(line); });
  }
  return found;
}

Event EventBus::publish_event_once(Event& event) const {
  detail::ensure_parent_dir(events_file());
  storage::FileLock lock = storage::file_lock(kEventsLock, std::nullopt);
  std::optional<Event> logged = find_logged(event.event_id);
  if (!logged) append_locked(event);
  lock.release();
  return logged ? *std::move(logged) : event;
}

Event EventBus::publish_event_once(Event&& event) const {
  return publish_event_once(event);
}

std::vector<Event> EventBus::poll_events(std::int64_t since_seq,
                                         const std::optional<std::vector<TypeText>>& event_types,
                                         std::int64_t limit,
                                         const std::optional<std::string>& agent_name) const {
  std::optional<LogFile> log = open_quietly(events_file());
  if (!log) return {};

  std::optional<std::set<std::string>> filter;
  if (event_types && !event_types->empty()) {
    filter.emplace();
    for (const auto& t : *event_types) filter->insert(t.value);
  } else if (agent_name && !agent_name->empty()) {
    std::optional<json::Json> stored = get_subscription(*agent_name);
    if (stored && stored->is_array() && !stored->empty()) {
      filter.emplace();
      for (const auto& t : *stored) filter->insert(text_form(t));
    }
  }

  std::vector<Event> events;
  // Numbers rise through the file, so the cursor's place is found by a binary
  // search; only lines after it are parsed, and reading stops at the limit.
  log->for_each_line(log->start_after(since_seq), [&](std::string_view line, std::uint64_t) {
    std::optional<json::Json> rec = detail::parse_record(line);
    if (!rec) return true;
    std::optional<std::int64_t> seq = detail::record_seq(*rec);
    if (!seq || *seq <= since_seq) return true;
    if (filter) {
      std::string type = rec->contains("event_type") ? text_form((*rec)["event_type"]) : "";
      if (!filter->contains(type)) return true;
    }
    try {
      events.push_back(Event::from_dict(*rec));
    } catch (const InvalidArgument&) {
      return true;
    }
    return limit <= 0 || static_cast<std::int64_t>(events.size()) < limit;
  });
  return events;
}

const EventBus& default_bus() {
  static const EventBus bus;
  return bus;
}

Event& publish_event(Event& event) {
  return default_bus().publish_event(event);
}
Event publish_event(Event&& event) {
  return default_bus().publish_event(std::move(event));
}
Event publish_event_once(Event& event) {
  return default_bus().publish_event_once(event);
}
Event publish_event_once(Event&& event) {
  return default_bus().publish_event_once(std::move(event));
}
std::vector<Event> poll_events(std::int64_t since_seq,
                               const std::optional<std::vector<TypeText>>& event_types,
                               std::int64_t limit, const std::optional<std::string>& agent_name) {
  return default_bus().poll_events(since_seq, event_types, limit, agent_name);
}
json::Json subscribe(const std::string& agent_name,
                     const std::optional<std::vector<TypeText>>& event_types) {
  return default_bus().subscribe(agent_name, event_types);
}

}  // namespace kestrova::bus
