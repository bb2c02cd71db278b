#pragma once

// The static catalogue of slash commands: one row per command the interactive
// session, resumed sessions and the command line know by name. Help, detail
// blocks, suggestions, completion and the resume list all read it. It does not
// decide what a typed line means; the parser (slash_command.h) has its own
// fixed set of names.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace commands {

// One row of the table. Every text is a static literal; rows are immutable and
// shared by reference, so nothing owns or frees them.
struct SlashCommandSpec {
  std::string_view name;                      // lower-case, without "/"
  std::span<const std::string_view> aliases;  // further names, without "/"
  std::string_view summary;                   // one line
  std::optional<std::string_view> argument_hint;  // shown after "/name"
  bool resume_supported = false;              // runs on a --resume session
};

inline constexpr std::size_t kSlashCommandSpecCount = 141;

// The rows in their fixed order. Order matters: help lines, the resume list
// and suggestion ties follow it, and name lookups take the first match (the
// name "undo" has two rows). Constant-initialised: safe to read at any time.
extern const std::array<SlashCommandSpec, kSlashCommandSpecCount> SLASH_COMMAND_SPECS;

// The names (without "/") that are recognised but not carried out: never
// offered as completions or listed in help, refused by resumed sessions.
inline constexpr std::size_t kUnimplementedSlashCommandCount = 105;
extern const std::array<std::string_view, kUnimplementedSlashCommandCount> UNIMPLEMENTED_SLASH_COMMANDS;
bool is_unimplemented_slash_command(std::string_view name);

// "Session", "Config", "Debug" or "Tools" for a command name, compared exactly
// (case-sensitive); any other name, unknown or in another case, is "Tools".
std::string_view slash_command_category(std::string_view name);

// The rows whose `resume_supported` is set, in row order. Never null.
std::vector<const SlashCommandSpec*> resume_supported_slash_commands();

}  // namespace commands
