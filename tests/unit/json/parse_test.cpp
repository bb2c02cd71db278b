#include "json/parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

std::string parse_error(std::string_view text) {
  auto r = json::parse(text, json::DuplicateKeys::reject);
  return r ? std::string() : r.error().text();
}

TEST(Parse, SyntaxErrorsWithPositions) {
  const struct {
    std::string_view text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"truex", "trailing characters at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {std::string_view("\"a\x01\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
      {"{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 12"},
      {"[{\"k\": [], \"k\": []}]", "duplicate field `k` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Parse, NestingIsBounded) {
  std::string deep(127, '[');
  deep += std::string(127, ']');
  EXPECT_TRUE(json::parse(deep));
  std::string deeper(128, '[');
  deeper += std::string(128, ']');
  EXPECT_EQ(parse_error(deeper), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
}

TEST(Parse, NumbersKeepTheirKind) {
  auto v = json::parse(R"([0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 1.5e3, 2.0, 1e-400])");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_EQ(a[5].get<double>(), 1500.0);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 0.0);
}

TEST(Parse, StringsDecodeEscapes) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2], "\xc3\xa9");
}

TEST(Parse, DuplicateKeysAndKeyOrder) {
  const char* text = R"({"b": 1, "a": {"y": 1, "x": 2}, "b": 3})";
  auto sorted = json::parse(text);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), R"({"a":{"x":2,"y":1},"b":3})");
  auto ordered = json::parse_ordered(text);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"b":3,"a":{"y":1,"x":2}})");
  auto rejected = json::parse_ordered(text, json::DuplicateKeys::reject);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "duplicate field `b`");
  EXPECT_EQ(rejected.error().line, 1u);
  EXPECT_EQ(rejected.error().column, 35u);
}

}  // namespace
