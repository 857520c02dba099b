#include "kestrova/bus/outcome_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/bus/log_index.hpp"
#include "kestrova/bus/models.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::bus {

namespace stdfs = std::filesystem;

namespace detail {

namespace {

constexpr std::string_view kHeader = "kestrova outcome index 2";
// A stretch of the log without outcomes shorter than this is read again by
// each reader rather than covered by a write of the index (the index would
// otherwise grow by a coverage line with every event).
constexpr std::uint64_t kLazySpan = 64 * 1024;

// The terminal events the index holds, up to its last verified coverage line.
struct Index {
  IndexRead read;
  std::vector<OutcomeLine> lines;
};

template <typename T>
bool read_number(std::string_view text, T& out) {
  const std::optional<T> n = numbers::parse_decimal<T>(text);
  if (n) out = *n;
  return n.has_value();
}

// The index as this process last read it. A long-running process (the
// dashboard, a server) asks for it on every page and every inbox call; a file
// that has not changed since is not read again. It trusts the index file's
// stamp, tagged with its last bytes (which end with the chain of everything
// before them): the index only grows by appends and is replaced whole by a
// rename, and each of these moves the stamp. A change of the stamp, or of the
// index's path, makes the next call read the file again.
struct Seen {
  std::string path;
  fs::FileStamp stamp;
  Index index;
};
constexpr std::size_t kTagBytes = 64;
// Never destroyed: a thread still answering while the process ends may use it.
auto* seen_mutex = new std::mutex;
auto* seen = new std::optional<Seen>;

std::string tail_tag(std::string_view bytes) {
  return std::string(bytes.substr(bytes.size() - std::min(bytes.size(), kTagBytes)));
}

Index parse(std::string_view text) {
  Index index;
  std::size_t kept = 0;  // entries up to the last verified coverage line
  index.read = read_index_text(
      text, kHeader,
      [&](std::string_view head, std::string_view rest) {
        OutcomeLine entry;
        if (!read_number(head, entry.seq) || !read_number(rest, entry.start)) return;
        // Starts rise through the file: anything else is no entry of this index.
        if (!index.lines.empty() && entry.start <= index.lines.back().start) return;
        index.lines.push_back(entry);
      },
      [&] { kept = index.lines.size(); });
  index.lines.resize(kept);
  return index;
}

// The kept index when the file at `path` is the one it was read from.
std::optional<Index> kept_index(const std::string& path) {
  std::optional<fs::Fd> fd = fs::open_regular_if_exists(path, O_RDONLY);
  if (!fd) return std::nullopt;
  fs::FileStamp now = fs::stamp_fd(fd->get());
  std::lock_guard<std::mutex> hold(*seen_mutex);
  if (!*seen || (*seen)->path != path) return std::nullopt;
  now.tag = (*seen)->stamp.tag;
  if (now != (*seen)->stamp) return std::nullopt;
  std::string tail(std::min<std::uint64_t>(now.size, kTagBytes), '\0');
  if (fs::read_at(fd->get(), tail.data(), tail.size(), now.size - tail.size()) != tail.size() ||
      tail != now.tag) {
    return std::nullopt;
  }
  return (*seen)->index;
}

// The index as the file holds it now (missing, unusable or unreadable: an
// empty one, which the caller rebuilds).
Index load(const stdfs::path& index_path, const LogFile& log) {
  const std::string path = index_path.string();
  try {
    if (std::optional<Index> kept = kept_index(path)) return *std::move(kept);
  } catch (const OsError&) {
  }
  std::optional<fs::KeptFile> file = read_index_file(index_path, log);
  if (!file) return Index{};
  Index index = parse(file->bytes);
  // Kept only when the bytes read are one version of the file: bytes
  // appended while it was read make the next reader read it again.
  if (file->steady) {
    file->stamp.tag = tail_tag(file->bytes);
    std::lock_guard<std::mutex> hold(*seen_mutex);
    *seen = Seen{path, std::move(file->stamp), index};
  }
  return index;
}

bool is_outcome_type(const json::Json& record) {
  auto it = record.find("event_type");
  if (it == record.end()) return false;
  const std::string type = text_form(*it);
  return type == type_value(EventType::JOB_COMPLETED) ||
         type == type_value(EventType::JOB_FAILED) || type == type_value(EventType::JOB_CANCELLED);
}

std::string entry_line(const OutcomeLine& line) {
  return std::to_string(line.seq) + " " + std::to_string(line.start) + "\n";
}

// The outcome lines starting in [from, to), appended to `found`; gives their
// entry lines.
std::string index_lines(const LogFile& log, std::uint64_t from, std::uint64_t to,
                        std::vector<OutcomeLine>& found) {
  std::string added;
  std::vector<std::string> needles = {std::string(type_value(EventType::JOB_COMPLETED)),
                                      std::string(type_value(EventType::JOB_FAILED)),
                                      std::string(type_value(EventType::JOB_CANCELLED))};
  // A \u escape can spell any character, so lines holding one are read too.
  needles.emplace_back("\\u");
  // Nothing past the last whole line is read: a torn tail of any length
  // costs nothing here.
  log.for_each_line_containing_any(
      from, needles,
      [&](std::string_view line, std::uint64_t start) {
        if (start >= to) return false;
        std::optional<json::Json> rec = parse_record(line);
        if (!rec || !is_outcome_type(*rec)) return true;
        std::optional<std::int64_t> seq = record_seq(*rec);
        if (!seq) return true;
        found.push_back(OutcomeLine{*seq, start});
        added += entry_line(found.back());
        return true;
      },
      to);
  return added;
}

// Where the index stands against `log`: from where the log is still to be
// read, and up to where it is whole.
struct Reach {
  bool current = false;
  std::uint64_t from = 0;
  std::uint64_t end = 0;
};

Reach reach_of(const Index& index, const LogFile& log) {
  Reach r;
  r.current = index.read.coverage.current_for(log);
  r.from = r.current ? index.read.coverage.covered : 0;
  r.end = log.whole_end(r.from);
  return r;
}

// Brings the index up to date under its lock and gives its lines.
std::vector<OutcomeLine> write_through(const stdfs::path& index_path, const LogFile& log) {
  // Two readers bringing it up to date at once would append the same entries.
  std::optional<storage::FileLock> lock;
  try {
    lock.emplace(storage::file_lock(kOutcomeIndexLock));
  } catch (const OsError&) {
  }
  Index index = load(index_path, log);
  const Reach r = reach_of(index, log);
  if (!r.current) index.lines.clear();
  if (r.current && r.end == r.from) return std::move(index.lines);
  const std::string added = index_lines(log, r.from, r.end, index.lines);
  // The index only saves reading: without its lock, this answer reads the
  // lines the index lacks and leaves the index as it is.
  if (!lock) return std::move(index.lines);
  if (!r.current || rewrite_due(index.read, added.size())) {
    std::string entries;
    for (const OutcomeLine& line : index.lines) entries += entry_line(line);
    save_index(index_path, batch_text(kHeader, Coverage{}, entries, log, r.end), true);
  } else {
    save_index(index_path, batch_text(kHeader, index.read.coverage, added, log, r.end), false);
  }
  return std::move(index.lines);
}

}  // namespace

void drop_outcome_index(const stdfs::path& index_path) noexcept {
  try {
    storage::FileLock lock = storage::file_lock(kOutcomeIndexLock);
    ::unlink(index_path.c_str());
  } catch (const OsError&) {
    // Left for a later reader to find stale again.
  }
}

std::vector<OutcomeLine> outcome_lines(const stdfs::path& index_path, const LogFile& log) {
  Index index = load(index_path, log);
  const Reach r = reach_of(index, log);
  if (r.current && r.end == r.from) return std::move(index.lines);
  if (r.current) {
    // A short stretch without outcomes is answered without the lock or a write.
    std::vector<OutcomeLine> found;
    if (r.end - r.from < kLazySpan && index_lines(log, r.from, r.end, found).empty()) {
      return std::move(index.lines);
    }
  }
  return write_through(index_path, log);
}

}  // namespace detail

