// POSIX shell-style splitting and quoting, as Python's shlex module does them.
#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::text {

namespace {

bool is_shlex_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The characters shlex.quote leaves unquoted: [\w@%+=:,./-] in ASCII.
bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

// Walks the text once: outside quotes a backslash takes the next character as it
// is; inside single quotes nothing is special; inside double quotes a backslash
// escapes only '"' and '\' and is kept before anything else. A quoted empty
// string is a word of its own.
std::vector<std::string> shlex_split(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_shlex_space(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i >= s.size()) throw InvalidArgument("No escaped character");
      word.push_back(s[i]);
    } else if (c == '\'') {
      const auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) throw InvalidArgument("No closing quotation");
      word.append(s.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) throw InvalidArgument("No closing quotation");
        if (s[i] == '"') break;
        if (s[i] == '\\') {
          if (++i >= s.size()) throw InvalidArgument("No escaped character");
          if (s[i] != '"' && s[i] != '\\') word.push_back('\\');
        }
        word.push_back(s[i]);
      }
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string shlex_quote(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (char c : s) safe = safe && is_shell_safe(c);
  if (safe) return std::string(s);
  return "'" + replace_all(s, "'", "'\"'\"'") + "'";
}

std::string shlex_join(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(shlex_quote(args[i]));
  }
  return out;
}

}  // namespace kestrova::text
