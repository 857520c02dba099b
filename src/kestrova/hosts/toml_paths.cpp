/*
 * Edits single keys in TOML text without writing the document anew, so comments, spacing and key
 * order outside the edit stay. A scanner walks the text once and records where each key, value and
 * header lies, as byte offsets. The edit functions look a path up in that record and then replace,
 * insert or erase a piece of a copy of the text. Text the scanner cannot follow gives none for an
 * edit, and TomlTableForm::none for a question about a table's form. Offsets hold for the scanned
 * text alone, so each call scans again.
 */
#include "kestrova/hosts/toml_paths.hpp"

#include <algorithm>
#include <cstddef>

namespace kestrova::hosts {

namespace {

// One key assigned in the text, with where its pieces are.
struct Assignment {
  // Under the header [a.b], the line `c.d = 1` has the path a, b, c, d and the base 2: the header
  // gives two keys and the line itself spells the other two. New dotted lines use `base` to know
  // how much of a path to write out.
  TomlKeyPath path;            // the whole path, from the top-level table
  std::size_t base = 0;        // how many keys of `path` its table gives (header or inline table)
  std::size_t line_begin = 0;  // the start of the line the key is on
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t line_end = 0;   // after the line end that closes the statement (top level)
  bool in_inline = false;     // a member of an inline table
  bool inline_table = false;  // its value is an inline table
  std::string indent;
};

// The body takes in blank lines and comments up to the next header, so text inserted at `body_end`
// stands directly above that header.
struct Header {
  TomlKeyPath path;
  bool array = false;
  std::size_t line_begin = 0;
  std::size_t body_end = 0;  // the next header's line, or the end of the text
};

struct Scan {
  std::vector<Assignment> assignments;
  std::vector<Header> headers;
};

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Thrown at the first thing the scanner cannot follow and caught in scan(). One such place makes
// the whole text unusable, because offsets after it could not be relied on.
struct Failed {};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Handles one blank line, comment, header or assignment per round. Values are consumed whole by
  // assignment(), even across lines, so a '[' seen here starts a header and not an array. The
  // result is moved out at the end, so a Scanner is good for one run.
  Scan run() {
    TomlKeyPath table;
    while (pos_ < s_.size()) {
      skip_blanks();
      if (pos_ >= s_.size()) break;
      if (newline()) continue;
      if (s_[pos_] == '#') {
        skip_comment();
        continue;
      }
      const std::size_t line_begin = line_start(pos_);
      if (s_[pos_] == '[') {
        Header header;
        header.line_begin = line_begin;
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '[') {
          header.array = true;
          ++pos_;
        }
        skip_blanks();
        header.path = key();
        skip_blanks();
        expect(']');
        if (header.array) expect(']');
        end_of_statement();
        // The body of a header is known once the next one appears. Until then it runs to the end
        // of the text, which stays right for the last header.
        if (!out_.headers.empty()) out_.headers.back().body_end = line_begin;
        header.body_end = s_.size();
        // Header paths are written in full from the top level, so this replaces the current table
        // and does not extend it.
        table = header.path;
        out_.headers.push_back(std::move(header));
        continue;
      }
      Assignment a;
      a.line_begin = line_begin;
      a.indent = std::string(s_.substr(line_begin, pos_ - line_begin));
      assignment(table, a);
      a.line_end = end_of_statement();
      out_.assignments.push_back(std::move(a));
    }
    return std::move(out_);
  }

 private:
  std::size_t line_start(std::size_t at) const {
    while (at > 0 && s_[at - 1] != '\n') --at;
    return at;
  }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // A lone carriage return is not a line end, so a statement followed by one fails. At the end of
  // the text both comparisons simply do not match.
  bool newline() {
    if (s_.compare(pos_, 1, "\n") == 0) {
      pos_ += 1;
      return true;
    }
    if (s_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // Stops in front of the line end and leaves it for the caller, which needs it to close the
  // statement.
  void skip_comment() {
    while (pos_ < s_.size() && s_[pos_] != '\n' && s_.compare(pos_, 2, "\r\n") != 0) ++pos_;
  }

  void expect(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) throw Failed{};
    ++pos_;
  }

  // Blanks, a comment and the line end after a statement; where the next
  // line starts.
  std::size_t end_of_statement() {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '#') skip_comment();
    // The last statement may lack a line end. Its `line_end` is then the size of the text, a case
    // set_toml_path has to handle before it adds a line.
    if (pos_ >= s_.size()) return pos_;
    if (!newline()) throw Failed{};
    return pos_;
  }

