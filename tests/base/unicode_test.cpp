#include "kestrova/base/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace kestrova::unicode {
namespace {

// The case mappings themselves are table-tested through text::lower, upper and
// casefold; these are the edges of the conversions around them.
TEST(UnicodeCase, ConversionEdges) {
  EXPECT_EQ(to_lower(""), "");
  // Embedded NUL bytes are text like any other.
  EXPECT_EQ(to_upper(std::string("\xC3\xA9\0a", 4)), std::string("\xC3\x89\0A", 4));
  // Invalid UTF-8 reads as U+FFFD, one per maximal invalid subpart.
  EXPECT_EQ(to_lower("A\xFF\xC3"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // Mappings that grow the text past the first buffer: 2 000 "ß" upper to
  // 4 000 "S" and fold to 4 000 "s".
  std::string sharp_s, upper_s, folded_s;
  for (int i = 0; i < 2000; ++i) {
    sharp_s += "\xC3\x9F";
    upper_s += "SS";
    folded_s += "ss";
  }
  EXPECT_EQ(to_upper(sharp_s), upper_s);
  EXPECT_EQ(fold_case(sharp_s), folded_s);
}

TEST(UnicodeCharacters, CategoryAndDigitValue) {
  const struct {
    char32_t cp;
    int category;
    int digit;
  } cases[] = {
      {U'A', U_UPPERCASE_LETTER, -1},      {U'7', U_DECIMAL_DIGIT_NUMBER, 7},
      {0x0663, U_DECIMAL_DIGIT_NUMBER, 3},  // ARABIC-INDIC DIGIT THREE
      {0xFF19, U_DECIMAL_DIGIT_NUMBER, 9},  // FULLWIDTH DIGIT NINE
      {0x00B2, U_OTHER_NUMBER, -1},         // SUPERSCRIPT TWO: a digit, not decimal
      {0x0378, U_UNASSIGNED, -1},          {0x200B, U_FORMAT_CHAR, -1},
      {0x2028, U_LINE_SEPARATOR, -1},      {0xE000, U_PRIVATE_USE_CHAR, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(general_category(c.cp), c.category) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(digit_value(c.cp), c.digit) << std::hex << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace kestrova::unicode
