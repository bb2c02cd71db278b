#include "runtime/session/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace runtime::json {
namespace {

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
    ASSERT_TRUE(parsed.has_value()) << c.input << " -> " << parsed.error().message;
    EXPECT_EQ(parsed->render(), c.rendered);
  } else {
    ASSERT_FALSE(parsed.has_value()) << c.input << " -> " << parsed->render();
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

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

TEST(JsonRenderTest, EscapesControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string rendered;
  };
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
  obj.emplace("m", JsonValue(INT64_MIN));
  EXPECT_EQ(JsonValue(std::move(obj)).render(), "{\"a\":\"x\",\"m\":-9223372036854775808,\"z\":[1,null,false]}");
  EXPECT_EQ(JsonValue(JsonValue::Array{}).render(), "[]");
  EXPECT_EQ(JsonValue(JsonValue::Object{}).render(), "{}");
}

TEST(JsonValueTest, KeysSortByteWise) {
  auto v = JsonValue::parse("{\"\xC3\xA9\":1,\"z\":2,\"A\":3}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->render(), "{\"A\":3,\"z\":2,\"\xC3\xA9\":1}");
  ASSERT_NE(v->get("z"), nullptr);
  EXPECT_EQ(*v->get("z")->as_number(), 2);
  EXPECT_EQ(v->get("missing"), nullptr);
}

TEST(JsonValueTest, NestingIsBoundedInsteadOfOverflowingTheStack) {
  const std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(JsonValue::parse(ok).has_value());
  const std::string deep = std::string(kMaxNestingDepth + 1, '[') + std::string(kMaxNestingDepth + 1, ']');
  auto too_deep = JsonValue::parse(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, kNestingTooDeepMessage);
  // Far deeper input fails the same way, without recursing a million levels.
  auto huge = JsonValue::parse(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, kNestingTooDeepMessage);
}

TEST(JsonValueTest, DebugFormQuotesTheMessage) {
  EXPECT_EQ(debug_string(JsonError{"expected ':', found '\"'"}),
            "JsonError { message: \"expected ':', found '\\\"'\" }");
}

}  // namespace
}  // namespace runtime::json
