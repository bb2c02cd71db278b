// The agent side of one ACP connection: the method handlers over the
// delegate, shared by the stdio server and the WebSocket server.
//
// Handlers, in the order a message is offered to them:
//   1 "initialize"                 answered on the dispatch loop
//   2 "session/new"                job: new_session, then the registry entry
//   3 "session/prompt"             the prompt turn (prompt_turn.h)
//   4 "session/cancel"             notification: fires the session's signal
//   5 "session/close"              job: close_session, then the entry goes
//   6 "session/list"               job: list_sessions
//   7 "session/set_model"          job: set_model
//   8 "session/load"               job: load_session, then the entry
//   9 "session/setPermissionMode"  label checked first, then job
//  10 anything else                -32601, or no reply to a notification
// A job runs on the connection's blocking pool, holds the delegate lock for
// exactly one operation and answers once. A job that throws is answered
// -32603 with "task {n} panicked with message \"...\"" (or "task {n}
// panicked") as data, except where a method says otherwise; the delegate
// lock is released on unwinding, so the next operation runs normally.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/acp/records.h"
#include "runtime/acp/sdk_delegate.h"
#include "runtime/jsonrpc/connection.h"

namespace runtime::acp_sdk_server {

using jsonrpc::Connection;
using jsonrpc::ConnectionOptions;

// {"velloq": {"imageCapability": {...}}}, the "_meta" of the initialize
// answer.
nlohmann::json initialize_meta();
// The one ACP protocol version velq speaks.
inline constexpr std::uint16_t kAcpProtocolVersion = 1;
// The whole initialize answer. Whatever version the client names, the answer
// carries kAcpProtocolVersion: an agent answers a version it speaks, the
// latest one when it does not speak the client's, and lets the client decide.
nlohmann::json initialize_response(std::string_view agent_version);

// The client's stdio servers by name (a later entry of a name wins), scope
// Local, started in `cwd` as sent. Each HTTP or SSE entry is skipped with a
// line on standard error.
ScopedMcpServers acp_mcp_servers_to_scoped(const std::vector<McpServer>& servers, const std::string& cwd);

// Registers the handlers on `connection`, each holding its copies of the
// delegate and the registry.
void register_acp_handlers(Connection& connection, const SdkAcpConfig& config, const SharedDelegate& delegate,
                           const AbortRegistry& registry);

// A push-mode connection (Connection::handle_message, then finish) for a
// transport that frames its own messages: one of several WebSocket
// connections. Sessions outlive it, so a job still running after its input
// ended is left to finish, never cancelled.
std::unique_ptr<Connection> open_acp_connection(jsonrpc::ByteSink& output, const SdkAcpConfig& config,
                                                const SharedDelegate& delegate, const AbortRegistry& registry,
                                                ConnectionOptions options = {});

}  // namespace runtime::acp_sdk_server
