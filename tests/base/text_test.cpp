// Python string semantics of the text kit; expected values are what CPython 3.11 gives.
#include "kestrova/base/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text_utf8.hpp"

namespace kestrova::text {
namespace {

using Strings = std::vector<std::string>;

struct Pair {
  std::string input;
  std::string expected;
};

TEST(TextRepr, MatchesPython) {
  const Pair cases[] = {
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"\t", "'\\t'"},
      {"\n\r", "'\\n\\r'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\xC2\xA0", "'\\xa0'"},                     // U+00A0
      {"\xC2\x85", "'\\x85'"},                     // U+0085
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},  // emoji kept
      {"\xEE\x80\x80", "'\\ue000'"},               // private use
      {"\xE2\x80\x8B", "'\\u200b'"},               // zero width space (Cf)
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},       // language tag (Cf)
      {"\x1b\x7f", "'\\x1b\\x7f'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"\xE3\x80\x80", "'\\u3000'"},  // ideographic space (Zs)
      {"\xE2\x80\xA8", "'\\u2028'"},  // line separator (Zl)
      {"", "''"},
      {"'\"", "'\\'\"'"},
      {"\xFF", "'\\udcff'"},  // an undecodable byte shows as its escape surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.input), c.expected) << c.input;
}

TEST(TextPrintable, FollowsUnicodeCategories) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'a'));
  EXPECT_TRUE(is_printable(U'\U0001F600'));
  EXPECT_FALSE(is_printable(U'\t'));
  EXPECT_FALSE(is_printable(U'\u00A0'));
  EXPECT_FALSE(is_printable(U'\u00AD'));  // soft hyphen, Cf
  EXPECT_FALSE(is_printable(U'\u0378'));  // unassigned
  EXPECT_FALSE(is_printable(U'\uE000'));
  EXPECT_TRUE(is_printable(std::string("abc \xC3\xA9")));
  EXPECT_FALSE(is_printable(std::string("a\nb")));
  EXPECT_FALSE(is_printable(std::string("a\xFF")));
}

