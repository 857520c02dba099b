#include "kestrova/bus/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/log_file.hpp"
#include "kestrova/bus/once_index.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/group_sync.hpp"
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

// The number a sidecar's text holds when it is a non-negative ASCII integer.
std::optional<std::int64_t> sidecar_number(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    return std::nullopt;
  }
  auto value = numbers::try_parse_int(text);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// A number takes a few bytes: a longer text holds none, so no more is read,
// whatever size a damaged or sparse file claims.
constexpr std::size_t kSidecarReadBound = 4096;

// The sidecar's number when it holds a non-negative ASCII integer.
std::optional<std::int64_t> read_sidecar(const stdfs::path& seq_file) {
  std::optional<fs::KeptFile> kept;
  try {
    kept = fs::read_kept_file(seq_file, kSidecarReadBound);
  } catch (const OsError&) {
    return std::nullopt;
  }
  if (!kept) return std::nullopt;
  return sidecar_number(kept->bytes);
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

// Whether every line whose event type has the text form `type` holds `type`'s
// own bytes, so lines without them can be passed over unparsed. A number, a
// null, a boolean, a list or an object stored as the type is written in
// another form than its text form, so texts that could be one are searched
// the slow way.
bool type_found_raw(const std::string& type) {
  if (!searchable_raw(type)) return false;
  if (type == "None" || type == "True" || type == "False") return false;
  if (type.front() == '[' || type.front() == '{') return false;
  return !numbers::try_parse_float(type);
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

// Nesting depth of a JSON value: a scalar is 0, an empty container 1.
int nesting_depth(const json::Json& value, int limit) {
  if (!value.is_structured() || limit < 0) return 0;
  int deepest = 0;
  for (const json::Json& child : value) {
    deepest = std::max(deepest, nesting_depth(child, limit - 1));
    if (deepest >= limit) break;  // deep enough to refuse; no need to go on
  }
  return deepest + 1;
}

// The event's log line with its number left to fill in: everything after
// `{"seq": ` with the number still to come. Built before the lock is taken, so
// that the hold covers only the numbering and the write.
constexpr std::string_view kSeqHead = "{\"seq\": ";

std::string line_tail(const Event& event, const std::string& timestamp) {
  json::Json d = event.to_dict();
  d["seq"] = 0;
  d["timestamp"] = timestamp;
  std::string line = json::dump(d, json::jsonl());
  const std::string head = std::string(kSeqHead) + "0";
  if (!line.starts_with(head)) throw RuntimeError("An event's JSON form must begin with its seq");
  return line.substr(head.size()) + "\n";
}

}  // namespace

void check_payload_bounds(const json::Json& payload) {
  if (nesting_depth(payload, kMaxPayloadDepth + 1) > kMaxPayloadDepth) {
    throw InvalidArgument("Event payload is nested more than " + std::to_string(kMaxPayloadDepth) +
                          " levels deep; flatten it.");
  }
  std::size_t size = json::dump(payload, json::jsonl()).size();
  if (size > kMaxPayloadBytes) {
    throw InvalidArgument("Event payload is " + std::to_string(size) +
                          " bytes of JSON text; the limit is " + std::to_string(kMaxPayloadBytes) +
                          " bytes. Store large content in a file and publish its path.");
  }
}

EventBus::EventBus(std::optional<stdfs::path> events_file,
                   std::optional<stdfs::path> subscriptions_file)
    : events_file_(std::move(events_file)), subscriptions_file_(std::move(subscriptions_file)) {}

stdfs::path EventBus::events_file() const {
  return events_file_ ? *events_file_ : config::settings().events_file;
}

stdfs::path EventBus::subscriptions_file() const {
  return subscriptions_file_ ? *subscriptions_file_ : config::settings().subscriptions_file;
}

stdfs::path EventBus::once_index_file() const {
  stdfs::path log = events_file();
  return log.parent_path() / (log.filename().string() + ".once-index");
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

namespace {

// The sidecar of the number last reserved, rewritten in place: one write of a
// few bytes, where a temporary file and a rename would put two journalled
// changes of the home's directory inside every hold of the lock. Numbers only
// grow, so the new text covers the old number and a cut drops whatever else
// the old text held. Killed between the write and the cut, the sidecar holds
// the new number followed by that leftover: it reads as the new number when
// the leftover was blanks, as none (so the log decides) otherwise; the line
// that carries the number was not written yet either way.
//
// A link, a file with a second name or anything but a regular file at the
// sidecar's path is never written through: it is replaced by a new file
// through a rename.
class Sidecar {
 public:
  explicit Sidecar(stdfs::path path) : path_(std::move(path)) {
    fs::Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      number_ = read_sidecar(path_);  // a link, or a file we may not write
      return;
    }
    if (!S_ISREG(st.st_mode)) return;  // a pipe or a device holds no number
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string text(std::min(size, kSidecarReadBound), '\0');
    try {
      text.resize(fs::read_at(fd.get(), text.data(), text.size(), 0, path_));
    } catch (const OsError&) {
      text.clear();
    }
    number_ = sidecar_number(text);
    if (st.st_nlink != 1) return;  // its other name must not change with it
    if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
    size_ = size;
    fd_ = std::move(fd);
  }

  // The number last reserved, none when the sidecar holds no usable one.
  std::optional<std::int64_t> number() const { return number_; }

  // Records `seq` as reserved; an error is thrown before the line is written.
  void reserve(std::int64_t seq) {
    const std::string text = std::to_string(seq) + "\n";
    if (!fd_) return replace(text);
    ssize_t n = ::pwrite(fd_.get(), text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size())) {
      throw_os_error(n < 0 ? errno : EIO, path_.string());
    }
    if (size_ > text.size() && ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) {
      throw_os_error(errno, path_.string());
    }
    size_ = text.size();
  }

 private:
  // Writes `text` to a new file and renames it over whatever is at the path;
  // not forced to disk, as the in-place write is not.
  void replace(const std::string& text) const {
    storage::atomic_private_write(path_, text, 0600, /*sync=*/false);
  }

  stdfs::path path_;
  fs::Fd fd_;
  std::size_t size_ = 0;
  std::optional<std::int64_t> number_;
};

}  // namespace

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

