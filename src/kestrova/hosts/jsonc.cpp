#include "kestrova/hosts/jsonc.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kestrova/base/errors.hpp"

namespace kestrova::hosts {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The one scanner of the host files' JSON and JSONC texts: each step names
// the piece that starts at a position and where it ends. Every reader of
// these texts here (comments, trailing commas, values, the rewrite check)
// walks them with it, so all agree on where a string or a comment is.
struct Piece {
  enum class Kind { string, number, line_comment, block_comment, open_comment, blank, other };
  Kind kind = Kind::other;
  std::size_t end = 0;  // one past the piece; the text's end for one left open
};

bool starts_number(char c) {
  return c == '-' || (c >= '0' && c <= '9');
}

bool number_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-';
}

Piece piece_at(std::string_view s, std::size_t at) {
  const char c = s[at];
  if (c == '"') {
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    return {Piece::Kind::string, i < s.size() ? i + 1 : s.size()};
  }
  if (c == '/' && at + 1 < s.size() && s[at + 1] == '/') {
    // A line comment ends at either line break, so a file with CR line
    // ends keeps the line after it.
    std::size_t i = at + 2;
    while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    return {Piece::Kind::line_comment, i};
  }
  if (c == '/' && at + 1 < s.size() && s[at + 1] == '*') {
    const std::size_t close = s.find("*/", at + 2);
    if (close == std::string_view::npos) return {Piece::Kind::open_comment, s.size()};
    return {Piece::Kind::block_comment, close + 2};
  }
  if (starts_number(c)) {
    std::size_t i = at + 1;
    while (i < s.size() && number_char(s[i])) ++i;
    return {Piece::Kind::number, i};
  }
  return {is_blank(c) ? Piece::Kind::blank : Piece::Kind::other, at + 1};
}

// The end of the string literal that opens at `at` (one past its closing
// quote), or the text's end for one that never closes.
std::size_t string_end(std::string_view s, std::size_t at) {
  return piece_at(s, at).end;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// Blanks out the trailing commas of a text that holds no comments any more:
// a comma after a value and before the closing bracket. "{,}" stays invalid.
void blank_trailing_commas(std::string& s) {
  char previous = 0;  // the last character that is not blank
  std::size_t i = 0;
  while (i < s.size()) {
    const Piece piece = piece_at(s, i);
    if (piece.kind == Piece::Kind::string) {
      i = piece.end;
      previous = '"';
      continue;
    }
    if (s[i] == ',' && previous != '{' && previous != '[' && previous != ',' && previous != 0) {
      const std::size_t next = skip_blanks(s, i + 1);
      if (next < s.size() && (s[next] == '}' || s[next] == ']')) {
        s[i] = ' ';
        ++i;
        continue;
      }
    }
    if (!is_blank(s[i])) previous = s[i];
    ++i;
  }
}

// `text` with its comments blanked out (their line breaks kept), commas kept.
std::string strip_comments(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const Piece piece = piece_at(out, i);
    if (piece.kind == Piece::Kind::open_comment) throw InvalidArgument("unterminated comment");
    if (piece.kind == Piece::Kind::line_comment || piece.kind == Piece::Kind::block_comment) {
      for (; i < piece.end; ++i)
        if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
      continue;
    }
    i = piece.end;
  }
  return out;
}

// The four hexadecimal digits at `at` as a number, or none.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

bool is_high_surrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xd800 && *unit <= 0xdbff;
}

bool is_low_surrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xdc00 && *unit <= 0xdfff;
}

// Whether the string literal s[begin, end) escapes a surrogate that has no
// partner: the reader cannot hold it, so a rewrite would change it.
bool has_lone_surrogate(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t i = begin + 1;
  while (i + 1 < end) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const std::optional<unsigned> unit = hex4(s, i + 2);
    if (is_low_surrogate(unit)) return true;
    if (!is_high_surrogate(unit)) {
      i += 6;
      continue;
    }
    const bool paired =
        i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && is_low_surrogate(hex4(s, i + 8));
    if (!paired) return true;
    i += 12;
  }
  return false;
}

