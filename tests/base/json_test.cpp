// The JSON writer and reader against texts Python's json module produces.
#include "kestrova/base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "kestrova/base/errors.hpp"
#include "support/crafted_keys.hpp"

namespace kestrova::json {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// a = 1.0, b = [1e-05, 1e16, 900.0, 0.1, 1e15], c = "é" + DEL + U+1F600
Json sample() {
  Json v = Json::object();
  v["a"] = 1.0;
  v["b"] = Json::array({1e-05, 1e16, 900.0, 0.1, 1e15});
  v["c"] = "\xC3\xA9\x7F\xF0\x9F\x98\x80";
  return v;
}

Json nested() {
  Json inner = Json::object();
  inner["k"] = nullptr;
  inner["t"] = true;
  Json v = Json::object();
  v["z"] = Json::array();
  v["y"] = Json::object();
  v["x"] = Json::array({1, inner});
  v["w"] = "\xC3\xA9\x7F\xF0\x9F\x98\x80";
  return v;
}

DumpOptions with_indent(int n, DumpOptions o = {}) {
  o.indent = n;
  return o;
}

DumpOptions sorted(DumpOptions o) {
  o.sort_keys = true;
  return o;
}

DumpOptions separators(std::string item, std::string key, DumpOptions o = {}) {
  o.item_separator = std::move(item);
  o.key_separator = std::move(key);
  return o;
}

struct DumpCase {
  const char* name;
  Json value;
  DumpOptions options;
  std::string expected;
};

TEST(JsonDump, MatchesPythonDumps) {
  const DumpCase cases[] = {
      {"default ensure_ascii",
       sample(),
       {},
       R"({"a": 1.0, "b": [1e-05, 1e+16, 900.0, 0.1, 1000000000000000.0], "c": "\u00e9\u007f\ud83d\ude00"})"},
      {"non-ASCII kept", sample(), jsonl(),
       "{\"a\": 1.0, \"b\": [1e-05, 1e+16, 900.0, 0.1, 1000000000000000.0], \"c\": "
       "\"\xC3\xA9\x7F\xF0\x9F\x98\x80\"}"},
      {"compact", sample(), compact(),
       R"({"a":1.0,"b":[1e-05,1e+16,900.0,0.1,1000000000000000.0],"c":"\u00e9\u007f\ud83d\ude00"})"},
      {"indent 2", nested(), pretty(2),
       "{\n  \"z\": [],\n  \"y\": {},\n  \"x\": [\n    1,\n    {\n      \"k\": null,\n"
       "      \"t\": true\n    }\n  ],\n  \"w\": \"\\u00e9\\u007f\\ud83d\\ude00\"\n}"},
      {"indent 2 sorted", nested(), sorted(pretty(2)),
       "{\n  \"w\": \"\\u00e9\\u007f\\ud83d\\ude00\",\n  \"x\": [\n    1,\n    {\n"
       "      \"k\": null,\n      \"t\": true\n    }\n  ],\n  \"y\": {},\n  \"z\": []\n}"},
      {"indent 4 compact", parse(R"({"a":[1,{"b":[]}]})"), with_indent(4, compact()),
       "{\n    \"a\":[\n        1,\n        {\n            \"b\":[]\n        }\n    ]\n}"},
      {"indent 0", parse(R"([1,[2,[]],{}])"), pretty(0), "[\n1,\n[\n2,\n[]\n],\n{}\n]"},
      {"negative indent", parse(R"({"a":[1,2]})"), pretty(-1), "{\n\"a\": [\n1,\n2\n]\n}"},
      {"own separators with indent", parse(R"({"a":[1,2]})"), with_indent(1, separators(";", "=")),
       "{\n \"a\"=[\n  1;\n  2\n ]\n}"},
      {"sort by code point",
       parse("{\"b\":1,\"a\":2,\"\xC3\xA9\":3,\"Z\":4,\"\xF0\x9F\x98\x80\":5,"
             "\"\xEF\xBF\xBF\":6}"),
       sorted({}), R"({"Z": 4, "a": 2, "b": 1, "\u00e9": 3, "\uffff": 6, "\ud83d\ude00": 5})"},
      {"special floats and integers",
       Json::array({kNaN, kInf, -kInf, -0.0, 1.5e300, 5e-324, 1e-4, 0.0001234, 123456789012345678.0,
                    1e22, std::uint64_t{9223372036854775808u},
                    std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::uint64_t>::max()}),
       {},
       "[NaN, Infinity, -Infinity, -0.0, 1.5e+300, 5e-324, 0.0001, 0.0001234, "
       "1.2345678901234568e+17, 1e+22, 9223372036854775808, -9223372036854775808, "
       "18446744073709551615]"},
      {"finite only", Json::array({kNaN, kInf, -kInf, 2.5}),
       [] {
         DumpOptions o = compact();
         o.finite_only = true;
         return o;
       }(),
       "[null,null,null,2.5]"},
      {"escapes ensure_ascii",
       Json(std::string("\"\\/\b\f\n\r\t\x00\x1f\x7f\xC2\x80\xE2\x80\xA8", 16)),
       {},
       R"("\"\\/\b\f\n\r\t\u0000\u001f\u007f\u0080\u2028")"},
      {"escapes non-ASCII kept",
       Json(std::string("\"\\/\b\f\n\r\t\x00\x1f\x7f\xC2\x80\xE2\x80\xA8", 16)), jsonl(),
       std::string("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u001f\x7f\xC2\x80\xE2\x80\xA8\"")},
      {"runs of plain text between escapes, ensure_ascii",
       Json("plain text \"quoted\" back\\slash\nnext line \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\x7f end "
            "of it"),
       {},
       R"("plain text \"quoted\" back\\slash\nnext line \u00e9t\u00e9 \u20ac\u007f end of it")"},
      {"runs of plain text between escapes, non-ASCII kept",
       Json("plain text \"quoted\" back\\slash\nnext line \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\x7f end "
            "of it"),
       jsonl(),
       "\"plain text \\\"quoted\\\" back\\\\slash\\nnext line \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\x7f "
       "end of "
       "it\""},
      {"scalars",
       Json::array({nullptr, true, false, 0, -7, "", Json::array(), Json::object()}),
       {},
       R"([null, true, false, 0, -7, "", [], {}])"},
      {"bytes that are not UTF-8 become U+FFFD",
       Json("a\xFF"
            "b\xE2\x82"),
       {},
       R"("a\ufffdb\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.value, c.options), c.expected) << c.name;
  }
}

