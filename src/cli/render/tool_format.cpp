#include "cli/render/tool_format.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/render/neutralize.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/text.h"

namespace velq::cli::format {
namespace {

using render::LineBreaks;
using render::neutralize;

struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks (Mn, Me), format characters and the Hangul medial and final
// jamo: no column of their own.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DD}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x07FD, 0x07FD}, {0x0816, 0x0819}, {0x081B, 0x0823},
    {0x0825, 0x0827}, {0x0829, 0x082D}, {0x0859, 0x085B}, {0x0890, 0x0891}, {0x0898, 0x089F}, {0x08CA, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x09E2, 0x09E3}, {0x09FE, 0x09FE},
    {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51},
    {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8},
    {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFF}, {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F},
    {0x0B41, 0x0B44}, {0x0B4D, 0x0B4D}, {0x0B55, 0x0B56}, {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BC0, 0x0BC0},
    {0x0BCD, 0x0BCD}, {0x0C00, 0x0C00}, {0x0C04, 0x0C04}, {0x0C3C, 0x0C3C}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48},
    {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0C62, 0x0C63}, {0x0C81, 0x0C81}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF},
    {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0CE2, 0x0CE3}, {0x0D00, 0x0D01}, {0x0D3B, 0x0D3C}, {0x0D41, 0x0D44},
    {0x0D4D, 0x0D4D}, {0x0D62, 0x0D63}, {0x0D81, 0x0D81}, {0x0DCA, 0x0DCA}, {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECE},
    {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F71, 0x0F7E}, {0x0F80, 0x0F84},
    {0x0F86, 0x0F87}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC}, {0x0FC6, 0x0FC6}, {0x102D, 0x1030}, {0x1032, 0x1037},
    {0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059}, {0x105E, 0x1060}, {0x1071, 0x1074}, {0x1082, 0x1082},
    {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D}, {0x1160, 0x11FF}, {0x135D, 0x135F}, {0x1712, 0x1714},
    {0x1732, 0x1733}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6},
    {0x17C9, 0x17D3}, {0x17DD, 0x17DD}, {0x180B, 0x180F}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x1922},
    {0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193B}, {0x1A17, 0x1A18}, {0x1A1B, 0x1A1B}, {0x1A56, 0x1A56},
    {0x1A58, 0x1A5E}, {0x1A60, 0x1A60}, {0x1A62, 0x1A62}, {0x1A65, 0x1A6C}, {0x1A73, 0x1A7C}, {0x1A7F, 0x1A7F},
    {0x1AB0, 0x1ACE}, {0x1B00, 0x1B03}, {0x1B34, 0x1B34}, {0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42},
    {0x1B6B, 0x1B73}, {0x1B80, 0x1B81}, {0x1BA2, 0x1BA5}, {0x1BA8, 0x1BA9}, {0x1BAB, 0x1BAD}, {0x1BE6, 0x1BE6},
    {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BF1}, {0x1C2C, 0x1C33}, {0x1C36, 0x1C37}, {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1},
    {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF}, {0x302A, 0x302D}, {0x3099, 0x309A}, {0xA66F, 0xA672}, {0xA674, 0xA67D},
    {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826},
    {0xA82C, 0xA82C}, {0xA8C4, 0xA8C5}, {0xA8E0, 0xA8F1}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA951},
    {0xA980, 0xA982}, {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA2E},
    {0xAA31, 0xAA32}, {0xAA35, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4C}, {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0},
    {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAEC, 0xAAED}, {0xAAF6, 0xAAF6},
    {0xABE5, 0xABE5}, {0xABE8, 0xABE8}, {0xABED, 0xABED}, {0xD7B0, 0xD7FF}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x101FD, 0x101FD}, {0x110BD, 0x110BD},
    {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1F3FB, 0x1F3FF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian Width W and F.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},
    {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA48C},   {0xA490, 0xA4C6},
    {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFFE},
    {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155}, {0x1B164, 0x1B167},
    {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB},
    {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  const Range* end = table + N;
  const Range* it = std::upper_bound(table, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

// The string value of `key`, when the input is an object holding one.
const std::string* string_field(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string string_or(const nlohmann::json& value, const char* key, std::string_view fallback) {
  const std::string* s = string_field(value, key);
  return s ? *s : std::string(fallback);
}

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
    ++i;
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() && !((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) ++i;
      if (i < text.size()) ++i;
    }
  }
  return out;
}

std::size_t char_display_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x300) return 1;
  if (in_table(kZeroWidth, c)) return 0;
  return in_table(kWide, c) ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
  std::string plain = strip_ansi_codes(text);
  std::size_t width = 0;
  std::string_view rest = plain;
  while (!rest.empty()) {
    auto d = support::text::decode_utf8(rest);
    width += d.scalar ? char_display_width(*d.scalar) : 1;
    rest.remove_prefix(d.length);
  }
  return width;
}

