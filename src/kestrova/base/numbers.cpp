// Number reading and writing with the rules of Python's int(), float(),
// repr(float), %-formatting and round(), which the stored formats and the
// messages were written with.
#include "kestrova/base/numbers.hpp"

#include <unicode/uchar.h>

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/unicode.hpp"

namespace kestrova::numbers {

namespace {

// Decodes one code point leniently: a byte that does not start valid UTF-8
// comes back as itself with `valid` false.
struct CodePoint {
  char32_t cp;
  std::size_t len;
  bool valid;
};

CodePoint decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  if (i + static_cast<std::size_t>(need) >= s.size()) return {b0, 1, false};
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, static_cast<std::size_t>(need) + 1, true};
}

// What int() and float() do before reading: non-ASCII white space becomes a
// blank and non-ASCII decimal digits their ASCII digit (anything else
// non-ASCII becomes '?', which no grammar accepts); then ASCII white space is
// stripped from both ends. U+001C..U+001F are ASCII and therefore not
// stripped here, as in Python.
std::string to_ascii_stripped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_at(text, i);
    i += c.len;
    if (c.valid && c.cp < 0x80) {
      out += static_cast<char>(c.cp);
    } else if (c.valid && text::is_space(c.cp)) {
      out += ' ';
    } else if (c.valid && unicode::general_category(c.cp) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + unicode::digit_value(c.cp));
    } else {
      out += '?';
    }
  }
  auto is_ascii_space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
  };
  std::size_t b = 0, e = out.size();
  while (b < e && is_ascii_space(out[b])) ++b;
  while (e > b && is_ascii_space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Removes underscores that sit between two digits; false if any other
// underscore appears.
bool drop_underscores(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) {
        return false;
      }
      continue;
    }
    out += s[i];
  }
  s = std::move(out);
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Decimal float grammar: digits [. [digits]] | . digits, then [e [sign] digits].
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// strtod in the C locale whatever the process locale is: correctly rounded,
// infinity on overflow and zero on underflow, as float() gives.
double c_strtod(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

std::optional<double> read_float(std::string_view text) {
  std::string s = to_ascii_stripped(text);
  if (!drop_underscores(s)) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  if (!is_decimal_float(body)) return std::nullopt;
  return c_strtod(s);
}

enum class IntFault { none, syntax, range };

IntFault read_int(std::string_view text, std::int64_t& value) {
  std::string s = to_ascii_stripped(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return IntFault::syntax;
  std::string digits = s.substr(i);
  if (!is_digit(digits[0]) || !drop_underscores(digits)) return IntFault::syntax;
  for (char c : digits) {
    if (!is_digit(c)) return IntFault::syntax;
  }
  if (negative) digits.insert(digits.begin(), '-');
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (r.ec == std::errc::result_out_of_range) return IntFault::range;
  return IntFault::none;
}

std::string printf_double(const char* format, int precision, double value) {
  const int n = std::snprintf(nullptr, 0, format, precision, value);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, precision, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The texts Python prints for the values printf would spell "-nan".
std::optional<std::string> special_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return std::nullopt;
}

// Adds one to a string of decimal digits.
void increment_digits(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

}  // namespace

std::int64_t parse_int(std::string_view text) {
  std::int64_t value = 0;
  switch (read_int(text, value)) {
    case IntFault::none:
      return value;
    case IntFault::syntax:
      throw InvalidArgument("invalid literal for int() with base 10: " + text::repr(text));
    case IntFault::range:
      break;
  }
  throw InvalidArgument("integer out of range: " + text::repr(text));
}

std::optional<std::int64_t> try_parse_int(std::string_view text) noexcept {
  try {
    std::int64_t value = 0;
    if (read_int(text, value) == IntFault::none) return value;
  } catch (...) {
  }
  return std::nullopt;
}

double parse_float(std::string_view text) {
  if (auto v = read_float(text)) return *v;
  throw InvalidArgument("could not convert string to float: " + text::repr(text));
}

std::optional<double> try_parse_float(std::string_view text) noexcept {
  try {
    return read_float(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string float_repr(double value) {
  if (auto special = special_text(value)) return *special;
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits that read back, and their decimal exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);
  const int ndigits = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_buf;
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - ndigits), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

std::string format_fixed(double value, int precision) {
  if (auto special = special_text(value)) return *special;
  return printf_double("%.*f", precision < 0 ? 0 : precision, value);
}

std::string format_general(double value, int precision) {
  if (auto special = special_text(value)) return *special;
  return printf_double("%.*g", precision < 0 ? 0 : precision, value);
}

std::int64_t round_half_even(double value) {
  if (std::isnan(value)) throw InvalidArgument("cannot convert float NaN to integer");
  if (std::isinf(value)) throw InvalidArgument("cannot convert float infinity to integer");
  const double floor = std::floor(value);
  const double diff = value - floor;  // exact: both lie within one binade step
  double rounded = floor;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0)) rounded = floor + 1;
  if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
    throw InvalidArgument("integer out of range: " + float_repr(value));
  }
  return static_cast<std::int64_t>(rounded);
}

double round_to(double value, int ndigits) {
  // Beyond these the result is the value itself or zero, as in Python.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(value) || ndigits > kMaxDigits) return value;
  if (ndigits < kMinDigits) return 0.0 * value;
  std::string text;
  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded half to even.
    text = printf_double("%.*f", ndigits, value);
  } else {
    // Round the exact integer part at the 10^k place; a fraction left over
    // only matters at an exact half.
    const double whole = std::trunc(value);
    const bool has_fraction = whole != value;
    std::string digits = printf_double("%.*f", 0, std::fabs(whole));
    const std::size_t k = static_cast<std::size_t>(-ndigits);
    std::string head = "0";
    if (digits.size() >= k) {
      head = digits.substr(0, digits.size() - k);
      if (head.empty()) head = "0";
      const std::string tail = digits.substr(digits.size() - k);
      const std::string half = "5" + std::string(k - 1, '0');
      const int cmp = tail.compare(half);
      const bool head_odd = (head.back() - '0') % 2 == 1;
      if (cmp > 0 || (cmp == 0 && (has_fraction || head_odd))) increment_digits(head);
    }
    text = (std::signbit(value) ? "-" : "") + head + std::string(k, '0');
  }
  const double result = c_strtod(text);
  if (std::isinf(result)) throw InvalidArgument("rounded value too large to represent");
  return result;
}

}  // namespace kestrova::numbers
