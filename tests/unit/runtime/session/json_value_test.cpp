/*
 * Pins down what the JSON reader accepts, how values are written and how errors are worded. Short
 * inputs go through a table; long strings are then built so that escapes, non-ASCII text and
 * faults fall at many offsets. Written output is fed back to the reader, so the two must stay in
 * agreement. The dialect is not standard JSON: numbers are signed 64-bit integers without fraction
 * or exponent, leading zeros are dropped and a trailing comma is allowed. Messages are compared in
 * full, so rewording one in the reader means changing it here too.
 */
#include "runtime/session/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace runtime::json {
namespace {

// An empty error selects the success branch, and rendered is compared in that branch alone, so
// failure cases leave it empty.
struct ParseCase {
  std::string input;
  std::string rendered;  // expected render on success
  std::string error;     // expected message on failure (empty: success)
};

class JsonParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseTest, ParsesOrFailsWithFixedMessage) {
  const ParseCase& c = GetParam();
  auto parsed = JsonValue::parse(c.input);
  if (c.error.empty()) {
    // The text after the assertion is evaluated only when the assertion fails, so error() is
    // called only on a result that holds one.
    ASSERT_TRUE(parsed.has_value()) << c.input << " -> " << parsed.error().message;
    // Comparing the output also pins the normal form: 007 becomes 7, and keys b, a, b come out as
    // a, b with the last value of b.
    EXPECT_EQ(parsed->render(), c.rendered);
  } else {
    ASSERT_FALSE(parsed.has_value()) << c.input << " -> " << parsed->render();
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// Numbers are tried on both sides of the 64-bit limits: 9223372036854775807 parses and one more
// does not, while the negative side reaches 9223372036854775808. A fraction is no number error:
// 1.5 reads as 1, and the rest is trailing content at the top level or a missing comma in an
// array. An escaped surrogate pair is refused although the same character in raw UTF-8 is
// accepted. Messages quote a whole character, such as the two bytes C2 A0, not its first byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParseTest,
    ::testing::Values(
        ParseCase{" 42 ", "42", ""},
        ParseCase{"4 2", "", "unexpected trailing content"},
        ParseCase{"1.5", "", "unexpected trailing content"},
        ParseCase{"1e3", "", "unexpected trailing content"},
        ParseCase{"[1.5]", "", "expected ',', found '.'"},
        ParseCase{"9223372036854775807", "9223372036854775807", ""},
        ParseCase{"9223372036854775808", "", "number out of range"},
        ParseCase{"-9223372036854775808", "-9223372036854775808", ""},
        ParseCase{"-9223372036854775809", "", "number out of range"},
        ParseCase{"99999999999999999999999", "", "number out of range"},
        ParseCase{"007", "7", ""},
        ParseCase{"-0", "0", ""},
        ParseCase{"-", "", "invalid number"},
        ParseCase{"-x", "", "invalid number"},
        ParseCase{"+1", "", "unexpected character: +"},
        ParseCase{"[1,2,]", "[1,2]", ""},
        ParseCase{"{\"a\":1,}", "{\"a\":1}", ""},
        ParseCase{"[,]", "", "unexpected character: ,"},
        ParseCase{"[,1]", "", "unexpected character: ,"},
        ParseCase{"[", "", "unexpected end of input"},
        ParseCase{"[1", "", "expected ',', found end of input"},
        ParseCase{"[1 2]", "", "expected ',', found '2'"},
        ParseCase{"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}", ""},
        ParseCase{"{", "", "expected '\"', found end of input"},
        ParseCase{"{a:1}", "", "expected '\"', found 'a'"},
        ParseCase{"{\"a\"", "", "expected ':', found end of input"},
        ParseCase{"{\"a\" 1}", "", "expected ':', found '1'"},
        ParseCase{"{\"a\":1", "", "expected ',', found end of input"},
        ParseCase{"{\"a\":1 \"b\":2}", "", "expected ',', found '\"'"},
        ParseCase{"{\"a\":[],\"b\":{}}", "{\"a\":[],\"b\":{}}", ""},
        ParseCase{" \t\r\n null \n", "null", ""},
        ParseCase{"true", "true", ""},
        ParseCase{"false", "false", ""},
        ParseCase{"tru", "", "invalid literal: expected true"},
        ParseCase{"nul", "", "invalid literal: expected null"},
        ParseCase{"fals", "", "invalid literal: expected false"},
        ParseCase{"trueX", "", "unexpected trailing content"},
        ParseCase{"", "", "unexpected end of input"},
        ParseCase{"   ", "", "unexpected end of input"},
        ParseCase{"\f1", "", "unexpected character: \f"},
        ParseCase{"\xC2\xA0" "1", "", "unexpected character: \xC2\xA0"},
        ParseCase{"\"\\ud83d\\ude00\"", "", "invalid unicode scalar value"},
        ParseCase{"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\"", ""},
        ParseCase{"\"\\u00e9\"", "\"\xC3\xA9\"", ""},
        ParseCase{"\"\\u00E9\"", "\"\xC3\xA9\"", ""},
        ParseCase{"\"\\u12\"", "", "unexpected end of input in unicode escape"},
        ParseCase{"\"\\u12\xC3\xA9\"", "", "invalid unicode escape"},
        ParseCase{"\"\\u12", "", "unexpected end of input in unicode escape"},
        ParseCase{"\"\\u12g4\"", "", "invalid unicode escape"},
        ParseCase{"\"\\q\"", "", "invalid escape sequence: q"},
        ParseCase{"\"\\\xC3\xA9\"", "", "invalid escape sequence: \xC3\xA9"},
        ParseCase{"\"abc\\", "", "unexpected end of input in escape sequence"},
        ParseCase{"\"abc", "", "unterminated string"},
        ParseCase{"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\"", ""},
        // Raw control characters inside strings are kept (and escaped on output).
        ParseCase{"\"a\tb\nc\"", "\"a\\tb\\nc\"", ""},
        ParseCase{"\"\xFF\"", "", "invalid UTF-8 in string"},
        ParseCase{"\"\xED\xA0\x80\"", "", "invalid UTF-8 in string"}));

// Long strings are read in runs, a word at a time; every kind of escape and
// non-ASCII text lands at every offset in a word, next to another escape or
// at either end, and gives what the one-byte-at-a-time reading gives.
TEST(JsonStringTest, EscapesAndUnicodeAtEveryOffsetOfALongString) {
  struct Piece {
    std::string json;
    std::string text;
  };
  // The NUL entry uses the sized constructor, because a string made from a "\0" literal would be
  // empty. The last piece puts a quote after three backslashes, so the reader has to pair them
  // from the left to see that the quote is escaped.
  const Piece pieces[] = {
      {"\\n", "\n"},         {"\\\"", "\""},         {"\\\\", "\\"},       {"\\/", "/"},
      {"\\b\\f\\r\\t", "\b\f\r\t"},                  {"\\u001b", "\x1b"},  {"\\u00E9", "\xC3\xA9"},
      {"\\u65e5", "\xE6\x97\xA5"},                   {"\\u0000", std::string(1, '\0')},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"}, {"\\\\\\\"", "\\\""},
  };
  for (const Piece& piece : pieces) {
    // Lengths 0 to 17 put the piece at each offset of an eight-byte word at least twice.
    for (std::size_t before = 0; before <= 17; ++before) {
      // With 0 the piece touches the closing quote, while 7, 8 and 9 end the string around the
      // edge of a word.
      for (std::size_t after : {0, 1, 7, 8, 9, 30}) {
        const std::string json =
            std::string("\"") + std::string(before, 'a') + piece.json + std::string(after, 'z') + "\"";
        const std::string text = std::string(before, 'a') + piece.text + std::string(after, 'z');
        auto parsed = JsonValue::parse(json);
        ASSERT_TRUE(parsed.has_value()) << json << " -> " << parsed.error().message;
        ASSERT_NE(parsed->as_string(), nullptr);
        EXPECT_EQ(*parsed->as_string(), text) << json;
        // Twice in a row, then as a key.
        auto twice = JsonValue::parse("[" + json + "," + json + "]");
        ASSERT_TRUE(twice.has_value()) << json;
        EXPECT_EQ(twice->render(), std::string("[") + render_string(text) + "," + render_string(text) + "]");
        auto keyed = JsonValue::parse("{" + json + ":1}");
        ASSERT_TRUE(keyed.has_value()) << json;
        // The lookup uses the decoded text, so escapes in a key must be resolved like those in a
        // value.
        EXPECT_NE(keyed->get(text), nullptr) << json;
      }
    }
  }
}