namespace {
std::atomic<std::uint64_t> appends_begun{0};
}  // namespace

std::uint64_t appends_begun_here() noexcept {
  return appends_begun.load();
}

fs::Fd EventBus::append_locked(Event& event, const std::string& tail) const {
  appends_begun.fetch_add(1);
  // The log is opened first, so that a link in its place is refused before a
  // number is spent; its last number is read through the same descriptor.
  fs::Fd log = fs::open_for_append(events_file(), /*repair_torn_line=*/true);
  Sidecar sidecar(seq_file());
  std::optional<std::int64_t> reserved = sidecar.number();
  std::int64_t seq = following(reserved ? *reserved : scan_max_seq());
  // A sidecar copied in from elsewhere, restored from a backup or left behind
  // by a crash can lag the log; the log's own last number then decides.
  if (reserved) seq = std::max(seq, following(LogFile::over(log.get(), events_file()).last_seq()));
  // Not forced to disk: a sidecar that a crash leaves behind the log is raised
  // above the log's last number here, so no number repeats. It is recorded
  // before the line that carries it: a crash between the two leaves a gap,
  // never a number handed out twice.
  sidecar.reserve(seq);
  event.seq = seq;
  std::string line = std::string(kSeqHead) + std::to_string(seq) + tail;
  fs::append_to(log.get(), line, /*repair_torn_line=*/true, events_file());
  return log;
}

namespace {

// Forces the log to disk when a caller's step between the append and the sync
// fails: the line is in the log, and a line in the log is on disk before the
// publisher answers, whatever the answer.
struct SyncWhenUnwinding {
  fs::Fd& log;
  int pending = std::uncaught_exceptions();
  ~SyncWhenUnwinding() {
    if (std::uncaught_exceptions() > pending && log) ::fsync(log.get());
  }
};

}  // namespace

Event& EventBus::publish_event(Event& event,
                               const std::function<void(const Event&)>& before_sync) const {
  check_payload_bounds(event.payload);
  detail::ensure_parent_dir(events_file());
  std::string timestamp = event.timestamp.empty() ? utc_now_iso() : event.timestamp;
  std::string tail = line_tail(event, timestamp);
  fs::Fd log;
  {
    storage::FileLock lock = storage::file_lock(kEventsLock, std::nullopt);
    log = append_locked(event, tail);
    lock.release();
  }
  // The order of lines is fixed by the write under the lock; forcing them to
  // disk can wait until the lock is free, and a sync by any publisher flushes
  // the lines of the others too.
  event.timestamp = timestamp;
  if (before_sync) {
    SyncWhenUnwinding guard{log};
    before_sync(event);
  }
  storage::sync_appended(log, events_file());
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
  // Stable ids are looked up in the index beside the log, which names the few
  // lines that may hold them; the checks above still decide.
  if (detail::indexed_id(event_id)) {
    for (std::uint64_t start : detail::once_id_lines(once_index_file(), *log, event_id)) {
      if (!check(log->line_at(start))) break;
    }
    return found;
  }
  // Only lines holding the id's bytes can match, so most lines are never parsed.
  if (searchable_raw(event_id)) {
    log->for_each_line_containing(event_id, check);
  } else {
    log->for_each_line(0, [&](std::string_view line, std::uint64_t) { return check(line); });
  }
  return found;
}

Event EventBus::publish_event_once(Event& event) const {
  check_payload_bounds(event.payload);
  detail::ensure_parent_dir(events_file());
  std::string timestamp = event.timestamp.empty() ? utc_now_iso() : event.timestamp;
  std::string tail = line_tail(event, timestamp);
  fs::Fd log;
  std::optional<Event> logged;
  {
    storage::FileLock lock = storage::file_lock(kEventsLock, std::nullopt);
    logged = find_logged(event.event_id);
    if (!logged) log = append_locked(event, tail);
    lock.release();
  }
  if (logged) return *std::move(logged);
  event.timestamp = timestamp;
  storage::sync_appended(log, events_file());
  return event;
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
  auto visit = [&](std::string_view line, std::uint64_t) {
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
  };
  // Numbers rise through the file, so the cursor's place is found by a binary
  // search; only lines after it are parsed, and reading stops at the limit.
  std::uint64_t from = log->start_after(since_seq);
  // A filtered poll parses only the lines that hold one of the wanted types'
  // bytes: a subscriber whose types are rare skips the rest of the log unread.
  if (filter && std::all_of(filter->begin(), filter->end(), type_found_raw)) {
    std::vector<std::string> needles(filter->begin(), filter->end());
    // A \u escape can spell any character, so lines holding one are parsed too.
    needles.emplace_back("\\u");
    log->for_each_line_containing_any(from, needles, visit);
  } else {
    log->for_each_line(from, visit);
  }
  return events;
}

const EventBus& default_bus() {
  static const EventBus bus;
  return bus;
}

Event& publish_event(Event& event, const std::function<void(const Event&)>& before_sync) {
  return default_bus().publish_event(event, before_sync);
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
