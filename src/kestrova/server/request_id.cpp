#include "kestrova/server/request_id.hpp"

#include <cstddef>
#include <optional>

namespace kestrova::server {

namespace {

// A cursor over the line that reads just enough JSON to step over values.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at(char c) {
    skip_blanks();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  // The text of a string token, quotes included; none when it is not closed.
  std::optional<std::string_view> string_token() {
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return text_.substr(start, pos_ - start);
      }
    }
    return std::nullopt;
  }

  // The text of a number or literal token; it ends where its characters do.
  std::optional<std::string_view> bare_token() {
    skip_blanks();
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' ||
                        c == '.' || (c >= 'A' && c <= 'Z');
      if (!part) break;
      ++pos_;
    }
    // A token that reaches the end of the text may have been cut there.
    if (pos_ == start || pos_ >= text_.size()) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

  // Steps over one value of any kind; false when the text breaks inside it.
  // Nested values are counted, not recursed into, so any depth costs the same.
  bool skip_value() {
    skip_blanks();
    if (pos_ >= text_.size()) return false;
    const char first = text_[pos_];
    if (first == '"') return string_token().has_value();
    if (first != '{' && first != '[') return bare_token().has_value();
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!string_token()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A token read back as JSON; null when it does not parse.
json::Json token_value(std::string_view token) {
  std::optional<json::Json> value = json::try_parse(token);
  return value ? std::move(*value) : json::Json();
}

}  // namespace

json::Json find_request_id(std::string_view line) {
  Scanner in(line);
  json::Json id;
  if (!in.take('{') || in.at('}')) return id;
  for (;;) {
    const std::optional<std::string_view> key = in.string_token();
    if (!key || !in.take(':')) return id;
    if (token_value(*key) == "id") {
      std::optional<std::string_view> token;
      if (in.at('"')) {
        token = in.string_token();
      } else if (!in.at('{') && !in.at('[')) {
        token = in.bare_token();
      }
      if (token) {
        json::Json value = token_value(*token);
        id = value.is_string() || value.is_number_integer() ? std::move(value) : json::Json();
      } else if (!in.skip_value()) {
        return id;
      } else {
        id = json::Json();  // an object or a list is no id
      }
    } else if (!in.skip_value()) {
      return id;
    }
    if (!in.take(',')) return id;
  }
}

}  // namespace kestrova::server
