/*
 * Keeps one progress callback per thread: a notification reaches the callback set on the emitting
 * thread, or is dropped when that thread has none.
 */
#include "runtime/mcp/progress.h"

#include <utility>

namespace runtime::mcp_server_manager {

namespace {
thread_local McpProgressCallback t_progress_callback;
}

void set_mcp_progress_callback(McpProgressCallback callback) { t_progress_callback = std::move(callback); }

void clear_mcp_progress_callback() { t_progress_callback = nullptr; }

void emit_mcp_progress(McpProgressNotification notification) {
  if (t_progress_callback) t_progress_callback(std::move(notification));
}

}  // namespace runtime::mcp_server_manager