std::string first_visible_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!support::text::trim_unicode_ws(line).empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(text);
}

std::string extract_tool_path(const nlohmann::json& input) {
  if (!input.is_object()) return "?";
  for (const char* key : {"file_path", "filePath", "path"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    return it->is_string() ? it->get<std::string>() : std::string("?");
  }
  return "?";
}

nlohmann::json parse_tool_input(std::string_view input) {
  auto parsed = ::json::parse(input);
  nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(support::text::to_utf8_lossy(input));
  render::neutralize_json_strings(value);
  return value;
}

std::string summarize_tool_payload(std::string_view input) {
  auto parsed = ::json::parse(input);
  std::string text = parsed ? ::json::dump(*parsed) : std::string(support::text::trim_unicode_ws(input));
  return truncate_for_summary(neutralize(text), 96);
}

std::optional<std::string> format_patch_preview(std::string_view old_text, std::string_view new_text) {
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
  for (const auto& [n, family] : kNames) {
    if (n == name) return family;
  }
  return ToolFamily::None;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

double seconds_of(std::chrono::nanoseconds elapsed) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

// ---- formatters ----

std::string format_tool_call_start(std::string_view tool_name, std::string_view input) {
  nlohmann::json value = parse_tool_input(input);
  std::string name = neutralize(tool_name, LineBreaks::visible);
  std::string detail;
  switch (tool_family(tool_name)) {
    case ToolFamily::Shell: {
      const std::string* command = string_field(value, "command");
      if (command && !command->empty()) {
        detail = fmt::format("\x1b[48;5;236;38;5;255m $ {} \x1b[0m", truncate_for_summary(*command, 160));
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
  for (std::size_t i = 0; i < width + 4; ++i) rule += "─";
  return fmt::format(
      "  \x1b[38;5;245m╭─ \x1b[1;36m{}\x1b[0;38;5;245m ─╮\x1b[0m\n  \x1b[38;5;245m│\x1b[0m {}\n  "
      "\x1b[38;5;245m╰{}╯\x1b[0m",
      name, replace_all(detail, "\n", "\n  "), rule);
}

std::string describe_tool_progress(std::string_view tool_name, std::string_view input) {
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
  return summary.empty() ? "running " + name : name + ": " + summary;
}

std::optional<std::string> format_tool_timeline(std::span<const runtime::session::ConversationMessage> messages,
                                                std::chrono::nanoseconds elapsed) {
  if (messages.empty()) return std::nullopt;
  std::string entries;
  std::size_t count = 0;
  for (const auto& message : messages) {
    for (const auto& block : message.blocks) {
      const auto* result = std::get_if<runtime::session::ToolResultBlock>(&block);
      if (!result) continue;
      if (count++ > 0) entries += "  ";
      entries += fmt::format("\x1b[1m{}\x1b[0m {}", neutralize(result->tool_name, LineBreaks::visible),
                             result->is_error ? "\x1b[31m✗\x1b[0m" : "\x1b[32m✓\x1b[0m");
    }
  }
  if (count == 0) return std::nullopt;
  return fmt::format("🔧 {} \x1b[2m({} {}, {:.1f}s)\x1b[0m", entries, count, count == 1 ? "tool" : "tools",
                     seconds_of(elapsed));
}

std::string format_internal_prompt_progress_line(InternalPromptProgressEvent event,
                                                 const InternalPromptProgressState& state,
                                                 std::uint64_t elapsed_seconds,
                                                 std::optional<std::string_view> error) {
  std::string details = state.step != 0 ? fmt::format("current step {}", state.step) : "current step pending";
  details += " · phase " + state.phase;
  if (state.detail && !state.detail->empty()) details += " · " + *state.detail;
  details = neutralize(details, LineBreaks::visible);
  std::string label = neutralize(state.label, LineBreaks::visible);
  switch (event) {
    case InternalPromptProgressEvent::Started:
      return fmt::format("🧭 {} status · planning started · {}", label, details);
    case InternalPromptProgressEvent::Update: return fmt::format("… {} status · {}", label, details);
    case InternalPromptProgressEvent::Heartbeat:
      return fmt::format("… {} heartbeat · {}s elapsed · {}", label, elapsed_seconds, details);
    case InternalPromptProgressEvent::Complete:
      return fmt::format("✔ {} status · completed · {}s elapsed · {} steps total", label, elapsed_seconds, state.step);
    case InternalPromptProgressEvent::Failed:
      return fmt::format("✘ {} status · failed · {}s elapsed · {}", label, elapsed_seconds,
                         error ? neutralize(*error, LineBreaks::visible) : std::string("unknown error"));
  }
  return {};
}

}  // namespace velq::cli::format
