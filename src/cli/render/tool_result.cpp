/*
 * Builds the terminal block for a finished tool call from the tool's name, its raw output and a
 * failure flag. A failed call becomes a marker, the name and a short red message. Otherwise hook
 * feedback is split off, the rest is decoded to JSON, and the tool's family picks a formatter that
 * reads the fields it knows and treats missing ones as empty. Shell and REPL output meet in one
 * line-capping function, write and edit results in one diff window, and the remaining tools in a
 * generic text view. Feedback goes back on last. Nothing is kept between calls.
 */
#include "cli/render/tool_result.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/render/neutralize.h"
#include "cli/render/sgr.h"
#include "cli/render/tool_format.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/text.h"

namespace velq::cli::format {
namespace {

using render::LineBreaks;
using render::neutralize;

constexpr std::string_view kRed = "\x1b[38;5;203m";
constexpr std::string_view kGreen = "\x1b[38;5;70m";
// Used where text was cut inside a line and no whole line was dropped, so there is no count to
// give; dropped lines are reported by more_lines_notice instead.
constexpr std::string_view kTruncationNotice =
    "\x1b[2m… output truncated for display; full result preserved in session.\x1b[0m";

// The line and character caps work independently and the first one reached ends the view.
// Character caps count decoded characters, not bytes, and line feeds use up the budget too.
constexpr std::size_t kShellLines = 15;
constexpr std::size_t kReadPieces = 10;
constexpr std::size_t kReadChars = 2000;
constexpr std::size_t kGenericLines = 15;
constexpr std::size_t kGenericChars = 4000;
constexpr std::size_t kErrorChars = 160;

std::string marker(bool failed) { return failed ? "\x1b[1;31m⏺\x1b[0m" : "\x1b[1;32m⏺\x1b[0m"; }

std::string more_lines_notice(std::size_t n) {
  return fmt::format("\x1b[2m… +{} more {} · full output preserved in session\x1b[0m", n, n == 1 ? "line" : "lines");
}

// Puts two spaces after every line feed but not before the first line, so the caller must supply
// that indent itself: "a\nb" becomes "a\n  b".
std::string indent_continuations(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// Returns a pointer into `value`, valid as long as that JSON is neither changed nor destroyed.
// Anything but an object yields nullptr, so formatters can be handed plain text or an array
// without checking first. A key holding JSON null still yields a pointer, which is why callers
// test the type as well.
const nlohmann::json* field(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty string all look the same to the caller. Code
// that must tell them apart, such as the `originalFile` check in format_write_result, goes through
// field() instead.
std::string string_or_empty(const nlohmann::json& value, const char* key) {
  const nlohmann::json* f = field(value, key);
  return f && f->is_string() ? f->get<std::string>() : std::string();
}

// Negative numbers, fractions and non-numbers count as 0, the same as a missing key.
std::uint64_t unsigned_field(const nlohmann::json& value, const char* key) {
  const nlohmann::json* f = field(value, key);
  return f && f->is_number_unsigned() ? f->get<std::uint64_t>() : 0;
}

// Six columns are held back: four for the gutter that render_stdout_stderr_block puts before a
// line and two spare. 80 columns give 74; fewer than 6 give 0 rather than wrapping around in the
// unsigned subtraction.
std::size_t usable_columns(std::optional<std::size_t> columns) {
  if (!columns) return 74;
  return *columns < 6 ? 0 : *columns - 6;
}

// The longest prefix of `plain` at most `max_width` columns wide.
std::string prefix_of_width(std::string_view plain, std::size_t max_width) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < plain.size()) {
    auto d = support::text::decode_utf8(plain.substr(i));
    // A byte that does not decode is counted as one column. Zero-width characters still fit once
    // the width is used up, so a combining mark stays with the character before it.
    std::size_t w = d.scalar ? char_display_width(*d.scalar) : 1;
    if (width + w > max_width) break;
    width += w;
    i += d.length;
  }
  return std::string(plain.substr(0, i));
}

// The extension of the path's last component, as a highlighter language.
std::string extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".bashrc" gives nothing, while
  // "a/b.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle is found at every position and would not move `pos` forward, so the loop below
  // would not end. Matches do not overlap: "aa" occurs once in "aaa".
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

using support::text::join;

// The lines of `text` as strings, for the diff and preview builders that keep them.
std::vector<std::string> split_lines(std::string_view text) {
  auto views = support::text::split_lines(text);
  return {views.begin(), views.end()};
}

std::vector<std::string> slice(const std::vector<std::string>& v, std::size_t from, std::size_t to) {
  // Both checks are needed before any iterator is formed: an empty or reversed range and a start
  // past the end give no lines, while a `to` past the end is clamped below.
  if (from >= to || from >= v.size()) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size()))};
}