  // Blanks, line ends and comments, as arrays allow between their values.
  void skip_space_in_array() {
    for (;;) {
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == '#') skip_comment();
      // Goes round again after each line end, so any number of blank and comment lines may stand
      // between two values.
      if (!newline()) return;
    }
  }

  // Gives the decoded text, so the key "a\"b" compares equal to a path part that holds a plain
  // quote. A line end inside the string is a failure.
  std::string basic_string() {
    expect('"');
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\n') throw Failed{};
      if (s_[pos_] == '\\') {
        if (pos_ + 1 >= s_.size()) throw Failed{};
        const char e = s_[pos_ + 1];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          default:
            // \u and \U: kept as written; a key spelt so is never one we edit.
            out += s_.substr(pos_, 2);
        }
        pos_ += 2;
        continue;
      }
      out += s_[pos_++];
    }
    expect('"');
    return out;
  }

  // No escapes exist in this kind of string, so the next single quote ends it, provided both are
  // on one line.
  std::string literal_string() {
    expect('\'');
    const std::size_t end = s_.find('\'', pos_);
    if (end == std::string_view::npos) throw Failed{};
    std::string out(s_.substr(pos_, end - pos_));
    if (out.find('\n') != std::string::npos) throw Failed{};
    pos_ = end + 1;
    return out;
  }

  std::string simple_key() {
    if (pos_ >= s_.size()) throw Failed{};
    if (s_[pos_] == '"') return basic_string();
    if (s_[pos_] == '\'') return literal_string();
    const std::size_t begin = pos_;
    while (pos_ < s_.size() && is_bare(s_[pos_])) ++pos_;
    // An empty bare key is a failure, while a quoted key may be empty, as "" is a valid TOML key.
    if (pos_ == begin) throw Failed{};
    return std::string(s_.substr(begin, pos_ - begin));
  }

  // Blanks around the dots are allowed and a dot inside quotes does not split: `a . "b.c"` gives
  // the two parts a and b.c.
  TomlKeyPath key() {
    TomlKeyPath parts{simple_key()};
    for (;;) {
      const std::size_t mark = pos_;
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        skip_blanks();
        parts.push_back(simple_key());
        continue;
      }
      // Goes back to just after the last part, since the blanks skipped while looking for a dot
      // belong to whatever follows the key.
      pos_ = mark;
      return parts;
    }
  }

  // `key = value` with the key at pos_, its table `table`.
  void assignment(const TomlKeyPath& table, Assignment& a) {
    a.key_begin = pos_;
    // `table` is the header's path for a top-level line, or the path of the enclosing inline table
    // for a member, so `path` starts at the top level in both cases.
    a.base = table.size();
    a.path = table;
    for (std::string& part : key()) a.path.push_back(std::move(part));
    skip_blanks();
    expect('=');
    skip_blanks();
    a.value_begin = pos_;
    a.inline_table = pos_ < s_.size() && s_[pos_] == '{';
    // Passing the path lets value() record the members of an inline table. They are stored before
    // the assignment that holds them: `a = { b = 1 }` records a.b first and then a.
    value(&a.path);
    a.value_end = pos_;
  }

  void multiline(std::string_view quotes) {
    pos_ += 3;
    const std::size_t end = s_.find(quotes, pos_);
    if (end == std::string_view::npos) throw Failed{};
    pos_ = end + 3;
    // Up to two quotes of the string's own may come just before the closing three.
    for (int extra = 0; extra < 2 && pos_ < s_.size() && s_[pos_] == quotes[0]; ++extra) ++pos_;
  }

  void multiline_basic() {
    pos_ += 3;
    while (pos_ < s_.size()) {
      if (s_[pos_] == '\\') {
        // Skips the escaped character too, so a quote after a backslash cannot count towards the
        // closing three. A step beyond the end just ends the loop and fails.
        pos_ += 2;
        continue;
      }
      if (s_.compare(pos_, 3, "\"\"\"") == 0) {
        pos_ += 3;
        // Quotes that belong to the string may touch the closing ones: in `"""x""""` the value
        // ends after the fourth quote, not the third.
        for (int extra = 0; extra < 2 && pos_ < s_.size() && s_[pos_] == '"'; ++extra) ++pos_;
        return;
      }
      ++pos_;
    }
    throw Failed{};
  }

  // A value at pos_; the members of an inline table are recorded under
  // `path` when it is given (not inside arrays).
  void value(const TomlKeyPath* path) {
    if (pos_ >= s_.size()) throw Failed{};
    const char c = s_[pos_];
    // The triple quotes must be tested before the single ones. Otherwise the first two characters
    // would pass for an empty string and the rest would fail.
    if (s_.compare(pos_, 3, "\"\"\"") == 0) return multiline_basic();
    if (s_.compare(pos_, 3, "'''") == 0) return multiline("'''");
    if (c == '"') {
      (void)basic_string();
      return;
    }
    if (c == '\'') {
      (void)literal_string();
      return;
    }
    if (c == '[') {
      ++pos_;
      for (;;) {
        skip_space_in_array();
        // Tested at the top of each round, so both an empty array and a comma after the last
        // value, as in [1, 2,], are accepted.
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return;
        }
        value(nullptr);
        skip_space_in_array();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        expect(']');
        return;
      }
    }
    if (c == '{') {
      ++pos_;
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return;
      }
      // Between members just blanks are skipped, so a line end there is a failure. A comma must be
      // followed by another member: in `{ a = 1, }` the key after the comma is missing and the
      // scan fails.
      for (;;) {
        skip_blanks();
        Assignment member;
        member.in_inline = true;
        member.line_begin = line_start(pos_);
        assignment(path ? *path : TomlKeyPath{}, member);
        if (path) out_.assignments.push_back(std::move(member));
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        expect('}');
        return;
      }
    }
    // Numbers, booleans, dates and times: up to what ends a value. A date and
    // a time may be parted by one blank.
    const std::size_t begin = pos_;
    auto bare_end = [&] {
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if (d == ' ' || d == '\t' || d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' ||
            d == '\r')
          break;
        ++pos_;
      }
    };
    bare_end();
    // A key with nothing after its '=' ends up here. For a bare value the extent is what counts;
    // its kind is not checked.
    if (pos_ == begin) throw Failed{};
    // In `1979-05-27 07:32:00` the first ten characters look like a date and a digit follows the
    // blank, so the time is joined to it. In `1979-05-27 # note` no digit follows and the value
    // ends at the date. The length test comes first and keeps the index of the dash in range.
    if (pos_ - begin == 10 && s_[begin + 4] == '-' && pos_ + 1 < s_.size() && s_[pos_] == ' ' &&
        s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      ++pos_;
      bare_end();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Scan out_;
};

