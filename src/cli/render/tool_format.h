// What the terminal shows of a tool call while it runs: the framed start box,
// the one-line progress description, the turn's tool timeline and the
// progress lines of internal prompt runs, with the small text functions every
// formatter of the terminal shares (cutting, escape stripping, display width).
//
// All functions are pure. Styled texts carry their ANSI SGR sequences
// unconditionally; text taken from a tool input (the tool name included) is
// neutralized first (cli/render/neutralize.h), so the only escape sequences
// in a result are velq's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/session/session.h"

namespace velq::cli::format {

// ---- shared text functions ----

// The first `limit` characters, then "…" when the text had more.
std::string truncate_for_summary(std::string_view text, std::size_t limit);

// The text without escape sequences: an ESC is always dropped; ESC "[" drops
// everything up to and including the next ASCII letter (or to the end).
std::string strip_ansi_codes(std::string_view text);

// Terminal columns of the text after strip_ansi_codes: wide and fullwidth
// characters count 2; combining marks, zero-width and control characters 0.
std::size_t display_width(std::string_view text);
// The same for one scalar (no escape handling).
std::size_t char_display_width(char32_t c);

// The text as rows of at most `width` terminal cells, broken at the spaces
// between words (the spaces at a break are dropped); only a word longer than
// a whole row is cut inside. Escape sequences take no cells and stay with
// the text after them; each line feed starts a row.
std::vector<std::string> wrap_at_words(std::string_view text, std::size_t width);

// The first line that is not blank, without its line ending; the whole text
// when there is none.
std::string first_visible_line(std::string_view text);

// "file_path", "filePath" or "path", whichever is present first, when it is a
// string; otherwise "?".
std::string extract_tool_path(const nlohmann::json& input);

// Compact JSON (keys sorted) of a JSON input, else the trimmed text; cut to
// 96 characters.
std::string summarize_tool_payload(std::string_view input);

// A red "- old" and a green "+ new" line of the first visible lines, each cut
// to 72 characters; nothing when both texts are empty.
std::optional<std::string> format_patch_preview(std::string_view old_text, std::string_view new_text);

// The tool input as the formatters read it: the parsed JSON, or the text
// itself as a JSON string when it does not parse. Strings are neutralized.
nlohmann::json parse_tool_input(std::string_view input);

// ---- tool families ----

enum class ToolFamily { None, Shell, Read, Write, Edit, Glob, Grep, WebSearch, Repl };

// By exact, case-sensitive name ("bash"/"Bash", "Read"/"read_file", ...).
// The REPL family ("repl", "REPL") is known to the result renderer only.
ToolFamily tool_family(std::string_view name);

// Number of lines of a text split at "\n"; a final line feed starts none.
std::size_t count_lines(std::string_view text);

// ---- formatters ----

// The three-line start box (no trailing line feed).
std::string format_tool_call_start(std::string_view tool_name, std::string_view input);

// One plain line such as "command make test" or "reading README.md".
std::string describe_tool_progress(std::string_view tool_name, std::string_view input);
// The same for a permission question: a shell command whole, never cut.
std::string describe_tool_request(std::string_view tool_name, std::string_view input);

// "🔧 Bash ✓  Read ✗ (2 tools, 1.2s)" over the tool results of the messages;
// nothing when there are none.
std::optional<std::string> format_tool_timeline(std::span<const runtime::session::ConversationMessage> messages,
                                                std::chrono::nanoseconds elapsed);

enum class InternalPromptProgressEvent { Started, Update, Heartbeat, Complete, Failed };

// The state of an internal prompt run, as its progress lines read it.
struct InternalPromptProgressState {
  std::string label;
  std::string phase;
  std::optional<std::string> detail;
  std::uint64_t step = 0;  // 0 while no step has started
};

std::string format_internal_prompt_progress_line(InternalPromptProgressEvent event,
                                                 const InternalPromptProgressState& state,
                                                 std::uint64_t elapsed_seconds,
                                                 std::optional<std::string_view> error);

// Whole seconds plus nanoseconds, as seconds.
double seconds_of(std::chrono::nanoseconds elapsed);

}  // namespace velq::cli::format