// A fragment stands for the value it was written of, in the form it was
// written in and only there: a dump in any other form cannot take it.
TEST(JsonDump, AFragmentIsWrittenAsItStandsOnlyWhereItsFormTakesIt) {
  DumpOptions wire = compact();
  wire.takes_fragments = true;
  const Json part = Json{{"b", Json::array({1, "\u00e9\n"})}, {"c", nullptr}};
  const Json whole = Json{{"a", part}, {"list", Json::array({part, 2})}};
  Json with = Json{{"a", fragment(dump(part, wire))},
                   {"list", Json::array({fragment(dump(part, wire)), 2})}};
  EXPECT_EQ(dump(with, wire), dump(whole, wire));
  for (const DumpOptions& other : {compact(), jsonl(), pretty(2, false)}) {
    EXPECT_THROW(dump(with, other), InvalidArgument);
  }
  // A big integer is still written in every form, a fragment in none other.
  EXPECT_FALSE(is_big_integer(fragment("1")));
}

TEST(JsonDump, FloatTextIsPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {1e-4, "0.0001"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e100, "1e+100"},
      {2.5e-7, "2.5e-07"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e-10, "-1e-10"},
      {100.0, "100.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.0, "0.0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(dump(Json(value)), text) << text;
  }
}

TEST(JsonParse, AcceptsWhatPythonLoadsAccepts) {
  const std::pair<const char*, const char*> cases[] = {
      // input, the value dumped back with default options
      {" \t\n\r[1]\t\n ", "[1]"},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"Infinity", "Infinity"},
      {"1e400", "Infinity"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1.5E3", "1500.0"},
      {"\"\\/\"", "\"/\""},
      {"\"\\ud834\\udd1e\"", "\"\\ud834\\udd1e\""},
      {"\"\\u00e9\\u20AC\"", "\"\\u00e9\\u20ac\""},
      // A surrogate without its partner has no UTF-8 form: U+FFFD.
      {"\"\\ud800x\"", "\"\\ufffdx\""},
      {"\"\\udc00\\ud800\"", "\"\\ufffd\\ufffd\""},
      {R"({"a" : 1 , "b" : [ ] })", R"({"a": 1, "b": []})"},
      {R"({"a":1,"a":2})", R"({"a": 2})"},
      {"\"\xC3\xA9\"", "\"\\u00e9\""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(dump(parse(input)), expected) << input;
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse("5").is_number_integer());
  EXPECT_EQ(parse("5").get<std::int64_t>(), 5);
  EXPECT_TRUE(parse("5.0").is_number_float());
  EXPECT_TRUE(std::isnan(parse("NaN").get<double>()));
  EXPECT_EQ(parse("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parse("\"a\\u0000b\"").get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonParse, ErrorsReadAsPythons) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {" ", "Expecting value: line 1 column 2 (char 1)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"[1,", "Expecting value: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\"", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\t\"", "Invalid control character at: line 1 column 2 (char 1)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\ud800\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\\"", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\ud800", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"abc\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"1e", "Extra data: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"-x", "Expecting value: line 1 column 1 (char 0)"},
      {"[-]", "Expecting value: line 1 column 2 (char 1)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"tru", "Expecting value: line 1 column 1 (char 0)"},
      {".5", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"\f1", "Expecting value: line 1 column 1 (char 0)"},
      {"\xC2\xA0"
       "1",
       "Expecting value: line 1 column 1 (char 0)"},
      // Positions count code points, not bytes.
      {"\"\xC3\xA9\"x", "Extra data: line 1 column 4 (char 3)"},
      {"{\"\xC3\xA9\":1 x", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"\n\n  x", "Expecting value: line 3 column 3 (char 4)"},
      {"[1,\n 2,\n x]", "Expecting value: line 3 column 2 (char 9)"},
      {"{\"a\":1}}", "Extra data: line 1 column 8 (char 7)"},
      {"true false", "Extra data: line 1 column 6 (char 5)"},
      {"[1,2", "Expecting ',' delimiter: line 1 column 5 (char 4)"},
      {"{\"a\":}", "Expecting value: line 1 column 6 (char 5)"},
      {"[[[]]", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {"[1,,2]", "Expecting value: line 1 column 4 (char 3)"},
      {"{,}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\",}", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
  };
  for (const auto& [input, message] : cases) {
    try {
      parse(input);
      ADD_FAILURE() << "accepted: " << input;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), message) << input;
    }
    EXPECT_FALSE(try_parse(input).has_value()) << input;
  }
}

TEST(JsonParse, RefusesByteOrderMarkAndBadUtf8AsDecodingErrors) {
  const std::pair<std::string, const char*> cases[] = {
      {"\xEF\xBB\xBF[]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"abc\xFF", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
      {"\"\xE2\x82"
       "A\"",
       "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte"},
      {"\"\xE2"
       "A\"",
       "'utf-8' codec can't decode byte 0xe2 in position 1: invalid continuation byte"},
      {"\"\xF0\x9F\x98",
       "'utf-8' codec can't decode bytes in position 1-3: unexpected end of data"},
      {"\"\xED\xA0\x80\"",
       "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
      {"\"\xC0\x80\"", "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
      {"\xF4\x90", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"[\x80]", "'utf-8' codec can't decode byte 0x80 in position 1: invalid start byte"},
  };
  for (const auto& [input, message] : cases) {
    try {
      parse(input);
      ADD_FAILURE() << "accepted: " << input;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_STREQ(e.kind_name(), "UnicodeDecodeError");
    }
  }
}

TEST(JsonParse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  const Json v = parse(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dump(v), R"({"a": 3, "b": 2})");
}

TEST(JsonParse, MemberOrderSurvivesReadModifyWrite) {
  Json v = parse(R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [], "a2": "x", "z": 5})");
  v["a"]["b"] = 30;
  v["new"] = true;
  v.erase("a2");
  EXPECT_EQ(dump(v), R"({"z": 5, "a": {"y": 2, "b": 30}, "m": [], "new": true})");
  EXPECT_EQ(dump(parse(dump(v, pretty(2))), compact()),
            R"({"z":5,"a":{"y":2,"b":30},"m":[],"new":true})");
}

// Objects wide enough to be found through their table of positions keep the
// same rules as small ones: order of first appearance, last value, and every
// member found again after removals shift the ones behind them.
TEST(JsonParse, WideObjectsKeepOrderAndFindEveryMember) {
  for (int width : {3, 16, 17, 40, 2000}) {
    std::string text = "{";
    std::string expected = "{";
    for (int i = 0; i < width; ++i) {
      const std::string key = "\"k" + std::to_string(i) + "\": ";
      text += (i ? ", " : "") + key + std::to_string(i);
      expected += (i ? ", " : "") + key + (i == 1 ? std::string("-1") : std::to_string(i));
    }
    text += ", \"k1\": -1}";
    expected += "}";
    Json v = parse(text);
    EXPECT_EQ(dump(v), expected) << width;
    for (int i = 0; i < width; ++i) {
      ASSERT_TRUE(v.contains("k" + std::to_string(i))) << width << " " << i;
      EXPECT_EQ(v["k" + std::to_string(i)], i == 1 ? -1 : i) << width << " " << i;
    }
    v.erase("k0");
    v.erase("k" + std::to_string(width - 1));
    v["added"] = true;
    Json copy = v;
    Json moved = std::move(v);
    for (const Json* o : {&copy, &moved}) {
      EXPECT_FALSE(o->contains("k0")) << width;
      EXPECT_TRUE((*o)["added"].get<bool>()) << width;
      EXPECT_EQ(o->size(), static_cast<std::size_t>(width) - 1) << width;
      for (int i = 1; i < width - 1; ++i) {
        EXPECT_TRUE(o->contains("k" + std::to_string(i))) << width << " " << i;
      }
      EXPECT_EQ(o->begin().key(), "k1") << width;
      EXPECT_EQ((--o->end()).key(), "added") << width;
    }
    EXPECT_EQ(copy, moved);
  }
}

// A text fed in pieces balances only once every object it opened is closed
// and no string is open; braces and quotes inside strings do not count.
TEST(JsonObjectScan, BalancesOnlyAtTheEndOfAWholeObject) {
  const char* objects[] = {
      R"({})",
      R"({"a": {"b": [1, {"c": null}]}})",
      R"({"brace": "}", "open": "{{"})",
      R"({"quote": "\"}", "slash": "\\"})",
      "{\"bytes\": \"\xff}\xfe\"}",
  };
  for (const char* text : objects) {
    const std::string whole = text;
    // One byte at a time: only the last one balances.
    json::ObjectScan scan;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_FALSE(i > 0 && scan.balanced()) << whole << " at " << i;
      scan.feed(std::string_view(whole).substr(i, 1));
    }
    EXPECT_TRUE(scan.balanced()) << whole;
    // In one piece, and followed by another opening.
    json::ObjectScan once;
    once.feed(whole);
    EXPECT_TRUE(once.balanced()) << whole;
    once.feed("{");
    EXPECT_FALSE(once.balanced()) << whole;
  }
}

TEST(JsonParse, DeepNestingIsRefusedNotACrash) {
  const std::string deep(100000, '[');
  EXPECT_THROW(parse(deep), JsonError);
  const std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(dump(parse(fine), compact()), fine);
}

// A bound on the values stops the parse at the first value past it, whatever
// kind; without one any number is read.
TEST(JsonParse, AValueBoundStopsTheParseAtTheFirstValuePastIt) {
  const ParseOptions four{.max_values = 4};
  struct Case {
    const char* text;
    bool within;
  } cases[] = {
      {R"([1, "a", null])", true},
      {R"({"a": {}, "b": [], "c": 1, "d": null})", false},
      {R"([[], [], []])", true},
      {R"([1, 2, 3, 4])", false},
      {R"("one string of any length")", true},
      {"[{}, {}, {}, {}, {}]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.within) {
      EXPECT_EQ(parse(c.text, four), parse(c.text));
    } else {
      EXPECT_THROW(parse(c.text, four), TooManyValues);
      EXPECT_NO_THROW(parse(c.text));
    }
  }
}

TEST(JsonParse, RoundTripsDumpedText) {
  const Json v = sample();
  for (const DumpOptions& o : {DumpOptions{}, compact(), jsonl(), pretty(2)}) {
    EXPECT_EQ(parse(dump(v, o)), v);
  }
}

// The table of positions of a parsed object, and the most slots one of its
// lookups reads.
std::size_t longest_probe(const Json& object) {
  return object.get_ref<const Json::object_t&>().longest_probe();
}

// `keys` read as an object hold every key once, in order, each found again,
// and no lookup of the object's table reads more than its bound of slots.
void expect_found_within_bound(const std::vector<std::string>& keys) {
  Json v = parse("{" + testing::members_text(keys, "1") + "}");
  ASSERT_EQ(v.size(), keys.size());
  EXPECT_EQ(v.begin().key(), keys.front());
  for (const std::string& k : keys) ASSERT_EQ(v.value(k, 0), 1) << testing::members_text({k});
  EXPECT_LE(longest_probe(v), detail::PositionIndex::kMaxProbe);
  // Removing a member places every other one again.
  v.erase(keys[keys.size() / 2]);
  for (const std::string& k : keys) {
    ASSERT_EQ(v.contains(k), k != keys[keys.size() / 2]) << testing::members_text({k});
  }
  EXPECT_LE(longest_probe(v), detail::PositionIndex::kMaxProbe);
}

// Keys crafted to share one value of libstdc++'s unseeded std::hash, which
// placed members once: each lookup walked past every key before it, so
// reading them was quadratic.
TEST(JsonParse, KeysCollidingInTheOldHashAreFoundWithinTheProbeBound) {
  const std::vector<std::string> crafted = testing::keys_colliding_in_std_hash(20000);
  ASSERT_EQ(std::set<std::string>(crafted.begin(), crafted.end()).size(), crafted.size());
  const std::size_t shared = std::hash<std::string_view>{}(crafted.front());
  for (const std::string& k : crafted) ASSERT_EQ(std::hash<std::string_view>{}(k), shared);
  expect_found_within_bound(crafted);
}

// Keys crafted against the table's own hash key, as someone who had read the
// process's key could: 300 of them share the first 8 slots of the table of
// 8 192 slots the 4 000 members end in (and of every smaller table before
// it). The table notices the pile-up past its bound and draws a fresh key.
TEST(JsonParse, KeysPilingUpUnderTheTablesOwnKeyMakeItDrawAFreshOne) {
  std::vector<std::string> keys = testing::keys_piling_up(hash::process_key(), 8192, 8, 300);
  for (int i = 0; keys.size() < 4000; ++i) keys.push_back("filler-" + std::to_string(i));
  expect_found_within_bound(keys);
  // Keys that pile up and are absent are not found, each within the bound.
  Json v = parse("{" + testing::members_text(keys) + "}");
  for (const std::string& absent : testing::keys_piling_up(hash::process_key(), 8192, 8, 400)) {
    EXPECT_EQ(v.contains(absent), std::find(keys.begin(), keys.end(), absent) != keys.end());
  }
  // A repeated key keeps its first place and takes its last value.
  Json repeated =
      parse("{" + testing::members_text(keys) + ", " + testing::members_text({keys[5]}, "7") + "}");
  EXPECT_EQ(repeated.size(), keys.size());
  EXPECT_EQ(std::next(repeated.begin(), 5).key(), keys[5]);
  EXPECT_EQ(repeated[keys[5]], 7);
}

}  // namespace
}  // namespace kestrova::json
