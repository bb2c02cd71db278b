// What a client transport does with a message that arrives while it waits
// for a reply, shared by the stdio, HTTP, SSE and WebSocket connections.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/mcp/progress.h"

namespace runtime::mcp_server_manager {

enum class IncomingKind {
  Response,       // has a non-null "id" and no "method": a reply to some request
  Notification,   // handled here: progress reached the request's sink
  ServerRequest,  // "method" and a non-null "id": `answer` must be sent back
};

struct Incoming {
  IncomingKind kind = IncomingKind::Notification;
  std::string answer;  // compact JSON, for ServerRequest
};

// Progress notifications whose params read go to `progress` (null: dropped);
// other notifications and values that are no object are dropped. A server
// request is answered "ping" -> {} and anything else -> -32601.
Incoming classify_incoming(const nlohmann::json& value, const McpProgressSink* progress);

}  // namespace runtime::mcp_server_manager
