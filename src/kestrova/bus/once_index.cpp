#include "kestrova/bus/once_index.hpp"

#include <string.h>

#include <algorithm>
#include <optional>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/bus/log_index.hpp"
#include "kestrova/bus/models.hpp"

namespace kestrova::bus::detail {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "kestrova once index 2";

// The entries of the id looked up, and every entry's line for a rewrite.
struct Index {
  IndexRead read;
  std::vector<std::uint64_t> hits;
  std::string entries;
};

Index load(const stdfs::path& index_path, const LogFile& log, const std::string& wanted) {
  Index index;
  std::optional<fs::KeptFile> file = read_index_file(index_path, log);
  if (!file) return index;
  std::vector<std::uint64_t> pending;
  std::string pending_entries;
  index.read = read_index_text(
      file->bytes, kHeader,
      [&](std::string_view head, std::string_view rest) {
        pending_entries.append(head).append(" ").append(rest).append("\n");
        if (rest != wanted) return;
        // Digits past what 64 bits hold make no number.
        if (auto start = numbers::parse_decimal<std::uint64_t>(head)) pending.push_back(*start);
      },
      [&] {
        index.hits.insert(index.hits.end(), pending.begin(), pending.end());
        pending.clear();
        index.entries += pending_entries;
        pending_entries.clear();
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

bool indexed_id(std::string_view id) {
  if (id.empty()) return false;
  if (id.size() != 32) return true;
  return !std::all_of(id.begin(), id.end(),
                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::uint64_t> once_id_lines(const stdfs::path& index_path, const LogFile& log,
                                         const std::string& event_id) {
  const std::string wanted = json::dump(json::Json(event_id));
  Index index = load(index_path, log, wanted);
  const bool current = index.read.coverage.current_for(log);
  if (!current) {
    index.hits.clear();
    index.entries.clear();
  }
  const std::uint64_t from = current ? index.read.coverage.covered : 0;
  const std::uint64_t end = log.whole_end(from);
  if (current && end == from) return index.hits;

  std::string added;
  // The walk ends at the last whole line: a line still being written (or a
  // torn tail of any length) is not read at all.
  log.for_each_line(
      from,
      [&](std::string_view line, std::uint64_t start) {
        if (start >= end) return false;
        std::optional<std::string> id = line_id(line);
        if (!id || !indexed_id(*id)) return true;
        added += entry_line(start, *id);
        if (*id == event_id) index.hits.push_back(start);
        return true;
      },
      end);
  const bool whole = !current || rewrite_due(index.read, added.size());
  if (whole) {
    save_index(index_path, batch_text(kHeader, Coverage{}, index.entries + added, log, end), true);
  } else {
    save_index(index_path, batch_text(kHeader, index.read.coverage, added, log, end), false);
  }
  return index.hits;
}

}  // namespace kestrova::bus::detail