stdfs::path EventBus::outcome_index_file() const {
  stdfs::path log = events_file();
  return log.parent_path() / (log.filename().string() + ".outcome-index");
}

void EventBus::visit_outcome_events(std::int64_t since_seq,
                                    const std::function<bool(Event&)>& visit) const {
  std::optional<detail::LogFile> log;
  try {
    log = detail::LogFile::open(events_file());
  } catch (const OsError&) {
    return;
  }
  if (!log) return;
  // The entries are few beside the log's lines, so they are walked whole.
  // Each line named is read again: one that is no longer the outcome the
  // entry names means the log was rewritten where the index cannot see. The
  // index is then dropped and made again from the log, and the walk goes on
  // over what it has not given yet, so no outcome behind the stale entry is
  // skipped (a caller acknowledges up to the last one it was given). A log
  // still moving under the second walk leaves the rebuild to the next reader.
  const stdfs::path index_path = outcome_index_file();
  // The lines the first walk gave, by where they start: the log did not move
  // under them, so the second walk gives every other outcome once.
  std::unordered_set<std::uint64_t> given;
  for (int walk = 0; walk < 2; ++walk) {
    bool stale = false;
    for (const detail::OutcomeLine& line : detail::outcome_lines(index_path, *log)) {
      if (line.seq <= since_seq || given.count(line.start) != 0) continue;
      std::optional<json::Json> rec = detail::parse_record(log->line_at(line.start));
      std::optional<std::int64_t> seq;
      if (rec && detail::is_outcome_type(*rec)) seq = detail::record_seq(*rec);
      if (!seq || *seq != line.seq ||
          (line.start > 0 && log->read_range(line.start - 1, 1) != "\n")) {
        stale = true;
        break;
      }
      given.insert(line.start);
      std::optional<Event> event;
      try {
        event = Event::from_dict(*rec);
      } catch (const InvalidArgument&) {
        continue;
      }
      if (!visit(*event)) return;
    }
    if (!stale) return;
    detail::drop_outcome_index(index_path);
  }
}

}  // namespace kestrova::bus
