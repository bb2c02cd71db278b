/*
 * Covers the help given for mistyped slash commands and the handling of a slash command passed as
 * the first command-line argument. Candidates from `suggest_slash_commands` are rendered into a
 * line, and that line ends up inside the error that `parse_args` returns for an unknown command.
 * Known commands become an action, a prompt or an interactive-only error.
 */
#include "cli/suggest.h"

#include <gtest/gtest.h>

#include "cli/app.h"

namespace velq::cli::args {
namespace {

using Names = std::vector<std::string>;

TEST(Suggest, RankedCandidates) {
  // The order is part of the contract: callers print the list as it comes, and the unknown-command
  // message below shows the same three names.
  EXPECT_EQ(suggest_slash_commands("stauts"), (Names{"/stats", "/status", "/auth"}));
  EXPECT_EQ(suggest_slash_commands("Status").front(), "/status");
  EXPECT_EQ(suggest_slash_commands("zzzzzzzz"), Names{});
  EXPECT_EQ(suggest_slash_commands("hep").front(), "/help");
  Names skils = suggest_slash_commands("skils");
  ASSERT_GE(skils.size(), 2u);
  EXPECT_EQ(skils[0], "/skill");
  EXPECT_EQ(skils[1], "/skills");
}

TEST(Suggest, LineAndUnknownMessage) {
  EXPECT_FALSE(render_suggestion_line({}).has_value());
  std::string line = *render_suggestion_line({"/help", "/hooks"});
  EXPECT_EQ(line, "  Did you mean     /help, /hooks");
  // `find` counts from 0: two spaces, twelve characters of "Did you mean" and five spaces put the
  // first name at index 19.
  EXPECT_EQ(line.find("/help"), 19u);  // column 20, as the help line
  std::string message = format_unknown_slash_command("zzzzzzzz");
  EXPECT_EQ(message, "Unknown slash command: /zzzzzzzz\n  Help             /help lists available slash commands");
  EXPECT_TRUE(compatibility_note_for("oh-my-claudecode:").has_value());
  EXPECT_FALSE(compatibility_note_for("oh-my-claudecod").has_value());
  EXPECT_NE(format_unknown_slash_command("oh-my-claudecode:autopilot").find("Compatibility note: "),
            std::string::npos);
}

TEST(Suggest, SlashCommandTokens) {
  EXPECT_TRUE(looks_like_slash_command_token("/export"));
  EXPECT_TRUE(looks_like_slash_command_token("  /status now"));
  // A second slash makes it a path, not a command. Leading blanks and later words, as in "
  // /status now", do not matter.
  EXPECT_FALSE(looks_like_slash_command_token("/tmp/out.md"));
  EXPECT_FALSE(looks_like_slash_command_token("/Export"));
  EXPECT_FALSE(looks_like_slash_command_token("/"));
  EXPECT_FALSE(looks_like_slash_command_token("status"));
}

TEST(SlashRoad, FirstArgumentSlashCommands) {
  ConversionEnv env = velq::default_conversion_env();
  // A fixed answer keeps the prompt's permission mode below independent of the machine's own
  // configuration.
  env.default_permission_mode = [] { return PermissionMode::ReadOnly; };
  auto action = [&](std::vector<std::string> args) { return parse_args(args, env); };
  EXPECT_TRUE(std::holds_alternative<CliAction::Help>(std::get<CliAction>(action({"/help"})->value).value));
  auto mcp = std::get<CliAction::Mcp>(std::get<CliAction>(action({"/mcp", "show", "foo"})->value).value);
  // The words after the command are joined with a space into one string.
  EXPECT_EQ(mcp.args, std::optional<std::string>("show foo"));
  EXPECT_EQ(action({"/status"}).error().message(),
            "slash command /status is interactive-only. Start `velq` and run it there, or use `velq --resume "
            "SESSION.jsonl /status` when the command supports resume.");
  std::string unknown = action({"/stauts"}).error().message();
  EXPECT_EQ(unknown,
            "unknown slash command outside the REPL: /stauts\n  Did you mean     /stats, /status, /auth\nRun `velq "
            "--help` for CLI usage, or start `velq` and use /help.");
  auto skill = std::get<CliAction::Prompt>(std::get<CliAction>(action({"/skills", "review"})->value).value);
  // The word after `/skills` decides: "review" becomes a prompt that invokes the skill, while
  // "list" further down stays a Skills action.
  EXPECT_EQ(skill.prompt, "$review");
  EXPECT_EQ(skill.model, "claude-opus-4-6");
  EXPECT_EQ(skill.permission_mode, PermissionMode::ReadOnly);
  auto list = std::get<CliAction::Skills>(std::get<CliAction>(action({"/skills", "list"})->value).value);
  EXPECT_EQ(list.args, std::optional<std::string>("list"));
}

}  // namespace
}  // namespace velq::cli::args