std::string format_shell_result(std::string_view m, const nlohmann::json& output,
                                std::optional<std::size_t> columns) {
  std::string header = fmt::format("{} {}Bash{}", m, kGrey, kReset);
  std::string command = string_or_empty(output, "command");
  if (!command.empty()) header += fmt::format("({})", truncate_for_summary(command, 120));
  // A background task's id takes the place of the exit code's interpretation; the two are not
  // shown together.
  const nlohmann::json* background = field(output, "backgroundTaskId");
  if (background && background->is_string()) {
    header += fmt::format(" backgrounded ({})", background->get<std::string>());
  } else {
    std::string interpretation = string_or_empty(output, "returnCodeInterpretation");
    if (!interpretation.empty()) header += " " + interpretation;
  }
  return render_stdout_stderr_block(std::move(header), string_or_empty(output, "stdout"),
                                    string_or_empty(output, "stderr"), columns);
}

std::string format_read_result(std::string_view m, const nlohmann::json& output,
                               const render::RenderEnvironment& env) {
  const nlohmann::json* file = field(output, "file");
  // Accepts the file record nested under "file" or laid out flat in the output itself. `f` refers
  // into `output`, nothing is copied.
  const nlohmann::json& f = file ? *file : output;
  std::string path = extract_tool_path(f);
  std::string content = string_or_empty(f, "content");
  std::optional<std::uint64_t> total;
  const nlohmann::json* total_field = field(f, "totalLines");
  if (!total_field) total_field = field(f, "total_lines");
  if (total_field && total_field->is_number_unsigned()) total = total_field->get<std::uint64_t>();

  std::string header = fmt::format("{} \x1b[2mRead {}\x1b[0m", m, path);
  if (content.empty()) return header;

  // A piece is a line together with its line feed, so the line feeds count against the 2000
  // characters. With a first piece of 1500 characters and a second of 600, the second is cut to
  // the 500 left and later pieces are not added.
  std::size_t pieces = 0;
  std::string snippet;
  std::size_t budget = kReadChars;
  bool cut = false;
  std::string_view rest = content;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    std::string_view piece = rest.substr(0, len);
    rest.remove_prefix(len);
    ++pieces;
    // The loop runs on to the end of the content because the notice needs the full count: 12
    // pieces give "+2 more lines".
    if (pieces > kReadPieces || cut) continue;  // counted only
    std::size_t chars = support::text::char_count(piece);
    if (chars <= budget) {
      snippet.append(piece);
      budget -= chars;
    } else {
      snippet.append(piece.substr(0, support::text::byte_offset_of_char(piece, budget)));
      cut = true;
    }
  }

  render::TerminalRenderer renderer(env);
  // Highlighting runs on the snippet as a whole, and the indent is added afterwards so that it
  // does not become part of the code being highlighted.
  std::string highlighted = renderer.highlight_code(snippet, extension_of(path));
  std::vector<std::string> body_lines;
  for (const std::string& line : split_lines(highlighted)) body_lines.push_back("  " + line);
  std::string body = join(body_lines, "\n");
  // The line count wins when both caps were hit; the general notice appears when a long line was
  // cut but there were at most ten pieces.
  if (pieces > kReadPieces) {
    body += "\n  " + more_lines_notice(pieces - kReadPieces);
  } else if (cut) {
    body += "\n  ";
    body += kTruncationNotice;
  }
  if (total) header += fmt::format(" \x1b[2m({} lines)\x1b[0m", *total);
  return header + "\n" + body;
}

