#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/args.h"

namespace velq {

// The body of the program: turns the arguments (without the program name)
// into one action and carries it out. The process's exit status (a command
// that reported its own outcome may end with another status than 0), or the
// failure for the top-level report.
cli::CliResult<int> run(const std::vector<std::string>& args);

// Process entry: run and its status, or on failure the top-level report and
// status 1. Nothing below returns otherwise than through here, so the exit
// actions run on every way out.
int main(int argc, char** argv);

// The conversion's dependencies as this build has them.
cli::args::ConversionEnv default_conversion_env();

}  // namespace velq
