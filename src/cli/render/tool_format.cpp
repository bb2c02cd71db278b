/*
 * Builds the terminal text that describes tool calls, their progress and their results. Raw tool
 * input is parsed into JSON and neutralized, the tool name is mapped to a family, and the family
 * decides which fields are shown and how. Tools without a family of their own fall back to a
 * shortened dump of the payload. The text helpers in the first half do the cutting, measuring and
 * wrapping; widths are counted in terminal cells with escape sequences left out. The functions
 * share no mutable state, and missing or mistyped fields lead to placeholders instead of errors.
 */
#include "cli/render/tool_format.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/render/neutralize.h"
#include "cli/render/tool_result.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/text.h"
#include "support/text_cells.h"

namespace velq::cli::format {
namespace {

using render::LineBreaks;
using render::neutralize;

// The string value of `key`, when the input is an object holding one.
const std::string* string_field(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  // The pointer refers into the JSON value itself, so the caller must keep that value alive and
  // unchanged while using it.
  return &it->get_ref<const std::string&>();
}

std::string string_or(const nlohmann::json& value, const char* key, std::string_view fallback) {
  const std::string* s = string_field(value, key);
  return s ? *s : std::string(fallback);
}

// Scans left to right and does not look again at inserted text, so replacing "\n" with "\n  "
// ends. The searched text must not be empty, since the scan advances by its length.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(text.substr(start, pos - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

// ---- shared text functions ----

std::string truncate_for_summary(std::string_view text, std::size_t limit) {
  // The limit counts characters, not bytes, so a multi-byte character is not split. The ellipsis
  // comes on top: a limit of 96 can give 97 characters.
  std::size_t cut = support::text::byte_offset_of_char(text, limit);
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

std::string strip_ansi_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    // The escape byte is dropped in either case. After a "[" everything up to and including the
    // first ASCII letter goes too, so "\x1b[1mhi" becomes "hi"; a sequence that is never finished
    // takes the rest of the text with it.
    ++i;
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() && !((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) ++i;
      if (i < text.size()) ++i;
    }
  }
  return out;
}

std::size_t char_display_width(char32_t c) { return support::text::cell_width(c); }

std::size_t display_width(std::string_view text) {
  std::string plain = strip_ansi_codes(text);
  std::size_t width = 0;
  std::string_view rest = plain;
  while (!rest.empty()) {
    auto d = support::text::decode_utf8(rest);
    // Bytes that do not decode to a character count as one cell each time, so broken UTF-8 still
    // takes up width.
    width += d.scalar ? char_display_width(*d.scalar) : 1;
    rest.remove_prefix(d.length);
  }
  return width;
}

// Wraps each newline-separated line on its own by collecting a word and the blanks before it, then
// placing both once the word is complete. At width 5, "ab cd ef" gives "ab cd" (2 + 1 + 2 fits)
// and "ef" (5 + 1 + 2 does not). Escape sequences are carried along with no width, and colours are
// neither closed nor reopened at a break.
std::vector<std::string> wrap_at_words(std::string_view text, std::size_t width) {
  // With a width of 0 no character could ever fit, so one column is the least.
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string row;
    std::size_t cols = 0;
    std::string spaces;  // the blanks since the last word, put down only before the next one
    std::size_t space_cols = 0;
    std::string word;
    std::size_t word_cols = 0;
    auto put_word = [&] {
      if (word.empty()) return;
      // The test on cols keeps a line's first word on its row, together with any indentation
      // before it, instead of pushing an empty row.
      if (cols > 0 && cols + space_cols + word_cols > width) {
        rows.push_back(std::move(row));
        row.clear();
        cols = 0;
        // The blanks at the break go; escapes among them stay.
        std::string kept;
        // An escape between two words thus moves to the start of the new row and still applies to
        // the word that follows it.
        for (std::size_t i = 0; i < spaces.size(); ++i) {
          if (spaces[i] != ' ') kept += spaces[i];
        }
        spaces = std::move(kept);
        space_cols = 0;
      }
      row += spaces;
      cols += space_cols;
      spaces.clear();
      space_cols = 0;
      // A word wider than a row is cut where the row ends.
      std::size_t i = 0;
      while (i < word.size()) {
        // Escapes are copied whole and without counting columns, so a cut cannot land inside one.
        if (word[i] == '\x1b') {
          std::size_t j = i + 1;
          if (j < word.size() && word[j] == '[') {
            ++j;
            while (j < word.size() && !(word[j] >= '@' && word[j] <= '~')) ++j;
          }
          j = std::min(j + 1, word.size());
          row.append(word, i, j - i);
          i = j;
          continue;
        }
        const std::size_t next = support::text::next_scalar_boundary(word, i);
        const std::size_t w = display_width(std::string_view(word).substr(i, next - i));
        // At width 4, "abcdefghij" becomes "abcd", "efgh" and "ij". A character wider than the
        // whole row is still placed when the row is empty, which guarantees progress.
        if (cols + w > width && cols > 0) {
          rows.push_back(std::move(row));
          row.clear();
          cols = 0;
        }
        row.append(word, i, next - i);
        cols += w;
        i = next;
      }
      word.clear();
      word_cols = 0;
    };
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b') {
        std::size_t j = i + 1;
        if (j < line.size() && line[j] == '[') {
          ++j;
          while (j < line.size() && !(line[j] >= '@' && line[j] <= '~')) ++j;
        }
        // For a "[" sequence j stands on the final byte, otherwise on the byte after the escape;
        // one more step includes it. The cap handles a sequence cut off by the end of the line. It
        // joins the word in progress, or else the pending blanks.
        j = std::min(j + 1, line.size());
        (word.empty() ? spaces : word).append(line.substr(i, j - i));
        i = j;
        continue;
      }
      const std::size_t next = support::text::next_scalar_boundary(line, i);
      const std::string_view ch = line.substr(i, next - i);
      // Only the plain space separates words; tabs and other blanks are treated as part of a word.
      if (ch == " ") {
        put_word();
        spaces += ' ';
        ++space_cols;
      } else {
        word += ch;
        word_cols += display_width(ch);
      }
      i = next;
    }
    put_word();
    // Trailing blanks stay when they fit (an input's own spaces).
    for (std::size_t k = 0; k < spaces.size(); ++k) {
      // Skipping instead of stopping matters: blanks beyond the width are dropped, but a colour
      // reset after them is still written. At width 5, "abcd" with two trailing blanks keeps one.
      if (spaces[k] == ' ' && cols >= width) continue;
      row += spaces[k];
      if (spaces[k] == ' ') ++cols;
    }
    // Pushed even when empty, so blank lines survive: empty text gives one empty row and "a\n"
    // gives two rows.
    rows.push_back(std::move(row));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}

