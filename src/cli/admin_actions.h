#pragma once

// Actions the dispatcher carries out inline that need no live session:
// the system prompt, login and logout.

#include <expected>
#include <string>

#include "cli/args.h"

namespace velq {

std::expected<void, std::string> print_system_prompt(const cli::args::CliAction::SystemPrompt& action);
std::expected<void, std::string> run_login();
std::expected<void, std::string> run_logout();

}  // namespace velq
