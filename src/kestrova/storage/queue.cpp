#include "kestrova/storage/queue.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/fsutil.hpp"
#include "kestrova/storage/jsonl.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::storage {

namespace stdfs = std::filesystem;

namespace {

// One non-blank line of a queue file: its value, or none with the text that
// goes into the quarantine record.
struct Line {
  std::optional<json::Json> value;
  std::string raw;
};

// Splits like a text-mode reader (\n, \r\n and a lone \r end a line), strips
// each line and parses it. A line that is not UTF-8 counts as malformed, decoded
// with replacement, so one damaged byte cannot stop every later sync.
std::vector<Line> parse_lines(std::string_view bytes) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    start = end + 1;
    if (!text::is_valid_utf8(piece)) {
      lines.push_back({std::nullopt, text::strip(text::decode_utf8_replace(piece))});
      continue;
    }
    std::string stripped = text::strip(piece);
    if (stripped.empty()) continue;
    std::optional<json::Json> value = json::try_parse(stripped);
    lines.push_back({std::move(value), std::move(stripped)});
  }
  return lines;
}

FileLock queue_file_lock() {
  return file_lock(kQueueLock, config::settings().queue_lock_timeout_seconds);
}

// Appends `records` to `path` in order under one hold of the queue lock.
void append_locked(const stdfs::path& path, const std::vector<json::Json>& records) {
  if (records.empty()) return;
  FileLock lock = queue_file_lock();
  for (const auto& record : records) append_jsonl(path, record);
  lock.release();
}

// The parsed values of `lines`; each malformed one is quarantined under its own
// hold of the queue lock. `malformed` counts them.
std::vector<json::Json> take_values(std::vector<Line>& lines, int& malformed) {
  std::vector<json::Json> values;
  const auto& dead_letter = config::settings().dead_letter_file;
  for (auto& line : lines) {
    if (line.value) {
      values.push_back(*std::move(line.value));
      continue;
    }
    append_locked(dead_letter, {quarantine_record(line.raw)});
    ++malformed;
  }
  return values;
}

bool missing_or_empty(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// The whole queue or spool file, within its bound; a missing one is empty.
std::string read_queue_file(const stdfs::path& path) {
  return fsutil::read_state_file(path, kMaxQueueFileBytes).value_or("");
}

void remove_spool(const stdfs::path& spool) {
  if (::unlink(spool.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, spool.string());
}

stdfs::path spool_path(std::string_view spool_id) {
  return config::settings().spool_dir / ("spool-" + std::string(spool_id) + ".jsonl");
}

// Moves the queue to `spool` and leaves an empty queue; false when either step
// failed (the spool, if moved, waits for recovery).
bool move_queue_to(const stdfs::path& queue, const stdfs::path& spool) {
  try {
    fsutil::replace_with_retry(queue, spool);
    fs::Fd fd = fs::open_regular(queue, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (::close(fd.release()) != 0) throw_os_error(errno, queue.string());
    return true;
  } catch (const OsError&) {
    return false;
  }
}

void recover_spool(const stdfs::path& spool) {
  std::vector<Line> lines = parse_lines(read_queue_file(spool));
  int malformed = 0;
  std::vector<json::Json> values = take_values(lines, malformed);
  append_locked(config::settings().offline_queue_file, values);
  remove_spool(spool);
}

}  // namespace

json::Json quarantine_record(std::string_view raw_line) {
  json::Json record = json::Json::object();
  record["timestamp"] = utc_now();
  record["error"] = "malformed_json";
  record["raw_record"] = std::string(raw_line);
  return record;
}

void enqueue_fact(const json::Json& fact) {
  FileLock lock = queue_file_lock();
  append_jsonl(config::settings().offline_queue_file, fact);
  lock.release();
}

std::vector<json::Json> read_queue() {
  const auto& queue = config::settings().offline_queue_file;
  if (missing_or_empty(queue)) return {};
  std::vector<json::Json> values;
  for (auto& line : parse_lines(read_queue_file(queue))) {
    if (line.value) values.push_back(*std::move(line.value));
  }
  return values;
}

ClaimResult claim_offline_queue() {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  std::string spool_id;
  stdfs::path spool;
  {
    FileLock lock = queue_file_lock();
    if (missing_or_empty(settings.offline_queue_file)) return {};
    spool_id = ids::uuid4_hex();
    spool = spool_path(spool_id);
    bool moved = move_queue_to(settings.offline_queue_file, spool);
    lock.release();
    if (!moved) return {};
  }
  // Parsed without the lock, so agents keep enqueueing meanwhile.
  std::vector<Line> lines = parse_lines(read_queue_file(spool));
  ClaimResult result;
  result.spool_id = std::move(spool_id);
  result.facts = take_values(lines, result.malformed_count);
  return result;
}

void requeue_failed_facts(std::string_view spool_id, const std::vector<json::Json>& failed,
                          const std::vector<json::Json>& dead_letter) {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  // Rejected records, then failed facts, then the spool: until both lists are
  // written the spool can still give everything back.
  append_locked(settings.dead_letter_file, dead_letter);
  append_locked(settings.offline_queue_file, failed);
  if (!spool_id.empty()) remove_spool(spool_path(spool_id));
}

void recover_orphan_spools() {
  const auto& settings = config::settings();
  settings.ensure_dirs();
  std::vector<stdfs::path> spools;
  std::error_code ec;
  for (stdfs::directory_iterator it(settings.spool_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (::fnmatch("spool-*.jsonl", name.c_str(), 0) == 0) spools.push_back(it->path());
  }
  if (ec) throw_os_error(ec.value(), settings.spool_dir.string());
  for (const auto& spool : spools) {
    try {
      recover_spool(spool);
    } catch (const OsError&) {
      // Left for a later pass with whatever of it was already handled.
    }
  }
}

}  // namespace kestrova::storage
