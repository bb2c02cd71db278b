// The SSE MCP connection: one long-lived GET carries the server's event
// stream, whose first event ("endpoint") names the same-origin URL every
// request is POSTed to; replies and notifications come back as events.
//
// A reader thread feeds the stream's events into a channel of 64 and sets
// the closed flag when the stream ends; shutdown closes the channel, aborts
// the GET and joins the thread, which the abort ends at once.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/mcp/connection.h"
#include "runtime/mcp/remote_headers.h"
#include "runtime/mcp/sse_parser.h"
#include "support/abort_signal.h"
#include "support/channel.h"
#include "support/http_client.h"
#include "support/url.h"

namespace runtime::mcp_sse {

using namespace mcp_server_manager;  // NOLINT: the connection vocabulary

inline constexpr std::size_t kEventQueue = 64;

// "MCP SSE HTTP error: TEXT" (kind Other).
IoError http_error_to_io(const support::http::HttpError& error);

class McpSseConnection final : public McpRequestConnection<McpSseConnection> {
 public:
  static std::expected<std::unique_ptr<McpSseConnection>, IoError> connect(
      std::string_view server_name, const mcp_client::McpRemoteTransport& transport, const McpWait& wait);
  ~McpSseConnection() override;

  std::string debug_text() const override;
  std::expected<bool, IoError> has_exited() override { return closed_->load(); }
  void shutdown() override;

  const std::string& endpoint() const { return endpoint_text_; }

 private:
  McpSseConnection() = default;

  friend class McpRequestConnection<McpSseConnection>;
  template <class R, class P>
  McpReply<R> exchange(std::string_view method, const JsonRpcId& id, const P& params, const McpWait& wait);
  std::expected<void, IoError> notify(std::string body, const McpWait& wait);
  // The next event within `wait`; none once the stream ended and the queue
  // is empty.
  std::expected<std::optional<SseEvent>, IoError> next_event(const McpWait& wait);

  support::http::HttpClient client_;
  std::string endpoint_text_;
  mcp_remote::HeaderMap headers_;
  std::shared_ptr<support::BoundedChannel<SseEvent>> events_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  support::AbortSignal stream_abort_;
  std::thread reader_;
};

}  // namespace runtime::mcp_sse