std::string format_write_result(std::string_view m, const nlohmann::json& output) {
  std::string path = extract_tool_path(output);
  std::string content = string_or_empty(output, "content");
  std::size_t lines = count_lines(content);
  const nlohmann::json* original = field(output, "originalFile");
  std::optional<std::string> previous;
  if (original && original->is_string()) previous = original->get<std::string>();
  std::string kind = string_or_empty(output, "type");
  bool create = kind == "create";
  std::string_view label = create ? "Wrote" : "Updated";

  std::string header;
  if (previous && !create) {
    std::size_t was = count_lines(*previous);
    std::string delta;
    // Equal counts leave the delta empty. Going from 10 lines to 12 shows "12 lines, was 10 +2".
    if (lines > was) delta = fmt::format(" +{}", lines - was);
    if (lines < was) delta = fmt::format(" -{}", was - lines);
    header = fmt::format("{} \x1b[1;32m✏️ {} {}\x1b[0m \x1b[2m({} lines, was {}{})\x1b[0m", m, label, path, lines, was,
                         delta);
  } else {
    header = fmt::format("{} \x1b[1;32m✏️ {} {}\x1b[0m \x1b[2m({} lines)\x1b[0m", m, label, path, lines);
  }
  // A diff needs a known earlier text that differs from the new one; a "create" record gets the
  // header alone even if it carries an original.
  if (!previous || create || content == *previous) return header;

  std::vector<std::string> old_lines = split_lines(*previous);
  std::vector<std::string> new_lines = split_lines(content);
  std::size_t limit = std::min(old_lines.size(), new_lines.size());
  std::size_t p = 0;
  while (p < limit && old_lines[p] == new_lines[p]) ++p;
  // The bound `p + s < limit` keeps the suffix from reusing lines the prefix already took. Old a,a
  // against new a,a,a has p = 2, so s stays 0 and one added line remains; without the bound the
  // ranges would cross.
  std::size_t s = 0;
  while (p + s < limit && old_lines[old_lines.size() - 1 - s] == new_lines[new_lines.size() - 1 - s]) ++s;
  // Passing `p` as the context start and `p + 1` as the line number leaves no room for context
  // before the change; context after it is taken from the old text.
  std::string window = render_diff_window(slice(old_lines, p, old_lines.size() - s),
                                          slice(new_lines, p, new_lines.size() - s), old_lines, p, p + 1);
  return header + "\n  " + indent_continuations(window);
}

std::string format_edit_result(std::string_view m, const nlohmann::json& output) {
  std::string path = extract_tool_path(output);
  const nlohmann::json* replace_all_field = field(output, "replaceAll");
  bool replace_all = replace_all_field && replace_all_field->is_boolean() && replace_all_field->get<bool>();
  std::string previous = string_or_empty(output, "originalFile");
  std::string old_s = string_or_empty(output, "oldString");
  std::string new_s = string_or_empty(output, "newString");

  std::string suffix;
  if (replace_all) {
    // A count of 0 or 1, which includes a record without the original text, shows no number.
    std::size_t count = count_occurrences(previous, old_s);
    suffix = count <= 1 ? " (replace all)" : fmt::format(" (replace all, {} occurrences)", count);
  }

  std::optional<std::string> preview;
  // The first occurrence alone is previewed, even for a replace-all.
  std::size_t m_pos = old_s.empty() ? std::string::npos : previous.find(old_s);
  if (!previous.empty() && m_pos != std::string::npos) {
    // The match is widened to whole lines, since the window shows lines. In "a\nfoo bar\nb",
    // replacing "foo" with "baz" compares "foo bar" with "baz bar". A match at offset 0 is handled
    // apart because `m_pos - 1` would wrap around.
    std::size_t nl_before = m_pos == 0 ? std::string::npos : previous.rfind('\n', m_pos - 1);
    std::size_t line_start = nl_before == std::string::npos ? 0 : nl_before + 1;
    std::size_t match_end = m_pos + old_s.size();
    std::size_t line_end = previous.find('\n', match_end);
    if (line_end == std::string::npos) line_end = previous.size();
    std::string_view prev = previous;
    std::vector<std::string> old_lines = split_lines(prev.substr(line_start, line_end - line_start));
    std::string new_block = fmt::format("{}{}{}", prev.substr(line_start, m_pos - line_start), new_s,
                                        prev.substr(match_end, line_end - match_end));
    std::vector<std::string> new_lines = split_lines(new_block);
    // `c` is the 1-based line where the match begins: one more than the line feeds before it.
    std::size_t c = 1 + static_cast<std::size_t>(std::count(previous.begin(),
                                                            previous.begin() + static_cast<std::ptrdiff_t>(line_start),
                                                            '\n'));
    preview = render_diff_window(old_lines, new_lines, split_lines(previous), c >= 4 ? c - 4 : 0, c);
  } else {
    // Without the original text, or when the old string is empty or not found in it, there is no
    // line number to give, so a short before-and-after preview stands in.
    preview = format_patch_preview(old_s, new_s);
  }
  std::string header = fmt::format("{} \x1b[1;33m📝 Edited {}{}\x1b[0m", m, path, suffix);
  if (!preview) return header;
  return header + "\n  " + indent_continuations(*preview);
}

