/*
 * Answers the argument text of /skills with a list, a usage report or an installation, and turns
 * text that names a skill into something the model can be sent. For reports, route_skills_args
 * picks one of three request types, and the text and JSON handlers each carry it out and hand the
 * result to a matching renderer. For invocations, the text is first classified, then checked
 * against the skill folders, and may then be expanded into the skill file's prompt. The two paths
 * recognise the same listing words separately, so those words have to stay in step. Nothing is
 * cached here: each call looks at the folders again.
 */
#include "commands/skills_command.h"

#include <array>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_text.h"
#include "commands/slash_command_help.h"
#include "support/text.h"
#include "support/text_cells.h"

namespace commands {

namespace fs = std::filesystem;
namespace text = support::text;

namespace {

// Shared by the text usage, the JSON usage and the unknown-skill error, so a change shows in all
// three.
constexpr std::string_view kUsage = "/skills [list|install <path>|help|<skill> [args]]";
constexpr std::string_view kDirectCli = "velq skills [list|install <path>|help|<skill> [args]]";
constexpr std::string_view kInvoke = "/skills help overview -> $help overview";
constexpr std::string_view kInstallRoot = "$VELLOQ_CONFIG_HOME/skills or ~/.orvane/velloq/skills";
// Display text only: the folders searched come from discover_skill_roots_with_plugins, so a folder
// added there has to be added here by hand. The size must match the entries, because a larger one
// would leave empty strings that print as blank sources.
constexpr std::array<std::string_view, 11> kSources = {
    ".orvane/velloq/skills",   ".omc/skills",      ".agents/skills",
    ".codex/skills",           ".claude/skills",   "~/.orvane/velloq/skills",
    "~/.omc/skills",           "~/.claude/skills/omc-learned", "~/.codex/skills",
    "~/.claude/skills",        "legacy /commands",
};

// What the argument text of /skills asks for.
struct ListRequest {};
// No value means the usage was asked for; a value is shown back in the "Unexpected" row.
struct UsageRequest {
  std::optional<std::string> unexpected;
};
// The trimmed text after "install ", with inner spaces kept, so a path with spaces needs no
// quotes.
struct InstallRequest {
  std::string source;
};
using SkillsRequest = std::variant<ListRequest, UsageRequest, InstallRequest>;

// Skill names are not run from here: "review src" ends in the last return as a usage report with
// "review src" as the unexpected text. Invocations go through
// resolve_skill_invocation_with_plugins instead.
SkillsRequest route_skills_args(const std::optional<std::string>& args) {
  std::string_view trimmed = args ? text::trim_unicode_ws(*args) : std::string_view{};
  if (!trimmed.empty()) {
    // An empty path is a plain request for help. Otherwise the topic is reported as unexpected,
    // with its words joined by spaces, except that a topic starting with "install" is cut down to
    // that one word.
    if (auto path = help_path_from_args(trimmed)) {
      if (path->empty()) return UsageRequest{};
      if (path->front() == "install") return UsageRequest{"install"};
      return UsageRequest{fmt::format("{}", fmt::join(*path, " "))};
    }
  }
  // Absent, blank and "list" all mean the list, so a bare /skills shows the skills and not the
  // usage.
  if (trimmed.empty() || trimmed == "list") return ListRequest{};
  if (trimmed == "help" || trimmed == "-h" || trimmed == "--help") return UsageRequest{};
  if (trimmed == "install") return UsageRequest{"install"};
  // The space is part of the prefix, so "installer" is not taken for an installation. The 8 is the
  // length of "install ", and "install   ./my-skill" gives "./my-skill" once the extra spaces are
  // trimmed.
  if (trimmed.starts_with("install ")) {
    std::string_view source = text::trim_unicode_ws(trimmed.substr(8));
    if (source.empty()) return UsageRequest{"install"};
    return InstallRequest{std::string(source)};
  }
  return UsageRequest{std::string(trimmed)};
}

// The order of the roots decides which of two equal names is active, so the roots are passed on as
// found. An error from any root fails the whole load.
SkillIoResult<std::vector<SkillSummary>> discover_and_load(const fs::path& cwd, SkillPlugins plugins) {
  std::vector<SkillRoot> roots = discover_skill_roots_with_plugins(cwd, plugins);
  return load_skills_from_roots(roots);
}

// Joins the parts that are present with middle dots, for example "  review · Checks a change ·
// legacy /commands". A missing description or label leaves no empty slot.
std::string skill_line(const SkillSummary& skill) {
  std::string parts = skill.name;
  if (skill.description) parts += fmt::format(" \u00b7 {}", *skill.description);
  if (auto label = skill_origin_detail_label(skill.origin)) parts += fmt::format(" \u00b7 {}", *label);
  // The label names the source of the entry that won the name, not the source of this one.
  if (skill.shadowed_by) {
    return fmt::format("  (shadowed by {}) {}", definition_source_label(*skill.shadowed_by), parts);
  }
  return "  " + parts;
}

// A first word made only of letters and digits of any script, "-" and "_".
bool is_plain_skill_word(std::string_view word) {
  if (word.empty()) return false;
  while (!word.empty()) {
    text::Utf8Decoded decoded = text::decode_utf8(word);
    word.remove_prefix(decoded.length);
    // Bytes that do not decode as UTF-8 make the word not plain, so such a line stays an ordinary
    // prompt.
    if (!decoded.scalar) return false;
    const char32_t c = *decoded.scalar;
    if (c == '-' || c == '_' || text::is_unicode_alphanumeric(c)) continue;
    return false;
  }
  return true;
}

}  // namespace

// No value means "not an invocation", which callers treat as a normal answer and not as an error.
// No folder is looked at here, so the skill named in the result may not exist.
std::optional<std::string> classify_skills_slash_command(const std::optional<std::string>& args) {
  if (!args) return std::nullopt;
  std::string_view text = support::text::trim_unicode_ws(*args);
  // These words have to match the ones route_skills_args handles. Apart from "install ", they
  // count only as the whole text: "list" is the listing, while "list all" becomes "$list all" and
  // invokes a skill called "list".
  if (text.empty() || text == "-h" || text == "--help" || text == "list" || text == "help" || text == "install" ||
      text.rfind("install ", 0) == 0) {
    return std::nullopt;
  }
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  // "/review src" and "review src" both become "$review src". Text made only of slashes leaves a
  // bare "$", which the callers below handle as an invocation without a word.
  return "$" + std::string(text);
}

std::string render_skills_usage(const std::optional<std::string>& unexpected) {
  std::vector<std::string> lines = {
      "Skills",
      detail::report_row("Usage", kUsage),
      detail::report_row("Alias", "/skill"),
      detail::report_row("Direct CLI", kDirectCli),
      detail::report_row("Invoke", kInvoke),
      detail::report_row("Install root", kInstallRoot),
  };
  // The sources wrap under their label, so the report fits 80 columns.
  bool first = true;
  // Only the first piece carries the label; the others get an empty one so that they line up
  // beneath it.
  for (const std::string& piece : support::text::wrap_at_spaces(fmt::format("{}", fmt::join(kSources, ", ")), 61)) {
    lines.push_back(detail::report_row(first ? "Sources" : "", piece));
    first = false;
  }
  if (unexpected) lines.push_back(detail::report_row("Unexpected", *unexpected));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Holds the same facts as the text usage, with the sources as an array. Its last element is a
// sentence and not a folder, so a reader of the JSON cannot treat every element as a path.
nlohmann::json render_skills_usage_json(const std::optional<std::string>& unexpected) {
  nlohmann::json sources = nlohmann::json::array();
  for (std::string_view source : kSources) sources.push_back(std::string(source));
  sources.push_back("legacy fallback dirs still load automatically");
  nlohmann::json usage = {
      {"slash_command", std::string(kUsage)},
      {"aliases", nlohmann::json::array({"/skill"})},
      {"direct_cli", std::string(kDirectCli)},
      {"invoke", std::string(kInvoke)},
      {"install_root", std::string(kInstallRoot)},
      {"sources", std::move(sources)},
  };
  nlohmann::json out = {{"kind", "skills"}, {"action", "help"}, {"usage", std::move(usage)}};
  // The key is present in both cases, with null when nothing was unexpected, so readers need not
  // test for it.
  if (unexpected) {
    out["unexpected"] = *unexpected;
  } else {
    out["unexpected"] = nullptr;
  }
  return out;
}

// Groups appear in the fixed order of the loop below, and within a group the skills keep the order
// they came in.
std::string render_skills_report(std::span<const SkillSummary> skills) {
  if (skills.empty()) return "No skills found.";
  std::size_t active = 0;
  // The header counts active skills, while the groups also print the shadowed ones: with five
  // entries of which three are active, it says "3 available skills" above five lines.
  for (const SkillSummary& skill : skills) active += skill.active() ? 1 : 0;
  std::string out = fmt::format("Skills\n  {} available skills\n\n", active);
  // A source whose group is missing from this list would be counted above but not printed, so a
  // new report group has to be added here too.
  for (DefinitionReportGroup group : {DefinitionReportGroup::ProjectRoots, DefinitionReportGroup::UserConfigRoots,
                                      DefinitionReportGroup::UserHomeRoots, DefinitionReportGroup::PluginRoots}) {
    bool any = false;
    for (const SkillSummary& skill : skills) {
      if (definition_source_report_group(skill.source) != group) continue;
      // The heading waits for the first match, so a group without skills leaves no heading and no
      // blank line.
      if (!any) {
        out += fmt::format("{}:\n", definition_report_group_heading(group));
        any = true;
      }
      out += skill_line(skill) + "\n";
    }
    if (any) out += "\n";
  }
  // Drops the newline and the blank line that the last group leaves behind.
  return std::string(text::trim_end_unicode_ws(out));
}

// An empty input gives an empty array and zero counts, where the text report gives a sentence. At
// most one is added to "active" per skill, so the subtraction for "shadowed" cannot wrap below
// zero.
nlohmann::json render_skills_report_json(std::span<const SkillSummary> skills) {
  std::size_t active = 0;
  nlohmann::json list = nlohmann::json::array();
  for (const SkillSummary& skill : skills) {
    active += skill.active() ? 1 : 0;
    list.push_back(skill_summary_json(skill));
  }
  return {
      {"kind", "skills"},
      {"action", "list"},
      {"summary", {{"total", skills.size()}, {"active", active}, {"shadowed", skills.size() - active}}},
      {"skills", std::move(list)},
  };
}

std::string render_skill_install_report(const InstalledSkill& skill) {
  std::vector<std::string> lines = {
      "Skills",
      detail::report_row("Result", fmt::format("installed {}", skill.invocation_name)),
      detail::report_row("Invoke as", fmt::format("${}", skill.invocation_name)),
  };
  // The text report leaves this row out when there is no display name; the JSON report writes null
  // instead.
  if (skill.display_name) lines.push_back(detail::report_row("Display name", *skill.display_name));
  lines.push_back(detail::report_row("Source", detail::path_display(skill.source)));
  lines.push_back(detail::report_row("Registry", detail::path_display(skill.registry_root)));
  lines.push_back(detail::report_row("Installed path", detail::path_display(skill.installed_path)));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

nlohmann::json render_skill_install_report_json(const InstalledSkill& skill) {
  nlohmann::json out = {
      {"kind", "skills"},
      {"action", "install"},
      {"result", "installed"},
      {"invocation_name", skill.invocation_name},
      {"invoke_as", "$" + skill.invocation_name},
      {"source", detail::path_display(skill.source)},
      {"registry_root", detail::path_display(skill.registry_root)},
      {"installed_path", detail::path_display(skill.installed_path)},
  };
  if (skill.display_name) {
    out["display_name"] = *skill.display_name;
  } else {
    out["display_name"] = nullptr;
  }
  return out;
}

// A usage report is a success value even when it names unexpected text; the error side carries
// only failures of the installation or of loading the skills.
SkillIoResult<std::string> handle_skills_slash_command_with_plugins(const std::optional<std::string>& args,
                                                                    const fs::path& cwd, SkillPlugins plugins) {
  SkillsRequest request = route_skills_args(args);
  if (auto* usage = std::get_if<UsageRequest>(&request)) return render_skills_usage(usage->unexpected);
  if (auto* install = std::get_if<InstallRequest>(&request)) {
    auto installed = install_skill(install->source, cwd);
    if (!installed) return std::unexpected(std::move(installed.error()));
    return render_skill_install_report(*installed);
  }
  // Only ListRequest is left at this point. A new alternative in SkillsRequest would fall through
  // to the list unless it gets its own branch above.
  auto skills = discover_and_load(cwd, plugins);
  if (!skills) return std::unexpected(std::move(skills.error()));
  return render_skills_report(*skills);
}

// Must branch just as the text handler does, so that both formats carry out the same action for
// the same arguments. Failures come back as a SkillIoError and not as JSON.
SkillIoResult<nlohmann::json> handle_skills_slash_command_json_with_plugins(const std::optional<std::string>& args,
                                                                            const fs::path& cwd,
                                                                            SkillPlugins plugins) {
  SkillsRequest request = route_skills_args(args);
  if (auto* usage = std::get_if<UsageRequest>(&request)) return render_skills_usage_json(usage->unexpected);
  if (auto* install = std::get_if<InstallRequest>(&request)) {
    auto installed = install_skill(install->source, cwd);
    if (!installed) return std::unexpected(std::move(installed.error()));
    return render_skill_install_report_json(*installed);
  }
  auto skills = discover_and_load(cwd, plugins);
  if (!skills) return std::unexpected(std::move(skills.error()));
  return render_skills_report_json(*skills);
}

namespace {

// The skill an invocation names: its first word without leading "$".
std::optional<std::string_view> invoked_skill_word(std::string_view invocation) {
  while (!invocation.empty() && invocation.front() == '$') invocation.remove_prefix(1);
  // The returned word points into the caller's text, so that string must outlive it. "$$review
  // src" gives "review", and "$" alone gives none.
  std::vector<std::string_view> words = detail::split_unicode_whitespace(invocation);
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The text after a leading "---" block (none: all of it).
std::string_view skill_body(std::string_view text) {
  std::string_view rest = text;
  auto line_end = rest.find('\n');
  // The block counts only when the very first line is "---"; trimming lets trailing spaces or a
  // "\r" pass. A "---" further down in ordinary text is left alone.
  if (support::text::trim_unicode_ws(rest.substr(0, line_end)) != "---") return text;
  while (line_end != std::string_view::npos) {
    rest.remove_prefix(line_end + 1);
    line_end = rest.find('\n');
    // For "---\nname: a\n---\nDo it" the result is "Do it". When the closing line ends the file
    // without a newline, there is nothing after it and the body is empty.
    if (support::text::trim_unicode_ws(rest.substr(0, line_end)) == "---")
      return line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
  }
  return text;  // no closing line: the whole file is the prompt
}

// What the model is sent for "$name args": the skill's own text, with the
// arguments where it asks for them ($ARGUMENTS), else after it.
std::string skill_prompt(std::string_view body, std::string_view arguments) {
  std::string prompt(support::text::trim_unicode_ws(body));
  constexpr std::string_view kPlaceholder = "$ARGUMENTS";
  // Every placeholder is replaced: "Check $ARGUMENTS now" with "src" becomes "Check src now".
  // Empty arguments simply remove the placeholder.
  if (prompt.find(kPlaceholder) != std::string::npos) {
    std::string out;
    for (std::size_t at = 0;;) {
      const std::size_t next = prompt.find(kPlaceholder, at);
      out.append(prompt, at, next == std::string::npos ? std::string::npos : next - at);
      if (next == std::string::npos) break;
      out += arguments;
      // The search goes on in the original prompt, past the placeholder. Arguments that themselves
      // contain "$ARGUMENTS" are therefore copied as they are and cannot make the loop run on.
      at = next + kPlaceholder.size();
    }
    return out;
  }
  // Without a placeholder the arguments would be lost, so they follow the text after a blank line.
  // With no arguments the text is sent alone.
  if (!arguments.empty()) prompt += fmt::format("\n\nArguments: {}", arguments);
  return prompt;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> expand_skill_invocation_with_plugins(
    const fs::path& cwd, const std::optional<std::string>& args, SkillPlugins plugins) {
  // An unknown skill's error text and the "no invocation" answer both pass through unchanged; only
  // a checked invocation is expanded.
  auto invocation = resolve_skill_invocation_with_plugins(cwd, args, plugins);
  if (!invocation || !*invocation) return invocation;
  const auto word = invoked_skill_word(**invocation);
  if (!word) return invocation;
  // The check above does not hand back the path, so it is looked up a second time. If the file has
  // gone in between, the unexpanded "$name args" text is returned and not an error.
  auto file = resolve_skill_path_with_plugins(cwd, *word, plugins);
  if (!file) return invocation;
  auto text = detail::read_utf8_file(*file);
  if (!text) return std::unexpected(fmt::format("cannot read skill {}: {}", *word, text.error().message));
  std::string_view rest = **invocation;
  while (!rest.empty() && rest.front() == '$') rest.remove_prefix(1);
  // Cuts the skill's name off the front, counted in bytes: "$review src/a" has lost its "$", the 6
  // bytes of "review" go next, and trimming leaves "src/a". std::min keeps the start within the
  // string, since substr throws past its end.
  rest = support::text::trim_unicode_ws(rest.substr(std::min(rest.size(), word->size())));
  return std::optional<std::string>(skill_prompt(skill_body(*text), rest));
}

std::expected<std::optional<std::string>, std::string> resolve_skill_invocation_with_plugins(
    const fs::path& cwd, const std::optional<std::string>& args, SkillPlugins plugins) {
  std::optional<std::string> invocation = classify_skills_slash_command(args);
  // The empty optional inside a successful result tells the caller to handle the text as a list,
  // usage or install request.
  if (!invocation) return std::optional<std::string>{};
  const auto skill_word = invoked_skill_word(*invocation);
  if (!skill_word) return invocation;
  const std::string_view word = *skill_word;
  auto found = resolve_skill_path_with_plugins(cwd, word, plugins);
  // Only whether the lookup succeeds matters here; expand_skill_invocation_with_plugins fetches
  // the path itself.
  if (found) return invocation;

  std::string message = fmt::format("Unknown skill: {} ({})", word, found.error().message);
  // If the listing fails as well, its error is dropped and the message goes out without names, so
  // the first failure is still the one reported.
  if (auto skills = discover_and_load(cwd, plugins)) {
    std::vector<std::string_view> names;
    for (const SkillSummary& skill : *skills) {
      // A shadowed entry shares its name with an active one, so listing it would repeat the name.
      if (skill.active()) names.push_back(skill.name);
    }
    if (!names.empty()) message += fmt::format("\n  Available skills: {}", fmt::join(names, ", "));
  }
  message += fmt::format("\n  Usage: {}", kUsage);
  return std::unexpected(std::move(message));
}

std::optional<std::string> try_resolve_bare_skill_prompt_with_plugins(const fs::path& cwd, std::string_view line,
                                                                      SkillPlugins plugins) {
  std::vector<std::string_view> words = detail::split_unicode_whitespace(line);
  if (words.empty()) return std::nullopt;
  const std::string_view first = words.front();
  // "review src" can go on to the lookup, while "fix: typo" stops at the colon. Most punctuation
  // in a first word thus ends the check before any folder is read.
  if (first.starts_with("/") || !is_plain_skill_word(first)) return std::nullopt;
  // Every plain prompt passes here before its turn: only look the word up,
  // without listing the skills an unknown name's error would show.
  std::optional<std::string> invocation = classify_skills_slash_command(std::string(line));
  // A line that is just "help" or "list", or that starts with "install ", stays an ordinary prompt
  // even if a skill has that name.
  if (!invocation) return std::nullopt;
  const auto word = invoked_skill_word(*invocation);
  // Any failure counts, an unreadable folder as much as an unknown name, so that a plain prompt is
  // sent as typed and not held up by an error.
  if (word && !resolve_skill_path_with_plugins(cwd, *word, plugins)) return std::nullopt;
  return invocation;
}

}  // namespace commands
