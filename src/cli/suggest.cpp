/*
 * Answers an unknown slash command with near matches from the commands table, and tests words for
 * being a command or a near miss of one. The unknown-command message runs the typed name through
 * scoring, the suggestion line and the plugin note, then ends with the help pointer. The one-slip
 * check stands apart from that scoring: it compares bytes as typed against names its caller
 * supplies.
 */
#include "cli/suggest.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"
#include "support/text.h"

namespace velq::cli::args {
namespace {

std::string lower_ascii_without_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return support::text::to_ascii_lower(text);
}

// Every name and alias with a leading "/", sorted, duplicates removed.
const std::vector<std::string>& candidates() {
  // Built on the first call and kept, so later lookups only read it.
  static const std::vector<std::string> list = [] {
    std::set<std::string> names;
    for (const auto& spec : commands::SLASH_COMMAND_SPECS) {
      names.insert(fmt::format("/{}", spec.name));
      for (auto alias : spec.aliases) names.insert(fmt::format("/{}", alias));
    }
    return std::vector<std::string>(names.begin(), names.end());
  }();
  return list;
}

constexpr const char* kHelpLine = "  Help             /help lists available slash commands";

}  // namespace

std::vector<std::string> suggest_slash_commands(std::string_view input) {
  const std::string query = lower_ascii_without_slashes(input);
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const auto& candidate : candidates()) {
    const std::string name = lower_ascii_without_slashes(candidate);
    std::size_t score;
    if (query.empty()) {
      // With nothing typed the length stands in for the distance, so only names of up to four
      // characters pass, shortest first.
      score = support::text::char_count(name);
    } else {
      score = commands::levenshtein_distance(query, name);
      // A prefix in either direction is spared the extra point: at distance 1, "hel" scores 1
      // against "help" while "halp" scores 2. Other names therefore need a distance of 3 or less
      // to pass the cutoff.
      bool prefix = name.rfind(query, 0) == 0 || query.rfind(name, 0) == 0;
      if (!prefix) score += 1;
    }
    if (score <= 4) scored.emplace_back(score, candidate);
  }
  // Pairs order by score, then by name, so ties come out alphabetically.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) out.push_back(scored[i].second);
  return out;
}

std::optional<std::string> render_suggestion_line(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    if (i) joined += ", ";
    joined += suggestions[i];
  }
  // The padding to 16 puts the names in the same column as "/help" in kHelpLine.
  return fmt::format("  {:<16} {}", "Did you mean", joined);
}

std::optional<std::string> compatibility_note_for(std::string_view name) {
  // Case-sensitive, and the name must come without its slash.
  if (name.size() <= 16 || name.rfind("oh-my-claudecode:", 0) != 0) return std::nullopt;
  return std::string(
      "Compatibility note: `/oh-my-claudecode:` commands belong to that plugin family, which velq does not load; "
      "velq does not yet load plugin slash commands, a status-line feed on standard input, or that family's "
      "session hooks.");
}

std::string format_unknown_slash_command(std::string_view name) {
  std::string out = "Unknown slash command: /" + std::string(name);
  if (auto line = render_suggestion_line(suggest_slash_commands(name))) out += "\n" + *line;
  if (auto note = compatibility_note_for(name)) out += "\n" + *note;
  out += "\n";
  out += kHelpLine;
  return out;
}

bool looks_like_slash_command_token(std::string_view word) {
  std::string_view rest = support::text::trim_start_unicode_ws(word);
  if (rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  rest = support::text::trim_start_unicode_ws(rest);
  std::size_t end = 0;
  while (end < rest.size()) {
    // Steps by whole characters so a multi-byte space ends the word too; bytes that decode to no
    // scalar stay part of it.
    auto decoded = support::text::decode_utf8(rest.substr(end));
    if (decoded.scalar && support::text::is_unicode_whitespace(*decoded.scalar)) break;
    end += decoded.length;
  }
  std::string_view first = rest.substr(0, end);
  if (first.empty()) return false;
  for (const auto& spec : commands::SLASH_COMMAND_SPECS) {
    if (first == spec.name) return true;
    for (auto alias : spec.aliases) {
      if (first == alias) return true;
    }
  }
  return false;
}

bool is_one_slip_from(std::string_view typed, std::string_view name) {
  if (typed.size() < 3 || typed == name) return false;
  if (typed.size() == name.size()) {
    // Needs no bound: equal sizes and unequal text guarantee a differing byte.
    std::size_t i = 0;
    while (typed[i] == name[i]) ++i;
    // "hlep" against "help" differs at 1, the two bytes match crosswise and "p" equals "p". A
    // plain substitution is not a slip.
    return i + 1 < typed.size() && typed[i] == name[i + 1] && typed[i + 1] == name[i] &&
           typed.substr(i + 2) == name.substr(i + 2);
  }
  const std::string_view longer = typed.size() > name.size() ? typed : name;
  const std::string_view shorter = typed.size() > name.size() ? name : typed;
  if (longer.size() != shorter.size() + 1) return false;
  std::size_t i = 0;
  while (i < shorter.size() && longer[i] == shorter[i]) ++i;
  // Skips the extra byte: for "hep" and "help" i is 2, leaving "p" on both sides.
  return longer.substr(i + 1) == shorter.substr(i);
}

std::optional<std::string> slip_suggestion(std::string_view typed, const std::vector<std::string_view>& names) {
  // The first match wins, so the order of names decides between several.
  for (std::string_view name : names)
    if (is_one_slip_from(typed, name)) return std::string(name);
  return std::nullopt;
}

}  // namespace velq::cli::args