std::optional<Scan> scan(std::string_view text) {
  try {
    return Scanner(text).run();
  } catch (const Failed&) {
    return std::nullopt;
  }
}

// A path counts as starting with itself, so header_below also finds the table's own header.
bool starts_with_path(const TomlKeyPath& path, const TomlKeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Bare keys are written as they are and anything else in quotes, so the part b.c becomes "b.c" and
// cannot be read as two keys.
std::string key_text(const std::string& part) {
  const bool bare = !part.empty() && std::all_of(part.begin(), part.end(), is_bare);
  if (bare) return part;
  std::string out = "\"";
  for (const char c : part) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string dotted_text(TomlKeyPath::const_iterator begin, TomlKeyPath::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) out += (out.empty() ? "" : ".") + key_text(*it);
  return out;
}

// `rest = literal` as a member of an inline table: one key, or nested tables.
std::string inline_member(TomlKeyPath::const_iterator begin, TomlKeyPath::const_iterator end,
                          std::string_view literal) {
  // The keys x and y with the literal 1 give `x = { y = 1 }`. At least one key must be left, since
  // `begin` is read at once.
  const std::string first = key_text(*begin);
  if (begin + 1 == end) return first + " = " + std::string(literal);
  return first + " = { " + inline_member(begin + 1, end, literal) + " }";
}

// Gives the first match in recorded order. The pointer leads into `found`, which must outlive it.
const Assignment* exact(const Scan& found, const TomlKeyPath& path) {
  for (const Assignment& a : found.assignments)
    if (a.path == path) return &a;
  return nullptr;
}

const Header* header_of(const Scan& found, const TomlKeyPath& path) {
  for (const Header& h : found.headers)
    if (h.path == path) return &h;
  return nullptr;
}

// The last top-level assignment that writes a key below `table` by dotted
// keys (its own table a header above `table`).
const Assignment* last_dotted_below(const Scan& found, const TomlKeyPath& table) {
  // With [a] and `b.c = 1` below it, the table a.b is written by dotted keys: the header gives one
  // key and the line goes past both. Under a header [a.b] the base would be 2, and the line would
  // not count.
  const Assignment* last = nullptr;
  for (const Assignment& a : found.assignments)
    if (!a.in_inline && a.base < table.size() && a.path.size() > table.size() &&
        starts_with_path(a.path, table))
      last = &a;
  return last;
}

bool header_below(const Scan& found, const TomlKeyPath& table) {
  return std::any_of(found.headers.begin(), found.headers.end(),
                     [&](const Header& h) { return starts_with_path(h.path, table); });
}

// The order matters: a key assigned directly decides first, so `a = 1` means that `a` is no table
// at all. Dotted keys come before headers. A header such as [a.b] is enough to give the form
// `header` for `a` as well.
TomlTableForm form_of(const Scan& found, const TomlKeyPath& table) {
  if (const Assignment* a = exact(found, table)) {
    return a->inline_table ? TomlTableForm::inlined : TomlTableForm::none;
  }
  if (last_dotted_below(found, table)) return TomlTableForm::dotted;
  if (header_below(found, table)) return TomlTableForm::header;
  return TomlTableForm::none;
}

// `line_end` is the offset after the line's end. The file's own style is followed for CRLF; a last
// line without any end gets a plain "\n".
std::string line_end_at(std::string_view text, std::size_t line_end) {
  if (line_end >= 2 && text.substr(line_end - 2, 2) == "\r\n") return "\r\n";
  return "\n";
}

}  // namespace