// `name` is written out as it is, so it must already be neutralized; both callers see to that.
// Null output, or text made of nothing but line feeds, leaves the header alone.
std::string format_generic_result(std::string_view m, std::string_view name, const nlohmann::json& output) {
  std::string text;
  if (output.is_array() || output.is_object()) {
    text = ::json::dump(output, ::json::Layout::pretty);
  } else if (output.is_string()) {
    text = output.get<std::string>();
  } else if (!output.is_null()) {
    text = ::json::dump(output);
  }
  std::string_view t = text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (t.empty()) return fmt::format("{} {}{}{}", m, kGrey, name, kReset);

  std::vector<std::string> lines = split_lines(t);
  std::vector<std::string> kept;
  std::size_t used = 0;
  bool early = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i >= kGenericLines) {
      early = true;
      break;
    }
    // Counts the line feed that join() will put before this line. The next check then stops when
    // not even one character fits, which also keeps `kGenericChars - used` from wrapping around.
    if (i > 0) ++used;
    if (used > kGenericChars - 1) {
      early = true;
      break;
    }
    std::size_t chars = support::text::char_count(lines[i]);
    // After a first line of 3990 characters, `used` is 3991 here for the second, so a 20-character
    // line is cut to 9.
    if (chars > kGenericChars - used) {
      kept.push_back(support::text::truncate_chars(lines[i], kGenericChars - used));
      early = true;
      break;
    }
    kept.push_back(lines[i]);
    used += chars;
  }
  std::string shown = join(kept, "\n");
  if (early) {
    if (!shown.empty()) shown += "\n";
    // Lines dropped whole are counted. If the last line was merely shortened, all lines are in
    // `kept` and the general notice is used.
    if (lines.size() > kept.size()) {
      shown += more_lines_notice(lines.size() - kept.size());
    } else {
      shown += kTruncationNotice;
    }
  }
  // A one-line result sits beside the name after a colon; anything longer, a notice included, goes
  // below the header.
  if (shown.find('\n') != std::string::npos) {
    return fmt::format("{} {}{}{}\n  {}", m, kGrey, name, kReset, indent_continuations(shown));
  }
  return fmt::format("{} {}{}:{} {}", m, kGrey, name, kReset, shown);
}

}  // namespace

