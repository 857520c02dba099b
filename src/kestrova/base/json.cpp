// The JSON writer and reader. Both are written here rather than taken from
// nlohmann so that the stored files and messages match Python's json module
// byte for byte: its float text, its escapes, its indentation and its errors.
#include "kestrova/base/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/numbers.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/text_utf8.hpp"

namespace kestrova::json {

namespace {

// --------------------------------------------------------------- writer ----

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// A string in double quotes. Bytes that are not UTF-8 (a string built inside
// the program, never one read by `parse`) are written as U+FFFD so the output
// is always valid.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Printable ASCII but the quote and the backslash stands as it is: a run of
  // it is appended at once.
  const auto plain = [ensure_ascii](unsigned char b) {
    return b >= 0x20 && b < 0x7F ? b != '"' && b != '\\' : b == 0x7F && !ensure_ascii;
  };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (b < 0x20 || (b == 0x7F && ensure_ascii)) {
            append_u_escape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const text::detail::Utf8Step d = text::detail::next_utf8(s, i);
    if (!ensure_ascii) {
      if (d.fault != text::detail::Utf8Fault::kNone) {
        text::append_utf8(out, 0xFFFD);
      } else {
        out.append(s.substr(i, d.size));
      }
    } else if (d.cp >= 0x10000) {
      const char32_t v = d.cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_u_escape(out, d.cp);
    }
    i += d.size;
  }
  out += '"';
}

void write_float(std::string& out, double v, bool finite_only) {
  if (finite_only && !std::isfinite(v)) {
    out += "null";
  } else if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    out += numbers::float_repr(v);
  }
}

struct Writer {
  const DumpOptions& opt;
  std::string item_sep;  // with indent, the blank before a line end is dropped
  std::string out;

  explicit Writer(const DumpOptions& o) : opt(o), item_sep(o.item_separator) {
    if (opt.indent && item_sep == ", ") item_sep = ",";
  }

  void newline(int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(std::max(0, *opt.indent)) * level, ' ');
  }

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        write_float(out, v.get<double>(), opt.finite_only);
        break;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::binary:
        if (is_big_integer(v) || (opt.takes_fragments && v.get_binary().has_subtype() &&
                                  v.get_binary().subtype() == kFragmentSubtype)) {
          const auto& text = v.get_binary();
          out.append(text.begin(), text.end());
          break;
        }
        [[fallthrough]];
      case Json::value_t::discarded:
        throw InvalidArgument("Object of this type is not JSON serializable");
    }
  }

  void array(const Json& v, int level) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      if (opt.indent) newline(level + 1);
      value(item, level + 1);
    }
    if (opt.indent) newline(level);
    out += ']';
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& member : v.get_ref<const Json::object_t&>()) members.push_back(&member);
    if (opt.sort_keys) {
      // Byte order of UTF-8 is code-point order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out += item_sep;
      first = false;
      if (opt.indent) newline(level + 1);
      write_string(out, member->first, opt.ensure_ascii);
      out += opt.key_separator;
      value(member->second, level + 1);
    }
    if (opt.indent) newline(level);
    out += '}';
  }
};

// --------------------------------------------------------------- reader ----

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 1000;

struct Parser {
  std::string_view s;
  int depth = 0;
  bool exact_big_integers = false;
  std::size_t max_values = 0;  // 0: no bound
  std::size_t values = 0;

