#pragma once

// The static catalogue of slash commands: one row per command the interactive
// session, resumed sessions and the command line know by name. Help, detail
// blocks, suggestions, completion and the resume list all read it. It does not
// decide what a typed line means; the parser (slash_command.h) has its own
// fixed set of names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace commands {

// The front ends a command runs in, one bit each: the REPL (both kinds), a
// --resume session's command list, and an ACP session's prompt.
enum SlashFrontEnd : std::uint8_t {
  kSlashRepl = 1,
  kSlashResume = 2,
  kSlashAcp = 4,
};

// One row of the table. Every text is a static literal; rows are immutable and
// shared by reference, so nothing owns or frees them.
struct SlashCommandSpec {
  std::string_view name;                      // lower-case, without "/"
  std::span<const std::string_view> aliases;  // further names, without "/"
  std::string_view summary;                   // one line
  std::optional<std::string_view> argument_hint;  // shown after "/name"
  std::uint8_t front_ends = kSlashRepl;           // SlashFrontEnd bits

  bool runs_in(SlashFrontEnd front_end) const { return (front_ends & front_end) != 0; }
  // Runs on a --resume session.
  bool resume_supported() const { return runs_in(kSlashResume); }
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

// The rows a front end runs (implemented ones only), in row order. Never null.
std::vector<const SlashCommandSpec*> slash_commands_for(SlashFrontEnd front_end);
// The rows whose `resume_supported` is set, in row order. Never null.
std::vector<const SlashCommandSpec*> resume_supported_slash_commands();

}  // namespace commands
