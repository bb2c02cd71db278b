// The per-thread MCP progress slot: the tool executor installs a callback
// around a tool run, and the transports hand every "notifications/progress"
// they read while waiting for a reply to the callback of the thread that is
// waiting. Threads whose slot is empty drop the notifications.
#pragma once

#include <functional>

#include "runtime/mcp/jsonrpc.h"

namespace runtime::mcp_server_manager {

using McpProgressCallback = std::function<void(McpProgressNotification)>;

// Replaces (and destroys) the calling thread's callback.
void set_mcp_progress_callback(McpProgressCallback callback);
void clear_mcp_progress_callback();
// Calls this thread's callback once, or drops the notification. The callback
// must not set or clear the slot itself.
void emit_mcp_progress(McpProgressNotification notification);

}  // namespace runtime::mcp_server_manager
