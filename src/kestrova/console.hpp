// Console output that never crashes on characters the terminal can't encode,
// and a quiet end when the reader of standard output went away.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::console {

// How one standard stream turns text into bytes.
struct StreamPolicy {
  // The stream's character set, as the locale names it ("UTF-8", "ANSI_X3.4-1968",
  // "ISO-8859-1", ...). Empty: bytes pass through unchanged.
  std::string encoding;
  // A character the encoding cannot represent becomes "?" instead of failing.
  bool replace = false;
};

// Standard output's and standard error's policies as they stand now.
StreamPolicy stdout_policy();
StreamPolicy stderr_policy();

// Each stream on its own: a terminal keeps its own encoding and writes "?" for
// what it cannot show; a file or pipe switches to UTF-8, "?" only for bytes
// that are not valid UTF-8. Never fails.
void make_console_safe() noexcept;

// Points standard output's descriptor at the null device, so every later
// write (the final flush included) succeeds silently. Never fails; a closed
// standard output is left as it was.
void quiet_broken_pipe() noexcept;

// Lets writes to a pipe whose reader is gone fail with EPIPE instead of
// killing the process.
void ignore_sigpipe() noexcept;

// `text` (UTF-8) as the bytes `policy` writes.
std::string encode(std::string_view text, const StreamPolicy& policy);

// Writes `text` to standard output under its policy, all of it. Fails with
// OsError (code EPIPE when the reader went away).
void write_out(std::string_view text);
// Writes each of `lines` and a newline after it, as `write_out` would write
// them joined, without making the joined text. Lines the caller knows to be
// valid UTF-8 (`utf8`) go out from where they are, unchecked, where standard
// output takes UTF-8: a long listing then costs no copy.
void write_out_lines(const std::vector<std::string_view>& lines, bool utf8 = false);
// The same on standard error; failures are ignored, as there is nowhere left
// to report them.
void write_err(std::string_view text) noexcept;
// Flushes the C and C++ buffers of standard output; fails with OsError.
void flush_out();

// Whether `e` is the failure of a write whose reader went away.
bool is_broken_pipe(const std::exception& e) noexcept;

}  // namespace kestrova::console
