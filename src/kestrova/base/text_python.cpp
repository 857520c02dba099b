// Python's views of text: case mapping, printability, repr() and str() of values,
// truthiness.
#include <unicode/uchar.h>

#include <cstdio>

#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/text_utf8.hpp"
#include "kestrova/base/unicode.hpp"

namespace kestrova::text {

using detail::next_utf8;
using detail::Utf8Fault;

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// The root locale gives the language-neutral mappings Python uses: "İ" lowers to
// "i̇" and "ß" uppers to "SS", and a final sigma becomes "ς".
std::string lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return unicode::to_lower(s);
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return unicode::to_upper(s);
}

std::string capitalize(std::string_view s) {
  if (is_ascii(s)) {
    std::string out = ascii_lower(s);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
    return out;
  }
  return unicode::capitalize(s);
}

bool is_alnum(char32_t cp) noexcept {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  switch (unicode::general_category(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string casefold(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return unicode::fold_case(s);
}

std::string nfkc(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  return unicode::to_nfkc(s);
}

bool is_printable(char32_t cp) noexcept {
  if (cp == 0x20) return true;
  if (cp < 0x7F) return cp > 0x20;
  switch (unicode::general_category(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = next_utf8(s, i);
    if (step.fault != Utf8Fault::kNone || !is_printable(step.cp)) return false;
    i += step.size;
  }
  return true;
}

namespace {

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out.append(buf);
}

}  // namespace

// A byte that is not valid UTF-8 shows as the lone surrogate Python's
// "surrogateescape" decoding gives it ('\udcff'), the way file names that are
// not UTF-8 appear in Python's messages.
std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    const auto step = next_utf8(s, i);
    if (step.fault != Utf8Fault::kNone) {
      append_escape(out, 0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char32_t cp = step.cp;
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (is_printable(cp)) {
      out.append(s.substr(i, step.size));
    } else {
      append_escape(out, cp);
    }
    i += step.size;
  }
  out.push_back(quote);
  return out;
}

namespace {

void append_py(std::string& out, const json::Json& value, bool top_level_str) {
  switch (value.type()) {
    case json::Json::value_t::null:
      out.append("None");
      return;
    case json::Json::value_t::boolean:
      out.append(value.get<bool>() ? "True" : "False");
      return;
    case json::Json::value_t::number_integer:
      out.append(std::to_string(value.get<std::int64_t>()));
      return;
    case json::Json::value_t::number_unsigned:
      out.append(std::to_string(value.get<std::uint64_t>()));
      return;
    case json::Json::value_t::number_float:
      out.append(numbers::float_repr(value.get<double>()));
      return;
    case json::Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      out.append(top_level_str ? s : repr(s));
      return;
    }
    case json::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.append(", ");
        first = false;
        append_py(out, item, false);
      }
      out.push_back(']');
      return;
    }
    case json::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.append(", ");
        first = false;
        out.append(repr(key));
        out.append(": ");
        append_py(out, item, false);
      }
      out.push_back('}');
      return;
    }
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded:
      out.append("None");
      return;
  }
}

}  // namespace

std::string py_str(const json::Json& value) {
  std::string out;
  append_py(out, value, true);
  return out;
}

std::string py_repr(const json::Json& value) {
  std::string out;
  append_py(out, value, false);
  return out;
}

bool truthy(const json::Json& value) noexcept {
  switch (value.type()) {
    case json::Json::value_t::null:
    case json::Json::value_t::discarded:
      return false;
    case json::Json::value_t::boolean:
      return value.get<bool>();
    case json::Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case json::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::Json::value_t::binary:
      return !value.get_binary().empty();
    case json::Json::value_t::array:
    case json::Json::value_t::object:
      return !value.empty();
  }
  return false;
}

}  // namespace kestrova::text
