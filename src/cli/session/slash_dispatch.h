// The REPL's slash-command dispatch: one parsed command carried out on the
// live session through the handler files, and the completion list offered
// at the prompt.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "cli/session/session_controller.h"
#include "cli/session/command_context.h"
#include "commands/slash_command.h"

namespace velq {

// A REPL slash command; true when the session changed and should be saved.
// Errors are shown in red by the REPL, which then goes on.
std::expected<bool, std::string> handle_repl_command(SessionController& live, CommandContext& context,
                                                     const commands::SlashCommand& command);

// (candidate, description) pairs in byte order of the candidate.
using CompletionList = std::vector<std::pair<std::string, std::string>>;
// What the completion list is made of.
struct CompletionInputs {
  std::vector<std::string> saved_session_ids;  // newest first
  std::vector<std::string> configured_models;  // velloq.json model names
  std::vector<std::string> capability_ids;     // the model-capabilities table
  std::string model;                           // as stored
  std::string resolved_model;                  // through the configured aliases
  std::string current_session_id;
};
CompletionList completion_list_from(const CompletionInputs& inputs);
// The line editor's completions for the live session; fails only when
// listing the saved sessions fails.
std::expected<CompletionList, std::string> repl_completion_candidates(const SessionController& live);

}  // namespace velq
