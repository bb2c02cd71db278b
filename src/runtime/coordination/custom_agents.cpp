/*
 * Turns markdown files into agent definitions and looks one up by name. A lookup walks the
 * standard folders in order, loads one folder whole, hands each file's text to the parser and
 * stops at the first folder with a match. The parser cuts the text at the closing marker line,
 * reads the part above it line by line and keeps the rest as the body. Failure shows as an empty
 * result; an unreadable or non-UTF-8 file also leaves a warning. Nothing is cached, so a lookup
 * reads the disk afresh.
 */
#include "runtime/coordination/custom_agents.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/small_file.h"
#include "support/text.h"
#include "support/warn_once.h"

namespace runtime::custom_agents {

namespace fs = std::filesystem;
using support::text::trim_unicode_ws;

namespace {

std::optional<std::string> usable_home_var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!support::text::is_valid_utf8(value) || trim_unicode_ws(value).empty()) return std::nullopt;
  return std::string(value);
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    return v.substr(1, v.size() - 2);
  return v;
}

bool truthy(std::string_view raw) {
  const std::string v = support::text::to_ascii_lower(trim_unicode_ws(unquote(raw)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Splits "[Read, Bash, Read]" into Bash and Read. An empty result stands for the default tools,
// which is also what "*" and an empty value give.
std::vector<std::string> parse_tools(std::string_view value) {
  std::vector<std::string> out;
  if (unquote(value) == "*") return out;
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // The npos case must be split off: npos + 1 wraps to 0, and the last item would be read again
    // without end.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    item = trim_unicode_ws(unquote(trim_unicode_ws(item)));
    if (!item.empty() && item != "*") out.emplace_back(item);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A line's text without the carriage returns before its line feed.
std::string_view without_crs(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<fs::path> standard_custom_agent_dirs(const fs::path& cwd) {
  std::vector<fs::path> dirs;
  std::optional<std::string> home = usable_home_var("HOME");
  if (!home) home = usable_home_var("USERPROFILE");
  if (home) {
    dirs.push_back(fs::path(*home) / ".claude" / "agents");
    dirs.push_back(fs::path(*home) / ".orvane" / "velloq" / "agents");
  }
  dirs.push_back(cwd / ".claude" / "agents");
  dirs.push_back(cwd / ".velloq" / "agents");
  return dirs;
}

std::optional<CustomAgentDefinition> load_md_agent_from_str(std::string_view text, const fs::path& path) {
  text = support::text::trim_start_unicode_ws(text);
  if (!text.starts_with("---")) return std::nullopt;
  text.remove_prefix(3);
  if (text.starts_with("\r\n")) text.remove_prefix(2);
  else if (text.starts_with("\n")) text.remove_prefix(1);

  // Only a line that ends in a line feed can close the front matter.
  std::optional<std::size_t> close_start, body_start;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;
    if (without_crs(text.substr(pos, lf - pos)) == "---") {
      // For "name: a\n---\nHi" the closing line starts at 8 and its line feed is at 11, so the
      // front matter is bytes 0 to 7 and the body starts at 12.
      close_start = pos;
      body_start = lf + 1;
      break;
    }
    pos = lf + 1;
  }
  if (!close_start) return std::nullopt;

  CustomAgentDefinition def;
  bool has_name = false, has_description = false;
  for (std::string_view line : support::text::split_lines(text.substr(0, *close_start))) {
    line = trim_unicode_ws(line);
    if (line.empty() || line.front() == '#') continue;
    // The first colon splits, so "description: use: now" keeps "use: now" as its value. A line
    // without a colon, such as the list item "- Read", is passed over.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_unicode_ws(line.substr(0, colon));
    const std::string_view value = trim_unicode_ws(line.substr(colon + 1));
    if (key == "name") {
      def.name = std::string(unquote(value));
      has_name = true;
    } else if (key == "description" || key == "whenToUse") {
      def.description = std::string(unquote(value));
      has_description = true;
    } else if (key == "model") {
      def.model = std::string(unquote(value));
    } else if (key == "memory") {
      def.memory = std::string(unquote(value));
    } else if (key == "permissionMode" || key == "permission_mode") {
      def.permission_mode = std::string(unquote(value));
    } else if (key == "omitClaudeMd" || key == "omit_claude_md") {
      def.omit_claude_md = truthy(value);
    } else if (key == "tools") {
      def.tools = parse_tools(value);
    }
  }
  // The flags record that a key was seen, not that it had a value: "name:" alone passes with an
  // empty name.
  if (!has_name || !has_description) return std::nullopt;

  std::string_view body = text.substr(*body_start);
  while (body.starts_with('\n')) body.remove_prefix(1);
  def.body = std::string(body);
  def.source_path = path;
  return def;
}

// The listing order is up to the file system, so when two files in one folder use the same name,
// which one find_custom_agent returns is not fixed.
std::vector<CustomAgentDefinition> load_md_agents(const fs::path& dir) {
  std::vector<CustomAgentDefinition> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // Case counts, so "a.MD" is skipped, and so is a file called just ".md", whose extension is
    // empty by the library's rules.
    if (path.extension() != ".md") continue;
    // A folder named "x.md" opens but reads nothing useful: skip it first.
    if (it->is_directory(ec)) continue;
    // A failed directory check above yields false, so the entry still gets a read attempt; the
    // next increment resets ec, so that failure does not end the loop.
    auto text = support::read_small_file(path);
    if (!text) {
      support::warn_once(fmt::format("warning: skipping agent definition {}: {}",
                                     support::text::to_utf8_lossy(path.native()), text.error().reason()));
      continue;
    }
    if (!support::text::is_valid_utf8(*text)) {
      support::warn_once(fmt::format("warning: skipping agent definition {}: not UTF-8 text",
                                     support::text::to_utf8_lossy(path.native())));
      continue;
    }
    if (auto def = load_md_agent_from_str(*text, path)) out.push_back(std::move(*def));
  }
  return out;
}

std::optional<CustomAgentDefinition> find_custom_agent(std::string_view name, const fs::path& cwd) {
  for (const fs::path& dir : standard_custom_agent_dirs(cwd)) {
    for (auto& def : load_md_agents(dir))
      if (def.name == name) return std::move(def);
  }
  return std::nullopt;
}

}  // namespace runtime::custom_agents