std::string first_visible_line(std::string_view text) {
  std::size_t start = 0;
  // The bound includes the end of the text, because start lands there after a final newline; the
  // search then finds nothing and the loop ends.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!support::text::trim_unicode_ws(line).empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Text made only of blank lines is returned whole, line breaks included.
  return std::string(text);
}

std::string extract_tool_path(const nlohmann::json& input) {
  if (!input.is_object()) return "?";
  for (const char* key : {"file_path", "filePath", "path"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    // The first key present decides, even with a wrong type: a numeric "file_path" gives "?"
    // although "path" may hold a string.
    return it->is_string() ? it->get<std::string>() : std::string("?");
  }
  return "?";
}

nlohmann::json parse_tool_input(std::string_view input) {
  auto parsed = ::json::parse(input);
  // Input that is not JSON is wrapped as a JSON string. Field lookups then find no object and use
  // their fallbacks, so callers need no error path.
  nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(support::text::to_utf8_lossy(input));
  // Done once for the whole value, which is why the formatters can insert most fields without
  // another neutralize call.
  render::neutralize_json_strings(value);
  return value;
}

std::string summarize_tool_payload(std::string_view input) {
  auto parsed = ::json::parse(input);
  std::string text = parsed ? ::json::dump(*parsed) : std::string(support::text::trim_unicode_ws(input));
  // The cut comes last, so the 96 characters are counted on the text as it will be shown.
  return truncate_for_summary(neutralize(text), 96);
}

std::optional<std::string> format_patch_preview(std::string_view old_text, std::string_view new_text) {
  // If just one side is empty, as for a pure insertion, both rows are still written and that side
  // shows only its mark.
  if (old_text.empty() && new_text.empty()) return std::nullopt;
  std::string a = truncate_for_summary(neutralize(first_visible_line(old_text)), 72);
  std::string b = truncate_for_summary(neutralize(first_visible_line(new_text)), 72);
  return fmt::format("\x1b[38;5;203m- {}\x1b[0m\n\x1b[38;5;70m+ {}\x1b[0m", a, b);
}

ToolFamily tool_family(std::string_view name) {
  static constexpr std::pair<std::string_view, ToolFamily> kNames[] = {
      {"bash", ToolFamily::Shell},         {"Bash", ToolFamily::Shell},       {"Read", ToolFamily::Read},
      {"read_file", ToolFamily::Read},     {"Write", ToolFamily::Write},      {"write_file", ToolFamily::Write},
      {"Edit", ToolFamily::Edit},          {"edit_file", ToolFamily::Edit},   {"Glob", ToolFamily::Glob},
      {"glob_search", ToolFamily::Glob},   {"Grep", ToolFamily::Grep},        {"grep_search", ToolFamily::Grep},
      {"WebSearch", ToolFamily::WebSearch}, {"web_search", ToolFamily::WebSearch}, {"repl", ToolFamily::Repl},
      {"REPL", ToolFamily::Repl},
  };
  // The comparison is exact and case-sensitive, hence the separate spellings. Callers pass the raw
  // tool name, not the neutralized one.
  for (const auto& [n, family] : kNames) {
    if (n == name) return family;
  }
  return ToolFamily::None;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2.
  return text.back() == '\n' ? n : n + 1;
}

double seconds_of(std::chrono::nanoseconds elapsed) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The remainder is still in nanoseconds, so 1.5 s is 1 + 500000000 / 1e9.
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

// ---- formatters ----

std::string format_tool_call_start(std::string_view tool_name, std::string_view input) {
  // Each family fills in the detail text, which is then set into a box under the tool's name. A
  // shell call without a command leaves the detail empty, but the box is still drawn.
  nlohmann::json value = parse_tool_input(input);
  std::string name = neutralize(tool_name, LineBreaks::visible);
  std::string detail;
  switch (tool_family(tool_name)) {
    case ToolFamily::Shell: {
      const std::string* command = string_field(value, "command");
      if (command && !command->empty()) {
        // The whole command, wrapped inside the box on a terminal: what
        // runs is what was shown.
        const std::string shown = neutralize(*command, LineBreaks::visible);
        const std::optional<std::size_t> columns = terminal_columns();
        std::vector<std::string> pieces{shown};
        // Indent, border, prompt and padding take 8 columns, so 80 columns ask for pieces of 70
        // and leave 2 spare. The lower bound of 16 also keeps the unsigned subtraction from
        // wrapping around. Without a known width the command stays in one piece.
        if (columns && *columns > 16) pieces = support::text::wrap_at_spaces(shown, *columns - 10);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          // Continuation rows repeat the left border here; their outer indent is added when the
          // box is assembled.
          if (i > 0) detail += "\n\x1b[38;5;245m│\x1b[0m ";
          detail += fmt::format("\x1b[48;5;236;38;5;255m {} {} \x1b[0m", i == 0 ? "$" : " ", pieces[i]);
        }
      }
      break;
    }
    case ToolFamily::Read:
      detail = fmt::format("\x1b[2m📄 Reading {}…\x1b[0m", extract_tool_path(value));
      break;
    case ToolFamily::Write: {
      const std::string* content = string_field(value, "content");
      detail = fmt::format("\x1b[1;32m✏️ Writing {}\x1b[0m \x1b[2m({} lines)\x1b[0m", extract_tool_path(value),
                           content ? count_lines(*content) : 0);
      break;
    }
    case ToolFamily::Edit: {
      const std::string* old_s = string_field(value, "old_string");
      // Both spellings of the field are accepted, with the underscore form first. If neither is
      // there, that side counts as empty.
      if (!old_s) old_s = string_field(value, "oldString");
      const std::string* new_s = string_field(value, "new_string");
      if (!new_s) new_s = string_field(value, "newString");
      auto preview = format_patch_preview(old_s ? *old_s : "", new_s ? *new_s : "");
      detail = fmt::format("\x1b[1;33m📝 Editing {}\x1b[0m{}", extract_tool_path(value),
                           preview ? "\n" + *preview : std::string());
      break;
    }
    case ToolFamily::Glob:
    case ToolFamily::Grep:
      detail = fmt::format("{} {}\n\x1b[2min {}\x1b[0m",
                           tool_family(tool_name) == ToolFamily::Glob ? "🔎 Glob" : "🔎 Grep",
                           string_or(value, "pattern", "?"), string_or(value, "path", "."));
      break;
    case ToolFamily::WebSearch:
      detail = string_or(value, "query", "?");
      break;
    case ToolFamily::None:
    case ToolFamily::Repl:
      detail = summarize_tool_payload(input);
      break;
  }
  std::size_t width = display_width(name);
  std::string rule;
  // The top edge has a dash and a blank on either side of the name, so the bottom needs the name's
  // cell width plus 4: 8 dashes for "bash".
  for (std::size_t i = 0; i < width + 4; ++i) rule += "─";
  // Every newline in the detail gains two blanks, which lines its later rows up with the indented
  // box.
  return fmt::format(
      "  \x1b[38;5;245m╭─ \x1b[1;36m{}\x1b[0;38;5;245m ─╮\x1b[0m\n  \x1b[38;5;245m│\x1b[0m {}\n  "
      "\x1b[38;5;245m╰{}╯\x1b[0m",
      name, replace_all(detail, "\n", "\n  "), rule);
}

