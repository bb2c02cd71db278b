#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/args.h"

namespace velq {

// The body of the program: turns the arguments (without the program name)
// into one action and carries it out. Success, or the failure's message for
// the top-level report.
std::expected<void, std::string> run(const std::vector<std::string>& args);

// Process entry: run, and on failure the top-level report and status 1.
int main(int argc, char** argv);

// The conversion's dependencies as this build has them.
cli::args::ConversionEnv default_conversion_env();

}  // namespace velq