TEST(JsonStringTest, AStringOfManyEscapesRoundTrips) {
  // More escapes than one string's run records at once.
  std::string text;
  // The three pieces need one, three and one escapes, which makes 66,666 over the 40,000 rounds.
  for (int i = 0; i < 40'000; ++i) text += i % 3 == 0 ? "line\n" : i % 3 == 1 ? "\"q\"\\" : "\x1b[0m\xE2\x9C\x93";
  const std::string json = render_string(text);
  auto parsed = JsonValue::parse(json);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_NE(parsed->as_string(), nullptr);
  EXPECT_EQ(*parsed->as_string(), text);
}

// A fault far into a long string, after escapes, is reported as it is in a
// short one; of two faults the first one read wins.
TEST(JsonStringTest, ErrorsLateInALongStringKeepTheirMessage) {
  // This holds 62 bytes after the opening quote and no closing one, so the lead by itself is the
  // unterminated case below.
  const std::string lead = std::string("\"") + std::string(37, 'x') + "\\n\\\"" + std::string(21, 'y');
  const std::pair<std::string, std::string> cases[] = {
      {lead + "\\q\"", "invalid escape sequence: q"},
      {lead + "\\q\xFF\"", "invalid escape sequence: q"},
      {lead + "\xFF\\q\"", "invalid UTF-8 in string"},
      {lead + "\xED\xA0\x80\"", "invalid UTF-8 in string"},
      {lead + "\\ud800\"", "invalid unicode scalar value"},
      {lead + "\\u12g4\"", "invalid unicode escape"},
      {lead + "\\u12\"", "unexpected end of input in unicode escape"},
      {lead + "\\u12\xC3\xA9\"", "invalid unicode escape"},
      {lead + "\\u\\n12\"", "invalid unicode escape"},
      {lead + "\\", "unexpected end of input in escape sequence"},
      {lead, "unterminated string"},
      {lead + "\xC3\"", "invalid UTF-8 in string"},
  };
  for (const auto& [input, message] : cases) {
    auto parsed = JsonValue::parse(input);
    ASSERT_FALSE(parsed.has_value()) << input << " -> " << parsed->render();
    EXPECT_EQ(parsed.error().message, message) << input;
  }
}

TEST(JsonRenderTest, EscapesControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string rendered;
  };
  // U+0085 and U+009F are controls although they take two bytes, while U+00A0 just after that
  // range stays raw. E2 82 is one sequence cut short and gives one replacement; C0 AF gives two,
  // as neither byte can belong to a valid sequence there. The literal is split after \xFF because
  // the following b would be read as another hex digit.
  const Case cases[] = {
      {"\x1f", "\"\\u001f\""},
      {"\x01", "\"\\u0001\""},
      {"\x1b", "\"\\u001b\""},
      {"\x7f", "\"\\u007f\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xC2\x9F", "\"\\u009f\""},
      {"\xC2\xA0", "\"\xC2\xA0\""},
      {"a/b", "\"a/b\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Broken UTF-8 becomes U+FFFD per broken sequence, so output stays valid.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82(", "\"\xEF\xBF\xBD(\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_string(c.text), c.rendered) << c.text;
    // Whatever was rendered parses back.
    EXPECT_TRUE(JsonValue::parse(c.rendered).has_value()) << c.rendered;
  }
}

TEST(JsonRenderTest, BuiltValuesRenderCompactAndSorted) {
  JsonValue::Object obj;
  obj.emplace("z", JsonValue(JsonValue::Array{JsonValue(1), JsonValue(nullptr), JsonValue(false)}));
  obj.emplace("a", JsonValue("x"));
  // The smallest value has no positive counterpart in 64 bits, so a writer that negates before
  // printing digits would overflow here.
  obj.emplace("m", JsonValue(INT64_MIN));
  EXPECT_EQ(JsonValue(std::move(obj)).render(), "{\"a\":\"x\",\"m\":-9223372036854775808,\"z\":[1,null,false]}");
  EXPECT_EQ(JsonValue(JsonValue::Array{}).render(), "[]");
  EXPECT_EQ(JsonValue(JsonValue::Object{}).render(), "{}");
}

TEST(JsonValueTest, KeysSortByteWise) {
  // A is 41, z is 7A and é starts with C3, so bytes must compare as unsigned; as signed values C3
  // would be negative and sort first.
  auto v = JsonValue::parse("{\"\xC3\xA9\":1,\"z\":2,\"A\":3}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->render(), "{\"A\":3,\"z\":2,\"\xC3\xA9\":1}");
  ASSERT_NE(v->get("z"), nullptr);
  EXPECT_EQ(*v->get("z")->as_number(), 2);
  EXPECT_EQ(v->get("missing"), nullptr);
}

TEST(JsonValueTest, NestingIsBoundedInsteadOfOverflowingTheStack) {
  // The limit itself is still allowed: exactly kMaxNestingDepth brackets parse and one more fails.
  const std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(JsonValue::parse(ok).has_value());
  const std::string deep = std::string(kMaxNestingDepth + 1, '[') + std::string(kMaxNestingDepth + 1, ']');
  auto too_deep = JsonValue::parse(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, kNestingTooDeepMessage);
  // Far deeper input fails the same way, without recursing a million levels.
  auto huge = JsonValue::parse(std::string(1'000'000, '['));
  // The brackets are never closed, so the depth must be checked on the way in, before the end of
  // the input is met.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, kNestingTooDeepMessage);
}

TEST(JsonValueTest, DebugFormQuotesTheMessage) {
  // Double quotes inside the message are escaped and single quotes are left alone.
  EXPECT_EQ(debug_string(JsonError{"expected ':', found '\"'"}),
            "JsonError { message: \"expected ':', found '\\\"'\" }");
}

}  // namespace
}  // namespace runtime::json
