// Text handling with the semantics the stored formats and messages assume
// (Python's string rules), on UTF-8 strings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::text {

// True for a code point in Python's white-space set (ASCII blanks, U+001C..U+001F,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t cp) noexcept;

// Python's str.strip()/lstrip()/rstrip() with no argument.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// The part of `s` that strip() keeps, without a copy.
std::string_view strip_view(std::string_view s) noexcept;
// strip() of the given ASCII characters only.
std::string strip_chars(std::string_view s, std::string_view chars);

// str.split() with no argument: runs of white space separate, none are empty.
std::vector<std::string> split_whitespace(std::string_view s);
// str.split(sep) with a non-empty separator; `maxsplit` < 0 means no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.splitlines(keepends=False): \n \r \r\n \v \f \x1c \x1d \x1e \x85 U+2028 U+2029.
std::vector<std::string> splitlines(std::string_view s);
// Universal newlines as text-mode reading does: \r\n and \r become \n.
std::string universal_newlines(std::string_view s);

// Code points of valid UTF-8 `s` (invalid bytes count one each).
std::size_t length(std::string_view s) noexcept;
// s[start:stop] in code points, with Python's rules for negative and out-of-range indexes
// (PTRDIFF_MAX as `stop` reads to the end).
std::string slice(std::string_view s, std::ptrdiff_t start, std::ptrdiff_t stop);
// The first `n` code points.
std::string prefix(std::string_view s, std::size_t n);

// Decoding and encoding of code points; a byte that is not valid UTF-8 decodes as U+FFFD.
std::vector<char32_t> to_code_points(std::string_view s);
std::string from_code_points(const std::vector<char32_t>& cps);
void append_utf8(std::string& out, char32_t cp);

// The offset of the first occurrence of `needle`'s bytes in `haystack`,
// std::string_view::npos when there is none (an empty needle is at 0). The
// same answer as std::string_view::find, at a cost close to a memory scan:
// log readers call it over many megabytes.
std::size_t find_bytes(std::string_view haystack, std::string_view needle) noexcept;

// Whether `s` is valid UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s) noexcept;

// The first 8·N bytes of `s` (zero past its end) as big-endian words:
// comparing the words in order compares those bytes as memcmp does, so a sort
// of many texts can compare numbers held side by side instead of the texts.
template <std::size_t N>
std::array<std::uint64_t, N> packed_prefix(std::string_view s) noexcept {
  std::array<std::uint64_t, N> words{};
  for (std::size_t i = 0; i < s.size() && i < 8 * N; ++i) {
    words[i / 8] |= std::uint64_t(static_cast<unsigned char>(s[i])) << (56 - 8 * (i % 8));
  }
  return words;
}
// bytes.decode("utf-8", "replace"): one U+FFFD per maximal invalid subpart.
std::string decode_utf8_replace(std::string_view bytes);
// Python's description of the first decoding fault, e.g.
// "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte";
// empty when `bytes` is valid.
std::string utf8_error_description(std::string_view bytes);

// Full Unicode lower-casing and upper-casing (str.lower()/str.upper()).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// str.casefold().
std::string casefold(std::string_view s);
// str.capitalize(): the first character title-cased, the rest lower-cased.
std::string capitalize(std::string_view s);
// unicodedata.normalize("NFKC", s).
std::string nfkc(std::string_view s);
// ASCII-only lower-casing, for names and keywords.
std::string ascii_lower(std::string_view s);

// str.isprintable() of one code point and of a string.
bool is_printable(char32_t cp) noexcept;
bool is_printable(std::string_view s);
// str.isalnum() of one code point: a letter or a number by general category.
bool is_alnum(char32_t cp) noexcept;
// str.isdigit()/isalnum()/isidentifier() etc. as needed: ASCII digits only.
bool is_ascii_digits(std::string_view s) noexcept;

// repr() of a string: quote choice, \\ \' \n \r \t, \xNN, \uNNNN, \UNNNNNNNN. A byte
// that is not valid UTF-8 shows as its "surrogateescape" form ('\udcff').
std::string repr(std::string_view s);
// str() of a JSON value as Python shows it: None, True, 2.5, 'a', [1, 'a'], {'k': None}.
// A string at the top level is itself (no quotes); inside containers it is repr'd.
std::string py_str(const json::Json& value);
// repr() of a JSON value: like py_str, but a top-level string is repr'd too.
std::string py_repr(const json::Json& value);
// Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const json::Json& value) noexcept;

// POSIX shlex.split (comments off) and shlex.quote.
std::vector<std::string> shlex_split(std::string_view s);
std::string shlex_quote(std::string_view s);
// " ".join(shlex.quote(a) for a in args).
std::string shlex_join(const std::vector<std::string>& args);

// Simple helpers.
bool starts_with(std::string_view s, std::string_view prefix) noexcept;
bool ends_with(std::string_view s, std::string_view suffix) noexcept;
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// `count`, a space and `one` when it is 1, else `many`: "1 session", "3 sessions".
std::string counted(long long count, std::string_view one, std::string_view many);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace kestrova::text