// Whether the number `word` cannot be held as written: an integer beyond 64
// bits, or a number only infinity holds (written back as "Infinity", which
// no host's JSON reader accepts).
bool number_out_of_range(std::string_view word) {
  const bool negative = word.front() == '-';
  const std::string_view body = word.substr(negative ? 1 : 0);
  std::size_t digits = 0;
  while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
  if (digits == 0) return false;
  const bool integer =
      digits == body.size() || (body[digits] != '.' && body[digits] != 'e' && body[digits] != 'E');
  const std::string text(word.substr(0, (negative ? 1 : 0) + (integer ? digits : word.size())));
  errno = 0;
  if (!integer) return std::isinf(std::strtod(text.c_str(), nullptr));
  if (negative)
    (void)std::strtoll(text.c_str(), nullptr, 10);
  else
    (void)std::strtoull(text.c_str(), nullptr, 10);
  return errno == ERANGE;
}

// One member of an object: its key and where its key and value stand.
struct Member {
  std::string key;
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

struct ObjectSpan {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<Member> members;
  bool trailing_comma = false;
  std::size_t last_token_end = 0;  // after the last value, its comma included
};

// The end of the value that starts at `at` in a stripped, valid text.
std::size_t value_end(std::string_view s, std::size_t at) {
  if (at >= s.size()) return at;
  if (s[at] == '"') return string_end(s, at);
  if (s[at] == '{' || s[at] == '[') {
    int depth = 0;
    std::size_t i = at;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return s.size();
  }
  std::size_t i = at;
  while (i < s.size() && !is_blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::optional<ObjectSpan> scan_object(std::string_view s, std::size_t open) {
  if (open >= s.size() || s[open] != '{') return std::nullopt;
  ObjectSpan out;
  out.open = open;
  out.last_token_end = open + 1;
  std::size_t i = skip_blanks(s, open + 1);
  while (i < s.size() && s[i] != '}') {
    if (s[i] != '"') return std::nullopt;
    Member m;
    m.key_begin = i;
    const std::size_t key_end = string_end(s, i);
    const std::optional<Json> key = json::try_parse(s.substr(i, key_end - i));
    if (!key || !key->is_string()) return std::nullopt;
    m.key = key->get<std::string>();
    i = skip_blanks(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    m.value_begin = skip_blanks(s, i + 1);
    m.value_end = value_end(s, m.value_begin);
    out.members.push_back(m);
    out.last_token_end = m.value_end;
    out.trailing_comma = false;
    i = skip_blanks(s, m.value_end);
    if (i < s.size() && s[i] == ',') {
      out.last_token_end = i + 1;
      out.trailing_comma = true;
      i = skip_blanks(s, i + 1);
    }
  }
  if (i >= s.size()) return std::nullopt;
  out.close = i;
  return out;
}

// The last member named `key`: the one whose value the reader keeps.
const Member* find_member(const ObjectSpan& object, const std::string& key) {
  const Member* found = nullptr;
  for (const Member& m : object.members)
    if (m.key == key) found = &m;
  return found;
}

std::size_t line_start(std::string_view s, std::size_t at) {
  const std::size_t nl = s.rfind('\n', at == 0 ? 0 : at - 1);
  return (at == 0 || nl == std::string_view::npos) ? 0 : nl + 1;
}

std::string line_indent(std::string_view s, std::size_t at) {
  const std::size_t begin = line_start(s, at);
  std::size_t end = begin;
  while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) ++end;
  return std::string(s.substr(begin, end - begin));
}

// Whether only blanks stand between the start of `at`'s line and `at`.
bool starts_its_line(std::string_view stripped, std::size_t at) {
  for (std::size_t i = line_start(stripped, at); i < at; ++i)
    if (stripped[i] != ' ' && stripped[i] != '\t') return false;
  return true;
}

// `value` in the pretty form, its inner lines set `indent` further in and
// ended with `eol`.
std::string rendered(const Json& value, const std::string& indent, const std::string& eol) {
  const std::string text = json::dump(value, json::pretty(2));
  std::string out;
  for (const char c : text) {
    if (c != '\n') {
      out += c;
      continue;
    }
    out += eol;
    out += indent;
  }
  return out;
}

// The indentation of a member of `object`: that of its first member when it
// starts a line, else one step in from the object's own line.
std::string member_indent(std::string_view text, std::string_view stripped,
                          const ObjectSpan& object) {
  if (!object.members.empty() && starts_its_line(stripped, object.members[0].key_begin))
    return std::string(
        text.substr(line_start(text, object.members[0].key_begin),
                    object.members[0].key_begin - line_start(text, object.members[0].key_begin)));
  return line_indent(text, object.open) + "  ";
}

std::string insert_member(std::string_view text, std::string_view stripped,
                          const ObjectSpan& object, const std::string& key, const Json& value,
                          const std::string& eol) {
  const std::string indent = member_indent(text, stripped, object);
  const std::string member = json::dump(Json(key)) + ": " + rendered(value, indent, eol);
  std::string out(text);
  const std::size_t close_line = line_start(stripped, object.close);
  if (close_line >= object.last_token_end && starts_its_line(stripped, object.close)) {
    // The closing brace has a line of its own: the member goes on the line
    // before it, after any comment that ends the object.
    out.insert(close_line, indent + member + eol);
  } else {
    out.insert(object.close, eol + indent + member + eol + line_indent(text, object.open));
  }
  if (!object.members.empty() && !object.trailing_comma)
    out.insert(object.members.back().value_end, ",");
  return out;
}

// `value` for `key` wrapped in the objects named by `parents` from `from` on.
Json nested(const std::vector<std::string>& parents, std::size_t from, const std::string& key,
            const Json& value) {
  Json inner = Json::object();
  inner[key] = value;
  for (std::size_t k = parents.size(); k > from; --k) {
    Json outer = Json::object();
    outer[parents[k - 1]] = std::move(inner);
    inner = std::move(outer);
  }
  return inner;
}

std::optional<std::string> edited_text(std::string_view text, std::string_view stripped,
                                       const std::vector<std::string>& parents,
                                       const std::string& key, const Json& value) {
  // New lines end the way the file's lines do.
  const std::string eol = text.find("\r\n") == std::string_view::npos ? "\n" : "\r\n";
  std::optional<ObjectSpan> object = scan_object(stripped, skip_blanks(stripped, 0));
  if (!object) return std::nullopt;
  for (std::size_t k = 0; k < parents.size(); ++k) {
    const Member* m = find_member(*object, parents[k]);
    if (!m) {
      const Json missing = nested(parents, k + 1, key, value);
      return insert_member(text, stripped, *object, parents[k], missing, eol);
    }
    object = scan_object(stripped, m->value_begin);
    if (!object) return std::nullopt;
  }
  if (const Member* m = find_member(*object, key)) {
    std::string out(text);
    out.replace(m->value_begin, m->value_end - m->value_begin,
                rendered(value, line_indent(text, m->key_begin), eol));
    return out;
  }
  return insert_member(text, stripped, *object, key, value, eol);
}

// The position of the first character after `at` that is not a blank of its
// line (space or tab).
std::size_t skip_line_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return at;
}

// Where the line break before `line_begin` starts ("\r\n" counted whole).
std::size_t break_before(std::string_view s, std::size_t line_begin) {
  if (line_begin == 0) return 0;
  std::size_t at = line_begin - 1;
  if (at > 0 && s[at] == '\n' && s[at - 1] == '\r') --at;
  return at;
}

// The text of `object` in `text` (scanned in `stripped`) without `member`
// (its index `index`).
std::string without_member(std::string_view text, std::string_view stripped,
                           const ObjectSpan& object, std::size_t index) {
  const Member& m = object.members[index];
  std::string out(text);
  const bool own_line = starts_its_line(stripped, m.key_begin);
  const std::size_t after_value = skip_blanks(stripped, m.value_end);
  if (after_value < stripped.size() && stripped[after_value] == ',') {
    // A comma follows: the member goes up to it, and with its line when the
    // rest of that line is empty.
    std::size_t begin = own_line ? line_start(stripped, m.key_begin) : m.key_begin;
    std::size_t end = skip_line_blanks(stripped, after_value + 1);
    if (own_line && end < stripped.size() && (stripped[end] == '\n' || stripped[end] == '\r'))
      end +=
          (stripped[end] == '\r' && end + 1 < stripped.size() && stripped[end + 1] == '\n') ? 2 : 1;
    else if (own_line)
      begin = m.key_begin;
    out.erase(begin, end - begin);
    return out;
  }
  // The last member: it goes from the end of the line before it (or its key),
  // and the comma of the member before it goes too.
  const std::size_t begin =
      own_line ? break_before(stripped, line_start(stripped, m.key_begin)) : m.key_begin;
  out.erase(begin, m.value_end - begin);
  if (index > 0) {
    const std::size_t comma = skip_blanks(stripped, object.members[index - 1].value_end);
    if (comma < begin && stripped[comma] == ',') out.erase(comma, 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> json_rewrite_refusal(std::string_view text, const stdfs::path& path) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Piece piece = piece_at(text, i);
    const bool lost =
        (piece.kind == Piece::Kind::string && has_lone_surrogate(text, i, piece.end)) ||
        (piece.kind == Piece::Kind::number && number_out_of_range(text.substr(i, piece.end - i)));
    if (lost)
      return "JSON at " + path.string() +
             " holds an integer beyond 64 bits, a number too large for a double or a lone "
             "surrogate escape; it cannot be rewritten without changing other values";
    i = piece.end;
  }
  return std::nullopt;
}

std::string strip_jsonc(std::string_view text) {
  std::string out = strip_comments(text);
  blank_trailing_commas(out);
  return out;
}

bool has_jsonc_syntax(std::string_view text) {
  try {
    return strip_jsonc(text) != text;
  } catch (const InvalidArgument&) {
    return true;
  }
}

Json parse_jsonc(std::string_view text) {
  return json::parse(strip_jsonc(text));
}

std::optional<std::string> jsonc_set_member(std::string_view text,
                                            const std::vector<std::string>& parents,
                                            const std::string& key, const Json& value) {
  Json expected;
  std::string stripped;  // comments blanked, trailing commas kept for the scan
  try {
    expected = parse_jsonc(text);
    stripped = strip_comments(text);
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
  if (!expected.is_object()) return std::nullopt;
  Json* at = &expected;
  for (const std::string& parent : parents) {
    if (!at->contains(parent)) (*at)[parent] = Json::object();
    Json& next = (*at)[parent];
    if (!next.is_object()) return std::nullopt;
    at = &next;
  }
  (*at)[key] = value;
  std::optional<std::string> out = edited_text(text, stripped, parents, key, value);
  // The edit stands only when the whole document reads back as intended:
  // same members in the same order, only the one member set.
  if (!out) return std::nullopt;
  try {
    if (parse_jsonc(*out) != expected) return std::nullopt;
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> jsonc_remove_member(std::string_view text,
                                               const std::vector<std::string>& parents,
                                               const std::string& key) {
  Json expected;
  std::string stripped;
  try {
    expected = parse_jsonc(text);
    stripped = strip_comments(text);
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
  if (!expected.is_object()) return std::nullopt;
  Json* at = &expected;
  std::optional<ObjectSpan> object = scan_object(stripped, skip_blanks(stripped, 0));
  for (const std::string& parent : parents) {
    if (!object) return std::nullopt;
    const auto next = at->find(parent);
    if (next == at->end()) return std::string(text);
    if (!next->is_object()) return std::nullopt;
    at = &*next;
    const Member* m = find_member(*object, parent);
    if (!m) return std::nullopt;
    object = scan_object(stripped, m->value_begin);
  }
  if (!object) return std::nullopt;
  if (!at->contains(key)) return std::string(text);
  at->erase(key);
  std::size_t index = object->members.size();
  for (std::size_t i = 0; i < object->members.size(); ++i)
    if (object->members[i].key == key) index = i;
  if (index == object->members.size()) return std::nullopt;
  const std::string out = without_member(text, stripped, *object, index);
  // As for a set member: the edit stands only when the document reads back
  // as the earlier one without that member.
  try {
    if (parse_jsonc(out) != expected) return std::nullopt;
  } catch (const InvalidArgument&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace kestrova::hosts
