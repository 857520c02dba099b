#include "kestrova/base/regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrova/base/errors.hpp"

namespace kestrova::regex {
namespace {

// Expected values below were taken from Python 3.11's `re` on the same text.

Flags icase() {
  Flags f;
  f.ignore_case = true;
  return f;
}
Flags multi() {
  Flags f;
  f.multiline = true;
  return f;
}
Flags dotall() {
  Flags f;
  f.dotall = true;
  return f;
}
Flags limited() {
  Flags f;
  f.limited = true;
  return f;
}

struct SearchCase {
  const char* pattern;
  Flags flags;
  std::string subject;
  std::optional<std::string> found;  // group 0 of re.search, nullopt for None
};

class SearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchTest, FindsWhatPythonFinds) {
  const SearchCase& c = GetParam();
  Regex re(c.pattern, c.flags);
  std::optional<Match> m = re.search(c.subject);
  ASSERT_EQ(m.has_value(), c.found.has_value()) << c.pattern << " on " << c.subject;
  if (m) {
    EXPECT_EQ(m->str(), *c.found) << c.pattern;
    EXPECT_EQ(c.subject.substr(m->begin, m->end - m->begin), *c.found);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SearchTest,
    ::testing::Values(
        // \s is Python's white space: U+3000, U+001C and NEL are in, U+200B is not.
        SearchCase{R"(\s)", {}, "a\u200bb", std::nullopt},
        SearchCase{R"(\s)", {}, "a\u3000b", "\u3000"},
        SearchCase{R"(\s)",
                   {},
                   "a\x1c"
                   "b",
                   "\x1c"},
        SearchCase{R"(\s)", {}, "a\u0085b", "\u0085"},
        SearchCase{R"([\s]+)", {}, "x \u3000\x1f y", " \u3000\x1f "},
        SearchCase{R"([^\s]+)", {}, "  \u200b\u00e9 ", "\u200b\u00e9"},
        SearchCase{R"(\S+)", {}, "\x1c\u200b\u00e9\x1d", "\u200b\u00e9"},
        SearchCase{R"([\S]+)", {}, "\x1c\u200b\u00e9\x1d", "\u200b\u00e9"},
        SearchCase{R"([^\S]+)",
                   {},
                   "ab\x1c\u3000"
                   "cd",
                   "\x1c\u3000"},
        // An escaped backslash before "s" is a backslash and an "s".
        SearchCase{R"(\\s)", {}, "a\\sb", "\\s"}, SearchCase{R"([\\s]+)", {}, "x\\ss", "\\ss"},
        // \b, \w and \d know other scripts.
        SearchCase{R"(\bcafé\b)", {}, "un café noir", "café"},
        SearchCase{R"(\bcaf\b)", {}, "un café noir", std::nullopt},
        SearchCase{R"(\w+)", {}, "\u2014naïve\u2014", "naïve"},
        SearchCase{R"(\d+)", {}, "x\u0663\u0664y", "\u0663\u0664"},
        // Case-insensitive beyond ASCII (simple folding, like Python).
        SearchCase{"ÉCOLE", icase(), "une école", "école"}, SearchCase{"σ", icase(), "Σ", "Σ"},
        SearchCase{"straße", icase(), "STRASSE", std::nullopt},
        SearchCase{"(?i)needs approval", {}, "NEEDS Approval", "NEEDS Approval"},
        SearchCase{R"(\.(cmd|bat)$)", icase(), "C:/x/Y.CMD", ".CMD"},
        // Python's \Z is the very end; $ also matches before a final line feed.
        SearchCase{R"(abc\Z)", {}, "abc\n", std::nullopt},
        SearchCase{R"(abc$)", {}, "abc\n", "abc"}, SearchCase{"^b", multi(), "a\nb", "b"},
        SearchCase{"^b", {}, "a\nb", std::nullopt},
        // Only LF ends a line.
        SearchCase{"a.c", {}, "a\nc", std::nullopt}, SearchCase{"a.c", dotall(), "a\nc", "a\nc"},
        SearchCase{"a.c", {}, "a\rc", "a\rc"}, SearchCase{"a$", multi(), "a\r\nb", std::nullopt},
        // Python-only spellings.
        SearchCase{"x{,2}", {}, "xxx", "xx"}, SearchCase{R"(\u00e9+)", {}, "ééa", "éé"},
        SearchCase{R"((?P<y>\d{4})-(?P=y))", {}, "2024-2024", "2024-2024"},
        SearchCase{R"((?#comment with \s)a)", {}, "a", "a"},
        // A verbose comment may hold what looks like a class.
        SearchCase{"(?x) a \\s b # [not a class \\s\n | c\\s", {}, "xa\u3000b", "a\u3000b"},
        SearchCase{"(?x) a \\s b # [not a class \\s\n | c\\s", {}, "c\x1c", "c\x1c"},
        // Patterns the system itself uses.
        SearchCase{R"((?<![\w.-])kestrova(?:\.exe)?(?![\w.-]))",
                   {},
                   "/usr/bin/kestrova.exe --x",
                   "kestrova.exe"},
        SearchCase{R"((?<![\w.-])kestrova(?:\.exe)?(?![\w.-]))", {}, "élkestrova", std::nullopt},
        SearchCase{R"(\x1b\[[0-?]*[ -/]*[@-~])", {}, "a\x1b[31mb", "\x1b[31m"}));

TEST(RegexTest, FullMatchRefusesATrailingLineFeed) {
  EXPECT_TRUE(Regex("abc").full_match("abc"));
  EXPECT_FALSE(Regex("abc").full_match("abc\n"));
  EXPECT_FALSE(Regex("abc$").full_match("abc\n"));
  EXPECT_FALSE(Regex("[a-z]+").full_match("abc\n"));
  EXPECT_TRUE(Regex("abc\\n").full_match("abc\n"));
  // The whole value, even when an earlier alternative matches a prefix.
  EXPECT_TRUE(Regex("a|ab").full_match("ab"));
  EXPECT_FALSE(Regex("b").full_match("ab"));
}

TEST(RegexTest, MatchPrefixIsAnchoredAtTheStart) {
  EXPECT_FALSE(Regex("b").match_prefix("ab"));
  auto m = Regex("a").match_prefix("ab");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 0u);
  EXPECT_EQ(m->end, 1u);
}

TEST(RegexTest, SearchFromAnOffsetStillSeesWhatComesBefore) {
  Regex re(R"(\bb)");
  EXPECT_FALSE(re.search("ab b", 1).has_value() && re.search("ab b", 1)->begin == 1);
  auto m = re.search("ab b", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 3u);
  EXPECT_FALSE(re.search("ab", 10));  // past the end: no match, not a fault
}

TEST(RegexTest, GroupsAndUnsetGroups) {
  Regex re(R"((?P<k>\w+)=(?P<v>\w+)?)");
  auto m = re.search("key= rest");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_EQ(m->groups[1], "key");
  EXPECT_FALSE(m->groups[2].has_value());
  EXPECT_EQ(m->str(2), "");
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_index("v"), 2u);
  EXPECT_FALSE(re.group_index("nope"));
}

