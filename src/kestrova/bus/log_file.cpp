#include "kestrova/bus/log_file.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/kept_file.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/models.hpp"

namespace kestrova::bus::detail {

namespace {

constexpr std::uint64_t kScanChunk = 256 * 1024;
constexpr std::uint64_t kProbeChunk = 8 * 1024;
// Lines are a few hundred bytes: the first window back from the end holds
// several, and each miss widens it fourfold.
constexpr std::uint64_t kTailWindow = 4 * 1024;
// Below this distance the binary search stops and the forward read takes over.
constexpr std::uint64_t kBisectFloor = 64 * 1024;
// The most read at once going back from the end.
constexpr std::uint64_t kBackChunk = 1024 * 1024;

}  // namespace

std::optional<json::Json> parse_record(std::string_view line) {
  // A crash can cut a line inside a multi-byte character; such a line is as
  // unreadable as any other torn line.
  if (!text::is_valid_utf8(line)) return std::nullopt;
  std::string stripped = text::strip(line);
  if (stripped.empty()) return std::nullopt;
  std::optional<json::Json> value = json::try_parse(stripped);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> record_seq(const json::Json& record) {
  auto it = record.find("seq");
  if (it == record.end()) return 0;
  try {
    return seq_value(*it);
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
}

std::optional<LogFile> LogFile::open(const std::filesystem::path& path) {
  std::optional<fs::Fd> fd = fs::open_regular_if_exists(path, O_RDONLY);
  if (!fd) return std::nullopt;
  fs::FileStamp stamp = fs::stamp_fd(fd->get());
  return LogFile(std::move(*fd), std::move(stamp));
}

LogFile LogFile::over(int fd, const std::filesystem::path& path) {
  fs::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) throw_os_error(errno, path.string());
  fs::FileStamp stamp = fs::stamp_fd(own.get());
  return LogFile(std::move(own), std::move(stamp));
}

std::string LogFile::read_range(std::uint64_t offset, std::uint64_t length) const {
  if (offset >= size_) return {};
  length = std::min(length, size_ - offset);
  std::string out(length, '\0');
  std::size_t done = 0;
  try {
    done = fs::read_at(fd_.get(), out.data(), out.size(), offset);
  } catch (const OsError&) {
    // What a failed read gives is what came before it: the callers treat a
    // short range as the end of the log.
  }
  out.resize(done);
  return out;
}

namespace {

// Reads the log's bytes [from, to) in chunks of `chunk` bytes and hands out
// runs of whole lines, each byte read once and looked at for a line feed
// once, whatever the lines' lengths. A line longer than kMaxLineBytes is
// skipped as its bytes pass, never held: the buffer never grows past the
// bound and a chunk. `run(lines, start)` receives whole lines joined by their
// line feeds (the last one's left off), the first starting at file offset
// `start`, and the last piece of the range when it ends inside a line; it
// returns false to stop.
template <class Run>
void scan_lines(int fd, std::uint64_t from, std::uint64_t to, std::size_t chunk, Run run) {
  std::size_t cap = chunk;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t kept = 0;            // bytes of a line not yet whole, at buf[0]
  std::uint64_t buf_start = from;  // file offset of buf[0]
  std::uint64_t pos = from;
  bool skipping = false;  // inside a line past the bound: drop until its end
  for (;;) {
    // The hole of a sparse file holds no line feed: a skipped line steps
    // over it unread.
    if (skipping) pos = fs::data_at_or_after(fd, pos, to);
    const std::size_t want =
        pos < to ? static_cast<std::size_t>(std::min<std::uint64_t>(chunk, to - pos)) : 0;
    if (kept + want > cap) {
      // A line longer than a chunk: the buffer grows to hold it, up to the bound.
      const std::size_t grown =
          std::max(kept + want, std::min<std::size_t>(cap * 2, kMaxLineBytes + 2 * chunk));
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buf.get(), kept);
      buf = std::move(bigger);
      cap = grown;
    }
    std::size_t got = 0;
    try {
      got = fs::read_at(fd, buf.get() + kept, want, pos);
    } catch (const OsError&) {
      // A read error ends the walk as the end of the log does.
    }
    const bool at_end = got == 0;
    char* fresh = buf.get() + kept;
    pos += got;
    if (skipping) {
      if (at_end) return;
      const void* nl = std::memchr(fresh, '\n', got);
      if (nl == nullptr) continue;
      // The skipped line ends here; what follows it starts the next one.
      const std::size_t after = static_cast<std::size_t>(static_cast<const char*>(nl) - fresh) + 1;
      std::memmove(buf.get(), fresh + after, got - after);
      buf_start = pos - (got - after);
      kept = 0;
      fresh = buf.get();
      got -= after;
      skipping = false;
    }
    const std::size_t held = kept + got;
    // Only the fresh bytes can end a line: the kept ones hold no line feed.
    std::size_t usable = held;
    bool whole = at_end && held > 0;
    if (!at_end) {
      const void* last_nl = got == 0 ? nullptr : ::memrchr(fresh, '\n', got);
      whole = last_nl != nullptr;
      usable = whole ? static_cast<std::size_t>(static_cast<const char*>(last_nl) - buf.get()) : 0;
    }
    if (whole && !run(std::string_view(buf.get(), usable), buf_start)) return;
    if (at_end) return;
    const std::size_t drop = whole ? usable + 1 : 0;
    kept = held - drop;
    buf_start += drop;
    if (kept > kMaxLineBytes) {
      skipping = true;
      kept = 0;
    } else if (drop > 0) {
      // Only what follows the last whole line moves, and only once: a line
      // still growing stays where it is.
      std::memmove(buf.get(), buf.get() + drop, kept);
    }
  }
}

// Calls `visit(line, start)` for each line of a run that `scan_lines` gave,
// leaving out those past the bound; false when `visit` stopped.
template <class Visit>
bool each_line(std::string_view lines, std::uint64_t start, Visit& visit) {
  for (std::size_t begin = 0;;) {
    std::size_t nl = lines.find('\n', begin);
    const std::size_t end = nl == std::string_view::npos ? lines.size() : nl;
    if (end - begin <= kMaxLineBytes && !visit(lines.substr(begin, end - begin), start + begin)) {
      return false;
    }
    if (nl == std::string_view::npos) return true;
    begin = nl + 1;
  }
}

}  // namespace

void LogFile::for_each_line(std::uint64_t from,
                            const std::function<bool(std::string_view, std::uint64_t)>& visit,
                            std::uint64_t to) const {
  scan_lines(
      fd_.get(), from, std::min(to, size_), kScanChunk,
      [&](std::string_view lines, std::uint64_t start) { return each_line(lines, start, visit); });
}

std::int64_t LogFile::last_seq() const {
  // Back from the end, one window at a time: `end` is where the line whose
  // start is still to be found ends, `pos` where the bytes not yet looked at
  // end. A line is read whole (again, when it spans windows) only when it is
  // within the bound, so a long run without a line feed costs one pass, and
  // the hole of a sparse file none.
  std::uint64_t end = size_;
  std::uint64_t pos = size_;
  // The seq of the line [start, stop), with `data` read from `data_start`.
  auto seq_of = [&](std::uint64_t start, std::uint64_t stop, const std::string& data,
                    std::uint64_t data_start) -> std::int64_t {
    if (stop - start > kMaxLineBytes) return 0;
    const std::string line = start >= data_start && stop <= data_start + data.size()
                                 ? data.substr(start - data_start, stop - start)
                                 : read_range(start, stop - start);
    if (auto rec = parse_record(line)) {
      if (auto seq = record_seq(*rec); seq && *seq >= 1) return *seq;
    }
    return 0;
  };
  for (std::uint64_t window = kTailWindow; pos > 0; window = std::min(window * 4, kBackChunk)) {
    const std::uint64_t start = pos > window ? pos - window : 0;
    const std::uint64_t data_start = fs::data_at_or_after(fd_.get(), start, pos);
    const std::string data = read_range(data_start, pos - data_start);
    if (data.size() != pos - data_start) return 0;  // a read error: no number found
    for (std::size_t at = data.size(); at > 0;) {
      const void* nl = ::memrchr(data.data(), '\n', at);
      if (nl == nullptr) break;
      at = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data());
      if (std::int64_t seq = seq_of(data_start + at + 1, end, data, data_start)) return seq;
      end = data_start + at;
    }
    pos = start;
    if (pos == 0) return seq_of(0, end, data, data_start);
  }
  return 0;
}

