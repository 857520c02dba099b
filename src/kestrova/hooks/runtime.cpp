#include "kestrova/hooks/runtime.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "kestrova/base/kill_point.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/env.hpp"

namespace kestrova::hooks {

namespace {

// Writes all of `data` to `fd`, giving up quietly on any error: a host that
// stopped reading must not change how the run ends.
void write_quietly(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

double work_budget_seconds() {
  return kill_point::test_seconds(kTestWorkBudgetEnv).value_or(kHookWorkBudgetSeconds);
}

Deadline start_deadline() {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(work_budget_seconds()));
}

namespace {

// The payload, when `bytes` already hold a whole JSON object: a host may
// write its payload and keep the pipe open, and the payload alone must end the
// read. The object read here is the answer, so a big payload is parsed once:
// a text whose braces do not balance yet is not parsed at all.
std::optional<Json> whole_object(const std::string& bytes, const json::ObjectScan& balance) {
  const std::size_t last = bytes.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || bytes[last] != '}' || !balance.balanced()) return std::nullopt;
  try {
    return parse_payload(bytes);
  } catch (const PayloadError&) {
    return std::nullopt;
  }
}

// Waits until `fd` can be read or `deadline` passes; false at the deadline.
bool wait_readable(int fd, std::optional<Deadline> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let read() report what is wrong
  }
}

}  // namespace

Json read_payload(int fd, std::optional<Deadline> deadline) {
  // One read of a pipe returns at most a pipe buffer, so read to the end (or
  // one byte past the cap, or a whole object) before judging the payload.
  // Room for the largest payload up front: growing the text as it arrives
  // would copy a wide payload several times over.
  std::string bytes;
  bytes.reserve(kMaxStdinBytes + 1);
  json::ObjectScan balance;
  char buffer[65536];
  while (bytes.size() <= kMaxStdinBytes) {
    if (!wait_readable(fd, deadline)) {
      if (std::optional<Json> payload = whole_object(bytes, balance)) return std::move(*payload);
      throw PayloadError("stdin unreadable: TimeoutError");
    }
    std::size_t want = std::min(sizeof buffer, kMaxStdinBytes + 1 - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PayloadError("stdin unreadable: OSError");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    balance.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (std::optional<Json> payload = whole_object(bytes, balance)) return std::move(*payload);
  }
  return parse_payload(bytes);
}

Json parse_payload(std::string_view bytes) {
  if (bytes.size() > kMaxStdinBytes) {
    throw PayloadError("stdin payload exceeded " + std::to_string(kMaxStdinBytes) + " bytes");
  }
  // Valid UTF-8 (the usual payload) is read in place; only a payload with
  // bytes to replace is copied.
  std::string decoded;
  std::string_view text = bytes;
  if (!text::is_valid_utf8(bytes)) {
    decoded = text::decode_utf8_replace(bytes);
    text = decoded;
  }
  text = text::strip_view(text);
  if (text.empty()) throw PayloadError("stdin payload was empty");
  std::optional<Json> payload = json::try_parse(text);
  if (!payload) throw PayloadError("stdin payload was not valid JSON");
  if (!payload->is_object()) throw PayloadError("stdin payload was not a JSON object");
  return std::move(*payload);
}

std::string replace_controls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return out;
}

std::optional<std::string> bounded_str(const Json* value, std::size_t limit) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string cleaned = text::strip(replace_controls(value->get_ref<const std::string&>()));
  if (cleaned.empty()) return std::nullopt;
  return text::prefix(cleaned, limit);
}

std::optional<std::string> bounded_member(const Json& payload, std::string_view key,
                                          std::size_t limit) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  return bounded_str(it == payload.end() ? nullptr : &*it, limit);
}

Fields allowlisted_fields(const Json& payload) {
  Fields f;
  f.session_id = bounded_member(payload, "session_id", kMaxSessionIdChars);
  f.cwd = bounded_member(payload, "cwd", kMaxCwdChars);
  f.hook_event_name = bounded_member(payload, "hook_event_name", kMaxEventChars);
  f.source = bounded_member(payload, "source", kMaxSourceChars);
  return f;
}

double remaining_seconds(Deadline deadline, std::optional<double> cap) {
  const double budget = work_budget_seconds();
  const double ceiling = cap ? std::min(*cap, budget) : budget;
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  return std::max(0.0, std::min(left, ceiling));
}

void collect_warnings(const std::vector<std::string>& source, Warnings& warnings) {
  const std::size_t count = std::min(source.size(), kMaxFiles);
  for (std::size_t i = 0; i < count; ++i) {
    const Json item(source[i]);
    if (auto warning = bounded_str(&item, kMaxWarningChars)) warnings.push_back(*warning);
  }
}

std::string failure_kind(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->kind_name();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const Json::type_error*>(&e)) return "TypeError";
  if (dynamic_cast<const Json::out_of_range*>(&e)) return "KeyError";
  if (dynamic_cast<const Json::parse_error*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const Json::exception*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::length_error*>(&e)) return "ValueError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  if (dynamic_cast<const std::logic_error*>(&e)) return "RuntimeError";
  return "Exception";
}

std::string degraded(std::string_view prefix, const std::exception& e) {
  return std::string(prefix) + failure_kind(e) + ": " + e.what();
}

std::string memory_mode_setting() {
  return env::env_get(kMemoryModeEnv);
}

void emit_stdout(std::string_view text) {
  if (text.empty() || text.size() > kMaxStdoutBytes) return;
  std::string line(text);
  line.push_back('\n');
  write_quietly(STDOUT_FILENO, line);
}

void emit_warnings(std::string_view prefix, const Warnings& warnings,
                   std::string (*cut)(std::string_view joined)) {
  if (warnings.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += replace_controls(warnings[i]);
  }
  std::string line = std::string(prefix) + cut(joined) + "\n";
  write_quietly(STDERR_FILENO, line);
}

std::string cut_with_marker(std::string_view joined) {
  if (text::length(joined) <= kMaxWarningChars) return std::string(joined);
  return text::prefix(joined, kMaxWarningChars - 3) + "...";
}

std::string cut_plain(std::string_view joined) {
  return text::prefix(joined, kMaxWarningChars);
}

void answer_and_exit(const Outcome& out, std::string_view prefix,
                     std::string (*cut)(std::string_view joined)) {
  emit_stdout(out.answer);
  emit_warnings(prefix, out.warnings, cut);
  // Both lines went out through unbuffered writes; nothing is left to flush
  // but the C streams a library may have used.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace kestrova::hooks
