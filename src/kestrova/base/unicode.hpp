// Unicode character data and case mapping from ICU, loaded on first use.
// ICU's code and its 30 MB of data would otherwise be mapped and relocated at
// every process start, though most runs never meet a non-ASCII character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::unicode {

// The general category of `cp` as ICU numbers it (UCharCategory: U_CONTROL_CHAR,
// U_DECIMAL_DIGIT_NUMBER, ...).
std::int8_t general_category(char32_t cp);
// The decimal digit value of `cp` (0-9), or -1 when it is no decimal digit.
std::int32_t digit_value(char32_t cp);

// Full case mappings of UTF-8 text with the root locale's rules ("ß" uppers to
// "SS", a final sigma lowers to "ς"); invalid UTF-8 reads as U+FFFD.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
std::string fold_case(std::string_view utf8);
// The first character title-cased and the rest lower-cased (Python's
// str.capitalize()).
std::string capitalize(std::string_view utf8);
// Normalisation form KC of UTF-8 text; the text unchanged when ICU cannot
// normalise it.
std::string to_nfkc(std::string_view utf8);

// All of these raise RuntimeError "ICU is not available: ..." when the library
// cannot be loaded.

}  // namespace kestrova::unicode
