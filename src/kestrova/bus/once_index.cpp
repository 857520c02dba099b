#include "kestrova/bus/once_index.hpp"

#include <string.h>

#include <algorithm>
#include <optional>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/models.hpp"

namespace kestrova::bus::detail {

namespace stdfs = std::filesystem;

namespace {

// The entries of the id looked up.
struct Index {
  Coverage coverage;
  std::vector<std::uint64_t> hits;
};

// A number of the index; digits past what 64 bits hold make no number.
bool read_count(std::string_view text, std::uint64_t& out) {
  const std::optional<std::uint64_t> n = numbers::parse_decimal<std::uint64_t>(text);
  if (n) out = *n;
  return n.has_value();
}

Index load(const stdfs::path& index_path, const std::string& wanted) {
  Index index;
  std::vector<std::uint64_t> pending;
  index.coverage = read_index(
      index_path,
      [&](std::string_view head, std::string_view rest) {
        std::uint64_t start = 0;
        if (rest == wanted && read_count(head, start)) pending.push_back(start);
      },
      [&] {
        index.hits.insert(index.hits.end(), pending.begin(), pending.end());
        pending.clear();
      });
  return index;
}

// The event id of a line as our own writer puts it, right after the number:
// {"seq": 12, "event_id": "abc", ... Only an id without escapes that is the
// line's one "event_id" is taken this way; none sends the line the slow way.
std::optional<std::string_view> written_id(std::string_view line) {
  constexpr std::string_view kSeq = "{\"seq\": ";
  constexpr std::string_view kId = ", \"event_id\": \"";
  if (line.substr(0, kSeq.size()) != kSeq) return std::nullopt;
  std::size_t at = kSeq.size();
  while (at < line.size() && ((line[at] >= '0' && line[at] <= '9') || line[at] == '-')) ++at;
  if (line.substr(at, kId.size()) != kId) return std::nullopt;
  at += kId.size();
  std::size_t end = line.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view id = line.substr(at, end - at);
  if (id.find('\\') != std::string_view::npos || !text::is_valid_utf8(id)) return std::nullopt;
  // A second "event_id" (spelt out or through a \u escape) would be the one a
  // parser keeps.
  if (::memmem(line.data() + end, line.size() - end, "\"event_id\"", 10) != nullptr ||
      ::memmem(line.data(), line.size(), "\\u", 2) != nullptr) {
    return std::nullopt;
  }
  return id;
}

// The text form of a line's event id, none when it has none or is unreadable.
std::optional<std::string> line_id(std::string_view line) {
  if (std::optional<std::string_view> id = written_id(line)) return std::string(*id);
  // A key can only be spelt without its own bytes through a \u escape.
  if (::memmem(line.data(), line.size(), "event_id", 8) == nullptr &&
      ::memmem(line.data(), line.size(), "\\u", 2) == nullptr) {
    return std::nullopt;
  }
  std::optional<json::Json> rec = parse_record(line);
  if (!rec) return std::nullopt;
  auto it = rec->find("event_id");
  if (it == rec->end()) return std::nullopt;
  return text_form(*it);
}

std::string entry_line(std::uint64_t start, const std::string& id) {
  return std::to_string(start) + " " + json::dump(json::Json(id)) + "\n";
}

}  // namespace

std::string log_tail_hex(const LogFile& log, std::uint64_t end) {
  constexpr std::uint64_t kTail = 32;
  std::uint64_t start = end > kTail ? end - kTail : 0;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : log.read_range(start, end - start)) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

bool Coverage::current_for(const LogFile& log) const {
  return valid && identity == log.identity() && covered <= log.size() &&
         tail == log_tail_hex(log, covered);
}

Coverage read_index(const stdfs::path& index_path,
                    const std::function<void(std::string_view head, std::string_view rest)>& entry,
                    const std::function<void()>& batch_ended) {
  Coverage coverage;
  std::optional<std::string> text;
  try {
    text = fs::read_file_if_exists(index_path);
  } catch (const OsError&) {
    return coverage;
  }
  if (!text) return coverage;
  return read_index_text(*text, entry, batch_ended);
}

Coverage read_index_text(
    std::string_view text,
    const std::function<void(std::string_view head, std::string_view rest)>& entry,
    const std::function<void()>& batch_ended) {
  Coverage coverage;
  std::string_view rest(text);
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;
       rest.remove_prefix(nl + 1)) {
    std::string_view line = rest.substr(0, nl);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view head = line.substr(0, space);
    std::string_view tail = line.substr(space + 1);
    if (head.empty() || head.front() != '@') {
      entry(head, tail);
      continue;
    }
    std::size_t gap = tail.find(' ');
    std::uint64_t covered = 0;
    if (gap == std::string_view::npos || !read_count(tail.substr(0, gap), covered)) continue;
    coverage.identity = std::string(head.substr(1));
    coverage.covered = covered;
    coverage.tail = std::string(tail.substr(gap + 1));
    coverage.valid = true;
    batch_ended();
  }
  return coverage;
}

std::string coverage_line(const LogFile& log, std::uint64_t end) {
  return "@" + log.identity() + " " + std::to_string(end) + " " + log_tail_hex(log, end) + "\n";
}

void save_index(const stdfs::path& index_path, const std::string& added, bool rebuilt) {
  try {
    if (rebuilt) {
      fs::atomic_write(index_path, added);
    } else {
      fs::append_synced(index_path, added, /*repair_torn_line=*/true);
    }
  } catch (const OsError&) {
  }
}

bool indexed_id(std::string_view id) {
  if (id.empty()) return false;
  if (id.size() != 32) return true;
  return !std::all_of(id.begin(), id.end(),
                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::uint64_t> once_id_lines(const stdfs::path& index_path, const LogFile& log,
                                         const std::string& event_id) {
  const std::string wanted = json::dump(json::Json(event_id));
  Index index = load(index_path, wanted);
  const bool rebuild = !index.coverage.current_for(log);
  if (rebuild) {
    index.hits.clear();
    index.coverage.covered = 0;
  }
  if (!rebuild && index.coverage.covered == log.size()) return index.hits;

  std::string added;
  log.for_each_line(index.coverage.covered, [&](std::string_view line, std::uint64_t start) {
    std::optional<std::string> id = line_id(line);
    if (!id || !indexed_id(*id)) return true;
    added += entry_line(start, *id);
    if (*id == event_id) index.hits.push_back(start);
    return true;
  });
  added += coverage_line(log, log.size());
  save_index(index_path, added, rebuild);
  return index.hits;
}

}  // namespace kestrova::bus::detail