std::optional<std::size_t> terminal_columns() {
  struct winsize ws {};
  // A reported width of 0 is treated as unknown, so callers fall back to the default width instead
  // of cutting everything away.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

ResultContext ResultContext::from_process() {
  // The `format::` qualifier is required: inside this class the plain name finds the data member
  // `terminal_columns`, not the function.
  return ResultContext{format::terminal_columns(), render::RenderEnvironment::from_process()};
}

std::pair<std::string, std::optional<std::string>> split_hook_feedback(std::string_view output) {
  // The plain heading is looked for first and the error heading only if it is absent. The output
  // ends before the blank line, and the feedback keeps its heading: "ok\n\nHook feedback:\nx"
  // splits into "ok" and "Hook feedback:\nx".
  std::size_t a = output.find("\n\nHook feedback:\n");
  if (a == std::string_view::npos) a = output.find("\n\nHook feedback (error):\n");
  if (a == std::string_view::npos) return {std::string(output), std::nullopt};
  std::string_view feedback = output.substr(a);
  while (!feedback.empty() && feedback.front() == '\n') feedback.remove_prefix(1);
  return {std::string(output.substr(0, a)), std::string(feedback)};
}

std::string render_stdout_stderr_block(std::string header, std::string_view stdout_text,
                                       std::string_view stderr_text, std::optional<std::size_t> terminal_columns) {
  std::vector<std::string> lines;
  for (std::string_view text : {stdout_text, stderr_text}) {
    for (std::string& line : split_lines(text)) {
      // Blank lines go before the cap is applied, so they use up none of the 15 rows. All of
      // stdout comes before stderr.
      if (!support::text::trim_unicode_ws(line).empty()) lines.push_back(std::move(line));
    }
  }
  if (lines.empty()) return header;
  std::size_t width = usable_columns(terminal_columns);
  for (std::size_t i = 0; i < lines.size() && i < kShellLines; ++i) {
    // Width is measured without escape sequences. A line that fits is shown as it came; a cut one
    // is taken from the stripped text, so no sequence can be split. One column is kept for the
    // "…", and the zero check stops `width - 1` from wrapping around.
    std::string plain = strip_ansi_codes(lines[i]);
    std::string shown = lines[i];
    if (display_width(plain) > width) shown = prefix_of_width(plain, width == 0 ? 0 : width - 1) + "…";
    header += i == 0 ? "\n  └ " : "\n    ";
    header += shown;
  }
  if (lines.size() > kShellLines) {
    // The shell tool keeps only the head of a long output: the notice says
    // how much, not that all of it was kept.
    std::optional<std::size_t> kept;
    for (std::string_view text : {stdout_text, stderr_text}) {
      constexpr std::string_view kCut = "[output truncated \xE2\x80\x94 exceeded ";
      // The last occurrence is used, so an earlier copy of the phrase inside the output is passed
      // over. The digits after it are read as a byte count, and the larger count wins if both
      // streams were cut.
      auto at = text.rfind(kCut);
      if (at == std::string_view::npos) continue;
      std::size_t n = 0;
      for (std::size_t i = at + kCut.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n * 10 + static_cast<std::size_t>(text[i] - '0');
      kept = std::max(kept.value_or(0), n);
    }
    const std::size_t more = lines.size() - kShellLines;
    header += "\n  ";
    // Bytes are rounded up to whole KB: 16384 gives 16 and 16385 gives 17.
    header += kept ? fmt::format("\x1b[2m… +{} more {} · the session keeps the first {} KB of the output\x1b[0m", more,
                                 more == 1 ? "line" : "lines", (*kept + 1023) / 1024)
                   : more_lines_notice(more);
  }
  return header;
}

void push_body_lines(std::vector<std::string>& out, const std::vector<std::string>& lines, char glyph,
                     std::string_view colour) {
  // Eight lines fit whole, while nine show seven and "+2 more lines". Either way a side takes at
  // most eight rows, and a notice for one single line does not arise.
  std::size_t shown = lines.size() <= 8 ? lines.size() : 7;
  for (std::size_t i = 0; i < shown; ++i) out.push_back(fmt::format("{}{} {}\x1b[0m", colour, glyph, lines[i]));
  if (lines.size() > 8) out.push_back(fmt::format("\x1b[2m{} … +{} more lines\x1b[0m", glyph, lines.size() - 7));
}

std::string render_diff_window(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines,
                               const std::vector<std::string>& file_lines, std::size_t context_start,
                               std::size_t line_number) {
  std::size_t g = line_number == 0 ? 0 : line_number - 1;
  std::size_t a = old_lines.size();
  std::size_t end = std::min(file_lines.size(), line_number + a + 2);
  std::vector<std::string> out;
  // Both sides carry the same start line, as the text before the change is the same in both. The
  // counts cover the changed lines and leave out the context.
  out.push_back(fmt::format("{}@@ -{},{} +{},{} @@{}", kGrey, line_number, a, line_number, new_lines.size(), kReset));
  for (std::size_t i = context_start; i < g && i < file_lines.size(); ++i) {
    out.push_back(fmt::format("\x1b[2m  {}\x1b[0m", file_lines[i]));
  }
  push_body_lines(out, old_lines, '-', kRed);
  push_body_lines(out, new_lines, '+', kGreen);
  for (std::size_t i = g + a; i < end; ++i) out.push_back(fmt::format("\x1b[2m  {}\x1b[0m", file_lines[i]));
  return join(out, "\n");
}

std::string format_repl_result(std::string_view m, const nlohmann::json& output,
                               std::optional<std::size_t> terminal_columns) {
  std::string language = string_or_empty(output, "language");
  std::string header = language.empty() ? fmt::format("{} {}REPL{}", m, kGrey, kReset)
                                        : fmt::format("{} {}REPL{}({})", m, kGrey, kReset, language);
  const nlohmann::json* code = field(output, "exitCode");
  if (!code) code = field(output, "exit_code");
  if (code) {
    std::optional<std::int64_t> value;
    // The unsigned case must come first, since is_number_integer() is also true for unsigned
    // values. A value too large for a signed 64-bit integer is not shown, and neither is exit code
    // 0.
    if (code->is_number_unsigned()) {
      auto u = code->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        value = static_cast<std::int64_t>(u);
      }
    } else if (code->is_number_integer()) {
      value = code->get<std::int64_t>();
    }
    if (value && *value != 0) header += fmt::format(" exit {}", *value);
  }
  return render_stdout_stderr_block(std::move(header), string_or_empty(output, "stdout"),
                                    string_or_empty(output, "stderr"), terminal_columns);
}

namespace {

// A sub-agent's manifest: who it was and how it ended on the header line,
// then its answer (or its error) as the generic view shows text; the
// bookkeeping fields stay in the session.
std::string format_agent_result(std::string_view m, const nlohmann::json& body,
                                const std::optional<std::string>& feedback) {
  std::string type = string_or_empty(body, "subagentType");
  std::string description = string_or_empty(body, "description");
  std::string status = string_or_empty(body, "status");
  std::string header = "Agent";
  for (const std::string* part : {&type, &description, &status}) {
    if (!part->empty()) header += " · " + neutralize(*part, LineBreaks::visible);
  }
  std::string answer = string_or_empty(body, "result");
  // An answer wins over an error when both are present. With an error alone the marker turns red,
  // although the tool call itself was reported as successful.
  bool failed = answer.empty() && !string_or_empty(body, "error").empty();
  if (failed) answer = string_or_empty(body, "error");
  // Wrapping the answer in a JSON string sends it down the generic formatter's text path, with the
  // same caps as any other tool's text.
  std::string block = format_generic_result(failed ? marker(true) : std::string(m), header, nlohmann::json(answer));
  if (feedback) block += fmt::format("\n  \x1b[38;5;214m{}\x1b[0m", indent_continuations(neutralize(*feedback)));
  return block;
}

}  // namespace

std::string format_tool_result(std::string_view tool_name, std::string_view output, bool failed) {
  // The terminal and environment are read again on every call, so a resized window takes effect
  // with the next block.
  return format_tool_result_with(tool_name, output, failed, ResultContext::from_process());
}

std::string format_tool_result_with(std::string_view tool_name, std::string_view output, bool failed,
                                    const ResultContext& context) {
  std::string m = marker(failed);
  std::string name = neutralize(tool_name, LineBreaks::visible);
  if (failed) {
    // The summary shows a line's worth: a long error is not neutralized whole.
    const std::size_t look = std::min<std::size_t>(output.size(), 64 * kErrorChars);
    std::string message =
        truncate_for_summary(support::text::trim_unicode_ws(neutralize(output.substr(0, look))), kErrorChars);
    if (message.empty()) return fmt::format("{} {}{}{}", m, kGrey, name, kReset);
    return fmt::format("{} {}{}{}\n  {}{}{}", m, kGrey, name, kReset, kRed, message, kReset);
  }

  // The feedback has to come off before decoding, because text appended to a JSON record would
  // keep it from parsing as one.
  auto [body_text, feedback] = split_hook_feedback(output);
  // Only what a block can show is decoded and neutralized.
  nlohmann::json body = render::displayable_output(body_text);

  std::string block;
  // Returns before the shared feedback step at the end, so format_agent_result appends the
  // feedback itself. An "Agent" output without an "agentId" goes on to the switch.
  if (tool_name == "Agent" && body.is_object() && body.contains("agentId")) return format_agent_result(m, body, feedback);
  // There is no default case, so a new family needs a case here; without one `block` would stay
  // empty.
  switch (tool_family(tool_name)) {
    case ToolFamily::Shell: block = format_shell_result(m, body, context.terminal_columns); break;
    case ToolFamily::Repl: block = format_repl_result(m, body, context.terminal_columns); break;
    case ToolFamily::Glob: block = fmt::format("{} \x1b[2mFound {} files\x1b[0m", m, unsigned_field(body, "numFiles")); break;
    case ToolFamily::Grep:
      block = fmt::format("{} \x1b[2m{} matches across {} files\x1b[0m", m, unsigned_field(body, "numMatches"),
                          unsigned_field(body, "numFiles"));
      break;
    case ToolFamily::Read: block = format_read_result(m, body, context.render_env); break;
    case ToolFamily::Write: block = format_write_result(m, body); break;
    case ToolFamily::Edit: block = format_edit_result(m, body); break;
    case ToolFamily::WebSearch:
    case ToolFamily::None: block = format_generic_result(m, name, body); break;
  }
  if (feedback) {
    // The feedback was split from the raw output and did not pass through displayable_output, so
    // it is neutralized here before it is coloured.
    block += fmt::format("\n  \x1b[38;5;214m{}\x1b[0m", indent_continuations(neutralize(*feedback)));
  }
  return block;
}

}  // namespace velq::cli::format
