// Numbers read and written as the stored formats and messages expect (Python's
// int()/float() and %-formatting rules).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kestrova::numbers {

// int(text): blanks around, optional sign, decimal digits with single
// underscores between them. Anything else (including "2.5") fails with
// InvalidArgument "invalid literal for int() with base 10: '<text>'" (the text
// quoted as repr() shows it). As in int(), the blanks are ASCII white space and
// Python's non-ASCII white space (not U+001C..U+001F), and non-ASCII decimal
// digits count as digits. A value outside int64 fails with
// "integer out of range: '<text>'".
std::int64_t parse_int(std::string_view text);
std::optional<std::int64_t> try_parse_int(std::string_view text) noexcept;

// The decimal integer at the start of `text` in the strict form this program
// writes into its own files (indexes, listings, sidecars): ASCII digits, led by
// "-" only for a signed `T`, within `T`'s range. Gives the value and how many
// characters it took; none when `text` does not start with such a number.
// Unlike parse_int, no blank, "+", underscore or non-ASCII digit is taken.
template <class T>
std::optional<std::pair<T, std::size_t>> parse_decimal_prefix(std::string_view text) noexcept {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return std::pair<T, std::size_t>{value, static_cast<std::size_t>(end - text.data())};
}

// The whole of `text` as such a decimal integer; none when anything else is
// there (an empty text, a blank, a "+", a "-" for an unsigned `T`, digits
// past `T`'s range).
template <class T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
  const auto read = parse_decimal_prefix<T>(text);
  if (!read || read->second != text.size()) return std::nullopt;
  return read->first;
}

// float(text): blanks around, sign, digits with underscores, fraction, exponent,
// "inf"/"infinity"/"nan" in any case; blanks and digits as for parse_int.
// Overflow gives infinity. Failure: InvalidArgument
// "could not convert string to float: '<text>'".
double parse_float(std::string_view text);
std::optional<double> try_parse_float(std::string_view text) noexcept;

// repr(float): the shortest text that reads back, "1e-05", "1e+16", "900.0",
// "inf", "nan".
std::string float_repr(double value);

// "%.<precision>f" with correct rounding of the exact binary value ("%.1f" of
// 0.45 is "0.5", of 0.25 "0.2"); NaN and infinities as "nan", "inf", "-inf".
std::string format_fixed(double value, int precision);
// "%.<precision>g", the same special texts.
std::string format_general(double value, int precision = 6);

// round(value) to an integer, half to even. NaN, infinities and values outside
// int64 fail with InvalidArgument.
std::int64_t round_half_even(double value);
// round(value, ndigits) as Python does it (exact decimal value decides; ndigits
// may be negative). A result too large for a double fails with InvalidArgument
// "rounded value too large to represent".
double round_to(double value, int ndigits);

}  // namespace kestrova::numbers
