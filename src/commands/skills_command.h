// The /skills command (alias /skill): the skill list, usage and install
// reports in text and JSON, and the checked skill invocation the
// interactive session runs as a turn.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/skills_discovery.h"
#include "commands/skills_install.h"

namespace commands {

// The /skills argument text as a skill invocation: none for absent or empty
// text and for the listing words ("-h", "--help", "list", "help", "install",
// "install ..."); otherwise "$" and the trimmed text without leading "/".
std::optional<std::string> classify_skills_slash_command(const std::optional<std::string>& args);

// The usage report; `unexpected` names the argument text not understood.
std::string render_skills_usage(const std::optional<std::string>& unexpected);
nlohmann::json render_skills_usage_json(const std::optional<std::string>& unexpected);

// The list report: "No skills found." or the skills grouped by source.
std::string render_skills_report(std::span<const SkillSummary> skills);
nlohmann::json render_skills_report_json(std::span<const SkillSummary> skills);

// The report of a finished installation.
std::string render_skill_install_report(const InstalledSkill& skill);
nlohmann::json render_skill_install_report_json(const InstalledSkill& skill);

// /skills with `args` (the text after the command name): the list, the
// usage or an installation. Discovery starts at `cwd` and includes the
// skill folders of the enabled `plugins`.
SkillIoResult<std::string> handle_skills_slash_command_with_plugins(const std::optional<std::string>& args,
                                                                    const std::filesystem::path& cwd,
                                                                    SkillPlugins plugins = {});
SkillIoResult<nlohmann::json> handle_skills_slash_command_json_with_plugins(const std::optional<std::string>& args,
                                                                            const std::filesystem::path& cwd,
                                                                            SkillPlugins plugins = {});

// None when `args` invoke no skill (see classify_skills_slash_command); the
// invocation text ("$name args") when they name a known skill; otherwise
// the error text to show: "Unknown skill: ...", the available skills and
// the usage line.
std::expected<std::optional<std::string>, std::string> resolve_skill_invocation_with_plugins(
    const std::filesystem::path& cwd, const std::optional<std::string>& args, SkillPlugins plugins = {});

// The same, with a known skill's invocation replaced by the prompt the model
// is sent: the skill file's text after its front matter, the arguments in
// place of "$ARGUMENTS" or, without one, after the text ("Arguments: ...").
std::expected<std::optional<std::string>, std::string> expand_skill_invocation_with_plugins(
    const std::filesystem::path& cwd, const std::optional<std::string>& args, SkillPlugins plugins = {});

// A REPL line whose first word is a plain name (letters and digits of any
// script, "-" and "_") naming a known skill: the invocation text to send
// instead of the line. Every other line, and every lookup failure: none.
std::optional<std::string> try_resolve_bare_skill_prompt_with_plugins(const std::filesystem::path& cwd,
                                                                      std::string_view line,
                                                                      SkillPlugins plugins = {});

}  // namespace commands
