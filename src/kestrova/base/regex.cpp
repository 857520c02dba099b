#include "kestrova/base/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "kestrova/base/errors.hpp"

namespace kestrova::regex {
namespace {

// Python's white space (str.isspace), the meaning `\s` has in the system's
// patterns. PCRE2's own `\s` leaves out U+001C..U+001F.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x0b\\f\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// Everything else, written as ranges so that `\S` also works inside a class
// (PCRE2 has no class subtraction).
constexpr std::string_view kNonSpaceSet =
    "\\x00-\\x08\\x0e-\\x1b\\x21-\\x84\\x86-\\x9f\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}"
    "\\x{3001}-\\x{10ffff}";

constexpr std::size_t kLimitedMatchLimit = 1000000;
constexpr std::size_t kLimitedDepthLimit = 10000;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes, so
// that a walk always advances).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

std::size_t code_points_before(std::string_view text, std::size_t byte_offset) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < byte_offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The pattern as PCRE2 should see it, with the origin of every output byte in
// the original text so that compile errors point at what the author wrote.
class Translator {
 public:
  explicit Translator(std::string_view pattern) : in_(pattern) {}

  void run() {
    verbose_ = starts_verbose();
    while (pos_ < in_.size()) {
      if (in_class_) {
        step_in_class();
      } else {
        step_outside();
      }
    }
    origin_.push_back(in_.size());
  }

  const std::string& text() const { return out_; }
  std::size_t origin(std::size_t out_offset) const {
    return origin_[out_offset < origin_.size() ? out_offset : origin_.size() - 1];
  }

 private:
  void emit(std::string_view s, std::size_t from) {
    out_.append(s);
    origin_.insert(origin_.end(), s.size(), from);
  }
  void copy(std::size_t n) {
    n = std::min(n, in_.size() - pos_);
    for (std::size_t k = 0; k < n; ++k) emit(in_.substr(pos_ + k, 1), pos_ + k);
    pos_ += n;
  }

  // Python takes global flags only at the very start; with "x" among them a
  // "#" outside a class starts a comment, which the walk must skip as PCRE2 will.
  bool starts_verbose() const {
    if (in_.substr(0, 2) != "(?") return false;
    for (std::size_t k = 2; k < in_.size(); ++k) {
      char c = in_[k];
      if (c == ')') return in_.substr(2, k - 2).find('x') != std::string_view::npos;
      if (std::string_view("aiLmsux").find(c) == std::string_view::npos) return false;
    }
    return false;
  }

  // Python's \uXXXX and \UXXXXXXXX become PCRE2's \x{...}; false when the
  // escape is not one of them.
  bool translate_unicode_escape() {
    char kind = in_[pos_ + 1];
    std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || pos_ + 2 + digits > in_.size()) return false;
    for (std::size_t k = 0; k < digits; ++k) {
      if (!is_hex(in_[pos_ + 2 + k])) return false;
    }
    emit("\\x{" + std::string(in_.substr(pos_ + 2, digits)) + "}", pos_);
    pos_ += 2 + digits;
    return true;
  }

  void step_escape() {
    if (pos_ + 1 >= in_.size()) {
      copy(1);  // a lone trailing backslash: PCRE2 reports it
      return;
    }
    const char c = in_[pos_ + 1];
    const std::size_t at = pos_;
    if (c == 's') {
      emit(in_class_ ? std::string(kSpaceSet) : "[" + std::string(kSpaceSet) + "]", at);
      pos_ += 2;
    } else if (c == 'S') {
      emit(in_class_ ? std::string(kNonSpaceSet) : "[^" + std::string(kSpaceSet) + "]", at);
      pos_ += 2;
    } else if (c == 'Z' && !in_class_) {
      emit("\\z", at);  // Python's \Z is the very end of the subject
      pos_ += 2;
    } else if (!translate_unicode_escape()) {
      copy(1 + utf8_length(static_cast<unsigned char>(c)));
    }
  }

