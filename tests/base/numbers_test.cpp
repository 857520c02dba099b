// Number reading and writing against what Python's int(), float(), repr(),
// %-formatting and round() give.
#include "kestrova/base/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kestrova/base/errors.hpp"

namespace kestrova::numbers {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The strict reader of the program's own files takes only what the program
// writes there: ASCII digits (and a "-" for a signed type), within range.
TEST(NumbersParseDecimal, TakesOnlyThePlainDigitsThisProgramWrites) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> unsigned_value;
    std::optional<std::int64_t> signed_value;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"18446744073709551615", 18446744073709551615ULL, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ULL, 9223372036854775807LL},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"-1", std::nullopt, -1},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"2.5", std::nullopt, std::nullopt},
      {"\xD9\xA1", std::nullopt, std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.unsigned_value) << c.text;
    EXPECT_EQ(parse_decimal<std::int64_t>(c.text), c.signed_value) << c.text;
  }
  // A prefix read stops at the first character that is no digit.
  const auto head = parse_decimal_prefix<unsigned long long>("123 rest");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->first, 123u);
  EXPECT_EQ(head->second, 3u);
  EXPECT_FALSE(parse_decimal_prefix<unsigned long long>(" 1").has_value());
  EXPECT_FALSE(parse_decimal_prefix<unsigned long long>("99999999999999999999 x").has_value());
}

TEST(NumbersParseInt, AcceptsWhatIntAccepts) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 0},
      {"00", 0},
      {"0_1", 1},
      {"1_000", 1000},
      {"+5", 5},
      {" -7 ", -7},
      {"\t\n\v\f\r42\r\n", 42},
      {"\xE3\x80\x80"
       "12\xE2\x80\xA8",
       12},  // U+3000, U+2028
      {"\xC2\x85\xC2\xA0"
       "3\xE1\x9A\x80",
       3},  // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8A"
       "4\xE2\x80\xAF\xE2\x81\x9F",
       4},                       // U+2000, U+200A, U+202F, U+205F
      {"\xD9\xA1\xD9\xA2", 12},  // Arabic-Indic digits
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_int(text), value) << text;
    EXPECT_EQ(try_parse_int(text), value) << text;
  }
}

TEST(NumbersParseInt, RefusesWithIntsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.5", "invalid literal for int() with base 10: '2.5'"},
      {"", "invalid literal for int() with base 10: ''"},
      {"+", "invalid literal for int() with base 10: '+'"},
      {"1__0", "invalid literal for int() with base 10: '1__0'"},
      {"_1", "invalid literal for int() with base 10: '_1'"},
      {"1_", "invalid literal for int() with base 10: '1_'"},
      {"- 1", "invalid literal for int() with base 10: '- 1'"},
      {"it's", "invalid literal for int() with base 10: \"it's\""},
      {"a'b\"c", "invalid literal for int() with base 10: 'a\\'b\"c'"},
      {"\t1x", "invalid literal for int() with base 10: '\\t1x'"},
      {"\xC2\xA0x\xC2\x85", "invalid literal for int() with base 10: '\\xa0x\\x85'"},
      // U+001C..U+001F are white space to str.strip() but not to int().
      {"\x1c"
       "12\xE3\x80\x80",
       "invalid literal for int() with base 10: '\\x1c12\\u3000'"},
      {"\xE2\x80\x8B"
       "1",
       "invalid literal for int() with base 10: '\\u200b1'"},
      {"\xF0\x9F\x98\x80", "invalid literal for int() with base 10: '\xF0\x9F\x98\x80'"},
      {"\xEE\x80\x80", "invalid literal for int() with base 10: '\\ue000'"},
      {"1\xFF", "invalid literal for int() with base 10: '1\\udcff'"},
      {"99999999999999999999", "integer out of range: '99999999999999999999'"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_int(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_FALSE(try_parse_int(text).has_value()) << text;
  }
  try {
    parse_int(std::string("1\0", 2));
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '1\\x00'");
  }
}

TEST(NumbersParseFloat, AcceptsWhatFloatAccepts) {
  const std::pair<const char*, double> cases[] = {
      {" 1_000 ", 1000.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"iNfInItY", kInf},
      {"+INF", kInf},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e1_0", 1e10},
      {"1e400", kInf},
      {"1.5E-3", 0.0015},
      {"1_000.000_1", 1000.0001},
      {"-2.5e+2", -250.0},
      {"0.1", 0.1},
      {"\xE3\x80\x80"
       "7\n",
       7.0},
      {"\xD9\xA1.\xD9\xA5", 1.5},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_float(text), value) << text;
    EXPECT_EQ(try_parse_float(text), value) << text;
  }
  for (const char* text : {"nan", "+nan", "-NaN", " nAn "}) {
    EXPECT_TRUE(std::isnan(parse_float(text))) << text;
  }
  const double tiny = parse_float("-1e-400");
  EXPECT_EQ(tiny, 0.0);
  EXPECT_TRUE(std::signbit(tiny));
}

