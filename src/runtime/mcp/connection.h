// The interface of one live MCP server connection, whatever its transport,
// and the connect step that opens one from a client bootstrap.
//
// Every request operation is synchronous: it sends one JSON-RPC request
// under the caller's id and blocks until the reply with that id, the
// caller's deadline or the caller's abort signal. "notifications/progress"
// read meanwhile go to the progress sink of the wait (runtime/mcp/progress.h);
// requests the server sends meanwhile are answered
// ("ping" with an empty result, anything else with -32601). Whether the
// reply holds a result or an error is the manager's to judge.
//
// A connection is used by one thread at a time (the manager holds its lock
// across every operation); `has_exited` and `shutdown` never block for long.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/jsonrpc/io_error.h"
#include "runtime/jsonrpc/records.h"
#include "runtime/mcp/client_bootstrap.h"
#include "runtime/mcp/progress.h"
#include "runtime/mcp/records.h"
#include "support/abort_signal.h"

namespace runtime::mcp_server_manager {

using jsonrpc::IoError;
using jsonrpc::IoErrorKind;
using mcp_client::McpClientBootstrap;
using Clock = std::chrono::steady_clock;

// How long one operation may wait, the turn's abort, and where the progress
// of this request goes (null: dropped). The pointees outlive the operation.
struct McpWait {
  Clock::time_point deadline = Clock::time_point::max();
  const support::AbortSignal* abort = nullptr;
  const McpProgressSink* progress = nullptr;

  static McpWait within(std::chrono::milliseconds timeout, const support::AbortSignal* abort = nullptr);
  bool expired() const { return Clock::now() >= deadline; }
  bool aborted() const { return abort != nullptr && abort->is_aborted(); }
  // The deadline as the process layer takes it (none for "never").
  std::optional<Clock::time_point> deadline_or_none() const;
};

// The errors a transport gives when the wait ends without an outcome.
inline constexpr std::string_view kDeadlineText = "MCP request deadline passed";
inline constexpr std::string_view kAbortedText = "MCP request aborted";
IoError deadline_error();  // TimedOut
IoError aborted_error();   // Interrupted

template <class R>
using McpReply = std::expected<JsonRpcResponse<R>, IoError>;

class McpConnection {
 public:
  virtual ~McpConnection() = default;

  // Names the transport and its state, never header values or session ids.
  virtual std::string debug_text() const = 0;

  // On a reply with a result and no error, the connection then sends
  // "notifications/initialized" (servers refuse requests without it); a
  // failure to send it fails the operation.
  virtual McpReply<McpInitializeResult> initialize(JsonRpcId id, McpInitializeParams params, const McpWait& wait) = 0;
  virtual McpReply<McpListToolsResult> list_tools(JsonRpcId id, McpListToolsParams params, const McpWait& wait) = 0;
  virtual McpReply<McpToolCallResult> call_tool(JsonRpcId id, McpToolCallParams params, const McpWait& wait) = 0;
  virtual McpReply<McpListResourcesResult> list_resources(JsonRpcId id, McpListResourcesParams params,
                                                          const McpWait& wait) = 0;
  virtual McpReply<McpReadResourceResult> read_resource(JsonRpcId id, McpReadResourceParams params,
                                                        const McpWait& wait) = 0;
  virtual McpReply<McpListPromptsResult> list_prompts(JsonRpcId id, McpListPromptsParams params,
                                                      const McpWait& wait) = 0;
  virtual McpReply<McpGetPromptResult> get_prompt(JsonRpcId id, McpGetPromptParams params, const McpWait& wait) = 0;

  // Whether the server is known to be gone; does not wait.
  virtual std::expected<bool, IoError> has_exited() = 0;
  // Releases the server; never fails. The destructor does the same.
  virtual void shutdown() = 0;
};

// The seven request operations of a transport that runs every request
// through one exchange, and the initialized notification after a successful
// initialize. D provides
//   template <class R, class P>
//   McpReply<R> exchange(std::string_view method, const JsonRpcId& id, const P& params, const McpWait& wait);
//   std::expected<void, IoError> notify(std::string message, const McpWait& wait);
template <class D>
class McpRequestConnection : public McpConnection {
 public:
  McpReply<McpInitializeResult> initialize(JsonRpcId id, McpInitializeParams params, const McpWait& wait) final {
    auto reply = self().template exchange<McpInitializeResult>("initialize", id, params, wait);
    if (reply && reply->result && !reply->error) {
      if (auto sent = self().notify(std::string(kInitializedNotificationText), wait); !sent) {
        return std::unexpected(std::move(sent.error()));
      }
    }
    return reply;
  }
  McpReply<McpListToolsResult> list_tools(JsonRpcId id, McpListToolsParams params, const McpWait& wait) final {
    return self().template exchange<McpListToolsResult>("tools/list", id, params, wait);
  }
  McpReply<McpToolCallResult> call_tool(JsonRpcId id, McpToolCallParams params, const McpWait& wait) final {
    return self().template exchange<McpToolCallResult>("tools/call", id, params, wait);
  }
  McpReply<McpListResourcesResult> list_resources(JsonRpcId id, McpListResourcesParams params,
                                                  const McpWait& wait) final {
    return self().template exchange<McpListResourcesResult>("resources/list", id, params, wait);
  }
  McpReply<McpReadResourceResult> read_resource(JsonRpcId id, McpReadResourceParams params, const McpWait& wait) final {
    return self().template exchange<McpReadResourceResult>("resources/read", id, params, wait);
  }
  McpReply<McpListPromptsResult> list_prompts(JsonRpcId id, McpListPromptsParams params, const McpWait& wait) final {
    return self().template exchange<McpListPromptsResult>("prompts/list", id, params, wait);
  }
  McpReply<McpGetPromptResult> get_prompt(JsonRpcId id, McpGetPromptParams params, const McpWait& wait) final {
    return self().template exchange<McpGetPromptResult>("prompts/get", id, params, wait);
  }

 private:
  // Sent once after a successful initialize.
  static constexpr std::string_view kInitializedNotificationText =
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  D& self() { return static_cast<D&>(*this); }
};

// What the connect step needs beyond the bootstrap.
struct McpConnectOptions {
  // Variables removed from a stdio child's environment on top of the process
  // layer's own credential list (the names velloq.json reads keys from),
  // unless the server's own "env" sets them.
  std::vector<std::string> scrubbed_env;
  // Shutdown of a stdio child: stdin closed, this long to exit, SIGTERM to
  // its group, this long again, SIGKILL.
  std::chrono::milliseconds stdio_exit_grace{1000};
  // When set, a stdio child's standard error is a pipe read on a thread of
  // the connection's own and handed over line by line (without the line
  // feed; a line is cut at 64 KiB), so the child never holds velq's
  // terminal. Unset: the child inherits velq's standard error.
  std::function<void(std::string_view line)> stdio_stderr_line;
};

// Opens a connection of the bootstrap's transport kind within `wait`.
// Sdk and ManagedProxy fail with InvalidInput "MCP bootstrap transport for
// NAME is not supported: DEBUG".
std::expected<std::unique_ptr<McpConnection>, IoError> spawn_mcp_connection(const McpClientBootstrap& bootstrap,
                                                                            const McpConnectOptions& options,
                                                                            const McpWait& wait);

// The connect step the manager calls; tests substitute scripted connections.
using McpConnector = std::function<std::expected<std::unique_ptr<McpConnection>, IoError>(
    const McpClientBootstrap& bootstrap, const McpWait& wait)>;

}  // namespace runtime::mcp_server_manager
