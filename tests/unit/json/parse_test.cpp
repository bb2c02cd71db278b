/*
 * Pins down what the JSON parser accepts, the exact text and position of its errors, and how it
 * treats numbers, strings and repeated keys. Most checks go through json::parse, while the string
 * sweep also reads through a small record type so that skipped members are scanned too. Positions
 * are compared to the byte, so a change in when the parser consumes a character shows up here even
 * if the message stays the same.
 */
#include "json/parse.h"

#include "json/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

// Repeated keys are rejected here so that the table can hold duplicate cases. Success gives an
// empty string, which matches no expected error and so fails the case.
std::string parse_error(std::string_view text) {
  auto r = json::parse(text, json::DuplicateKeys::reject);
  return r ? std::string() : r.error().text();
}

TEST(Parse, SyntaxErrorsWithPositions) {
  // Columns count bytes from 1. Input that ends early reports the number of bytes read, so `[`
  // gives column 1 and empty text column 0. A duplicate is reported at the closing quote of the
  // second key, as in column 12 for `{"a": 1, "a": 2}`.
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
  // The deepest nesting accepted is 127 levels.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  EXPECT_TRUE(json::parse(deep));
  std::string deeper(128, '[');
  deeper += std::string(128, ']');
  // The opening bracket of level 128 is itself refused, so the column is 128 and the closing
  // brackets are not reached.
  EXPECT_EQ(parse_error(deeper), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
}

TEST(Parse, NumbersKeepTheirKind) {
  // The second number is the largest 64-bit unsigned value and the fourth is one more, which falls
  // back to floating point. An exponent too small to represent gives zero, whereas one too large
  // is an error.
  auto v = json::parse(R"([0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 1.5e3, 2.0, 1e-400])");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615u);
  // is_number_integer is also true for unsigned values, so both checks are needed to show that the
  // number is stored as signed.
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  // Negative zero compares equal to zero, so the sign bit has to be tested directly.
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_EQ(a[5].get<double>(), 1500.0);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 0.0);
}

TEST(Parse, StringsDecodeEscapes) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  // The two escaped surrogates join into one four-byte UTF-8 character after the two bytes of the
  // first escape.
  EXPECT_EQ((*v)[1], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2], "\xc3\xa9");
}

// A record that skips every member but "z".
struct OnlyZ {
  std::optional<std::uint64_t> z;
  static const json::Table<OnlyZ>& json_table() {
    static const json::Table<OnlyZ> t{"OnlyZ", json::field("z", &OnlyZ::z, json::u64)};
    return t;
  }
};

// Strings are scanned a word at a time: put what ends or interrupts a plain
// run (an escape, a multi-byte character, a bad byte, a control byte) at
// every offset of the first and second word, in a value and a key that are
// kept and in a key and a value that are skipped, and expect what a
// byte-by-byte reading gives.
TEST(Parse, StringsReadTheSameAtEveryOffset) {
  struct Piece {
    std::string_view raw;      // as written inside the quotes
    std::string_view decoded;  // as read
    const char* error;         // or the failure, placed as below
  };
  const Piece pieces[] = {
      {R"(\")", "\"", nullptr},
      {R"(\n)", "\n", nullptr},
      {"\xc3\xa9", "\xc3\xa9", nullptr},
      {"\xc3\xa9\\t", "\xc3\xa9\t", nullptr},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
      {"\xff", "", "invalid unicode code point"},  // at the closing quote
      {"\xc3", "", "invalid unicode code point"},  // a sequence cut by the next byte
      {"\xff\\q", "", "invalid escape"},         // the escape fails first
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},  // at the byte
  };
  for (const Piece& p : pieces) {
    // Offsets 0 to 17 move the piece across two eight-byte words and just beyond.
    for (std::size_t before = 0; before < 18; ++before) {
      // Zero puts the piece right against the closing quote; the others leave a tail shorter or
      // longer than eight bytes.
      for (std::size_t after : {0, 1, 7, 9}) {
        const std::string inner = std::string(before, 'a') + std::string(p.raw) + std::string(after, 'b');
        const std::string want = std::string(before, 'a') + std::string(p.decoded) + std::string(after, 'b');
        // The start is the number of bytes before the string's content. For the last form, `{"k":
        // "` is 7 bytes long.
        const struct {
          std::string text;
          std::size_t start;  // of the string's bytes
          bool kept;
        } forms[] = {
            {"\"" + inner + "\"", 1, true},
            {"{\"" + inner + "\": 1}", 2, true},
            {"{\"" + inner + "\": 1, \"z\": 2}", 2, false},
            {"{\"k\": \"" + inner + "\", \"z\": 2}", 7, false},
        };
        for (const auto& f : forms) {
          const std::string where = f.text + " / " + std::to_string(before) + "+" + std::to_string(after);
          std::string error;
          if (f.kept) {
            auto v = json::parse(f.text);
            if (v) {
              // The first form is a bare string; in the second, the string is the key of the
              // object's single member.
              EXPECT_EQ(v->is_string() ? v->get<std::string>() : v->begin().key(), want) << where;
            } else {
              error = v.error().text();
            }
          } else {
            auto r = json::from_text<OnlyZ>(f.text);
            if (r) {
              // Reading z correctly after the skipped string shows that the skip stopped at the
              // right byte.
              EXPECT_EQ(r->z, 2u) << where;
            } else {
              error = r.error();
            }
          }
          if (p.error == nullptr) {
            EXPECT_EQ(error, "") << where;
            continue;
          }
          // With the bad byte 0xff alone in the first form, start 1 plus one byte plus 1 gives
          // column 3, the closing quote.
          std::size_t at = f.start + inner.size() + 1;  // past the closing quote
          // A control byte is reported where it stands, so the tail after it plays no part in the
          // column.
          if (std::string_view(p.error).starts_with("control")) at = f.start + before + 1;
          // The piece is a bad byte, a backslash and q, and the error sits on the q. With nothing
          // before it in the first form, that is column 4.
          if (std::string_view(p.error) == "invalid escape") at = f.start + before + 3;
          EXPECT_EQ(error, std::string(p.error) + " at line 1 column " + std::to_string(at)) << where;
        }
      }
    }
  }
}

TEST(Parse, DuplicateKeysAndKeyOrder) {
  const char* text = R"({"b": 1, "a": {"y": 1, "x": 2}, "b": 3})";
  auto sorted = json::parse(text);
  ASSERT_TRUE(sorted);
  // The last value of a repeated key wins, and keys come out sorted at both levels.
  EXPECT_EQ(sorted->dump(), R"({"a":{"x":2,"y":1},"b":3})");
  auto ordered = json::parse_ordered(text);
  ASSERT_TRUE(ordered);
  // The repeated b keeps its first place in the order but takes its last value.
  EXPECT_EQ(ordered->dump(), R"({"b":3,"a":{"y":1,"x":2}})");
  auto rejected = json::parse_ordered(text, json::DuplicateKeys::reject);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "duplicate field `b`");
  EXPECT_EQ(rejected.error().line, 1u);
  // Column 35 is the closing quote of the second b, so the key is refused before its value is
  // read.
  EXPECT_EQ(rejected.error().column, 35u);
}

}  // namespace
