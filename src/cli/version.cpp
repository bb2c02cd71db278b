/*
 * Builds the version text by prefixing the build-info version constant with the program name.
 */
#include "cli/version.h"

#include "support/build_info.h"

namespace velq::cli {

std::string version_line() { return std::string("velq ") + support::build_info::kVersion; }

}  // namespace velq::cli