std::uint64_t LogFile::line_start_at_or_after(std::uint64_t pos, std::uint64_t limit) const {
  if (pos == 0) return 0;
  limit = std::min(limit, size_);
  // Each miss doubles the read: a long line costs few reads.
  std::uint64_t chunk = kProbeChunk;
  for (std::uint64_t at = pos - 1; at < limit;
       at += chunk, chunk = std::min(chunk * 2, kScanChunk)) {
    // A hole holds no line feed.
    at = fs::data_at_or_after(fd_.get(), at, limit);
    if (at >= limit) break;
    std::string data = read_range(at, std::min(chunk, limit - at));
    if (data.empty()) break;
    if (auto nl = data.find('\n'); nl != std::string::npos) return at + nl + 1;
  }
  return limit;
}

std::optional<std::pair<std::int64_t, std::uint64_t>> LogFile::first_numbered(
    std::uint64_t from, std::uint64_t limit) const {
  std::optional<std::pair<std::int64_t, std::uint64_t>> found;
  if (from >= limit) return found;
  // A line that starts before `limit` is read to its end, up to the bound.
  const std::uint64_t to = limit + std::min<std::uint64_t>(kMaxLineBytes + 1, size_ - limit);
  auto visit = [&](std::string_view line, std::uint64_t start) {
    if (start >= limit) return false;
    if (auto rec = parse_record(line)) {
      // Lines without a number (seq 0) say nothing about the order.
      if (auto seq = record_seq(*rec); seq && *seq >= 1) {
        found.emplace(*seq, start);
        return false;
      }
    }
    return true;
  };
  scan_lines(fd_.get(), from, to, kProbeChunk, [&](std::string_view lines, std::uint64_t start) {
    return each_line(lines, start, visit);
  });
  return found;
}