std::string describe_tool_progress(std::string_view tool_name, std::string_view input) {
  // Gives the same per-family choice as the call box, but as plain text without colour codes and
  // with long commands and queries cut at 100 characters.
  nlohmann::json value = parse_tool_input(input);
  std::string name = neutralize(tool_name, LineBreaks::visible);
  switch (tool_family(tool_name)) {
    case ToolFamily::Shell: {
      const std::string* command = string_field(value, "command");
      if (command && !command->empty()) {
        return "command " + truncate_for_summary(support::text::trim_unicode_ws(*command), 100);
      }
      return "running shell command";
    }
    case ToolFamily::Read: return "reading " + extract_tool_path(value);
    case ToolFamily::Write: return "writing " + extract_tool_path(value);
    case ToolFamily::Edit: return "editing " + extract_tool_path(value);
    case ToolFamily::Glob:
      return fmt::format("glob `{}` in {}", string_or(value, "pattern", "?"), string_or(value, "path", "."));
    case ToolFamily::Grep:
      return fmt::format("grep `{}` in {}", string_or(value, "pattern", "?"), string_or(value, "path", "."));
    case ToolFamily::WebSearch: {
      const std::string* query = string_field(value, "query");
      return query ? "query " + truncate_for_summary(*query, 100) : std::string("running web search");
    }
    case ToolFamily::None:
    case ToolFamily::Repl: break;
  }
  std::string summary = summarize_tool_payload(input);
  // The summary is empty when the input is blank, and then the name alone has to describe the
  // call.
  return summary.empty() ? "running " + name : name + ": " + summary;
}