std::optional<TomlKeyPath> split_toml_key(std::string_view dotted) {
  // Borrows the scanner by making the key into a full assignment, so quoting and dots follow the
  // same rules as in a file. Input that scans to no assignment, or to several, gives none.
  const std::string line = std::string(dotted) + " = 0\n";
  const std::optional<Scan> found = scan(line);
  if (!found || found->assignments.size() != 1) return std::nullopt;
  return found->assignments[0].path;
}

TomlTableForm toml_table_form(std::string_view text, const TomlKeyPath& path) {
  const std::optional<Scan> found = scan(text);
  if (!found) return TomlTableForm::none;
  return form_of(*found, path);
}

TomlTableForm written_table_form(std::string_view text, const TomlKeyPath& path) {
  const std::optional<Scan> found = scan(text);
  if (!found) return TomlTableForm::none;
  // Tries the full path first and then ever shorter ones. For a.b.c and a text that has just [a],
  // the first two give none and `a` gives `header`.
  for (std::size_t depth = path.size(); depth > 0; --depth) {
    const TomlKeyPath table(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    if (const TomlTableForm form = form_of(*found, table); form != TomlTableForm::none) return form;
  }
  return TomlTableForm::none;
}

std::optional<std::string> set_toml_path(std::string_view text, const TomlKeyPath& path,
                                         std::string_view literal) {
  const std::optional<Scan> found = scan(text);
  // An empty path has to stop here: the loop below starts at `path.size() - 1`, which would wrap
  // around for size zero.
  if (!found || path.empty()) return std::nullopt;
  std::string out(text);
  if (const Assignment* a = exact(*found, path)) {
    // Just the bytes of the old value change, so a comment after it stays. `literal` goes in as
    // given and must already be valid TOML.
    out.replace(a->value_begin, a->value_end - a->value_begin, literal);
    return out;
  }
  // The deepest table above the key that the text writes.
  for (std::size_t depth = path.size() - 1; depth > 0; --depth) {
    // Going from deep to shallow puts a key where its table is written: with both [a] and [a.b] in
    // the text, a.b.c goes under [a.b]. Adding it as `b.c` under [a] would define the same table
    // twice, which TOML forbids.
    const TomlKeyPath table(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    const auto rest = path.begin() + static_cast<std::ptrdiff_t>(depth);
    if (const Assignment* a = exact(*found, table)) {
      // The parent key holds a plain value such as a number, so no key can be put below it.
      if (!a->inline_table) return std::nullopt;
      // Before the closing brace, after the last member.
      std::size_t close = a->value_end - 1;
      std::size_t at = close;
      while (at > a->value_begin + 1 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
      // Nothing but blanks between the braces: `{ }` becomes `{ y = 2 }`. Otherwise `{ x = 1 }`
      // becomes `{ x = 1, y = 2 }`, with the blank before the brace kept after the new member.
      const bool empty = at == a->value_begin + 1;
      const std::string member = inline_member(rest, path.end(), literal);
      if (empty) {
        out.replace(a->value_begin, a->value_end - a->value_begin, "{ " + member + " }");
      } else {
        out.insert(at, ", " + member);
      }
      return out;
    }
    if (const Assignment* last = last_dotted_below(*found, table)) {
      const std::string end = line_end_at(text, last->line_end);
      // Follows the neighbour's indent and spells the key from the same table. After `b.c = 1`
      // under [a], the path a.b.d is written as `b.d`.
      std::string line =
          last->indent +
          dotted_text(path.begin() + static_cast<std::ptrdiff_t>(last->base), path.end()) + " = " +
          std::string(literal) + end;
      std::size_t at = last->line_end;
      // A last line without a line end needs one first, or the new key would run on from its
      // value.
      if (at == text.size() && (text.empty() || text.back() != '\n')) line = end + line;
      out.insert(at, line);
      return out;
    }
    if (const Header* h = header_of(*found, table)) {
      // [[a]] can occur many times, and the path does not say which element is meant.
      if (h->array) return std::nullopt;
      std::string end = "\n";
      const std::size_t eol = text.find('\n', h->line_begin);
      // Takes the style of line end from the header's own line, as the table may have no other
      // line to go by.
      if (eol != std::string_view::npos && eol > 0 && text[eol - 1] == '\r') end = "\r\n";
      std::string line = dotted_text(rest, path.end()) + " = " + std::string(literal) + end;
      std::size_t at = h->body_end;
      if (at == text.size() && !text.empty() && text.back() != '\n') line = end + line;
      out.insert(at, line);
      return out;
    }
    // A table only given by headers below it, such as [a.b] for `a`: a
    // header of its own would be the sound place, which a caller adds.
    if (header_below(*found, table)) return std::nullopt;
  }
  // No table above the key is written in the text. A path of one key that is not there yet also
  // ends here, since the loop has no table to try for it; the caller has to add such keys.
  return std::nullopt;
}

std::optional<std::string> remove_toml_path(std::string_view text, const TomlKeyPath& path) {
  const std::optional<Scan> found = scan(text);
  if (!found) return std::nullopt;
  const Assignment* a = exact(*found, path);
  // A key that is not there is already removed, so the text comes back unchanged. None is kept for
  // text that cannot be scanned.
  if (!a) return std::string(text);
  std::string out(text);
  if (!a->in_inline) {
    // Erases from the start of the key's line to after the line end that closes the statement.
    // That takes in all lines of a long array and a comment behind the value, while comments above
    // the key stay.
    out.erase(a->line_begin, a->line_end - a->line_begin);
    return out;
  }
  // The member and one comma beside it, with the blanks between.
  std::size_t begin = a->key_begin;
  std::size_t end = a->value_end;
  std::size_t after = end;
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
  // With a comma after it, the member goes together with that comma: removing `a` from `{ a = 1, b
  // = 2 }` leaves `{ b = 2 }`.
  if (after < text.size() && text[after] == ',') {
    ++after;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    end = after;
  } else {
    // The last member takes the comma before it instead, so removing `b` leaves `{ a = 1 }`. An
    // inline table must not end in a comma. For a sole member no comma is found, and the braces
    // stay with the blanks between them.
    std::size_t before = begin;
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
    if (before > 0 && text[before - 1] == ',') begin = before - 1;
  }
  out.erase(begin, end - begin);
  return out;
}

}  // namespace kestrova::hosts