std::uint64_t LogFile::start_after(std::int64_t since_seq) const {
  if (since_seq < 1) return 0;
  std::uint64_t lo = 0;  // every line before `lo` has seq <= since_seq
  std::uint64_t hi = size_;
  while (hi - lo > kBisectFloor) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    auto probe = first_numbered(line_start_at_or_after(mid, hi), hi);
    if (probe && probe->first <= since_seq) {
      lo = probe->second;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void LogFile::for_each_line_containing(std::string_view needle,
                                       const std::function<bool(std::string_view)>& visit) const {
  for_each_line_containing_any(0, {std::string(needle)},
                               [&](std::string_view line, std::uint64_t) { return visit(line); });
}

void LogFile::for_each_line_containing_any(
    std::uint64_t from, const std::vector<std::string>& needles,
    const std::function<bool(std::string_view, std::uint64_t)>& visit, std::uint64_t to) const {
  // Small enough that each needle's pass over a chunk finds it still in the
  // core's cache.
  constexpr std::size_t kChunk = 256 * 1024;
  if (needles.empty()) return;
  std::vector<std::size_t> next(needles.size());
  scan_lines(fd_.get(), from, std::min(to, size_), kChunk,
             [&](std::string_view searched, std::uint64_t buf_start) {
               const char* data = searched.data();
               const std::size_t usable = searched.size();
               // Each needle's next hit at or after `at`; `usable` means none is left.
               auto find_from = [&](std::size_t i, std::size_t at) {
                 std::size_t hit = text::find_bytes(searched.substr(at), needles[i]);
                 return hit == std::string_view::npos ? usable : at + hit;
               };
               for (std::size_t i = 0; i < needles.size(); ++i) next[i] = find_from(i, 0);
               // `at` is where the line after the last one handed out begins,
               // so the search for its start never goes back past it.
               std::size_t at = 0;
               while (at < usable) {
                 std::size_t hit = usable;
                 for (std::size_t i = 0; i < needles.size(); ++i) {
                   if (next[i] < at) next[i] = find_from(i, at);
                   hit = std::min(hit, next[i]);
                 }
                 if (hit >= usable) break;
                 const void* nl_before = hit == at ? nullptr : ::memrchr(data + at, '\n', hit - at);
                 const std::size_t line_begin =
                     nl_before == nullptr ? at : static_cast<const char*>(nl_before) - data + 1;
                 const void* nl_after = ::memchr(data + hit, '\n', usable - hit);
                 const std::size_t line_end =
                     nl_after == nullptr
                         ? usable
                         : static_cast<std::size_t>(static_cast<const char*>(nl_after) - data);
                 if (line_end - line_begin <= kMaxLineBytes &&
                     !visit(std::string_view(data + line_begin, line_end - line_begin),
                            buf_start + line_begin)) {
                   return false;
                 }
                 at = line_end + 1;
               }
               return true;
             });
}

std::uint64_t LogFile::whole_end(std::uint64_t from) const {
  std::uint64_t window = 64 * 1024;
  for (std::uint64_t end = size_; end > from; window = std::min(window * 4, kBackChunk)) {
    const std::uint64_t start = end - from > window ? end - window : from;
    // A hole holds no line feed: only the data after it is read.
    const std::uint64_t data_start = fs::data_at_or_after(fd_.get(), start, end);
    const std::string data = read_range(data_start, end - data_start);
    if (data.size() != end - data_start) break;
    if (const void* nl = ::memrchr(data.data(), '\n', data.size())) {
      return data_start + static_cast<std::uint64_t>(static_cast<const char*>(nl) - data.data()) +
             1;
    }
    end = start;
  }
  return from;
}

std::string LogFile::line_at(std::uint64_t start) const {
  std::string line;
  for (std::uint64_t at = start; at < size_; at += kProbeChunk) {
    std::string data = read_range(at, kProbeChunk);
    if (data.empty()) break;
    std::size_t nl = data.find('\n');
    line += data.substr(0, nl);
    if (nl != std::string::npos) break;
    // Past the bound the line is no event: what was read is not one either.
    if (line.size() > kMaxLineBytes) break;
  }
  return line;
}

}  // namespace kestrova::bus::detail
