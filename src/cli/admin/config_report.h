// Read-only reports about the working directory, as text or JSON: the
// settings files and the merged settings (or one section of them), the
// instruction files the system prompt would include, and the staged and
// unstaged changes of the git work tree (coloured for the terminal).
//
// Text reports are lines joined with "\n" without a trailing line feed.
// Values from files are made safe to print (render/neutralize.h); the JSON
// forms carry them as they are.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velq::cli::help {

// `velq config [SECTION]`. The sections are "env", "hooks", "model" and
// "plugins" (which falls back to "enabledPlugins"); any other name is
// reported inside the result, not as an error. A settings file that cannot
// be read or parsed is the error.
std::expected<std::string, std::string> render_config_report(const std::optional<std::string>& section);
// The same for `directory` (an ACP session's) instead of the start directory.
std::expected<std::string, std::string> render_config_report_for(const std::filesystem::path& directory,
                                                                 const std::optional<std::string>& section);
// "env", "hooks", "model" or "plugins": another name is a wrong command
// line (its report still comes, with exit status 2).
bool is_supported_config_section(std::string_view name);
std::expected<nlohmann::json, std::string> render_config_json(const std::optional<std::string>& section);
std::expected<nlohmann::json, std::string> render_config_json_for(const std::filesystem::path& directory,
                                                                  const std::optional<std::string>& section);

// The instruction files discovered for the current directory.
std::expected<std::string, std::string> render_memory_report();
std::expected<nlohmann::json, std::string> render_memory_json();
std::expected<std::string, std::string> render_memory_report_for(const std::filesystem::path& directory);
std::expected<nlohmann::json, std::string> render_memory_json_for(const std::filesystem::path& directory);

// `velq diff`: the changes of the work tree holding the directory. A
// directory outside a repository (or no git) is the "no git repository"
// result; a failing `git diff` after that is the error.
std::expected<std::string, std::string> render_diff_report();
std::expected<std::string, std::string> render_diff_report_for(const std::filesystem::path& dir);
std::expected<nlohmann::json, std::string> render_diff_json_for(const std::filesystem::path& dir);

// `git <args>` in `dir`: standard output, or "git {args} failed: {stderr}".
std::expected<std::string, std::string> run_git_diff_command_in(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& args);

// Bold file headers, cyan hunk headers, green additions and red removals.
std::string colorize_unified_diff(std::string_view diff);

}  // namespace velq::cli::help
