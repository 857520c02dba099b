#include "kestrova/console.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::console {

namespace {

std::mutex& policy_mutex() {
  static std::mutex m;
  return m;
}

StreamPolicy& policy_slot(int fd) {
  static StreamPolicy out_policy, err_policy;
  return fd == STDERR_FILENO ? err_policy : out_policy;
}

bool is_utf8_name(const std::string& name) {
  std::string lowered = text::ascii_lower(name);
  return lowered == "utf-8" || lowered == "utf8";
}

// The terminal's character set from the user's locale. The C locale counts as
// UTF-8, as the terminals of today are, rather than as 7-bit ASCII.
std::string terminal_encoding() {
  static const std::string name = [] {
    const char* saved = std::setlocale(LC_CTYPE, nullptr);
    std::string restore = saved ? saved : "C";
    std::string codeset;
    if (std::setlocale(LC_CTYPE, "") != nullptr) codeset = nl_langinfo(CODESET);
    std::setlocale(LC_CTYPE, restore.c_str());
    if (codeset.empty() || codeset == "ANSI_X3.4-1968") return std::string("UTF-8");
    return codeset;
  }();
  return name;
}

// The length of the encoded lone surrogate (ED A0..BF 80..BF) at `i`, or 0.
std::size_t surrogate_at(std::string_view text, std::size_t i) {
  if (i + 3 > text.size() || static_cast<unsigned char>(text[i]) != 0xED) return 0;
  auto b1 = static_cast<unsigned char>(text[i + 1]);
  auto b2 = static_cast<unsigned char>(text[i + 2]);
  return (b1 >= 0xA0 && b1 <= 0xBF && b2 >= 0x80 && b2 <= 0xBF) ? 3 : 0;
}

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t valid_at(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > text.size()) return 0;
  return text::is_valid_utf8(text.substr(i, len)) ? len : 0;
}

// Valid UTF-8 passes; a lone surrogate becomes one "?", and so does every
// other byte that is not part of a valid sequence.
std::string encode_utf8(std::string_view text) {
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t len = valid_at(text, i)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += '?';
      std::size_t skip = surrogate_at(text, i);
      i += skip ? skip : 1;
    }
  }
  return out;
}

// Any other character set: one character at a time through iconv, "?" for
// each one the set lacks.
std::string encode_other(std::string_view text, const std::string& encoding) {
  iconv_t cd = iconv_open(encoding.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return encode_utf8(text);
  std::string out;
  std::string valid = text::is_valid_utf8(text) ? std::string(text) : encode_utf8(text);
  for (char32_t cp : text::to_code_points(valid)) {
    std::string ch;
    text::append_utf8(ch, cp);
    char buf[16];
    char* in_ptr = ch.data();
    std::size_t in_left = ch.size();
    char* out_ptr = buf;
    std::size_t out_left = sizeof buf;
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      out += '?';
    } else {
      out.append(buf, static_cast<std::size_t>(out_ptr - buf));
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

void make_stream_safe(int fd) noexcept {
  if (fcntl(fd, F_GETFD) < 0) return;  // no such stream
  try {
    StreamPolicy policy;
    policy.encoding = isatty(fd) ? terminal_encoding() : std::string("UTF-8");
    policy.replace = true;
    std::lock_guard<std::mutex> guard(policy_mutex());
    policy_slot(fd) = policy;
  } catch (const std::exception&) {
    // A stream whose state cannot be settled stays as it was.
  }
}

StreamPolicy policy_of(int fd) {
  std::lock_guard<std::mutex> guard(policy_mutex());
  return policy_slot(fd);
}

}  // namespace

StreamPolicy stdout_policy() {
  return policy_of(STDOUT_FILENO);
}
StreamPolicy stderr_policy() {
  return policy_of(STDERR_FILENO);
}

std::string encode(std::string_view text, const StreamPolicy& policy) {
  if (!policy.replace || policy.encoding.empty()) return std::string(text);
  if (is_utf8_name(policy.encoding)) return encode_utf8(text);
  return encode_other(text, policy.encoding);
}

void make_console_safe() noexcept {
  make_stream_safe(STDOUT_FILENO);
  make_stream_safe(STDERR_FILENO);
}

void quiet_broken_pipe() noexcept {
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) return;  // standard output is closed
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  // A stream that failed on the broken pipe may write again, into the void.
  std::cout.clear();
  if (dup2(null_fd, STDOUT_FILENO) < 0) {
    close(null_fd);
    return;
  }
  // The null device's own descriptor stays open for the rest of the process.
}

void ignore_sigpipe() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
}

