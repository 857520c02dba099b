#include "kestrova/bridge/validate.hpp"

#include <array>
#include <string_view>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/regex.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::bridge {

namespace {

constexpr std::string_view kSafeId = "[A-Za-z0-9][A-Za-z0-9_.-]{0,127}";
constexpr std::string_view kSafeSource = "[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}";
constexpr std::string_view kSafeEntity =
    "(?:[A-Za-z0-9][A-Za-z0-9_-]{0,62}:)?[A-Za-z0-9][A-Za-z0-9_.-]*";
constexpr std::string_view kSafeHex = "[A-Za-z0-9_-]{1,128}";
constexpr std::size_t kFactTextMaxBytes = 50 * 1024;

constexpr std::array<std::string_view, 22> kForbiddenWindows = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// The value as text, or none when it is no text; the quoted form for messages.
struct Value {
  bool is_text = false;
  bool empty = true;
  std::string text;
  std::string quoted;
};

Value read_value(const json::Json& val) {
  Value v;
  if (val.is_string()) {
    v.is_text = true;
    v.text = val.get<std::string>();
    v.empty = v.text.empty();
    v.quoted = text::repr(v.text);
  } else {
    v.empty = !text::truthy(val);
    v.quoted = text::py_repr(val);
  }
  return v;
}

bool matches(std::string_view pattern, const std::string& s) {
  return regex::cached(pattern).full_match(s);
}

}  // namespace

void check_windows_safe(const std::string& val) {
  std::string head = text::upper(val);
  std::size_t dot = head.find('.');
  if (dot != std::string::npos) head.resize(dot);
  for (std::string_view name : kForbiddenWindows) {
    if (head == name) throw InvalidArgument("Reserved Windows device name: " + val);
  }
}

std::string validate_agent(const json::Json& val) {
  Value v = read_value(val);
  if (v.empty || !v.is_text || !matches(kSafeId, v.text)) {
    throw InvalidArgument("Invalid agent name " + v.quoted +
                          ": must be alphanumeric + _ . - (max 128)");
  }
  return v.text;
}

std::string validate_attribute(const json::Json& val) {
  Value v = read_value(val);
  if (v.empty || !v.is_text || !matches(kSafeId, v.text)) {
    throw InvalidArgument("Invalid attribute name " + v.quoted +
                          ": must be alphanumeric + _ . - (max 128)");
  }
  check_windows_safe(v.text);
  return v.text;
}

std::string validate_entity(const json::Json& val) {
  Value v = read_value(val);
  if (v.empty || !v.is_text || text::length(v.text) > 128 || !matches(kSafeEntity, v.text)) {
    throw InvalidArgument("Invalid entity name " + v.quoted +
                          ": must be alphanumeric + _ . - with an optional 'namespace:' prefix "
                          "(max 128)");
  }
  for (const std::string& piece : text::split(v.text, ":")) check_windows_safe(piece);
  return v.text;
}

std::string validate_source(const json::Json& val) {
  Value v = read_value(val);
  if (v.empty || !v.is_text || !matches(kSafeSource, v.text)) {
    throw InvalidArgument("Invalid source " + v.quoted +
                          ": must be alphanumeric + _ . : - (max 128)");
  }
  return v.text;
}

std::string validate_fact_id(const json::Json& val) {
  Value v = read_value(val);
  if (v.empty || !v.is_text || !matches(kSafeHex, v.text)) {
    throw InvalidArgument("Invalid fact_id " + v.quoted);
  }
  return v.text;
}

std::string validate_fact_text(const json::Json& val) {
  Value v = read_value(val);
  if (v.empty) throw InvalidArgument("Fact text cannot be empty");
  if (!v.is_text) throw InvalidArgument("Fact text must be a string");
  if (!text::is_valid_utf8(v.text)) throw InvalidArgument(text::utf8_error_description(v.text));
  if (v.text.size() > kFactTextMaxBytes) throw InvalidArgument("Fact text exceeds 50KB limit");
  return v.text;
}

}  // namespace kestrova::bridge