TEST(TextSpace, PythonWhiteSpaceSet) {
  for (char32_t cp :
       {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,  0x85,
        0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TextStrip, UsesPythonWhiteSpace) {
  const Pair cases[] = {
      {"\x1c"
       "a b\xE3\x80\x80",
       "a b"},  // U+001C and U+3000 go
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B stays
      {" \t\n\v\f\r\xC2\x85\xC2\xA0x\xE2\x80\xA9\xE2\x81\x9F", "x"},
      {"   ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.input), c.expected) << repr(c.input);
  EXPECT_EQ(lstrip("  a  "), "a  ");
  EXPECT_EQ(rstrip("  a  "), "  a");
  EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
  EXPECT_EQ(strip_chars("---", "-"), "");
}

// Trailing white space is found from the end of the text; the answer must be
// the one a walk from the start gives, bytes that are not UTF-8 included
// (they are never white space, and a lone continuation byte such as 0x85 is
// not U+0085).
TEST(TextStrip, EndsMatchAWalkFromTheStart) {
  const Pair cases[] = {
      {"x \x85", "x \x85"},
      {"x\xC2\x85", "x"},
      {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
      {"\xE2\xC2\x85", "\xE2"},         // a cut-off sequence, then U+0085
      {"\xF0\xE3\x80\x80", "\xF0"},     // a cut-off sequence, then U+3000
      {"\xC2\xE1\x9A\x80 \t", "\xC2"},  // U+1680
      {"x\t\xE2\x80\x8A\xC2\xA0 \x1f\xE2\x80\xAF", "x"},
      {"x \xE2\x80\x8B", "x \xE2\x80\x8B"},  // U+200B is no white space
      {"x\xE2\x80", "x\xE2\x80"},
      {"\xE3\x80\x80", ""},
      {"\x80 ", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(rstrip(c.input), c.expected) << repr(c.input);

  const auto reference_rstrip = [](std::string_view s) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
      const auto step = detail::next_utf8(s, i);
      i += step.size;
      if (step.fault != detail::Utf8Fault::kNone || !is_space(step.cp)) end = i;
    }
    return std::string(s.substr(0, end));
  };
  // Every text of up to four of these pieces: white space of each length,
  // other code points, and the pieces of cut-off or invalid sequences.
  const std::vector<std::string> pieces = {"a",
                                           " ",
                                           "\xC2\x85",
                                           "\xC2\xA0",
                                           "\xE3\x80\x80",
                                           "\xE2\x80\x8B",
                                           "\xE1\x9A\x80",
                                           "\xF0\x9F\x98\x80",
                                           "\xC2",
                                           "\xE3",
                                           "\xF0",
                                           "\x80",
                                           "\x85",
                                           "\xA0",
                                           "\xFF",
                                           "\xED\xA0\x80",
                                           "\xE2\x80"};
  int failures = 0;
  std::vector<std::size_t> pick;
  const auto check = [&](const std::string& s) {
    const std::string expected = reference_rstrip(s);
    if (rstrip(s) != expected || strip(s) != lstrip(expected) ||
        strip_view(s) != lstrip(expected)) {
      ADD_FAILURE() << repr(s);
      ++failures;
    }
  };
  for (std::size_t count = 0; count <= 4 && failures < 5; ++count) {
    pick.assign(count, 0);
    for (;;) {
      std::string s;
      for (std::size_t k : pick) s += pieces[k];
      check(s);
      std::size_t digit = 0;
      while (digit < count && ++pick[digit] == pieces.size()) pick[digit++] = 0;
      if (digit == count || failures >= 5) break;
    }
  }
}

TEST(TextSplit, WhitespaceSeparatorAndLines) {
  EXPECT_EQ(split_whitespace("  a\x1c"
                             "b\xE3\x80\x80"
                             "c\xE2\x80\x8B"
                             "d  "),
            (Strings{"a", "b",
                     "c\xE2\x80\x8B"
                     "d"}));
  EXPECT_EQ(split_whitespace(" \t "), Strings{});
  EXPECT_EQ(split("a,b,,c", ","), (Strings{"a", "b", "", "c"}));
  EXPECT_EQ(split("a,b,,c", ",", 2), (Strings{"a", "b", ",c"}));
  EXPECT_EQ(split("", ","), Strings{""});
  EXPECT_EQ(split("a::b", "::"), (Strings{"a", "b"}));
  EXPECT_THROW(split("a", ""), InvalidArgument);

  const struct {
    std::string input;
    Strings expected;
  } lines[] = {
      {"a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      {"", {}},
      {"\n", {""}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\r\r\n\n", {"", "", ""}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"}},  // U+001F is white space but no line break
  };
  for (const auto& c : lines) EXPECT_EQ(splitlines(c.input), c.expected) << repr(c.input);
  EXPECT_EQ(universal_newlines("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
}

TEST(TextCodePoints, LengthSliceAndPrefix) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80x";  // "aé😀x"
  EXPECT_EQ(length(s), 4u);
  EXPECT_EQ(length("a\xFF"
                   "b"),
            3u);
  EXPECT_EQ(slice(s, 1, 3), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(slice(s, -3, -1), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(slice(s, -100, 2), "a\xC3\xA9");
  EXPECT_EQ(slice(s, 3, 100), "x");
  EXPECT_EQ(slice(s, 3, 1), "");
  EXPECT_EQ(prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(prefix(s, 10), s);
  EXPECT_EQ(to_code_points(s), (std::vector<char32_t>{U'a', 0xE9, 0x1F600, U'x'}));
  EXPECT_EQ(from_code_points({U'a', 0xE9, 0x1F600, U'x'}), s);
}

TEST(TextUtf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF4\x8F\xBF\xBF"));  // up to U+10FFFF
  for (std::string bad : {"\xFF", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xF0\x9F\x98", "\xF8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << repr(bad);
  }
}

// Long ASCII runs are checked several bytes at a time; a fault at any offset
// of such a run is still found, replaced and reported at its own position.
TEST(TextUtf8, FaultsAfterLongAsciiRuns) {
  const std::string ascii = "0123456789abcdefghijklmn";
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    for (const std::string middle : {"", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
      const std::string head = ascii.substr(0, at) + middle;
      const std::string tail = ascii.substr(at);
      EXPECT_TRUE(is_valid_utf8(head + tail)) << at;
      EXPECT_EQ(decode_utf8_replace(head + tail), head + tail) << at;
      const std::string bad = head + "\xFF" + tail + "\xC3";
      EXPECT_FALSE(is_valid_utf8(bad)) << at;
      EXPECT_EQ(decode_utf8_replace(bad), head + "\xEF\xBF\xBD" + tail + "\xEF\xBF\xBD") << at;
      EXPECT_EQ(utf8_error_description(bad), "'utf-8' codec can't decode byte 0xff in position " +
                                                 std::to_string(head.size()) +
                                                 ": invalid start byte")
          << at;
    }
  }
}

TEST(TextUtf8, ReplacementAndErrorWording) {
  const struct {
    std::string bytes;
    std::string replaced;
    std::string error;
  } cases[] = {
      {"ok", "ok", ""},
      {"\xFF", "\xEF\xBF\xBD",
       "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"\xE2\x82"
       "A\xF0\x9F\x98",
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"a\xC3", "a\xEF\xBF\xBD",
       "'utf-8' codec can't decode byte 0xc3 in position 1: unexpected end of data"},
      {"ab\xF0\x9F\x98", "ab\xEF\xBF\xBD",
       "'utf-8' codec can't decode bytes in position 2-4: unexpected end of data"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD",
       "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_replace(c.bytes), c.replaced) << repr(c.bytes);
    EXPECT_EQ(utf8_error_description(c.bytes), c.error) << repr(c.bytes);
  }
}

TEST(TextCase, FullUnicodeMappings) {
  const struct {
    std::string input, lower, upper, folded;
  } cases[] = {
      {"ABC def", "abc def", "ABC DEF", "abc def"},
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0", "i\xCC\x87"},  // İ
      {"\xC3\x9F", "\xC3\x9F", "SS", "ss"},                // ß
      {"\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2", "\xCE\x91\xCE\xA3 \xCE\x92",
       "\xCE\xB1\xCF\x83 \xCE\xB2"},                 // final sigma
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI", "fi"},  // ﬁ ligature
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE", "strasse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.input), c.lower) << c.input;
    EXPECT_EQ(upper(c.input), c.upper) << c.input;
    EXPECT_EQ(casefold(c.input), c.folded) << c.input;
  }
  EXPECT_EQ(ascii_lower("\xC3\x89"
                        "AbC"),
            "\xC3\x89"
            "abc");
}

TEST(TextCase, CapitalizeAndIsAlnumAsPython) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"hello WORLD", "Hello world"},
      {"", ""},
      {"'quoted", "'quoted"},
      {"9lives", "9lives"},
      {"\u00dfeta", "Sseta"},
      {"\u01c6ungla", "\u01c5ungla"},
      {"\u00e9T\u00c9", "\u00c9t\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize(c.input), c.expected) << c.input;
  for (char32_t cp : {U'a', U'Z', U'7', U'\u00e9', U'\u0663', U'\u00bd', U'\u4e00', U'\u2163'}) {
    EXPECT_TRUE(is_alnum(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U' ', U'-', U'_', U'\u00b7', U'\u2014', U'\u0301'}) {
    EXPECT_FALSE(is_alnum(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(TextPyStr, JsonValuesAsPythonShowsThem) {
  using json::Json;
  const struct {
    Json value;
    std::string str, repr_text;
  } cases[] = {
      {Json(nullptr), "None", "None"},
      {Json(true), "True", "True"},
      {Json(false), "False", "False"},
      {Json(-7), "-7", "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615", "18446744073709551615"},
      {Json(2.5), "2.5", "2.5"},
      {Json(900.0), "900.0", "900.0"},
      {Json(1e-05), "1e-05", "1e-05"},
      {Json(1e16), "1e+16", "1e+16"},
      {Json("it's"), "it's", "\"it's\""},
      {Json::parse(R"([1, "a", null])"), "[1, 'a', None]", "[1, 'a', None]"},
      {Json::parse(R"({"k": 2.5})"), "{'k': 2.5}", "{'k': 2.5}"},
      {Json::parse(R"({"z": [true, {}], "a": []})"), "{'z': [True, {}], 'a': []}",
       "{'z': [True, {}], 'a': []}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_str(c.value), c.str);
    EXPECT_EQ(py_repr(c.value), c.repr_text);
  }
}

TEST(TextTruthy, EmptyValuesAreFalse) {
  using json::Json;
  for (const char* falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(Json::parse(falsy))) << falsy;
  }
  for (const char* truthy_text : {"true", "1", "-1", "0.5", "\"0\"", "\" \"", "[0]", "{\"a\":0}"}) {
    EXPECT_TRUE(truthy(Json::parse(truthy_text))) << truthy_text;
  }
}

TEST(TextShlex, SplitsAsPosixShlex) {
  const struct {
    std::string input;
    Strings expected;
  } cases[] = {
      {"a b", {"a", "b"}},
      {"a 'b c' d", {"a", "b c", "d"}},
      {"a \"b \\\" c\" d", {"a", "b \" c", "d"}},
      {"'' \"\"", {"", ""}},
      {"a\\ b", {"a b"}},
      {"x\"\\$\\n\"y", {"x\\$\\ny"}},  // in double quotes only \" and \\ are escapes
      {"a\\\nb", {"a\nb"}},
      {"  \t a\r\nb  ", {"a", "b"}},
      {"a'b'c\"d e\"f", {"abcd ef"}},
      {"\\'", {"'"}},
      {"#not a comment", {"#not", "a", "comment"}},
      {"\"\\\\\"", {"\\"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shlex_split(c.input), c.expected) << c.input;

  const Pair failures[] = {
      {"'abc", "No closing quotation"},
      {"\"abc", "No closing quotation"},
      {"a\\", "No escaped character"},
      {"\"a\\", "No escaped character"},
  };
  for (const auto& f : failures) {
    try {
      shlex_split(f.input);
      ADD_FAILURE() << f.input;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), f.expected);
    }
  }
}

TEST(TextShlex, QuoteAndJoin) {
  const Pair cases[] = {
      {"", "''"},       {"abc", "abc"},           {"@%+=:,./-_", "@%+=:,./-_"},
      {"a b", "'a b'"}, {"it's", "'it'\"'\"'s'"}, {"\xC3\xA9", "'\xC3\xA9'"},
      {"a$b", "'a$b'"}, {"~x", "'~x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shlex_quote(c.input), c.expected) << c.input;
  EXPECT_EQ(shlex_join({"a b", "it's", "", "x"}), "'a b' 'it'\"'\"'s' '' x");
  EXPECT_EQ(shlex_split(shlex_join({"a b", "it's", "", "x"})), (Strings{"a b", "it's", "", "x"}));
}

TEST(TextHelpers, SmallOnes) {
  EXPECT_TRUE(starts_with("kestrova", "kes"));
  EXPECT_FALSE(ends_with("kestrova", "kes"));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replace_all("abc", "", "-"), "-a-b-c-");
  EXPECT_TRUE(is_ascii_digits("0123"));
  EXPECT_FALSE(is_ascii_digits(""));
  EXPECT_FALSE(is_ascii_digits("12a"));
}

TEST(TextFindBytes, GivesWhatFindGivesAtEveryPlaceAndLength) {
  // A small alphabet makes partial matches, first/last-byte look-alikes and
  // hits on either side of every 16-byte block edge common.
  std::mt19937 rng(16);
  auto random_text = [&](std::size_t size) {
    std::string s(size, 'a');
    for (char& c : s) c = "ab\\u\0\xff"[rng() % 6];
    return s;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string haystack = random_text(rng() % 70);
    std::string needle = random_text(rng() % 6);
    if (round % 3 == 0 && haystack.size() >= needle.size()) {
      // A needle taken from the text, so that it is found (often late).
      std::size_t at = rng() % (haystack.size() - needle.size() + 1);
      needle = haystack.substr(at, needle.size());
    }
    ASSERT_EQ(find_bytes(haystack, needle), std::string_view(haystack).find(needle))
        << "needle of " << needle.size() << " in " << haystack.size();
  }
  const std::string log(1000, 'x');
  for (std::size_t at : {0UL, 1UL, 15UL, 16UL, 17UL, 983UL, 990UL}) {
    std::string text = log;
    text.replace(at, 10, "never.sent");
    EXPECT_EQ(find_bytes(text, "never.sent"), at);
    EXPECT_EQ(find_bytes(std::string_view(text).substr(0, at + 9), "never.sent"),
              std::string_view::npos);
  }
  EXPECT_EQ(find_bytes("abc", ""), 0U);
  EXPECT_EQ(find_bytes("", "a"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrova::text