void write_out(std::string_view text) {
  fs::write_all(STDOUT_FILENO, encode(text, stdout_policy()));
}

namespace {

// `lines`, each with a newline, through writev from where they are.
void write_lines_direct(int fd, const std::vector<std::string_view>& lines) {
  constexpr std::size_t kBatch = 512;  // lines per call, two pieces each (IOV_MAX is 1024)
  static const char newline = '\n';
  std::vector<struct iovec> pieces;
  for (std::size_t at = 0; at < lines.size(); at += kBatch) {
    pieces.clear();
    for (std::size_t i = at; i < lines.size() && i < at + kBatch; ++i) {
      pieces.push_back({const_cast<char*>(lines[i].data()), lines[i].size()});
      pieces.push_back({const_cast<char*>(&newline), 1});
    }
    std::size_t first = 0;
    while (first < pieces.size()) {
      ssize_t n = ::writev(fd, pieces.data() + first,
                           static_cast<int>(std::min<std::size_t>(pieces.size() - first, 1024)));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno);
      }
      auto left = static_cast<std::size_t>(n);
      while (first < pieces.size() && left >= pieces[first].iov_len)
        left -= pieces[first++].iov_len;
      if (left > 0) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
    }
  }
}

}  // namespace

void write_out_lines(const std::vector<std::string_view>& lines, bool utf8) {
  const StreamPolicy policy = stdout_policy();
  const bool utf8_checked = policy.replace && is_utf8_name(policy.encoding);
  if (!policy.replace || policy.encoding.empty() || (utf8_checked && utf8)) {
    write_lines_direct(STDOUT_FILENO, lines);
    return;
  }
  // Each line is encoded on its own: a newline never belongs to a character
  // that a replacement could swallow, so this is the joined text's encoding.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string chunk;
  chunk.reserve(kChunk);
  auto put = [&](std::string_view part) {
    if (chunk.size() + part.size() > kChunk && !chunk.empty()) {
      fs::write_all(STDOUT_FILENO, chunk);
      chunk.clear();
    }
    if (part.size() >= kChunk) {
      fs::write_all(STDOUT_FILENO, part);
    } else {
      chunk.append(part);
    }
  };
  for (std::string_view line : lines) {
    if (utf8_checked && text::is_valid_utf8(line)) {
      put(line);
    } else {
      put(encode(line, policy));
    }
    put("\n");
  }
  if (!chunk.empty()) fs::write_all(STDOUT_FILENO, chunk);
}

void write_err(std::string_view text) noexcept {
  try {
    fs::write_all(STDERR_FILENO, encode(text, stderr_policy()));
  } catch (const std::exception&) {
    // Standard error itself failed: nowhere is left to say so.
  }
}

void flush_out() {
  errno = 0;
  std::cout.flush();
  bool failed = std::cout.bad();
  int err = errno;
  if (std::fflush(stdout) != 0) {
    failed = true;
    err = errno;
  }
  if (failed) {
    std::cout.clear();
    throw_os_error(err != 0 ? err : EIO);
  }
}

bool is_broken_pipe(const std::exception& e) noexcept {
  const auto* os = dynamic_cast<const OsError*>(&e);
  return os != nullptr && os->code() == EPIPE;
}

}  // namespace kestrova::console
