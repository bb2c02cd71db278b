/*
 * Turns the rows of SLASH_COMMAND_SPECS into text and ranks them against a typed name. The detail
 * block, the grouped help and the plain list share row_usage, so a command's usage reads the same
 * in each. Suggestions take a separate path: the input is trimmed, stripped of leading slashes and
 * lowercased, then scored against names and aliases, and the rows kept are sorted before the limit
 * cuts them. Nothing is stored between calls, so they may come in any order.
 */
#include "commands/slash_command_help.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "commands/command_text.h"
#include "support/text.h"

namespace commands {
namespace {

// Default padding width, and also the threshold below which an overlong usage moves to a row of
// its own.
constexpr std::size_t kUsageColumn = 66;

std::string row_usage(const SlashCommandSpec& spec) {
  std::string usage = fmt::format("/{}", spec.name);
  if (spec.argument_hint) {
    usage += ' ';
    usage += *spec.argument_hint;
  }
  return usage;
}

// Gives an empty string for no names, so callers test for aliases before adding a label.
std::string slash_joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '/';
    out += names[i];
  }
  return out;
}

// The defaulted comparison goes by declaration order: rank decides first and distance only breaks
// ties, so the two fields must not be swapped. Lower is better.
struct Score {
  int rank;
  std::size_t distance;
  auto operator<=>(const Score&) const = default;
};

// Rank 0 means one text is a prefix of the other, 1 that one contains the other, 2 neither. Only
// the candidate is lowercased here; `query` must arrive in lower case. For "status", the query
// "stat" scores {0, 2} and "stauts" scores {2, 2}.
Score score_candidate(std::string_view candidate, std::string_view query) {
  const std::string lowered = support::text::to_ascii_lower(candidate);
  const std::string_view c = lowered;
  int rank = 2;
  if (c.starts_with(query) || query.starts_with(c)) {
    rank = 0;
  } else if (c.find(query) != std::string_view::npos ||
             query.find(c) != std::string_view::npos) {
    rank = 1;
  }
  return {rank, levenshtein_distance(c, query)};
}

}  // namespace

std::vector<std::string> suggest_slash_commands(std::string_view input, std::size_t limit) {
  std::string_view text = support::text::trim_unicode_ws(input);
  while (text.starts_with('/')) text.remove_prefix(1);
  // An empty query is a prefix of every name and would give each row rank 0, so it has to stop
  // here.
  if (text.empty() || limit == 0) return {};
  const std::string query = support::text::to_ascii_lower(text);

  struct Kept {
    Score score;
    const SlashCommandSpec* spec;
  };
  std::vector<Kept> kept;
  for (const SlashCommandSpec& spec : SLASH_COMMAND_SPECS) {
    Score best = score_candidate(spec.name, query);
    // A row counts once, with the best score among its name and aliases.
    for (std::string_view alias : spec.aliases) {
      best = std::min(best, score_candidate(alias, query));
    }
    // Without a prefix or substring match, up to two edits are tolerated, so "stauts" still finds
    // "status".
    if (best.rank <= 1 || best.distance <= 2) kept.push_back({best, &spec});
  }
  // Stable, so rows that tie on everything (the two undo rows) keep row order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    // Equal scores put the shorter name first, then go by the name itself.
    return std::forward_as_tuple(a.score, a.spec->name.size(), a.spec->name) <
           std::forward_as_tuple(b.score, b.spec->name.size(), b.spec->name);
  });

  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) {
    out.push_back(fmt::format("/{}", kept[i].spec->name));
  }
  return out;
}

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const std::u32string x = detail::decode_chars(a);
  const std::u32string y = detail::decode_chars(b);
  if (x.empty()) return y.size();
  if (y.empty()) return x.size();

  // Two rows stand in for the full table: `previous` holds the distances from the first i - 1
  // characters of x to each prefix of y, `current` those from the first i.
  std::vector<std::size_t> previous(y.size() + 1);
  std::vector<std::size_t> current(y.size() + 1);
  // Reaching j characters from an empty prefix takes j insertions.
  for (std::size_t j = 0; j <= y.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  // The swap after each round leaves the finished row in `previous`, not in `current`.
  return previous[y.size()];
}