TEST(NumbersParseFloat, RefusesWithFloatsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"infinit", "could not convert string to float: 'infinit'"},
      {"_1", "could not convert string to float: '_1'"},
      {".", "could not convert string to float: '.'"},
      {"1e", "could not convert string to float: '1e'"},
      {"1e+", "could not convert string to float: '1e+'"},
      {"1_e5", "could not convert string to float: '1_e5'"},
      {"1._5", "could not convert string to float: '1._5'"},
      {"1_.5", "could not convert string to float: '1_.5'"},
      {"0x10", "could not convert string to float: '0x10'"},
      {"  ", "could not convert string to float: '  '"},
      {"", "could not convert string to float: ''"},
      {"- 1", "could not convert string to float: '- 1'"},
      {"nan1", "could not convert string to float: 'nan1'"},
      {"\x1f"
       "1",
       "could not convert string to float: '\\x1f1'"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_float(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_FALSE(try_parse_float(text).has_value()) << text;
  }
}

TEST(NumbersFormat, FloatRepr) {
  const std::pair<double, const char*> cases[] = {
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {900.0, "900.0"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1e-4, "0.0001"},
      {0.0001234, "0.0001234"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float_repr(value), text) << text;
  }
}

TEST(NumbersFormat, FixedRoundsTheExactBinaryValue) {
  struct Case {
    double value;
    int precision;
    const char* text;
  };
  const Case cases[] = {
      {0.45, 1, "0.5"},
      {0.25, 1, "0.2"},
      {0.35, 1, "0.3"},
      {2.675, 2, "2.67"},
      {2.675, 1, "2.7"},
      {1.005, 2, "1.00"},
      {-0.5, 0, "-0"},
      {2.5, 0, "2"},
      {0.0, 2, "0.00"},
      {1e20, 1, "100000000000000000000.0"},
      {kInf, 1, "inf"},
      {-kInf, 3, "-inf"},
      {-std::numeric_limits<double>::quiet_NaN(), 3, "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.precision), c.text) << c.text;
  }
}

TEST(NumbersFormat, General) {
  struct Case {
    double value;
    int precision;
    const char* text;
  };
  const Case cases[] = {
      {0.0001, 6, "0.0001"},   {1234567.0, 3, "1.23e+06"},
      {1e-5, 6, "1e-05"},      {100000.0, 6, "100000"},
      {1e6, 6, "1e+06"},       {1.0 / 3, 10, "0.3333333333"},
      {-0.0, 6, "-0"},         {2.5, 0, "2"},
      {123.456, 2, "1.2e+02"}, {std::numeric_limits<double>::quiet_NaN(), 6, "nan"},
      {-kInf, 6, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_general(c.value, c.precision), c.text) << c.text;
  }
  EXPECT_EQ(format_general(0.5), "0.5");
}

TEST(NumbersRound, HalfToEven) {
  const std::pair<double, std::int64_t> cases[] = {
      {2.5, 2},
      {3.5, 4},
      {0.5, 0},
      {1.5, 2},
      {-2.5, -2},
      {-3.5, -4},
      {2.4999999999999996, 2},
      {2.6, 3},
      {-0.4, 0},
      {4503599627370497.0, 4503599627370497},
      {1e18, 1000000000000000000},
  };
  for (const auto& [value, rounded] : cases) {
    EXPECT_EQ(round_half_even(value), rounded) << value;
  }
  EXPECT_THROW(round_half_even(std::numeric_limits<double>::quiet_NaN()), InvalidArgument);
  EXPECT_THROW(round_half_even(kInf), InvalidArgument);
  EXPECT_THROW(round_half_even(1e19), InvalidArgument);
}

TEST(NumbersRound, ToDigitsAsPythonRound) {
  struct Case {
    double value;
    int ndigits;
    double rounded;
  };
  const Case cases[] = {
      {0.125, 2, 0.12}, {2.675, 2, 2.67},     {2.5, 0, 2.0},        {0.285, 2, 0.28},
      {1.005, 2, 1.0},  {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {1250.1, -2, 1300.0},
      {5.0, -1, 0.0},   {15.0, -1, 20.0},     {123.456, -5, 0.0},   {1e300, -300, 1e300},
      {0.1, 400, 0.1},  {123.0, -400, 0.0},   {3.14159, 3, 3.142},  {-1.5, 0, -2.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.value, c.ndigits), c.rounded) << c.value << " " << c.ndigits;
  }
  EXPECT_TRUE(std::signbit(round_to(-0.4, 0)));
  EXPECT_TRUE(std::signbit(round_to(-4.0, -1)));
  EXPECT_TRUE(std::isnan(round_to(std::numeric_limits<double>::quiet_NaN(), 2)));
  EXPECT_EQ(round_to(kInf, 2), kInf);
  EXPECT_THROW(round_to(1.7e308, -308), InvalidArgument);
}

}  // namespace
}  // namespace kestrova::numbers