struct SubCase {
  const char* pattern;
  const char* replacement;
  std::string subject;
  std::string expected;  // re.sub(pattern, replacement, subject)
};

class ReplaceTest : public ::testing::TestWithParam<SubCase> {};

TEST_P(ReplaceTest, ExpandsLikeReSub) {
  const SubCase& c = GetParam();
  EXPECT_EQ(Regex(c.pattern).replace(c.subject, c.replacement), c.expected) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceTest,
    ::testing::Values(
        // Empty matches: one per position, also right after a non-empty match.
        SubCase{"x*", "-", "abxd", "-a-b--d-"}, SubCase{"", "-", "héé", "-h-é-é-"},
        SubCase{R"((\w+)@(\w+))", R"(\2 at \1)", "joe@site, ann@host", "site at joe, host at ann"},
        SubCase{R"((?P<k>\w+)=(?P<v>\w+))", R"(\g<v>=\g<k>;\g<0>)", "a=b", "b=a;a=b"},
        SubCase{"(a)|(b)", R"([\1\2])", "ab", "[a][b]"},  // unmatched group: empty
        SubCase{"a", R"(\n\t\\)", "xa", "x\n\t\\"}, SubCase{"a", R"(\&)", "a", "\\&"},
        SubCase{"(a)", R"(\1\060)", "a", "a0"},
        SubCase{"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", R"(\11\g<1>1)", "abcdefghijk", "ka1"},
        SubCase{R"(\s+)", " ", "a\u3000\u200b\x1c b", "a \u200b b"}));