  void step_outside() {
    const char c = in_[pos_];
    if (c == '\\') {
      step_escape();
    } else if (c == '[') {
      in_class_ = true;
      copy(1);
      if (pos_ < in_.size() && in_[pos_] == '^') copy(1);
      if (pos_ < in_.size() && in_[pos_] == ']') copy(1);  // a leading ] is literal
    } else if (c == '{' && pos_ + 1 < in_.size() && in_[pos_ + 1] == ',') {
      step_open_lower_bound();
    } else if (c == '#' && verbose_) {
      std::size_t eol = in_.find('\n', pos_);
      copy(eol == std::string_view::npos ? in_.size() - pos_ : eol + 1 - pos_);
    } else if (c == '(' && in_.substr(pos_, 3) == "(?#") {
      std::size_t close = in_.find(')', pos_);
      copy(close == std::string_view::npos ? in_.size() - pos_ : close + 1 - pos_);
    } else {
      copy(1);
    }
  }

  // Python reads x{,n} as x{0,n}; PCRE2 10.42 would take it literally.
  void step_open_lower_bound() {
    std::size_t k = pos_ + 2;
    while (k < in_.size() && is_digit(in_[k])) ++k;
    if (k < in_.size() && in_[k] == '}') {
      emit("{0", pos_);
      pos_ += 1;
      copy(k + 1 - pos_);
    } else {
      copy(1);
    }
  }

  void step_in_class() {
    const char c = in_[pos_];
    if (c == '\\') {
      step_escape();
    } else if (c == ']') {
      in_class_ = false;
      copy(1);
    } else if (c == '[' && pos_ + 1 < in_.size() &&
               (in_[pos_ + 1] == ':' || in_[pos_ + 1] == '.' || in_[pos_ + 1] == '=')) {
      // A POSIX class; PCRE2 parses it as one, so the walk must too.
      std::string closing{in_[pos_ + 1], ']'};
      std::size_t close = in_.find(closing, pos_ + 2);
      copy(close == std::string_view::npos ? 1 : close + 2 - pos_);
    } else {
      copy(1);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool in_class_ = false;
  bool verbose_ = false;
  std::string out_;
  std::vector<std::size_t> origin_;
};

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_utf_error(int rc) {
  return (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) ||
         rc == PCRE2_ERROR_BADUTFOFFSET;
}

// Outcomes that mean "no match" rather than a fault: a subject that is not
// valid UTF-8 or an offset off a character boundary, and every resource limit.
bool counts_as_no_match(int rc) {
  return rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_MATCHLIMIT ||
         rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_BADOFFSET || is_utf_error(rc);
}

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data == nullptr) throw RuntimeError("out of memory for a regular expression match");
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

std::string Match::str(std::size_t group) const {
  if (group >= groups.size() || !groups[group]) return {};
  return *groups[group];
}

struct Regex::Impl {
  std::string pattern;
  Flags flags;
  pcre2_code* code = nullptr;
  pcre2_match_context* limits = nullptr;  // only for `limited` patterns
  std::uint32_t capture_count = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    pcre2_match_context_free(limits);
    pcre2_code_free(code);
  }

  // One pcre2_match call: the match, nullopt for no match, or a RuntimeError
  // for a fault that is not the subject's or a limit's.
  std::optional<Match> run(std::string_view subject, std::size_t start, std::uint32_t options,
                           MatchData& md) const {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options, md.data, limits);
    if (rc < 0) {
      if (counts_as_no_match(rc)) return std::nullopt;
      throw RuntimeError("regular expression match failed: " + error_text(rc));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    Match m;
    m.begin = ov[0];
    m.end = ov[1] < ov[0] ? ov[0] : ov[1];  // \K can put the start after the end
    m.groups.resize(capture_count + 1);
    for (std::uint32_t g = 0; g <= capture_count && g < static_cast<std::uint32_t>(rc); ++g) {
      if (ov[2 * g] == PCRE2_UNSET) continue;
      std::size_t b = ov[2 * g];
      std::size_t e = ov[2 * g + 1] < b ? b : ov[2 * g + 1];
      m.groups[g] = std::string(subject.substr(b, e - b));
    }
    return m;
  }
};

Regex::Regex(std::string_view pattern, Flags flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->flags = flags;

  Translator translator(pattern);
  translator.run();
  const std::string& text = translator.text();

  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;

  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw RuntimeError("out of memory compiling a regular expression");
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options,
                             &error_code, &error_offset, context);
  pcre2_compile_context_free(context);
  if (impl->code == nullptr) {
    std::size_t at = code_points_before(pattern, translator.origin(error_offset));
    throw InvalidArgument(error_text(error_code) + " at position " + std::to_string(at));
  }
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);

  if (flags.limited) {
    impl->limits = pcre2_match_context_create(nullptr);
    if (impl->limits == nullptr) throw RuntimeError("out of memory for a regular expression");
    pcre2_set_match_limit(impl->limits, kLimitedMatchLimit);
    pcre2_set_depth_limit(impl->limits, kLimitedDepthLimit);
  }
  impl_ = std::move(impl);
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t start) const {
  MatchData md(impl_->code);
  return impl_->run(subject, start, 0, md);
}

