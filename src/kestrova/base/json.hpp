// JSON values, and the reader and writer that produce stored files and fixed texts
// exactly as the system's formats require.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json_map.hpp"

namespace kestrova::json {

// Objects keep the order in which members were added, and find a member by
// key in constant time however many they hold.
using Json = nlohmann::basic_json<detail::IndexedMap>;

struct DumpOptions {
  std::optional<int> indent;          // none: one line; n: n blanks per level
  std::string item_separator = ", ";  // between items; with indent the default ", " becomes ","
                                      // before each line end, as json.dumps does
  std::string key_separator = ": ";   // after each key
  bool ensure_ascii = true;           // escape all outside U+0020..U+007E as \uXXXX
  bool sort_keys = false;             // sort object members by code point
  bool finite_only = false;           // NaN and infinities as null, for strict JSON peers
  bool takes_fragments = false;       // writes each `fragment` as it stands (see there)
};

// The common forms.
DumpOptions compact();                                     // "," and ":", ASCII-escaped
DumpOptions jsonl();                                       // ", " and ": ", non-ASCII kept
DumpOptions pretty(int indent, bool ensure_ascii = true);  // indent n

// Writes `value` as text. Floats take the shortest text that reads back, always
// with ".0" or an exponent ("1e-05", "1e+16", "900.0"); NaN and infinities as
// NaN, Infinity, -Infinity. Strings are written as UTF-8; bytes that are not
// UTF-8 come out as U+FFFD. Nothing else in the program formats JSON.
std::string dump(const Json& value, const DumpOptions& options = {});

// Reads one JSON text. A byte-order mark or invalid UTF-8 fails with
// `DecodeError`; malformed JSON fails with `JsonError` whose message reads like
// "Expecting value: line 1 column 1 (char 0)". NaN, Infinity and -Infinity are
// accepted; a repeated key keeps its first position and takes its last value.
// Integers beyond 64 bits become the nearest double; a \uXXXX surrogate without
// its partner becomes U+FFFD; nesting deeper than 1000 containers is refused.
Json parse(std::string_view text);

// A whole number beyond 64 bits kept exactly, for files whose writer allows
// any integer: its decimal digits in a binary value of this subtype. Only
// `parse` with `exact_big_integers` makes one; `dump` writes the digits back.
inline constexpr std::uint8_t kBigIntegerSubtype = 0x42;
struct ParseOptions {
  bool exact_big_integers = false;
  // The most values (each object, array, string, number and literal counts)
  // the text may hold, so that a reader of untrusted text bounds what the
  // parsed form costs: a few bytes of text can cost a hundred once parsed.
  // Past it the parse fails with `TooManyValues` before more is built. 0: no
  // bound.
  std::size_t max_values = 0;
};
// The failure of a text that holds more values than its parse allows.
class TooManyValues : public JsonError {
 public:
  using JsonError::JsonError;
};
Json parse(std::string_view text, const ParseOptions& options);
// Whether `value` is such a big integer.
bool is_big_integer(const Json& value) noexcept;

// Text already written by `dump` in one form, to stand for the value it was
// written of: a large value sent again unchanged is not written once more.
// Only a dump in that same form with `takes_fragments` set may meet it; it
// writes the text as it stands, any other dump fails with InvalidArgument.
inline constexpr std::uint8_t kFragmentSubtype = 0x46;
Json fragment(const std::string& written);
// As `parse`, but returns nothing instead of failing.
std::optional<Json> try_parse(std::string_view text) noexcept;

// Follows a JSON text as it arrives in pieces and tells whether the text so
// far may be one whole object: no string left open and, outside strings, as
// many "}" as "{". Every whole object passes (bytes that are not UTF-8 are
// never quotes, backslashes or braces), so a reader of a stream parses only
// then: an object that arrives in many pieces is parsed once, not after each.
class ObjectScan {
 public:
  // Takes in the next piece of the text.
  void feed(std::string_view more) noexcept;
  // Whether the text fed so far balances.
  bool balanced() const noexcept { return !in_string_ && depth_ == 0; }

 private:
  long depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace kestrova::json