  // Python counts positions in code points; the text is valid UTF-8 here, so
  // every byte that is not a continuation byte starts one.
  std::size_t code_points_before(std::size_t pos) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pos && i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
  }

  [[noreturn]] void fail(const std::string& msg, std::size_t pos) const {
    std::size_t line = 1;
    std::size_t last_newline = std::string_view::npos;
    for (std::size_t i = 0; i < pos && i < s.size(); ++i) {
      if (s[i] == '\n') {
        ++line;
        last_newline = i;
      }
    }
    const std::size_t chr = code_points_before(pos);
    const std::size_t col =
        last_newline == std::string_view::npos ? chr + 1 : chr - code_points_before(last_newline);
    throw JsonError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                    " (char " + std::to_string(chr) + ")");
  }

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::size_t skip_ws(std::size_t i) const {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
  }

  bool at(std::size_t i, std::string_view word) const { return s.substr(i, word.size()) == word; }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at `i`, or -1.
  int hex4(std::size_t i) const {
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(s[i + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // `begin` is the opening quote; returns the index after the closing one.
  std::size_t string(std::size_t begin, std::string& out) const {
    std::size_t end = begin + 1;
    const std::size_t len = s.size();
    while (true) {
      std::size_t next = end;
      for (; next < len; ++next) {
        const auto c = static_cast<unsigned char>(s[next]);
        if (c == '"' || c == '\\') break;
        if (c <= 0x1F) fail("Invalid control character at", next);
      }
      if (next == len) fail("Unterminated string starting at", begin);
      out.append(s.substr(end, next - end));
      if (s[next] == '"') return next + 1;
      ++next;  // past the backslash
      if (next == len) fail("Unterminated string starting at", begin);
      const char c = s[next];
      if (c != 'u') {
        end = next + 1;
        switch (c) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            fail("Invalid \\escape", end - 2);
        }
        continue;
      }
      // \uXXXX: at least one character must follow the four digits (the
      // closing quote), as Python's scanner demands.
      const std::size_t u_pos = next;
      ++next;
      end = next + 4;
      if (end >= len) fail("Invalid \\uXXXX escape", u_pos);
      const int unit = hex4(next);
      if (unit < 0) fail("Invalid \\uXXXX escape", u_pos);
      char32_t cp = static_cast<char32_t>(unit);
      if (cp >= 0xD800 && cp <= 0xDBFF && end + 6 < len && s[end] == '\\' && s[end + 1] == 'u') {
        const int low = hex4(end + 2);
        if (low < 0) fail("Invalid \\uXXXX escape", end + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          end += 6;
        }
      }
      // A surrogate without its partner has no UTF-8 form; it becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      text::append_utf8(out, cp);
    }
  }

  // Python's number grammar; "Expecting value" when no number starts at `start`.
  Json number(std::size_t start, std::size_t& next) const {
    const std::size_t len = s.size();
    std::size_t i = start;
    if (s[i] == '-') {
      ++i;
      if (i >= len) fail("Expecting value", start);
    }
    if (s[i] >= '1' && s[i] <= '9') {
      ++i;
      while (i < len && is_digit(s[i])) ++i;
    } else if (s[i] == '0') {
      ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (i + 1 < len && s[i] == '.' && is_digit(s[i + 1])) {
      is_float = true;
      i += 2;
      while (i < len && is_digit(s[i])) ++i;
    }
    if (i + 1 < len && (s[i] == 'e' || s[i] == 'E')) {
      const std::size_t e_start = i;
      ++i;
      if (i + 1 < len && (s[i] == '-' || s[i] == '+')) ++i;
      while (i < len && is_digit(s[i])) ++i;
      if (is_digit(s[i - 1])) {
        is_float = true;
      } else {
        i = e_start;
      }
    }
    next = i;
    const std::string text(s.substr(start, i - start));
    if (!is_float) {
      if (const auto v = numbers::parse_decimal<std::int64_t>(text)) return Json(*v);
      if (const auto u = numbers::parse_decimal<std::uint64_t>(text)) return Json(*u);
      if (exact_big_integers) {
        return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                            kBigIntegerSubtype);
      }
      // Beyond 64 bits the value is kept as the nearest double.
    }
    return Json(numbers::parse_float(text));
  }

  // Counts open containers; past the limit the text is refused with the
  // words Python's recursion guard uses.
  struct DepthGuard {
    Parser& p;
    DepthGuard(Parser& parser, const char* what) : p(parser) {
      if (++p.depth > kMaxDepth) {
        throw JsonError(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                        what + " from a unicode string");
      }
    }
    ~DepthGuard() { --p.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };

  Json value(std::size_t idx, std::size_t& next) {
    if (idx >= s.size()) fail("Expecting value", idx);
    if (max_values != 0 && ++values > max_values) {
      throw TooManyValues("the text holds more than " + std::to_string(max_values) +
                          " JSON values");
    }
    switch (s[idx]) {
      case '"': {
        std::string str;
        next = string(idx, str);
        return Json(std::move(str));
      }
      case '{': {
        DepthGuard guard(*this, "object");
        return object(idx + 1, next);
      }
      case '[': {
        DepthGuard guard(*this, "array");
        return array(idx + 1, next);
      }
      case 'n':
        if (at(idx, "null")) {
          next = idx + 4;
          return Json(nullptr);
        }
        break;
      case 't':
        if (at(idx, "true")) {
          next = idx + 4;
          return Json(true);
        }
        break;
      case 'f':
        if (at(idx, "false")) {
          next = idx + 5;
          return Json(false);
        }
        break;
      case 'N':
        if (at(idx, "NaN")) {
          next = idx + 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (at(idx, "Infinity")) {
          next = idx + 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (at(idx, "-Infinity")) {
          next = idx + 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        break;
      default:
        break;
    }
    return number(idx, next);
  }

  Json object(std::size_t idx, std::size_t& next) {
    Json obj = Json::object();
    Json::object_t& members = obj.get_ref<Json::object_t&>();
    idx = skip_ws(idx);
    if (idx >= s.size() || s[idx] != '}') {
      while (true) {
        if (idx >= s.size() || s[idx] != '"') {
          fail("Expecting property name enclosed in double quotes", idx);
        }
        std::string key;
        idx = string(idx, key);
        idx = skip_ws(idx);
        if (idx >= s.size() || s[idx] != ':') fail("Expecting ':' delimiter", idx);
        idx = skip_ws(idx + 1);
        std::size_t after = 0;
        Json item = value(idx, after);
        // A repeated key keeps its first place and takes the last value. The
        // key is moved in, not copied: a wide object has one per member.
        // emplace takes neither argument when the key is already there.
        auto [member, added] = members.emplace(std::move(key), std::move(item));
        if (!added) member->second = std::move(item);
        idx = skip_ws(after);
        if (idx < s.size() && s[idx] == '}') break;
        if (idx >= s.size() || s[idx] != ',') fail("Expecting ',' delimiter", idx);
        idx = skip_ws(idx + 1);
      }
    }
    next = idx + 1;
    return obj;
  }

  Json array(std::size_t idx, std::size_t& next) {
    Json arr = Json::array();
    idx = skip_ws(idx);
    if (idx >= s.size() || s[idx] != ']') {
      while (true) {
        std::size_t after = 0;
        arr.push_back(value(idx, after));
        idx = skip_ws(after);
        if (idx < s.size() && s[idx] == ']') break;
        if (idx >= s.size() || s[idx] != ',') fail("Expecting ',' delimiter", idx);
        idx = skip_ws(idx + 1);
      }
    }
    next = idx + 1;
    return arr;
  }
};

}  // namespace

DumpOptions compact() {
  DumpOptions o;
  o.item_separator = ",";
  o.key_separator = ":";
  return o;
}

DumpOptions jsonl() {
  DumpOptions o;
  o.ensure_ascii = false;
  return o;
}

DumpOptions pretty(int indent, bool ensure_ascii) {
  DumpOptions o;
  o.indent = indent;
  o.ensure_ascii = ensure_ascii;
  return o;
}

std::string dump(const Json& value, const DumpOptions& options) {
  Writer w(options);
  w.value(value, 0);
  return std::move(w.out);
}

Json parse(std::string_view text) {
  return parse(text, ParseOptions{});
}

bool is_big_integer(const Json& value) noexcept {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

Json fragment(const std::string& written) {
  return Json::binary(std::vector<std::uint8_t>(written.begin(), written.end()), kFragmentSubtype);
}

Json parse(std::string_view text, const ParseOptions& options) {
  if (std::string fault = text::utf8_error_description(text); !fault.empty())
    throw DecodeError(fault);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw DecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  Parser p{text};
  p.exact_big_integers = options.exact_big_integers;
  p.max_values = options.max_values;
  std::size_t next = 0;
  Json result = p.value(p.skip_ws(0), next);
  next = p.skip_ws(next);
  if (next != text.size()) p.fail("Extra data", next);
  return result;
}

std::optional<Json> try_parse(std::string_view text) noexcept {
  try {
    return parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

void ObjectScan::feed(std::string_view more) noexcept {
  for (const char c : more) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      ++depth_;
    } else if (c == '}') {
      --depth_;
    }
  }
}

}  // namespace kestrova::json
