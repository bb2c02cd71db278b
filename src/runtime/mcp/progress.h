// Where the "notifications/progress" of one request go. The caller passes a
// sink with the request (McpWait::progress); the transport hands it every
// progress notification it reads while waiting for that request's reply,
// on the waiting thread. No sink: the notifications are dropped.
#pragma once

#include <functional>

#include "runtime/mcp/records.h"

namespace runtime::mcp_server_manager {

// Called once per notification; must not block for long (the reply waits).
using McpProgressSink = std::function<void(McpProgressNotification)>;

}  // namespace runtime::mcp_server_manager
