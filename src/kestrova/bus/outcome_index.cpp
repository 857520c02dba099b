#include "kestrova/bus/outcome_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/bus/events.hpp"
#include "kestrova/bus/models.hpp"
#include "kestrova/bus/once_index.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::bus {

namespace stdfs = std::filesystem;

namespace detail {

namespace {

// The terminal events the index holds, up to its last whole coverage line.
struct Index {
  Coverage coverage;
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
// that has not changed since is not read again. The index only grows by
// appends and is replaced whole by a rename, so its inode, size and times
// with its last bytes tell whether it changed.
struct Seen {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::string last;  // its last bytes (at most kLastBytes)
  Index index;
};
constexpr off_t kLastBytes = 32;
// Never destroyed: a thread still answering while the process ends may use it.
auto* seen_mutex = new std::mutex;
auto* seen = new std::optional<Seen>;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const Seen& s, const std::string& path, const struct stat& st) {
  return s.path == path && s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size &&
         same_time(s.mtime, st.st_mtim) && same_time(s.ctime, st.st_ctim);
}

Index parse(std::string_view text) {
  Index index;
  std::size_t kept = 0;  // entries up to the last coverage line
  index.coverage = read_index_text(
      text,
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

// The index as the file holds it now (missing or unreadable: an empty one).
Index load(const stdfs::path& index_path) {
  const std::string path = index_path.string();
  {
    fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::lock_guard<std::mutex> hold(*seen_mutex);
      if (*seen && same_file(**seen, path, st)) {
        const off_t n = std::min<off_t>(st.st_size, kLastBytes);
        std::string last(static_cast<std::size_t>(n), '\0');
        if (::pread(fd.get(), last.data(), last.size(), st.st_size - n) == n &&
            last == (*seen)->last)
          return (*seen)->index;
      }
    }
  }
  struct stat st {};
  std::optional<std::string> text;
  try {
    text = fs::read_file_with_stat(index_path, st);
  } catch (const OsError&) {
    return Index{};
  }
  if (!text) return Index{};
  Index index = parse(*text);
  // Kept only when the text read is the file the times were taken of: bytes
  // appended while it was read make the next reader read it again.
  if (S_ISREG(st.st_mode) && static_cast<off_t>(text->size()) == st.st_size) {
    const off_t n = std::min<off_t>(st.st_size, kLastBytes);
    std::lock_guard<std::mutex> hold(*seen_mutex);
    *seen = Seen{path,
                 st.st_dev,
                 st.st_ino,
                 st.st_size,
                 st.st_mtim,
                 st.st_ctim,
                 text->substr(static_cast<std::size_t>(st.st_size - n)),
                 index};
  }
  return index;
}

// Where the log's last whole line ends, at or after `from`: a line still being
// appended is indexed once it is whole.
std::uint64_t whole_end(const LogFile& log, std::uint64_t from) {
  std::uint64_t end = log.size();
  for (std::uint64_t window = 64 * 1024; end > from; window *= 4) {
    std::uint64_t start = end - from > window ? end - window : from;
    std::string data = log.read_range(start, end - start);
    std::size_t nl = data.rfind('\n');
    if (nl != std::string::npos) return start + nl + 1;
    if (start == from) break;
  }
  return from;
}

bool is_outcome_type(const json::Json& record) {
  auto it = record.find("event_type");
  if (it == record.end()) return false;
  const std::string type = text_form(*it);
  return type == type_value(EventType::JOB_COMPLETED) ||
         type == type_value(EventType::JOB_FAILED) || type == type_value(EventType::JOB_CANCELLED);
}

// Reads the lines in [from, to) into `index` and gives their entry lines.
std::string index_lines(const LogFile& log, std::uint64_t from, std::uint64_t to, Index& index) {
  std::string added;
  std::vector<std::string> needles = {std::string(type_value(EventType::JOB_COMPLETED)),
                                      std::string(type_value(EventType::JOB_FAILED)),
                                      std::string(type_value(EventType::JOB_CANCELLED))};
  // A \u escape can spell any character, so lines holding one are read too.
  needles.emplace_back("\\u");
  log.for_each_line_containing_any(from, needles, [&](std::string_view line, std::uint64_t start) {
    if (start >= to) return false;
    std::optional<json::Json> rec = parse_record(line);
    if (!rec || !is_outcome_type(*rec)) return true;
    std::optional<std::int64_t> seq = record_seq(*rec);
    if (!seq) return true;
    index.lines.push_back(OutcomeLine{*seq, start});
    added += std::to_string(*seq) + " " + std::to_string(start) + "\n";
    return true;
  });
  return added;
}

}  // namespace

std::vector<OutcomeLine> outcome_lines(const stdfs::path& index_path, const LogFile& log) {
  Index index = load(index_path);
  bool current = index.coverage.current_for(log);
  std::uint64_t& covered = index.coverage.covered;
  if (current && whole_end(log, covered) == covered) return std::move(index.lines);

  // Two readers bringing it up to date at once would append the same entries.
  std::optional<storage::FileLock> lock;
  try {
    lock.emplace(storage::file_lock(kOutcomeIndexLock));
  } catch (const OsError&) {
    // The index only saves reading: without its lock, this answer reads the
    // lines the index lacks and leaves the index as it is.
    if (!current) {
      index.lines.clear();
      covered = 0;
    }
    index_lines(log, covered, whole_end(log, covered), index);
    return std::move(index.lines);
  }
  index = load(index_path);
  current = index.coverage.current_for(log);
  if (!current) {
    index.lines.clear();
    covered = 0;
  }
  const std::uint64_t end = whole_end(log, covered);
  if (current && end == covered) return std::move(index.lines);
  std::string added = index_lines(log, covered, end, index);
  added += coverage_line(log, end);
  save_index(index_path, added, !current);
  return std::move(index.lines);
}

}  // namespace detail

stdfs::path EventBus::outcome_index_file() const {
  stdfs::path log = events_file();
  return log.parent_path() / (log.filename().string() + ".outcomes");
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
  const std::vector<detail::OutcomeLine> lines = detail::outcome_lines(outcome_index_file(), *log);
  // The entries are few beside the log's lines, so they are walked whole: a
  // line without a number or out of order is skipped like any other at or
  // below the cursor.
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (it->seq <= since_seq) continue;
    std::optional<json::Json> rec = detail::parse_record(log->line_at(it->start));
    if (!rec || !detail::is_outcome_type(*rec)) continue;
    std::optional<std::int64_t> seq = detail::record_seq(*rec);
    if (!seq || *seq <= since_seq) continue;
    std::optional<Event> event;
    try {
      event = Event::from_dict(*rec);
    } catch (const InvalidArgument&) {
      continue;
    }
    if (!visit(*event)) return;
  }
}

}  // namespace kestrova::bus
