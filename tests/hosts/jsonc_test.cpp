#include "kestrova/hosts/jsonc.hpp"

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"

namespace kestrova::hosts {
namespace {

TEST(Jsonc, ReadsCommentsAndTrailingCommasButNotInsideStrings) {
  struct Case {
    const char* text;
    const char* want;  // the value, as strict JSON
  };
  const Case cases[] = {
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"{\n  // one\n  \"a\": 1, // two\n}", "{\"a\": 1}"},
      {"/* lead */ {\"a\": [1, 2,], /* in */ \"b\": {\"c\": true,},}",
       R"({"a": [1, 2], "b": {"c": true}})"},
      {R"({"url": "http://x//y", "glob": "/*.md", "q": "a\",}"})",
       R"({"url": "http://x//y", "glob": "/*.md", "q": "a\",}"})"},
      {"{\"a\": \"x\" /* a } b */}", "{\"a\": \"x\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_jsonc(c.text), json::parse(c.want)) << c.text;
    EXPECT_EQ(strip_jsonc(c.text).size(), std::string(c.text).size()) << c.text;
  }
  EXPECT_FALSE(has_jsonc_syntax(R"({"url": "http://x//y", "a": [1, 2]})"));
  EXPECT_TRUE(has_jsonc_syntax("{\"a\": 1,}"));
  EXPECT_TRUE(has_jsonc_syntax("{} // c"));
  EXPECT_THROW(parse_jsonc("{\"a\": 1 /* open"), InvalidArgument);
  EXPECT_THROW(parse_jsonc("{\"a\": }"), InvalidArgument);
  // A comment's line breaks stay, so a parse error points at the right line.
  EXPECT_EQ(strip_jsonc("/* a\nb */{}"), "    \n    {}");
}

// The rewrite check walks the text with the same scanner as the JSONC
// reader: numbers in comments are no values, "//" in a string no comment.
TEST(Jsonc, RefusesRewritesThatWouldChangeValues) {
  const stdfs::path p("/h/s.json");
  for (const char* kept : {R"({"n": 18446744073709551615, "m": -9223372036854775808, "f": 1e300})",
                           R"({"s": "\ud83d\ude00 \"\\ud800\" "})", R"({"s": "x\\ud800"})",
                           "{\"a\": 1, // 18446744073709551616\n /* \\ud800 */ \"b\": 2,}"})
    EXPECT_FALSE(json_rewrite_refusal(kept, p)) << kept;
  for (const char* lost :
       {R"({"n": 18446744073709551616})", R"({"n": -9223372036854775809})", R"({"s": "\ud800"})",
        R"({"s": "\udc00\ud800"})", R"(["\uDBFF"])", R"({"f": 1e400})", R"([-2.5E+309])",
        "{\"u\": \"http://x\", \"n\": 18446744073709551616}"})
    EXPECT_TRUE(json_rewrite_refusal(lost, p)) << lost;
}

TEST(Jsonc, SetsOneMemberAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> parents;
    const char* key;
    Json value;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"new parent after a trailing comma",
       "{\n  // models\n  \"model\": \"x\", // mine\n}\n",
       {"mcp"},
       "kestrova",
       Json{{"a", 1}},
       "{\n  // models\n  \"model\": \"x\", // mine\n  \"mcp\": {\n    \"kestrova\": {\n      "
       "\"a\": "
       "1\n    }\n  }\n}\n"},
      {"comma goes right after the last value, before its comment",
       "{\n  \"a\": 1 /* one */\n}",
       {},
       "b",
       2,
       "{\n  \"a\": 1, /* one */\n  \"b\": 2\n}"},
      {"into an existing object, at its indentation",
       "{\n  \"mcp\": { // servers\n    \"other\": {}\n  }\n}",
       {"mcp"},
       "kestrova",
       true,
       "{\n  \"mcp\": { // servers\n    \"other\": {},\n    \"kestrova\": true\n  }\n}"},
      {"an existing member is replaced where it stands",
       "{\"mcp\": {\"kestrova\": 1 /*old*/, \"z\": 0}} // end",
       {"mcp"},
       "kestrova",
       2,
       "{\"mcp\": {\"kestrova\": 2 /*old*/, \"z\": 0}} // end"},
      {"an empty object on one line", "{} // c", {}, "a", 1, "{\n  \"a\": 1\n} // c"},
      {"braces and quotes inside comments and strings",
       "{\n  // \"}\" {\n  \"a\": \"/* not a comment */\",\n}\n",
       {"p"},
       "k",
       "allow",
       "{\n  // \"}\" {\n  \"a\": \"/* not a comment */\",\n  \"p\": {\n    \"k\": \"allow\"\n  "
       "}\n}\n"},
      {"a parent that is not an object", "{\"mcp\": [] // x\n}", {"mcp"}, "k", 1, std::nullopt},
      {"a parent that is null", "{\"mcp\": null, // x\n}", {"mcp"}, "k", 1, std::nullopt},
      {"a top level that is not an object", "[1, // x\n]", {}, "k", 1, std::nullopt},
      {"text that is not JSONC", "{\"a\": // x\n}", {}, "k", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = jsonc_set_member(c.text, c.parents, c.key, c.value);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Jsonc, ARepeatedKeyIsSetWhereTheReaderTakesItsValue) {
  const std::optional<std::string> got =
      jsonc_set_member("{\"k\": 1, // first\n \"k\": 2}", {}, "k", 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"k\": 1, // first\n \"k\": 3}");
  EXPECT_EQ(parse_jsonc(*got)["k"], 3);
}

TEST(Jsonc, RemovesOneMemberAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> parents;
    const char* key;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"a member with a comma goes with its line",
       "{\n  \"a\": 1,\n  \"b\": 2\n}\n",
       {},
       "a",
       "{\n  \"b\": 2\n}\n"},
      {"the last member takes the comma before it, a comment between stays",
       "{\r\n  \"a\": 1,\r\n  // the home\r\n  \"b\": 2\r\n}\r\n",
       {},
       "b",
       "{\r\n  \"a\": 1\r\n  // the home\r\n}\r\n"},
      {"one line",
       "{\"env\": {\"A\": \"x\", \"B\": \"y\"}} // c",
       {"env"},
       "B",
       "{\"env\": {\"A\": \"x\" }} // c"},
      {"the first of one line", "{\"A\": \"x\", \"B\": \"y\"}", {}, "A", "{\"B\": \"y\"}"},
      {"the only member",
       "{\n  \"env\": {\n    \"A\": 1\n  }\n}",
       {"env"},
       "A",
       "{\n  \"env\": {\n  }\n}"},
      {"before a trailing comma",
       "{\n  \"a\": 1,\n  \"b\": 2, // old\n}",
       {},
       "b",
       "{\n  \"a\": 1,\n}"},
      {"nothing to remove", "{\"a\": 1} // c", {"mcp"}, "k", "{\"a\": 1} // c"},
      {"a parent that is not an object", "{\"mcp\": []}", {"mcp"}, "k", std::nullopt},
      {"a repeated key would show its first value", "{\"k\": 1, \"k\": 2}", {}, "k", std::nullopt},
      {"text that is not JSONC", "{\"a\": // x\n}", {}, "a", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(jsonc_remove_member(c.text, c.parents, c.key), c.want) << c.name;
}

}  // namespace
}  // namespace kestrova::hosts
