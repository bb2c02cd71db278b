/*
 * Feeds raw terminal bytes to a KeyDecoder and compares the key events that come out with a table
 * of expected ones, then checks two escape strings for colour and bold. Each table row runs as its
 * own test on a fresh decoder, so nothing carries over between rows. Within a row the decoder
 * keeps its state from chunk to chunk, which lets a row cut a sequence in the middle and still
 * expect one event.
 */
#include "cli/term/terminal.h"

#include <gtest/gtest.h>

namespace velq::term {
namespace {

// The three flags go by position: shift, alt, ctrl.
constexpr Modifiers kNone{};
constexpr Modifiers kShift{true, false, false};
constexpr Modifiers kAlt{false, true, false};
constexpr Modifiers kCtrl{false, false, true};
constexpr Modifiers kCtrlShift{true, false, true};

struct DecodeCase {
  std::string name;
  std::vector<std::string> chunks;  // fed one after another
  // Tells waiting bytes from settled ones: a lone \x1b gives no event while this is false, and one
  // escape event when it is true.
  bool flush;                       // then a silence
  std::vector<KeyEvent> want;
};

class KeyDecoderTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoderTable, Decodes) {
  const auto& c = GetParam();
  KeyDecoder d;
  std::vector<KeyEvent> got;
  for (const auto& chunk : c.chunks) {
    for (auto& e : d.feed(chunk)) got.push_back(std::move(e));
  }
  if (c.flush) {
    for (auto& e : d.flush_pending()) got.push_back(std::move(e));
  }
  // Has to end the test on a mismatch, because the loop below indexes want by the length of got.
  ASSERT_EQ(got.size(), c.want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, c.want[i].key) << i;
    EXPECT_EQ(got[i].mods, c.want[i].mods) << i;
    EXPECT_EQ(got[i].text, c.want[i].text) << i;
  }
}

// The modifier number in a sequence is one more than the sum of shift 1, alt 2 and ctrl 4, so 5
// means ctrl and 6 means ctrl with shift. Bytes inside a paste stay text: the \x1b[A in
// paste_whole gives no up event. Silence drops a half-read sequence. In alt_char the literal is
// split, since \x1bb would be read as one hex escape.
INSTANTIATE_TEST_SUITE_P(
    Bytes, KeyDecoderTable,
    ::testing::Values(
        DecodeCase{"printable_and_utf8", {"a\xc3\xa9"}, false,
                   {{Key::character, kNone, "a"}, {Key::character, kNone, "é"}}},
        DecodeCase{"utf8_split", {"\xe2\x9d", "\xaf"}, false, {{Key::character, kNone, "❯"}}},
        DecodeCase{"invalid_byte", {"\xff"}, false, {{Key::character, kNone, "\xEF\xBF\xBD"}}},
        DecodeCase{"controls", {"\r\t\x7f\x03\n"}, false,
                   {{Key::enter, kNone, ""}, {Key::tab, kNone, ""}, {Key::backspace, kNone, ""},
                    {Key::character, kCtrl, "c"}, {Key::character, kCtrl, "j"}}},
        DecodeCase{"arrows_csi_and_ss3", {"\x1b[A\x1bOB\x1b[C\x1b[D"}, false,
                   {{Key::up, kNone, ""}, {Key::down, kNone, ""}, {Key::right, kNone, ""}, {Key::left, kNone, ""}}},
        DecodeCase{"modified_arrows", {"\x1b[1;2A\x1b[1;5D\x1b[1;3C"}, false,
                   {{Key::up, kShift, ""}, {Key::left, kCtrl, ""}, {Key::right, kAlt, ""}}},
        DecodeCase{"tilde_keys", {"\x1b[3~\x1b[1~\x1b[4~\x1b[5~\x1b[3;5~"}, false,
                   {{Key::del, kNone, ""}, {Key::home, kNone, ""}, {Key::end, kNone, ""}, {Key::page_up, kNone, ""},
                    {Key::del, kCtrl, ""}}},
        DecodeCase{"csi_u_keys", {"\x1b[13;2u\x1b[99;5u\x1b[9;6u"}, false,
                   {{Key::enter, kShift, ""}, {Key::character, kCtrl, "c"}, {Key::backtab, kCtrlShift, ""}}},
        DecodeCase{"modify_other_keys", {"\x1b[27;2;13~"}, false, {{Key::enter, kShift, ""}}},
        DecodeCase{"backtab", {"\x1b[Z"}, false, {{Key::backtab, kShift, ""}}},
        DecodeCase{"split_csi", {"\x1b", "[", "1;2", "A"}, false, {{Key::up, kShift, ""}}},
        DecodeCase{"lone_escape_waits", {"\x1b"}, false, {}},
        DecodeCase{"lone_escape_after_silence", {"\x1b"}, true, {{Key::escape, kNone, ""}}},
        DecodeCase{"alt_char", {"\x1b" "b"}, false, {{Key::character, kAlt, "b"}}},
        DecodeCase{"alt_enter", {"\x1b\r"}, false, {{Key::enter, kAlt, ""}}},
        DecodeCase{"paste_whole", {"\x1b[200~a\x1b[Ab\x1b[201~x"}, false,
                   {{Key::paste, kNone, "a\x1b[Ab"}, {Key::character, kNone, "x"}}},
        DecodeCase{"paste_split_everywhere", {"\x1b[20", "0~ab", "\x1b[2", "01~"}, false, {{Key::paste, kNone, "ab"}}},
        DecodeCase{"paste_open_survives_silence", {"\x1b[200~ab"}, true, {}},
        DecodeCase{"unfinished_csi_dropped", {"\x1b[1;"}, true, {}},
        DecodeCase{"unknown_csi_skipped", {"\x1b[?1;2c", "z"}, false, {{Key::character, kNone, "z"}}}),
    [](const auto& info) { return info.param.name; });

TEST(Sgr, Styles) {
  // fg256 gives only the opening sequence, while styled also appends the reset.
  EXPECT_EQ(sgr::fg256(14), "\x1b[38;5;14m");
  EXPECT_EQ(sgr::styled(sgr::kBold, "x"), "\x1b[1mx\x1b[0m");
}

}  // namespace
}  // namespace velq::term
