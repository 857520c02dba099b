// UTF-8 decoding, Python's white space, splitting and code-point cuts.
#include "kestrova/base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text_utf8.hpp"

namespace kestrova::text {

namespace detail {

// One step of a strict UTF-8 decoder. The ranges of the second byte follow the
// well-formed byte sequences table, so that overlongs, surrogates and values past
// U+10FFFF stop at the same byte Python's decoder stops at.
Utf8Step next_utf8(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, Utf8Fault::kNone};
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, Utf8Fault::kInvalidStart};
  }
  std::size_t k = i + 1;
  for (int n = 0; n < need; ++n, ++k) {
    if (k >= s.size()) return {0xFFFD, k - i, Utf8Fault::kUnexpectedEnd};
    const unsigned char b = byte(k);
    if (b < lo || b > hi) return {0xFFFD, k - i, Utf8Fault::kInvalidContinuation};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, k - i, Utf8Fault::kNone};
}

}  // namespace detail

using detail::next_utf8;
using detail::Utf8Fault;

bool is_space(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Byte offset just past the leading white space of `s`.
std::size_t space_prefix_end(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto step = next_utf8(s, i);
    if (step.fault != Utf8Fault::kNone || !is_space(step.cp)) break;
    i += step.size;
  }
  return i;
}

bool is_continuation(unsigned char b) noexcept {
  return (b & 0xC0) == 0x80;
}

// Byte offset where the trailing white space of `s` begins, found from the
// end so a long text costs only its tail. A byte that is no continuation byte
// always starts a step of the forward decoder (a step's later bytes are all
// continuation bytes), so the sequence that starts at the last such byte is
// the one forward decoding would find there.
std::size_t space_suffix_begin(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // A valid sequence has at most three continuation bytes; more means the
    // text ends in a fault, which is no white space.
    while (start > 0 && end - start <= 3 && is_continuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    if (is_continuation(static_cast<unsigned char>(s[start]))) break;
    const auto step = next_utf8(s, start);
    if (step.fault != Utf8Fault::kNone || start + step.size != end || !is_space(step.cp)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string_view strip_view(std::string_view s) noexcept {
  const std::string_view kept = s.substr(0, space_suffix_begin(s));
  return kept.substr(space_prefix_end(kept));
}

std::string strip(std::string_view s) {
  return std::string(strip_view(s));
}
std::string lstrip(std::string_view s) {
  return std::string(s.substr(space_prefix_end(s)));
}
std::string rstrip(std::string_view s) {
  return std::string(s.substr(0, space_suffix_begin(s)));
}

std::string strip_chars(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(chars);
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    const auto step = next_utf8(s, i);
    const bool space = step.fault == Utf8Fault::kNone && is_space(step.cp);
    if (space && word_start != std::string_view::npos) {
      parts.emplace_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += step.size;
  }
  if (word_start != std::string_view::npos) parts.emplace_back(s.substr(word_start));
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw InvalidArgument("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (maxsplit < 0 || static_cast<int>(parts.size()) < maxsplit) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

namespace {

// Byte length of the line break starting at `i`, 0 when there is none.
std::size_t line_break_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == 0xC2 && s.substr(i, 2) == "\xC2\x85") return 2;
  if (c == 0xE2 && (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9")) {
    return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t brk = line_break_at(s, i);
    if (brk == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(s.substr(start, i - start));
    i += brk;
    start = i;
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

namespace {

// Bytes of the code point at `i`; a byte that starts no valid sequence counts alone.
std::size_t unit_size(std::string_view s, std::size_t i) {
  const auto step = next_utf8(s, i);
  return step.fault == Utf8Fault::kNone ? step.size : 1;
}

// Byte offsets of every code point of `s`, plus s.size() at the end.
std::vector<std::size_t> code_point_offsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  offsets.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); i += unit_size(s, i)) offsets.push_back(i);
  offsets.push_back(s.size());
  return offsets;
}

}  // namespace

std::size_t length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += unit_size(s, i)) ++n;
  return n;
}

std::string slice(std::string_view s, std::ptrdiff_t start, std::ptrdiff_t stop) {
  const auto offsets = code_point_offsets(s);
  const auto len = static_cast<std::ptrdiff_t>(offsets.size() - 1);
  const auto clamp = [len](std::ptrdiff_t index) {
    if (index < 0) index = std::max<std::ptrdiff_t>(0, index + len);
    return std::min(index, len);
  };
  start = clamp(start);
  stop = clamp(stop);
  if (stop <= start) return {};
  const auto from = offsets[static_cast<std::size_t>(start)];
  return std::string(s.substr(from, offsets[static_cast<std::size_t>(stop)] - from));
}

std::string prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) i += unit_size(s, i);
  return std::string(s.substr(0, i));
}

std::vector<char32_t> to_code_points(std::string_view s) {
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto step = next_utf8(s, i);
    cps.push_back(step.fault == Utf8Fault::kNone ? step.cp : char32_t{0xFFFD});
    i += step.fault == Utf8Fault::kNone ? step.size : 1;
  }
  return cps;
}

std::string from_code_points(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Offset of the first byte at or after `i` that is not ASCII (or the size),
// eight bytes at a time: payloads and files are mostly ASCII.
std::size_t ascii_run_end(std::string_view s, std::size_t i) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Offset of the first invalid sequence in `s`, or its size when it is valid.
std::size_t first_utf8_fault(std::string_view s) noexcept {
  std::size_t i = ascii_run_end(s, 0);
  while (i < s.size()) {
    const auto step = next_utf8(s, i);
    if (step.fault != Utf8Fault::kNone) return i;
    i = ascii_run_end(s, i + step.size);
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  return first_utf8_fault(s) == s.size();
}

std::string decode_utf8_replace(std::string_view bytes) {
  // Valid text (the usual case) is its own decoding.
  const std::size_t fault = first_utf8_fault(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, fault));
  for (std::size_t i = fault; i < bytes.size();) {
    const auto step = next_utf8(bytes, i);
    if (step.fault == Utf8Fault::kNone) {
      out.append(bytes.substr(i, step.size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.size;
  }
  return out;
}

std::string utf8_error_description(std::string_view bytes) {
  for (std::size_t i = first_utf8_fault(bytes); i < bytes.size();) {
    const auto step = next_utf8(bytes, i);
    if (step.fault == Utf8Fault::kNone) {
      i += step.size;
      continue;
    }
    char where[96];
    if (step.size == 1) {
      std::snprintf(where, sizeof where, "byte 0x%02x in position %zu",
                    static_cast<unsigned char>(bytes[i]), i);
    } else {
      std::snprintf(where, sizeof where, "bytes in position %zu-%zu", i, i + step.size - 1);
    }
    const char* reason = step.fault == Utf8Fault::kInvalidStart ? "invalid start byte"
                         : step.fault == Utf8Fault::kInvalidContinuation
                             ? "invalid continuation byte"
                             : "unexpected end of data";
    return std::string("'utf-8' codec can't decode ") + where + ": " + reason;
  }
  return {};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.starts_with(prefix);
}
bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.ends_with(suffix);
}

std::string counted(long long count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // As str.replace: the replacement goes before every code point and at the end.
    for (std::size_t i = 0; i < s.size();) {
      const auto size = unit_size(s, i);
      out.append(to);
      out.append(s.substr(i, size));
      i += size;
    }
    out.append(to);
    return out;
  }
  std::size_t start = 0;
  for (auto at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace kestrova::text
