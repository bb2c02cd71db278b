// The streamable-HTTP MCP connection: one POST per request to the
// configured endpoint, answered by one JSON body or by an event stream that
// carries progress and, at some point, the reply. The only state between
// requests is the session id the server hands out with its initialize
// reply; shutdown ends that session with a best-effort DELETE.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/mcp/connection.h"
#include "runtime/mcp/remote_headers.h"
#include "support/http_client.h"
#include "support/url.h"

namespace runtime::mcp_remote {
class RequestAbort;
}  // namespace runtime::mcp_remote

namespace runtime::mcp_http {

using namespace mcp_server_manager;  // NOLINT: the connection vocabulary

// The largest JSON reply body, and the most bytes read from one event-stream
// reply.
inline constexpr std::size_t kBodyCap = 10485760;

// "MCP HTTP error: TEXT" (kind Other).
IoError http_error_to_io(const support::http::HttpError& error);
// "404 Not Found", "299 <unknown status code>".
std::string status_text(std::uint16_t status);

class McpHttpConnection final : public McpRequestConnection<McpHttpConnection> {
 public:
  // Resolves the headers (the helper runs here) and parses the URL; sends
  // nothing.
  static std::expected<std::unique_ptr<McpHttpConnection>, IoError> connect(
      std::string_view server_name, const mcp_client::McpRemoteTransport& transport, const McpWait& wait);
  ~McpHttpConnection() override;

  std::string debug_text() const override;
  std::expected<bool, IoError> has_exited() override { return false; }
  void shutdown() override;

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  McpHttpConnection(support::http::HttpClient client, support::url::Url endpoint, mcp_remote::HeaderMap headers);

  friend class McpRequestConnection<McpHttpConnection>;
  template <class R, class P>
  McpReply<R> exchange(std::string_view method, const JsonRpcId& id, const P& params, const McpWait& wait);
  // POSTs a notification or an answer to a server request: 2xx, any body.
  std::expected<void, IoError> notify(std::string body, const McpWait& wait);
  std::expected<std::vector<support::http::Header>, IoError> request_headers() const;
  // The GET that picks a closed event stream up after `last_event_id`;
  // none when the server offers no stream (405).
  std::expected<std::optional<support::http::Response>, IoError> resume_stream(const std::string& last_event_id,
                                                                               const mcp_remote::RequestAbort& abort);

  support::http::HttpClient client_;
  support::url::Url endpoint_;
  std::string endpoint_text_;
  mcp_remote::HeaderMap headers_;
  std::optional<std::string> session_id_;
  bool shut_down_ = false;
};

}  // namespace runtime::mcp_http
