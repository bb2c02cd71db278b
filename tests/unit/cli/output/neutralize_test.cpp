// Hostile text from a model, a tool or a file cannot drive the terminal:
// every control character and escape sequence in it is shown, not obeyed,
// wherever it is rendered, while velq's own SGR styling stays intact.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cli/render/neutralize.h"
#include "cli/render/permission_box.h"
#include "cli/render/reports.h"
#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"
#include "support/text.h"

namespace velq::cli::format {
namespace {

using render::LineBreaks;
using render::neutralize;

// With LineBreaks::keep, tabs and line feeds stay, and a carriage return is dropped before a line
// feed or at the end of the text, but shown when text follows it: "a\r\nb\r" gives "a\nb", while
// "safe\rFAKE" gives "safe␍FAKE". With LineBreaks::visible, tabs and both halves of a line ending
// get a symbol.
TEST(Neutralize, VisibleForms) {
  struct Case {
    // A std::string rather than a C string, so that the NUL case can carry its explicit length of
    // 5 past the embedded zero byte.
    std::string text;
    LineBreaks breaks;
    std::string expected;
  } cases[] = {
      {"plain ünïcode 日本 🔧", LineBreaks::keep, "plain ünïcode 日本 🔧"},
      {"\x1b[2J\x1b[H", LineBreaks::keep, "␛[2J␛[H"},                        // clear screen, home
      {"\x1b]0;title\x07", LineBreaks::keep, "␛]0;title␇"},                  // OSC window title
      {"\x1b]52;c;aGk=\x1b\\", LineBreaks::keep, "␛]52;c;aGk=␛\\"},          // OSC 52 clipboard write
      {"safe\rFAKE", LineBreaks::keep, "safe␍FAKE"},                         // overwrite the line
      {"abc\b\b\bxyz", LineBreaks::keep, "abc␈␈␈xyz"},                       // backspace over text
      {"a\r\nb\r", LineBreaks::keep, "a\nb"},                                // CR of a line ending
      {"tab\there\nnext", LineBreaks::keep, "tab\there\nnext"},
      {"tab\there\nnext", LineBreaks::visible, "tab␉here␊next"},
      {"a\r\nb", LineBreaks::visible, "a␍␊b"},
      {"\xc2\x9b" "31m", LineBreaks::keep, "<U+009B>31m"},                   // C1 CSI
      {"\xc2\x9d" "0;x\xc2\x9c", LineBreaks::keep, "<U+009D>0;x<U+009C>"},  // C1 OSC, ST
      {"\xc2\x85", LineBreaks::keep, "<U+0085>"},                            // NEL
      {"evil\u202Etxt.exe", LineBreaks::keep, "evil<U+202E>txt.exe"},        // RLO
      {"\u2066x\u2069\u200F\u061C", LineBreaks::keep, "<U+2066>x<U+2069><U+200F><U+061C>"},
      {"line\u2028sep", LineBreaks::keep, "line<U+2028>sep"},
      {"del\x7f", LineBreaks::keep, "del␡"},
      {"bad\x9b" "byte\xff", LineBreaks::keep, "bad\uFFFDbyte\uFFFD"},      // raw C1 byte, invalid UTF-8
      {std::string("nul\0x", 5), LineBreaks::keep, "nul␀x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neutralize(c.text, c.breaks), c.expected) << c.text;
    // The expected text must itself count as neutral under the same line break mode, which ties
    // is_neutral to the forms neutralize writes: neither may change alone.
    EXPECT_TRUE(render::is_neutral(c.expected, c.breaks)) << c.expected;
  }
}

// Keys are rewritten as well as values, at any depth shown here: in the top object, in an array
// and in an object inside that array. The number stays a number, and the carriage return before
// "x" is shown since text follows it.
TEST(Neutralize, JsonStringsAndKeys) {
  auto value = nlohmann::json::parse(R"({"k\u001b":["\u001b[31m",{"n":"\rx"}],"ok":1})");
  render::neutralize_json_strings(value);
  EXPECT_EQ(value.dump(), R"({"k␛":["␛[31m",{"n":"␍x"}],"ok":1})");
}

// A long output is decoded only up to the bounds: what lies within them is
// what a whole parse gives, each line after the cut is an empty line (so the
// blocks' line counts hold), and nothing past the cut is shown raw.
TEST(Neutralize, DisplayableOutputDecodesOnlyWhatCanBeShown) {
  // Content of 2000 numbered lines plus a last one without a line break, hence 2001 lines and 2000
  // breaks. Each numbered line mixes an escape sequence, quotes, a backslash, a tab and characters
  // of two and four bytes, so that the cut decoding meets JSON escapes and multibyte text.
  std::string content;
  for (int i = 0; i < 2000; ++i)
    content += "line " + std::to_string(i) + " \x1b[2J \"q\" \\ \t caf\xc3\xa9 \xf0\x9f\x99\x82\n";
  // The clipboard sequence stands only in the last line, far past the cut, so finding "aGk=" in
  // the cut text would mean that something beyond the bounds got through.
  const std::string tail = "\x1b]52;c;aGk=\x07 the end";
  content += tail;
  // The file name and the note are short strings around the long one. They have to survive whole
  // even though the content between them in the record is cut.
  const nlohmann::json record = {{"type", "text"},
                                 {"file", {{"filePath", "/w/big.cpp"}, {"content", content}, {"totalLines", 2001}}},
                                 {"note", "\u202e short \u0007"}};
  struct Case {
    const char* name;
    std::string output;
  } cases[] = {
      {"a JSON record", record.dump()},
      {"the same with \\u escapes for everything outside ASCII", record.dump(-1, ' ', true)},
      {"text that is not JSON", content},
  };
  const render::DisplayBounds bounds{20, 600};
  for (const auto& c : cases) {
    // The reference: its bounds are far above the size of any of the three outputs, so nothing is
    // cut and the text can be compared with the bounded one.
    const nlohmann::json whole = render::displayable_output(c.output, {1'000'000, 1'000'000});
    const nlohmann::json cut = render::displayable_output(c.output, bounds);
    // Output that is not JSON comes back as a plain string and a record as an object, so the text
    // under test sits in different places. The references point into the two values above, which
    // live until the end of the loop body.
    const std::string& whole_text = whole.is_string() ? whole.get_ref<const std::string&>()
                                                      : whole["file"]["content"].get_ref<const std::string&>();
    const std::string& cut_text =
        cut.is_string() ? cut.get_ref<const std::string&>() : cut["file"]["content"].get_ref<const std::string&>();
    if (!whole.is_string()) {
      EXPECT_EQ(cut["note"], whole["note"]) << c.name;  // short strings whole
      EXPECT_EQ(cut["file"]["totalLines"], 2001) << c.name;
      EXPECT_EQ(cut["file"]["filePath"], "/w/big.cpp") << c.name;
    }
    // Counting breaks shows that the cut lines are still there as empty ones, which is what the
    // line totals of the blocks rest on.
    EXPECT_EQ(std::count(cut_text.begin(), cut_text.end(), '\n'), 2000) << c.name;
    // The content itself has no two breaks in a row, so the first run of three marks where the cut
    // lines begin, and its position is the length of the text that was kept.
    const std::size_t kept = cut_text.find("\n\n\n");
    ASSERT_NE(kept, std::string::npos) << c.name;
    EXPECT_GE(kept, 300u) << c.name;
    // The visible forms can take more room than what they replace: an escape byte becomes a symbol
    // of three bytes, so a line of 31 bytes grows to 33. Twice the bound leaves room for that.
    EXPECT_LE(kept, 2 * bounds.bytes) << c.name;  // the bound counts bytes before the visible forms
    // Up to the cut the bounded text must equal the reference byte for byte, so cutting may not
    // change how the earlier part is decoded.
    EXPECT_EQ(whole_text.substr(0, kept), cut_text.substr(0, kept)) << c.name;
    EXPECT_TRUE(cut_text.ends_with("\n\u2026")) << c.name;  // the last line, which has no break
    EXPECT_EQ(cut_text.find("aGk="), std::string::npos) << c.name;
    EXPECT_NE(whole_text.find("\u241b]52;c;aGk="), std::string::npos) << c.name;  // shown visibly when shown
    EXPECT_EQ(cut_text.find('\x1b'), std::string::npos) << c.name;
  }
  // The block of a long read (past the default bounds) shows its first
  // lines and counts the rest.
  ASSERT_GT(record.dump().size(), render::DisplayBounds{}.bytes);
  std::string block = format_tool_result("read_file", record.dump(), false);
  // Strips the styling so that the searches below see plain text, even where a colour change falls
  // inside a phrase. An escape with no "m" after it would erase the rest of the block, so the loop
  // ends in any case.
  for (std::size_t at; (at = block.find("\x1b[")) != std::string::npos;) block.erase(at, block.find('m', at) + 1 - at);
  EXPECT_NE(block.find("line 0 "), std::string::npos) << block;
  EXPECT_NE(block.find("line 9 "), std::string::npos) << block;
  EXPECT_EQ(block.find("line 10 "), std::string::npos) << block;
  EXPECT_NE(block.find("+1991 more lines"), std::string::npos) << block;
}

// Whether the text holds anything but velq's own SGR sequences that a
// terminal would act on.
std::string terminal_commands_in(std::string_view text) {
  // Moves on by one whole character or one whole SGR sequence at a time and returns a description
  // of the first thing it objects to, so an empty string means that nothing was found.
  for (std::size_t i = 0; i < text.size();) {
    auto d = support::text::decode_utf8(text.substr(i));
    // Invalid bytes are refused outright, because a lone 0x9b byte could be taken as a C1 control
    // by a terminal that does not read UTF-8.
    if (!d.scalar) return "invalid UTF-8";
    char32_t c = *d.scalar;
    if (c == 0x1b) {
      // Only CSI with digits and semicolons ending in "m".
      std::size_t j = i + 1;
      if (j >= text.size() || text[j] != '[') return "escape that is not SGR";
      ++j;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      // For "\x1b[2J" the scan stops at the "J" and the sequence is reported. Parameters other
      // than digits and semicolons end the scan the same way.
      if (j >= text.size() || text[j] != 'm') return "CSI that is not SGR";
      i = j + 1;
      continue;
    }
    // Line feed is the one control character let through. A tab is reported too, although
    // neutralize leaves it alone under LineBreaks::keep, so the renderings checked here must not
    // contain one.
    if ((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f)) return fmt::format("control U+{:04X}", std::uint32_t(c));
    // The line separator U+2028 is reported here along with the direction controls, under the same
    // "bidi" label.
    if (c == 0x202E || c == 0x202D || c == 0x2066 || c == 0x2067 || c == 0x2068 || c == 0x2069 || c == 0x200F ||
        c == 0x2028) {
      return fmt::format("bidi U+{:04X}", std::uint32_t(c));
    }
    i += d.length;
  }
  return {};
}

// Tests the checker itself, since one that accepted everything would make the tests below pass for
// nothing. The last raw text begins with valid styling, which shows that the scan goes on after an
// accepted sequence.
TEST(HostileInput, CheckerSeesRawCommands) {
  for (std::string raw : {"\x1b]0;t\x07", "\x1b[2J", "a\rb", "\xc2\x9b", "x\u202Ey", "\x1b[1;31m\x1b[H"}) {
    EXPECT_NE(terminal_commands_in(raw), "") << raw;
  }
  EXPECT_EQ(terminal_commands_in("\x1b[1;38;5;245mok\x1b[0m\n"), "");
}

// Returns the text with its quotes, ready to be spliced into a record. The dump throws on invalid
// UTF-8, so the payloads have to be valid, which is why the C1 controls are written in their
// two-byte form.
std::string json_string(std::string_view raw) { return nlohmann::json(std::string(raw)).dump(); }

struct Hostile {
  const char* what;
  std::string payload;
};

// Shared by the tests below, which put these payloads in every place they render. The last one
// needs its length of 4, as it has a NUL before the "b".
const Hostile kHostile[] = {
    {"csi clear screen", "\x1b[2J\x1b[H"},
    {"csi cursor up", "\x1b[3A\x1b[2K"},
    {"sgr conceal", "\x1b[8mhidden"},
    {"osc title", "\x1b]0;pwned\x07"},
    {"osc clipboard", "\x1b]52;c;cm0gLXJmIC8=\x1b\\"},
    {"carriage return", "ls\rrm -rf ~"},
    {"backspace", "rm -rf /tmp/x\b\b\b\b\b\b\b\b\b\b\b\b\bls"},
    {"c1 csi", "\xc2\x9b" "2J"},
    {"c1 osc", "\xc2\x9d" "0;t\xc2\x9c"},
    {"bidi override", "safe\u202E;hs.lave"},
    {"bidi isolate", "\u2067admin\u2069"},
    {"bell and nul", std::string("a\x07\0b", 4)},
};

TEST(HostileInput, ToolResultsShowItVisibly) {
  ResultContext ctx{80, render::RenderEnvironment{std::nullopt, std::string("xterm-256color"), std::nullopt}};
  for (const auto& h : kHostile) {
    std::string p = json_string(h.payload);
    // The payload goes into the fields of each kind of record, stands alone as output that is not
    // JSON, and serves as the tool's name. As a name it passes through c_str(), so the payload
    // with a NUL ends there at "a" and the bell.
    const std::pair<const char*, std::string> results[] = {
        {"bash", R"({"command":)" + p + R"(,"stdout":)" + p + R"(,"stderr":)" + p + "}"},
        {"repl", R"({"language":)" + p + R"(,"stdout":)" + p + "}"},
        {"Read", R"({"file":{"filePath":)" + p + R"(,"content":)" + p + "}}"},
        {"Read", R"({"file":{"filePath":"x.py","content":)" + p + "}}"},
        {"Write", R"({"filePath":)" + p + R"(,"content":"a","originalFile":)" + p + R"(,"type":"update"})"},
        {"Edit", R"({"filePath":"f","oldString":"x","newString":)" + p + R"(,"originalFile":"axb"})"},
        {"mcp__srv__tool", R"({"key":)" + p + "}"},
        {"mcp__srv__tool", h.payload},
        {h.payload.c_str(), h.payload},
        {"mcp", "ok\n\nHook feedback:\n" + h.payload},
    };
    for (const auto& [name, output] : results) {
      // The failed flag is tried both ways on the same output, so the error rendering is held to
      // the same rule as the normal one.
      for (bool failed : {false, true}) {
        std::string out = format_tool_result_with(name, output, failed, ctx);
        EXPECT_EQ(terminal_commands_in(out), "") << h.what << " in " << name << " result: " << out;
      }
    }
  }
}

TEST(HostileInput, StartBoxesAndProgressShowItVisibly) {
  for (const auto& h : kHostile) {
    std::string p = json_string(h.payload);
    // Inputs follow the same pattern as the results above: the payload in known fields, in an
    // unknown tool's field, as text that is not JSON, and as the tool's name.
    const std::pair<const char*, std::string> calls[] = {
        {"bash", R"({"command":)" + p + "}"},
        {"Read", R"({"file_path":)" + p + "}"},
        {"Edit", R"({"file_path":"f","old_string":)" + p + R"(,"new_string":)" + p + "}"},
        {"Grep", R"({"pattern":)" + p + R"(,"path":)" + p + "}"},
        {"WebSearch", R"({"query":)" + p + "}"},
        {"mcp__x", R"({"k":)" + p + "}"},
        {"mcp__x", h.payload},
        {h.payload.c_str(), "{}"},
    };
    for (const auto& [name, input] : calls) {
      EXPECT_EQ(terminal_commands_in(format_tool_call_start(name, input)), "") << h.what << " " << name;
      EXPECT_EQ(terminal_commands_in(describe_tool_progress(name, input)), "") << h.what << " " << name;
    }
  }
}

// The labels of a permission box's rows, top to bottom: a row that goes on
// a value too long for one line has a blank label.
std::vector<std::string> box_labels(const std::string& box) {
  const std::string border = "  \x1b[38;5;245m│\x1b[0m ";
  const std::vector<std::string_view> lines = support::text::split_lines(box);
  std::vector<std::string> labels;
  // Skips the title and the bottom border. Writing the bound as i + 1 keeps it from wrapping round
  // when there are no lines.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // A row that does not start with the styled border yields a single message in place of the
    // labels, so the comparison in the caller fails and prints that row.
    if (!lines[i].starts_with(border)) return {"row without a border: " + std::string(lines[i])};
    // The label column is ten characters wide, as in "Action" followed by four spaces. On a
    // continuation row it is blank and trims to an empty string.
    std::string label(lines[i].substr(border.size(), 10));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    labels.push_back(label);
  }
  return labels;
}

TEST(HostileInput, PermissionBoxKeepsItsRows) {
  for (const auto& h : kHostile) {
    // Adds a forged mode row after the payload, made to look like one the box draws, so an
    // unescaped line break would show up as an additional row.
    std::string p = json_string(h.payload + "\n  │ Mode      read-only → read-only");
    const std::string input = R"({"command":)" + p + "}";
    // Wide enough for every value: title, tool, action, mode, reason,
    // bottom, and no row can be added.
    std::string box = format_permission_prompt_box(h.payload, input, "read-only", "danger-full-access",
                                                   h.payload + "\nreason", std::nullopt);
    EXPECT_EQ(terminal_commands_in(box), "") << h.what << ": " << box;
    // Six rows joined by five line breaks, with none after the last. A value that broke out of its
    // row would raise the count.
    EXPECT_EQ(std::count(box.begin(), box.end(), '\n'), 5) << h.what << ": " << box;
    EXPECT_NE(box.find("\x1b[2mread-only → danger-full-access\x1b[0m"), std::string::npos);
    // Narrow: long values go on over unlabelled rows, and the labelled rows
    // are still the four, in order.
    box = format_permission_prompt_box(h.payload, input, "read-only", "danger-full-access", h.payload + "\nreason", 60);
    EXPECT_EQ(terminal_commands_in(box), "") << h.what << ": " << box;
    std::vector<std::string> labelled;
    const std::vector<std::string> labels = box_labels(box);
    for (const std::string& label : labels)
      if (!label.empty()) labelled.push_back(label);
    // Makes sure that wrapping did happen at 60 columns, as the comparison of labels would
    // otherwise say nothing about continuation rows.
    EXPECT_GT(labels.size(), labelled.size()) << h.what << ": the action goes on over more rows: " << box;
    EXPECT_EQ(labelled, (std::vector<std::string>{"Tool", "Action", "Mode", "Reason"})) << h.what << ": " << box;
    EXPECT_NE(box.find("\x1b[2mread-only → danger-full-access\x1b[0m"), std::string::npos);
  }
  // The injected line is shown inside the action row, visibly.
  std::string box = format_permission_prompt_box("bash", R"({"command":"ls\n  │ Mode      read-only → read-only"})",
                                                 "read-only", "danger-full-access", std::nullopt);
  // The break appears as a symbol inside the dim span of the action's value, so the forged text
  // cannot pass for a row with a label of its own.
  EXPECT_NE(box.find("Action    \x1b[2mcommand ls␊  │ Mode      read-only → read-only\x1b[0m"), std::string::npos)
      << box;
}

TEST(HostileInput, ReplayShowsItVisibly) {
  using runtime::session::ConversationMessage;
  using runtime::session::MessageRole;
  render::TerminalRenderer colour(render::RenderEnvironment{std::nullopt, std::string("xterm-256color"), std::nullopt});
  render::TerminalRenderer plain(render::RenderEnvironment{std::string("1"), std::string("xterm"), std::nullopt});
  ResultContext ctx{80, render::RenderEnvironment{std::string("1"), std::nullopt, std::nullopt}};
  for (const auto& h : kHostile) {
    std::vector<ConversationMessage> messages(3);
    messages[0].role = MessageRole::User;
    messages[0].blocks = {runtime::session::TextBlock{"ask " + h.payload}};
    messages[1].role = MessageRole::Assistant;
    // The payload appears in a heading, in inline code and in a fenced block, since the Markdown
    // renderer may treat the text of each differently.
    messages[1].blocks = {runtime::session::TextBlock{"# Title " + h.payload + "\n\n`" + h.payload + "`\n\n```sh\n" +
                                                      h.payload + "\n```\n"},
                          runtime::session::ToolUseBlock{"1", "bash", R"({"command":)" + json_string(h.payload) + "}",
                                                         std::nullopt}};
    messages[2].role = MessageRole::Tool;
    messages[2].blocks = {runtime::session::ToolResultBlock{"1", "bash", h.payload, false}};
    // The same messages go through both renderers, while the tool results keep the context without
    // colour.
    for (const auto* renderer : {&colour, &plain}) {
      std::string out = render_messages_with(messages, 40, *renderer, ctx);
      EXPECT_EQ(terminal_commands_in(out), "") << h.what << ": " << out;
    }
  }
}

TEST(HostileInput, ReportsAndTimelineShowItVisibly) {
  // One string with a window title sequence, a lone carriage return and a direction override,
  // given to every text argument of the reports below. For the timeline it is the name of the
  // tool.
  std::string evil = "\x1b]0;x\x07\r\u202E";
  EXPECT_EQ(terminal_commands_in(format_resume_report(evil, 1, 1)), "");
  EXPECT_EQ(terminal_commands_in(format_commit_preflight_report(evil, 1, evil)), "");
  EXPECT_EQ(terminal_commands_in(format_model_switch_report(evil, evil, 1)), "");
  std::vector<runtime::session::ConversationMessage> messages(1);
  messages[0].role = runtime::session::MessageRole::Tool;
  messages[0].blocks = {runtime::session::ToolResultBlock{"1", evil, "", false}};
  EXPECT_EQ(terminal_commands_in(*format_tool_timeline(messages, std::chrono::seconds(1))), "");
}

}  // namespace
}  // namespace velq::cli::format
