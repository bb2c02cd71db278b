// `velq acp`: the command line's ACP agent over standard input and output.
#pragma once

#include <expected>
#include <string>

#include "cli/acp/acp_delegate.h"

namespace velq::acp {

// Loads the model-capabilities table, builds the delegate and serves one
// connection on descriptors 0 and 1 until its input ends. The error is the
// server's write failure.
std::expected<void, std::string> run_acp_stdio(AcpAgentOptions options, AcpDirectoryRules rules);

}  // namespace velq::acp
