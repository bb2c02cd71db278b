#include "support/text.h"
#include "support/text_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii", "hello", "hello"},
      {"valid multibyte", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a" + kFffd + "b"},
      {"two continuations", "\x80\xBF", kFffd + kFffd},
      {"truncated 3-byte at end", "a\xE2\x82", "a" + kFffd},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98" "x", kFffd + "x"},
      {"overlong 2-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong 3-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"invalid lead F5", "\xF5\x80", kFffd + kFffd},
      {"lead followed by lead", "\xE2\xC3\xA9", kFffd + "\xC3\xA9"},
      // The W3C/Unicode sample: "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"
      {"mixed sample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected) << c.name;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

TEST(Utf8Codec, DecodeAndEncodeRoundTripAtBoundaries) {
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    const std::string bytes = encode_utf8(c);
    const Utf8Decoded d = decode_utf8(bytes);
    ASSERT_TRUE(d.scalar.has_value()) << static_cast<unsigned>(c);
    EXPECT_EQ(*d.scalar, c);
    EXPECT_EQ(d.length, bytes.size());
  }
  EXPECT_EQ(encode_utf8(0xD800), kFffd);
  EXPECT_EQ(encode_utf8(0x110000), kFffd);
  EXPECT_EQ(decode_utf8("").length, 0u);
}

TEST(Utf8Count, CountsAndTruncatesByScalar) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xE2\x82"), 1u);  // one invalid subpart
  EXPECT_EQ(truncate_chars(s, 0), "");
  EXPECT_EQ(truncate_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_chars(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars(s, 99), s);
  EXPECT_EQ(truncate_chars("\xE2\x82\xAC\xE2\x82", 1), "\xE2\x82\xAC");
}

TEST(UnicodeWhitespace, TrimsWhiteSpacePropertyOnly) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string nel = "\xC2\x85";
  const std::string zwsp = "\xE2\x80\x8B";  // U+200B is not White_Space
  EXPECT_EQ(trim_unicode_ws(" \t\n" + nbsp + "x y" + ideographic + nel + "\r"), "x y");
  EXPECT_EQ(trim_unicode_ws(zwsp + "x" + zwsp), zwsp + "x" + zwsp);
  EXPECT_EQ(trim_start_unicode_ws("  x  "), "x  ");
  EXPECT_EQ(trim_end_unicode_ws("  x  "), "  x");
  EXPECT_EQ(trim_unicode_ws(" \xE3\x80\x80 "), "");
  // Invalid bytes are content, and a stray continuation byte before a
  // trailing space must not be read as part of a white-space character.
  EXPECT_EQ(trim_unicode_ws(" \x80 "), "\x80");
  EXPECT_EQ(trim_end_unicode_ws("x\x80\x80\x80 "), "x\x80\x80\x80");
  EXPECT_TRUE(is_unicode_whitespace(0x2000));
  EXPECT_TRUE(is_unicode_whitespace(0x200A));
  EXPECT_FALSE(is_unicode_whitespace(0x200B));
  EXPECT_FALSE(is_unicode_whitespace(0xFEFF));
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(to_ascii_lower("HeLLo-\xC3\x89Z"), "hello-\xC3\x89z");
  EXPECT_EQ(to_ascii_upper("abc\xC3\xA9"), "ABC\xC3\xA9");
  EXPECT_TRUE(eq_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(eq_ignore_ascii_case("abc", "abcd"));
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));  // é vs É: not ASCII
  EXPECT_TRUE(starts_with_ignore_ascii_case("Bearer xyz", "bearer "));
  EXPECT_FALSE(starts_with_ignore_ascii_case("Bear", "bearer"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("x", ""));
}

TEST(CellWidth, EastAsianWideTakesTwoCombiningNone) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cells;
  };
  const Case cases[] = {
      {"ASCII", "abc", 3},
      {"CJK ideographs", "\u65e5\u672c\u8a9e", 6},
      {"Hangul syllables", "\ud55c\uad6d", 4},
      {"fullwidth forms", "\uff21\uff22", 4},
      {"emoji", "\U0001f980", 2},
      {"combining acute adds nothing", "e\u0301", 1},
      {"zero width space and joiner", "a\u200b\u200db", 2},
      {"controls take no cell", "a\tb\x7f", 2},
      {"narrow symbols", "\u2500\u23fa\u2026", 3},
      {"an invalid byte counts one", "a\xff", 2},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_width(std::string_view(c.text)), c.cells) << c.name;
}

