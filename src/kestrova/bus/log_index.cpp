#include "kestrova/bus/log_index.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/numbers.hpp"

namespace kestrova::bus::detail {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNothingRead = "-";

// The tags cover this many bytes of the log: a line or more, whole ids,
// numbers and times included, at a cost that does not grow with a long line.
constexpr std::uint64_t kTagWindow = 1024;

// The tag of the log's bytes in [from, to): a digest an agent cannot aim at,
// since it chooses no more than payloads between ids, numbers and times it
// does not know. Bytes that cannot be read give a tag no log has.
std::string window_tag(const LogFile& log, std::uint64_t from, std::uint64_t to) {
  const std::string bytes = log.read_range(from, to - from);
  if (bytes.size() != to - from) return "unread";
  return hash::sha256_hex(bytes).substr(0, 32);
}

std::string first_tag(const LogFile& log, std::uint64_t covered) {
  return window_tag(log, 0, std::min(covered, kTagWindow));
}

// The tag of the bytes before `covered`, none when `covered` is no line end.
std::optional<std::string> covered_tag(const LogFile& log, std::uint64_t covered) {
  const std::uint64_t from = covered - std::min(covered, kTagWindow);
  const std::string bytes = log.read_range(from, covered - from);
  if (bytes.size() != covered - from || bytes.empty() || bytes.back() != '\n') return std::nullopt;
  return hash::sha256_hex(bytes).substr(0, 32);
}

std::string hex64(std::uint64_t value) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return std::string(out, 16);
}

// The chain after a batch: the check of the chain before it and the batch's own.
std::string chain_after(std::string_view prior, std::string_view batch) {
  return hex64(hash::damage_check64(std::string(prior) + hex64(hash::damage_check64(batch))));
}

// The fields of a coverage line (without its "@" and line feed): the part the
// chain covers and the chain itself.
struct CoverageFields {
  std::string_view covered_part;
  Coverage coverage;
};

std::optional<CoverageFields> coverage_fields(std::string_view line) {
  const std::size_t last = line.rfind(' ');
  if (last == std::string_view::npos) return std::nullopt;
  CoverageFields out;
  out.covered_part = line.substr(0, last + 1);
  out.coverage.chain = std::string(line.substr(last + 1));
  std::string_view rest = line.substr(1, last - 1);
  const std::size_t a = rest.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = rest.find(' ', a + 1);
  if (b == std::string_view::npos || rest.find(' ', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> covered =
      numbers::parse_decimal<std::uint64_t>(rest.substr(0, a));
  if (!covered) return std::nullopt;
  out.coverage.covered = *covered;
  out.coverage.first_tag = std::string(rest.substr(a + 1, b - a - 1));
  out.coverage.covered_tag = std::string(rest.substr(b + 1));
  out.coverage.valid = true;
  return out;
}

std::string coverage_part(const LogFile& log, std::uint64_t end) {
  std::string part = "@" + std::to_string(end) + " ";
  if (end == 0) return part + std::string(kNothingRead) + " " + std::string(kNothingRead) + " ";
  // `end` is a line end of the open log, so its bytes are there unless a read
  // failed; a tag that no log has then makes the next reader start over.
  return part + first_tag(log, end) + " " + covered_tag(log, end).value_or("unread") + " ";
}

}  // namespace

bool Coverage::current_for(const LogFile& log) const {
  if (!valid || covered > log.size()) return false;
  if (covered == 0) return first_tag == kNothingRead && covered_tag == kNothingRead;
  const std::optional<std::string> before = detail::covered_tag(log, covered);
  return before && covered_tag == *before && first_tag == detail::first_tag(log, covered);
}

IndexRead read_index_text(
    std::string_view text, std::string_view header,
    const std::function<void(std::string_view head, std::string_view rest)>& entry,
    const std::function<void()>& batch_ended) {
  IndexRead read;
  read.size = text.size();
  if (text.size() <= header.size() || text.substr(0, header.size()) != header ||
      text[header.size()] != '\n') {
    return read;
  }
  std::size_t batch_begin = header.size() + 1;
  std::size_t pending_bytes = 0;
  std::string prior;
  for (std::size_t at = batch_begin, nl; (nl = text.find('\n', at)) != std::string_view::npos;
       at = nl + 1) {
    std::string_view line = text.substr(at, nl - at);
    if (line.empty() || line.front() != '@') {
      pending_bytes += line.size() + 1;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) entry(line.substr(0, space), line.substr(space + 1));
      continue;
    }
    std::optional<CoverageFields> fields = coverage_fields(line);
    if (!fields) break;
    const std::string_view batch =
        text.substr(batch_begin, at + fields->covered_part.size() - batch_begin);
    if (fields->coverage.chain != chain_after(prior, batch)) break;
    read.coverage = std::move(fields->coverage);
    read.entry_bytes += pending_bytes;
    read.tidy = nl + 1 == text.size();
    pending_bytes = 0;
    prior = read.coverage.chain;
    batch_begin = nl + 1;
    batch_ended();
  }
  return read;
}

std::optional<fs::KeptFile> read_index_file(const stdfs::path& path, const LogFile& log) {
  // An entry is shorter than the log line it names plus a number, and the
  // coverage lines are compacted away before they outgrow the entries.
  const std::uint64_t bound = 2 * log.size() + (std::uint64_t{1} << 20);
  try {
    return fs::read_kept_file(path, bound);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::string batch_text(std::string_view header, const Coverage& prior, std::string_view entries,
                       const LogFile& log, std::uint64_t end) {
  std::string text;
  if (!prior.valid) {
    text.append(header);
    text.push_back('\n');
  }
  const std::size_t batch_begin = text.size();
  text.append(entries);
  text += coverage_part(log, end);
  text += chain_after(prior.valid ? prior.chain : std::string(),
                      std::string_view(text).substr(batch_begin));
  text.push_back('\n');
  return text;
}

bool rewrite_due(const IndexRead& read, std::size_t added_entry_bytes) {
  // Appending only to a file that ends with a verified coverage line keeps a
  // torn or damaged tail out of the next batch's chain.
  if (!read.coverage.valid || !read.tidy) return true;
  constexpr std::size_t kSlack = 4096;
  return read.size > 2 * (read.entry_bytes + added_entry_bytes) + kSlack;
}

void save_index(const stdfs::path& path, const std::string& text, bool whole) {
  try {
    if (whole) {
      // Not forced to disk either: a rewrite a crash leaves torn or empty
      // breaks the chain, and the next reader rebuilds it.
      fs::atomic_write(path, text, {}, 0600, /*sync=*/false);
    } else {
      // Not forced to disk: a batch lost or torn by a crash breaks the chain
      // there, and the next writer writes the index whole.
      fs::Fd fd = fs::open_regular(path, O_WRONLY | O_APPEND | O_NOFOLLOW);
      fs::write_all(fd.get(), text);
    }
  } catch (const OsError&) {
  }
}

}  // namespace kestrova::bus::detail
