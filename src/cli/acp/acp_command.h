// `velq acp`: the command line's ACP agent over standard input and output;
// `velq acp serve`: the same agent over WebSocket, with the web client.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "cli/acp/acp_delegate.h"

namespace velq::acp {

// Loads the model-capabilities table, builds the delegate and serves one
// connection on descriptors 0 and 1 until its input ends. The error is the
// server's write failure.
std::expected<void, std::string> run_acp_stdio(AcpAgentOptions options, AcpDirectoryRules rules);

// Serves the agent over WebSocket on `host` and `port` until the process
// ends; the error is the listener's (an address that does not resolve or
// does not bind).
std::expected<void, std::string> run_acp_ws(AcpAgentOptions options, AcpDirectoryRules rules, std::string host,
                                            std::uint16_t port);

}  // namespace velq::acp