TEST(WrapAtSpaces, BreaksAtSpacesByCells) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cells;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"fits", "one two", 7, {"one two"}},
      {"breaks at the last space that fits", "one two three", 8, {"one two", "three"}},
      {"a word wider than the line is cut", "abcdefgh ij", 3, {"abc", "def", "gh", "ij"}},
      {"wide characters by cells", "\u65e5\u672c \u8a9e", 4, {"\u65e5\u672c", "\u8a9e"}},
      {"wide characters never cut in half", "\u65e5\u672c\u8a9e", 3, {"\u65e5", "\u672c", "\u8a9e"}},
      {"trailing spaces dropped", "ab   ", 4, {"ab"}},
      {"empty text is one empty line", "", 5, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_at_spaces(c.text, c.cells), c.lines) << c.name;
}

}  // namespace
TEST(Lines, SplitAtLineFeedsAndJoinBack) {
  using CR = CarriageReturn;
  struct Case {
    std::string_view text;
    CR cr;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", CR::drop, {}},
      {"\n", CR::drop, {""}},
      {"a\nb", CR::drop, {"a", "b"}},
      {"a\r\nb\r\n", CR::drop, {"a", "b"}},
      {"a\n\nb\n", CR::drop, {"a", "", "b"}},
      {"tail\r", CR::drop, {"tail"}},
      {"a\r\ntail\r", CR::drop_in_crlf, {"a", "tail\r"}},
      {"a\r\nb\r\n", CR::drop_in_crlf, {"a", "b"}},
      {"a\r\n\r", CR::keep, {"a\r", "\r"}},
      {"a\n", CR::keep, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text, c.cr), c.lines) << c.text;
  EXPECT_EQ(join({"a", "", "b"}, "\n"), "a\n\nb");
  EXPECT_EQ(join({}, ", "), "");
}

TEST(UnicodeAlphanumeric, LettersAndDigitsOfAnyScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'Ж', U'字', U'٣'}) EXPECT_TRUE(is_unicode_alphanumeric(c)) << int(c);
  for (char32_t c : {U'-', U'_', U' ', U'$', U'—', U'\u00A0'}) EXPECT_FALSE(is_unicode_alphanumeric(c)) << int(c);
}

}  // namespace support::text

TEST(UnicodeLower, ScriptsAndInvalidBytes) {
  EXPECT_EQ(support::text::to_unicode_lower("ABC déF"), "abc déf");
  EXPECT_EQ(support::text::to_unicode_lower("ÉCRIRE ΣΟΦΙΑ ДОКУМЕНТ"), "écrire σοφια документ");
  EXPECT_EQ(support::text::to_unicode_lower("a\xFFZ"), "a\xEF\xBF\xBDz");
}

TEST(DebugQuote, EscapesQuotesControlsAndInvalidBytes) {
  using support::text::debug_quote;
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("say \"hi\" \\ now"), "\"say \\\"hi\\\" \\\\ now\"");
  EXPECT_EQ(debug_quote("a\nb\rc\td"), "\"a\\nb\\rc\\td\"");
  EXPECT_EQ(debug_quote(std::string("x\0y\x1b\x7f", 5)), "\"x\\0y\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
  // Valid UTF-8 stays as it is; each byte of a broken sequence is escaped.
  EXPECT_EQ(debug_quote("é€😀"), "\"é€😀\"");
  EXPECT_EQ(debug_quote("a\xFF\xE2\x82z"), "\"a\\xFF\\xE2\\x82z\"");
}
