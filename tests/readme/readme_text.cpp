#include "readme/readme_text.hpp"

#include "kestrova/base/text.hpp"
#include "support/binary.hpp"
#include "support/temp_home.hpp"

namespace kestrova::testing {

namespace {

std::size_t indentation(const std::string& line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool blank(const std::string& line) {
  return text::strip(line).empty();
}

// The line up to an unquoted " #", the start of a shell comment.
std::string without_comment(const std::string& line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ')) {
      return line.substr(0, i);
    }
  }
  return line;
}

bool is_assignment(const std::string& word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (i > 0 && c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

}  // namespace

std::string readme_text() {
  return read_text(source_dir() / "README.md");
}

std::vector<CodeLine> code_lines(const std::string& markdown) {
  std::vector<CodeLine> out;
  std::string section, heading;
  int block = 0;
  bool fenced = false, in_block = false, after_blank = true;
  std::size_t block_indent = 0;
  for (const std::string& line : text::splitlines(markdown)) {
    const std::string stripped = text::strip(line);
    if (text::starts_with(stripped, "```")) {
      fenced = !fenced;
      if (fenced) ++block;
      in_block = false;
      after_blank = false;
      continue;
    }
    if (fenced) {
      out.push_back({line, section, heading, block});
      continue;
    }
    if (blank(line)) {
      after_blank = true;
      continue;
    }
    const std::size_t indent = indentation(line);
    if (indent >= 4 && (after_blank || in_block)) {
      if (!in_block) {
        in_block = true;
        block_indent = indent;
        ++block;
      }
      out.push_back({line.substr(std::min(indent, block_indent)), section, heading, block});
      after_blank = false;
      continue;
    }
    in_block = false;
    after_blank = false;
    if (text::starts_with(line, "#")) {
      heading = text::strip(text::strip_chars(line, "#"));
      if (text::starts_with(line, "## ")) section = heading;
    }
  }
  return out;
}

std::vector<std::string> inline_code(const std::string& markdown) {
  // The prose, code blocks left out, each paragraph on one line.
  std::vector<std::string> paragraphs(1);
  bool fenced = false, in_block = false, after_blank = true;
  for (const std::string& line : text::splitlines(markdown)) {
    if (text::starts_with(text::strip(line), "```")) {
      fenced = !fenced;
      paragraphs.emplace_back();
      continue;
    }
    if (fenced) continue;
    if (blank(line)) {
      after_blank = true;
      paragraphs.emplace_back();
      continue;
    }
    if (indentation(line) >= 4 && (after_blank || in_block)) {
      in_block = true;
      after_blank = false;
      continue;
    }
    in_block = false;
    after_blank = false;
    paragraphs.back() += (paragraphs.back().empty() ? "" : " ") + text::strip(line);
  }
  std::vector<std::string> spans;
  for (const std::string& p : paragraphs) {
    std::size_t at = 0;
    while ((at = p.find('`', at)) != std::string::npos) {
      const std::size_t end = p.find('`', at + 1);
      if (end == std::string::npos) break;
      spans.push_back(p.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  return spans;
}

std::vector<std::string> command_words(const std::string& line,
                                       std::vector<std::string>* assignments) {
  std::vector<std::string> words = text::shlex_split(without_comment(line));
  std::size_t first = 0;
  while (first < words.size() && is_assignment(words[first])) {
    if (assignments != nullptr) assignments->push_back(words[first]);
    ++first;
  }
  return {words.begin() + static_cast<std::ptrdiff_t>(first), words.end()};
}

}  // namespace kestrova::testing