TEST(RegexTest, BadTemplatesAreRefusedEvenWithoutAMatch) {
  struct Bad {
    const char* pattern;
    const char* replacement;
    const char* message;
  };
  for (const Bad& b : {Bad{"(a)", R"(\2)", "invalid group reference 2 at position 1"},
                       Bad{"(a)", R"(\g<x>)", "unknown group name 'x'"},
                       Bad{"a", "\\", "bad escape (end of pattern) at position 0"},
                       Bad{"a", R"(\q)", "bad escape \\q at position 0"},
                       Bad{"a", R"(\g<1a>)", "bad character in group name '1a' at position 3"}}) {
    try {
      Regex(b.pattern).replace("zzz", b.replacement);
      ADD_FAILURE() << b.replacement << " was accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

TEST(RegexTest, FindAllOffsetsAreBytesAndAdvanceByCodePoints) {
  std::vector<std::size_t> at;
  for (const Match& m : Regex(R"(\b)").find_all("é ü")) at.push_back(m.begin);
  EXPECT_EQ(at, (std::vector<std::size_t>{0, 2, 3, 5}));

  std::vector<std::string> words;
  for (const Match& m : Regex(R"(\w*)").find_all("ab c")) words.push_back(m.str());
  EXPECT_EQ(words, (std::vector<std::string>{"ab", "", "c", ""}));
}

TEST(RegexTest, ReplaceWithCallsTheFunctionPerMatch) {
  Regex re(R"(\d+)");
  std::string out = re.replace_with("a1b22", [](const Match& m) { return "<" + m.str() + ">"; });
  EXPECT_EQ(out, "a<1>b<22>");
}

TEST(RegexTest, CompileErrorsCarryMessageAndPosition) {
  for (const char* bad : {"(a", "a{2,1}", "[z-a]", "*", "\\", "[\\s"}) {
    try {
      Regex re(bad);
      ADD_FAILURE() << bad << " compiled";
    } catch (const InvalidArgument& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(" at position "), std::string::npos) << what;
      if (std::string_view(bad).size() > 2) {
        EXPECT_EQ(what.find(bad), std::string::npos) << "pattern repeated in: " << what;
      }
    }
  }
  // The position counts characters of the pattern as written, not of the
  // pattern with \s expanded: the missing ")" is noticed at its end.
  try {
    Regex re(R"(é\s()");
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    std::string what = e.what();
    EXPECT_EQ(what.substr(what.rfind(' ') + 1), "4") << what;
  }
}

TEST(RegexTest, CatastrophicBacktrackingOnALimitedPatternIsNoMatch) {
  std::string subject(40, 'a');
  subject += '!';
  Regex re("(a+)+$", limited());
  EXPECT_FALSE(re.search(subject));
  EXPECT_FALSE(re.full_match(subject));
  EXPECT_TRUE(re.find_all(subject).empty());
  // The limits leave ordinary matching alone.
  EXPECT_TRUE(re.full_match("aaaa"));
  EXPECT_TRUE(Regex(R"((?:\w+\s?)+)", limited()).full_match("a few ordinary words"));
}

TEST(RegexTest, InvalidUtf8SubjectsAreNoMatchNotACrash) {
  const std::string bad =
      "ab\xff\xfe"
      "cd";
  for (const char* pattern : {"a", "c", R"(\w+)", ".*"}) {
    Regex re(pattern);
    EXPECT_FALSE(re.search(bad)) << pattern;
    EXPECT_FALSE(re.full_match(bad)) << pattern;
    EXPECT_TRUE(re.find_all(bad).empty()) << pattern;
    EXPECT_EQ(re.replace(bad, "x"), bad) << pattern;
  }
  // An offset inside a character is no match either.
  EXPECT_FALSE(Regex("x").search("éx", 1));
}

TEST(RegexTest, EscapeQuotesExactlyWhatReEscapeQuotes) {
  EXPECT_EQ(escape("a.b*c é-#~&\t"), "a\\.b\\*c\\ é\\-\\#\\~\\&\\\t");
  for (std::string literal : {"a.b*c é-#~&\t", "(x)[y]{z}?+|^$\\", "kestrova.exe"}) {
    EXPECT_TRUE(Regex(escape(literal)).full_match(literal)) << literal;
  }
}

TEST(RegexTest, CachedGivesOneCompilePerPatternAndFlags) {
  const Regex& a = cached("a+");
  const Regex& b = cached("a+");
  const Regex& c = cached("a+", icase());
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_TRUE(c.full_match("AA"));
  EXPECT_FALSE(a.full_match("AA"));
  EXPECT_THROW(cached("(unclosed"), InvalidArgument);

  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &hits] {
      for (int i = 0; i < 200; ++i) {
        const Regex& re = cached("w" + std::to_string(i % 10) + R"(\d+)");
        if (re.search("xx w" + std::to_string(i % 10) + "42")) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace kestrova::regex