std::optional<std::string> render_slash_command_help_detail(std::string_view name) {
  const auto matches = [name](const SlashCommandSpec& spec) {
    if (support::text::eq_ignore_ascii_case(spec.name, name)) return true;
    return std::any_of(spec.aliases.begin(), spec.aliases.end(), [name](std::string_view alias) {
      return support::text::eq_ignore_ascii_case(alias, name);
    });
  };
  const auto it = std::find_if(SLASH_COMMAND_SPECS.begin(), SLASH_COMMAND_SPECS.end(), matches);
  if (it == SLASH_COMMAND_SPECS.end()) return std::nullopt;
  const SlashCommandSpec& spec = *it;

  std::string block = fmt::format("/{}\n  Summary          {}\n  Usage            {}\n"
                                  "  Category         {}",
                                  spec.name, spec.summary, row_usage(spec),
                                  slash_command_category(spec.name));
  if (!spec.aliases.empty()) {
    block += "\n  Aliases          ";
    block += slash_joined(spec.aliases);
  }
  if (spec.resume_supported()) block += "\n  Resume           Supported with --resume SESSION.jsonl";
  return block;
}

std::string format_slash_command_help_line(const SlashCommandSpec& spec) {
  return format_slash_command_help_line(spec, kUsageColumn);
}

std::string format_slash_command_help_line(const SlashCommandSpec& spec, std::size_t usage_column) {
  const std::string usage = row_usage(spec);
  // The summary moves to a second row only for columns narrower than the default; at 66 or more a
  // long usage just pushes it right. With column 20, a 25-byte usage gets its own row and the
  // summary starts after 23 spaces, in line with the shorter rows.
  std::string line = usage.size() > usage_column && usage_column < kUsageColumn
                         ? fmt::format("  {}\n  {:<{}} {}", usage, "", usage_column, spec.summary)
                         : fmt::format("  {:<{}} {}", usage, usage_column, spec.summary);
  if (!spec.aliases.empty()) line += fmt::format(" (aliases: {})", slash_joined(spec.aliases));
  if (spec.resume_supported()) line += " [resume]";
  return line;
}

std::string render_slash_command_help_filtered(std::span<const std::string_view> excluded) {
  return render_slash_command_help_filtered(excluded, kUsageColumn);
}

std::string render_slash_command_help_filtered(std::span<const std::string_view> excluded, std::size_t usage_column) {
  std::vector<std::string> lines{
      "Slash commands",
      "  Start here        /status, /diff, /agents, /skills, /commit",
      "  [resume]          also works with --resume SESSION.jsonl",
      "",
  };
  // Rows appear only under a category that equals one of these strings, so a new category must be
  // added here or its rows drop out of the help.
  for (std::string_view category : {"Session", "Tools", "Config", "Debug"}) {
    lines.emplace_back(category);
    for (const SlashCommandSpec& spec : SLASH_COMMAND_SPECS) {
      if (slash_command_category(spec.name) != category) continue;
      if (std::find(excluded.begin(), excluded.end(), spec.name) != excluded.end()) continue;
      // A command the table holds twice (live and resumed) is listed once,
      // by the row that also works with --resume.
      const bool listed_elsewhere =
          std::any_of(SLASH_COMMAND_SPECS.begin(), SLASH_COMMAND_SPECS.end(), [&](const SlashCommandSpec& other) {
            // Of rows sharing a name exactly one survives: resume support wins, and between equals
            // the earlier address, meaning the earlier row. Without the address test, two equal
            // rows would each hide the other.
            return &other != &spec && other.name == spec.name && other.resume_supported() >= spec.resume_supported() &&
                   (other.resume_supported() != spec.resume_supported() || &other < &spec);
          });
      if (listed_elsewhere) continue;
      lines.push_back(format_slash_command_help_line(spec, usage_column));
    }
    lines.emplace_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string render_slash_command_list(SlashFrontEnd front_end) {
  std::string text = "Slash commands";
  for (const SlashCommandSpec* spec : slash_commands_for(front_end)) {
    text += fmt::format("\n  {:<{}} {}", row_usage(*spec), kUsageColumn, spec->summary);
  }
  return text;
}

// An empty path differs from an absent one: "help" alone gives an empty vector, "install --help
// now" gives {"install"}, and "install now" gives nothing.
std::optional<std::vector<std::string>> help_path_from_args(std::string_view text) {
  std::vector<std::string> path;
  for (std::string_view word : detail::split_unicode_whitespace(text)) {
    if (word == "help" || word == "-h" || word == "--help") return path;
    path.emplace_back(word);
  }
  return std::nullopt;
}

std::string format_optional_keys(std::span<const std::string> keys) {
  if (keys.empty()) return "<none>";
  std::vector<std::string> sorted(keys.begin(), keys.end());
  // Sorts a copy, since the caller's keys are read-only; duplicates stay in the output.
  std::stable_sort(sorted.begin(), sorted.end());
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += sorted[i];
  }
  return out;
}

}  // namespace commands