std::string describe_tool_request(std::string_view tool_name, std::string_view input) {
  // A shell command is returned at full length here, unlike in the progress text. Other tools, and
  // shell calls without a command, take the progress wording.
  if (tool_family(tool_name) == ToolFamily::Shell) {
    nlohmann::json value = parse_tool_input(input);
    const std::string* command = string_field(value, "command");
    if (command && !command->empty()) return "command " + std::string(support::text::trim_unicode_ws(*command));
  }
  return describe_tool_progress(tool_name, input);
}

std::optional<std::string> format_tool_timeline(std::span<const runtime::session::ConversationMessage> messages,
                                                std::chrono::nanoseconds elapsed) {
  if (messages.empty()) return std::nullopt;
  std::string entries;
  std::size_t count = 0;
  for (const auto& message : messages) {
    for (const auto& block : message.blocks) {
      const auto* result = std::get_if<runtime::session::ToolResultBlock>(&block);
      // Only result blocks count, so a call that has no result yet does not appear in the list or
      // the total.
      if (!result) continue;
      if (count++ > 0) entries += "  ";
      entries += fmt::format("\x1b[1m{}\x1b[0m {}", neutralize(result->tool_name, LineBreaks::visible),
                             result->is_error ? "\x1b[31m✗\x1b[0m" : "\x1b[32m✓\x1b[0m");
    }
  }
  // Messages without a single tool result give nothing, the same as no messages at all.
  if (count == 0) return std::nullopt;
  return fmt::format("🔧 {} \x1b[2m({} {}, {:.1f}s)\x1b[0m", entries, count, count == 1 ? "tool" : "tools",
                     seconds_of(elapsed));
}

std::string format_internal_prompt_progress_line(InternalPromptProgressEvent event,
                                                 const InternalPromptProgressState& state,
                                                 std::uint64_t elapsed_seconds,
                                                 std::optional<std::string_view> error) {
  // Step 0 stands for "no step yet" and reads as pending.
  std::string details = state.step != 0 ? fmt::format("current step {}", state.step) : "current step pending";
  details += " · phase " + state.phase;
  if (state.detail && !state.detail->empty()) details += " · " + *state.detail;
  // Neutralizing after joining covers the phase and the detail in one pass; the label and the
  // error text are handled separately.
  details = neutralize(details, LineBreaks::visible);
  std::string label = neutralize(state.label, LineBreaks::visible);
  switch (event) {
    case InternalPromptProgressEvent::Started:
      return fmt::format("🧭 {} status · planning started · {}", label, details);
    case InternalPromptProgressEvent::Update: return fmt::format("… {} status · {}", label, details);
    case InternalPromptProgressEvent::Heartbeat:
      return fmt::format("… {} heartbeat · {}s elapsed · {}", label, elapsed_seconds, details);
    case InternalPromptProgressEvent::Complete:
      // Completion leaves out the phase details and reports the last step number as the total.
      return fmt::format("✔ {} status · completed · {}s elapsed · {} steps total", label, elapsed_seconds, state.step);
    case InternalPromptProgressEvent::Failed:
      return fmt::format("✘ {} status · failed · {}s elapsed · {}", label, elapsed_seconds,
                         error ? neutralize(*error, LineBreaks::visible) : std::string("unknown error"));
  }
  return {};
}

}  // namespace velq::cli::format