std::optional<Match> Regex::match_prefix(std::string_view subject) const {
  MatchData md(impl_->code);
  return impl_->run(subject, 0, PCRE2_ANCHORED, md);
}

bool Regex::full_match(std::string_view subject) const {
  MatchData md(impl_->code);
  return impl_->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md).has_value();
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  MatchData md(impl_->code);
  std::size_t pos = 0;
  // The first call checks the whole subject's UTF-8; later ones need not.
  std::uint32_t options = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    // After an empty match, the next one may start at the same place only if
    // it is not empty (Python's rule; it also guarantees progress).
    std::uint32_t here = options | (after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    std::optional<Match> m = impl_->run(subject, pos, here, md);
    if (!m) break;
    options = PCRE2_NO_UTF_CHECK;
    if (m->end < pos) break;  // only conceivable through \K; never loop
    std::size_t next = m->end;
    after_empty = m->begin == m->end;
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

namespace {

// One piece of a parsed re.sub template: literal text, or a group number.
struct TemplatePiece {
  std::string literal;
  std::optional<std::size_t> group;
};

[[noreturn]] void template_error(const std::string& what, std::size_t at) {
  throw InvalidArgument(what + " at position " + std::to_string(at));
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_identifier(std::string_view name) {
  if (name.empty() || is_digit(name[0])) return false;
  for (char c : name) {
    bool ascii_word = c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ascii_word && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return true;
}

}  // namespace

std::size_t Regex::group_count() const noexcept {
  return impl_->capture_count;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  std::string n(name);
  int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (rc < 0) return std::nullopt;
  return static_cast<std::size_t>(rc);
}

namespace {

// Reads a re.sub template into literal pieces and group references, the way
// re.sub does before any matching (so a bad template fails even when nothing
// matches). Group names and numbers are checked against `regex`.
class TemplateParser {
 public:
  TemplateParser(const Regex& regex, std::string_view text) : regex_(regex), t_(text) {}

  std::vector<TemplatePiece> parse() {
    while (i_ < t_.size()) {
      if (t_[i_] != '\\') {
        literal(t_.substr(i_, 1));
        ++i_;
        continue;
      }
      escape();
    }
    return std::move(pieces_);
  }

 private:
  void literal(std::string_view s) {
    if (pieces_.back().group) pieces_.emplace_back();
    pieces_.back().literal.append(s);
  }

  void group(std::size_t index, std::size_t at) {
    if (index > regex_.group_count()) {
      template_error("invalid group reference " + std::to_string(index), at);
    }
    pieces_.push_back({{}, index});
  }

  // One backslash escape at i_; `at` counts code points, as error positions do.
  void escape() {
    const std::size_t at = code_points_before(t_, i_);
    if (i_ + 1 >= t_.size()) template_error("bad escape (end of pattern)", at);
    const char c = t_[i_ + 1];
    if (c == 'g') {
      named_group(at);
    } else if (c == '0') {
      octal_after_zero();
    } else if (is_digit(c)) {
      octal_or_group_number(at);
    } else {
      character_escape(c, at);
    }
  }

  // \g<name> or \g<number>.
  void named_group(std::size_t at) {
    std::size_t close = t_.find('>', i_ + 2);
    if (i_ + 2 >= t_.size() || t_[i_ + 2] != '<') template_error("missing <", at + 2);
    if (close == std::string_view::npos) template_error("missing >, unterminated name", at + 3);
    std::string_view name = t_.substr(i_ + 3, close - (i_ + 3));
    if (name.empty()) template_error("missing group name", at + 3);
    if (std::all_of(name.begin(), name.end(), is_digit)) {
      group(name.size() > 6 ? regex_.group_count() + 1 : std::stoul(std::string(name)), at + 3);
    } else if (!is_identifier(name)) {
      template_error("bad character in group name '" + std::string(name) + "'", at + 3);
    } else if (auto index = regex_.group_index(name)) {
      group(*index, at + 3);
    } else {
      throw InvalidArgument("unknown group name '" + std::string(name) + "'");
    }
    i_ = close + 1;
  }

  // \0, \0o, \0oo: an octal character.
  void octal_after_zero() {
    std::size_t k = i_ + 2;
    std::uint32_t value = 0;
    while (k < t_.size() && k < i_ + 4 && t_[k] >= '0' && t_[k] <= '7')
      value = value * 8 + (t_[k++] - '0');
    std::string s;
    append_code_point(s, value & 0xFF);
    literal(s);
    i_ = k;
  }

  // Three octal digits are a character; otherwise one or two digits name a group.
  void octal_or_group_number(std::size_t at) {
    const char c = t_[i_ + 1];
    auto octal = [&](std::size_t k) { return t_[k] >= '0' && t_[k] <= '7'; };
    if (i_ + 3 < t_.size() && c <= '7' && octal(i_ + 2) && octal(i_ + 3)) {
      std::uint32_t value = (c - '0') * 64 + (t_[i_ + 2] - '0') * 8 + (t_[i_ + 3] - '0');
      if (value > 0377)
        template_error("octal escape value \\" + std::string(t_.substr(i_ + 1, 3)) +
                           " outside of range 0-0o377",
                       at);
      std::string s;
      append_code_point(s, value);
      literal(s);
      i_ += 4;
      return;
    }
    std::size_t k = i_ + 2;
    if (k < t_.size() && is_digit(t_[k])) ++k;
    group(std::stoul(std::string(t_.substr(i_ + 1, k - i_ - 1))), at + 1);
    i_ = k;
  }

  // \n and its kin; an unknown ASCII letter is an error; anything else stays
  // as written, backslash included.
  void character_escape(char c, std::size_t at) {
    static constexpr std::string_view kFrom = "abfnrtv\\";
    static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\\";
    std::size_t which = kFrom.find(c);
    if (which != std::string_view::npos) {
      literal(kTo.substr(which, 1));
      i_ += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      template_error("bad escape \\" + std::string(1, c), at);
    } else {
      std::size_t n = 1 + utf8_length(static_cast<unsigned char>(c));
      literal(t_.substr(i_, n));
      i_ += n;
    }
  }

  const Regex& regex_;
  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<TemplatePiece> pieces_ = std::vector<TemplatePiece>(1);
};

// The replacement for one match: the pieces in order, an unmatched group as "".
std::string expand(const std::vector<TemplatePiece>& pieces, const Match& m) {
  std::string out;
  for (const TemplatePiece& p : pieces) {
    out += p.literal;
    if (p.group) out += m.str(*p.group);
  }
  return out;
}

}  // namespace

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
  const std::vector<TemplatePiece> pieces = TemplateParser(*this, replacement).parse();
  return replace_with(subject, [&](const Match& m) { return expand(pieces, m); });
}

const std::string& Regex::pattern() const noexcept {
  return impl_->pattern;
}

const Regex& cached(std::string_view pattern, Flags flags) {
  static std::mutex mutex;
  // Node-based: references to the stored patterns stay valid as it grows.
  static std::unordered_map<std::string, Regex> cache;
  std::string key;
  key += static_cast<char>('0' + (flags.ignore_case ? 1 : 0) + (flags.multiline ? 2 : 0) +
                           (flags.dotall ? 4 : 0) + (flags.limited ? 8 : 0));
  key.append(pattern);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, Regex(pattern, flags)).first;
  return it->second;
}

std::string escape(std::string_view literal) {
  // The characters re.escape escapes; everything else, non-ASCII included,
  // stands for itself.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kestrova::regex
