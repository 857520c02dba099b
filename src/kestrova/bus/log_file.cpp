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

// Walks the lines of the byte range read in chunks of `chunk` bytes.
template <class Read, class Visit>
void walk_lines(std::uint64_t from, std::uint64_t size, std::uint64_t chunk, Read read,
                Visit visit) {
  std::string carry;
  std::uint64_t carry_start = from;
  std::uint64_t pos = from;
  while (pos < size) {
    std::string data = read(pos, chunk);
    if (data.empty()) return;  // a read error ends the walk
    pos += data.size();
    carry += data;
    std::size_t begin = 0;
    for (std::size_t nl; (nl = carry.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      if (!visit(std::string_view(carry).substr(begin, nl - begin), carry_start + begin)) return;
    }
    carry.erase(0, begin);
    carry_start += begin;
  }
  if (!carry.empty()) visit(std::string_view(carry), carry_start);
}

}  // namespace

void LogFile::for_each_line(
    std::uint64_t from, const std::function<bool(std::string_view, std::uint64_t)>& visit) const {
  walk_lines(
      from, size_, kScanChunk,
      [this](std::uint64_t off, std::uint64_t len) { return read_range(off, len); }, visit);
}

std::int64_t LogFile::last_seq() const {
  for (std::uint64_t window = kTailWindow;; window *= 4) {
    std::uint64_t start = size_ > window ? size_ - window : 0;
    std::string data = read_range(start, size_ - start);
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    for (std::size_t nl; (nl = data.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      lines.push_back(std::string_view(data).substr(begin, nl - begin));
    }
    lines.push_back(std::string_view(data).substr(begin));
    // The first piece of a window that does not reach the start may be cut.
    std::size_t first = start > 0 ? 1 : 0;
    for (std::size_t i = lines.size(); i > first; --i) {
      if (auto rec = parse_record(lines[i - 1])) {
        if (auto seq = record_seq(*rec); seq && *seq >= 1) return *seq;
      }
    }
    if (start == 0) return 0;
  }
}

std::uint64_t LogFile::line_start_at_or_after(std::uint64_t pos) const {
  if (pos == 0) return 0;
  for (std::uint64_t at = pos - 1; at < size_; at += kProbeChunk) {
    std::string data = read_range(at, kProbeChunk);
    if (data.empty()) break;
    if (auto nl = data.find('\n'); nl != std::string::npos) return at + nl + 1;
  }
  return size_;
}

std::optional<std::pair<std::int64_t, std::uint64_t>> LogFile::first_numbered(
    std::uint64_t from, std::uint64_t limit) const {
  std::optional<std::pair<std::int64_t, std::uint64_t>> found;
  walk_lines(
      from, size_, kProbeChunk,
      [this](std::uint64_t off, std::uint64_t len) { return read_range(off, len); },
      [&](std::string_view line, std::uint64_t start) {
        if (start >= limit) return false;
        if (auto rec = parse_record(line)) {
          // Lines without a number (seq 0) say nothing about the order.
          if (auto seq = record_seq(*rec); seq && *seq >= 1) {
            found.emplace(*seq, start);
            return false;
          }
        }
        return true;
      });
  return found;
}

std::uint64_t LogFile::start_after(std::int64_t since_seq) const {
  if (since_seq < 1) return 0;
  std::uint64_t lo = 0;  // every line before `lo` has seq <= since_seq
  std::uint64_t hi = size_;
  while (hi - lo > kBisectFloor) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    auto probe = first_numbered(line_start_at_or_after(mid), hi);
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
    const std::function<bool(std::string_view, std::uint64_t)>& visit) const {
  // Small enough that each needle's pass over a chunk finds it still in the
  // core's cache.
  constexpr std::size_t kChunk = 256 * 1024;
  if (needles.empty()) return;
  // `buf` holds the cut tail of the previous chunk followed by the next one,
  // read in place so that each byte is copied once (and never zeroed first).
  std::size_t cap = kChunk;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t kept = 0;
  std::uint64_t buf_start = from;  // file offset of buf[0]
  std::uint64_t pos = from;
  std::vector<std::size_t> next(needles.size());
  while (true) {
    std::size_t want =
        pos < size_ ? static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - pos)) : 0;
    if (kept + want > cap) {
      // A line longer than a chunk: the buffer grows to hold it whole.
      std::size_t grown = std::max(kept + want, cap * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buf.get(), kept);
      buf = std::move(bigger);
      cap = grown;
    }
    std::size_t got = 0;
    while (got < want) {
      ssize_t n =
          ::pread(fd_.get(), buf.get() + kept + got, want - got, static_cast<off_t>(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    pos += got;
    const std::size_t held = kept + got;
    const bool at_end = got == 0;
    const char* data = buf.get();
    // Only whole lines are searched, the cut tail waits for the next chunk.
    std::size_t usable = held;
    if (!at_end) {
      const void* last_nl = held == 0 ? nullptr : ::memrchr(data, '\n', held);
      usable = last_nl == nullptr ? 0 : static_cast<const char*>(last_nl) - data;
    }
    const std::string_view searched(data, usable);
    // Each needle's next hit at or after `at`; `usable` means none is left.
    auto find_from = [&](std::size_t i, std::size_t at) {
      std::size_t hit = text::find_bytes(searched.substr(at), needles[i]);
      return hit == std::string_view::npos ? usable : at + hit;
    };
    for (std::size_t i = 0; i < needles.size(); ++i) next[i] = find_from(i, 0);
    std::size_t at = 0;
    while (at < usable) {
      std::size_t hit = usable;
      for (std::size_t i = 0; i < needles.size(); ++i) {
        if (next[i] < at) next[i] = find_from(i, at);
        hit = std::min(hit, next[i]);
      }
      if (hit >= usable) break;
      const void* nl_before = hit == 0 ? nullptr : ::memrchr(data, '\n', hit);
      std::size_t line_begin =
          nl_before == nullptr ? 0 : static_cast<const char*>(nl_before) - data + 1;
      const void* nl_after = ::memchr(data + hit, '\n', usable - hit);
      std::size_t line_end =
          nl_after == nullptr ? usable
                              : static_cast<std::size_t>(static_cast<const char*>(nl_after) - data);
      if (!visit(std::string_view(data + line_begin, line_end - line_begin),
                 buf_start + line_begin)) {
        return;
      }
      at = line_end + 1;
    }
    if (at_end) return;
    std::size_t drop = usable == 0 ? 0 : usable + 1;
    kept = held - drop;
    std::memmove(buf.get(), buf.get() + drop, kept);
    buf_start += drop;
  }
}

std::uint64_t LogFile::whole_end(std::uint64_t from) const {
  std::uint64_t end = size_;
  for (std::uint64_t window = 64 * 1024; end > from; window *= 4) {
    const std::uint64_t start = end - from > window ? end - window : from;
    const std::string data = read_range(start, end - start);
    const std::size_t nl = data.rfind('\n');
    if (nl != std::string::npos) return start + nl + 1;
    if (start == from) break;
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
  }
  return line;
}

}  // namespace kestrova::bus::detail
