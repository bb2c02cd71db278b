// McpServerManager: every MCP server configured for a session, with its
// client bootstrap, its live connection once there is one and its readiness
// state; the route index from qualified tool names to servers; and the one
// request-id counter of all its servers.
//
// Every public operation takes the manager's mutex for its whole duration,
// waits included, so at most one request of a manager is in flight and
// administration never interleaves with a call. The progress notifications
// of a "tools/call" go to the sink passed with that call, on the thread that
// runs it; those read during other operations are dropped.
//
// Operations that wait take the turn's abort signal: when it fires, the
// waiting request ends at once with a Transport error naming the server and
// the method, the server is reset, and nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/config/mcp_config.h"
#include "runtime/mcp/client_bootstrap.h"
#include "runtime/mcp/connection.h"
#include "runtime/mcp/lifecycle.h"
#include "runtime/mcp/manager_error.h"
#include "runtime/mcp/records.h"
#include "support/abort_signal.h"

namespace runtime::mcp_server_manager {

using mcp_lifecycle_hardened::McpDegradedReport;
using mcp_lifecycle_hardened::UnsupportedMcpServer;

inline constexpr std::uint32_t kMaxInitializeAttempts = 2;
// Pages of one server's listing before discovery gives up on it.
inline constexpr std::size_t kMaxListPages = 1000;
inline constexpr std::string_view kPaginationDidNotTerminate = "pagination did not terminate";

struct McpManagerTimeouts {
  std::chrono::milliseconds spawn{10000};
  std::uint64_t initialize_ms = 10000;
  std::uint64_t list_ms = 30000;
  std::uint64_t call_ms = 60000;  // tools/call unless a stdio server sets its own
};

struct McpManagerOptions {
  McpManagerTimeouts timeouts;
  // The first best-effort discovery shakes hands with every server at once
  // (tests over one scripted connection turn this off).
  bool parallel_handshakes = true;
  McpConnectOptions connect;
  // Empty: spawn_mcp_connection with `connect`.
  McpConnector connector;
  // The session's workspace: a stdio server starts there unless its entry
  // names a directory (a relative one is joined to it). Empty: the start
  // directory.
  std::filesystem::path workspace;
};

struct ManagedMcpServer {
  McpClientBootstrap bootstrap;
  std::unique_ptr<McpConnection> connection;
  std::uint32_t initialize_attempts = 0;
  bool initialized = false;
  std::optional<std::string> disabled_reason;
  // What the server called itself in its last "initialize" answer.
  std::optional<McpInitializeServerInfo> server_info;
};

struct ToolRoute {
  std::string server_name;
  std::string raw_name;
  bool operator==(const ToolRoute&) const = default;
};

struct ManagedMcpTool {
  std::string server_name;
  std::string qualified_name;
  std::string raw_name;
  McpTool tool;
  bool operator==(const ManagedMcpTool&) const = default;
};

struct McpToolDiscoveryReport {
  std::vector<ManagedMcpTool> tools;
  std::vector<McpDiscoveryFailure> failed_servers;
  std::vector<UnsupportedMcpServer> unsupported_servers;
  std::optional<McpDegradedReport> degraded_startup;
};

// The "initialize" params every start sends: protocol "2025-03-26", empty
// capabilities, client "runtime" with the build's version.
McpInitializeParams default_initialize_params();

class McpServerManager {
 public:
  template <class T>
  using Result = std::expected<T, McpServerManagerError>;

  // Sdk and ManagedProxy servers are set aside as unsupported and never
  // contacted; every other server gets an unconnected entry.
  static std::unique_ptr<McpServerManager> from_servers(const config::McpServerMap& servers,
                                                        McpManagerOptions options = {});
  McpServerManager(const McpServerManager&) = delete;
  McpServerManager& operator=(const McpServerManager&) = delete;
  // Shuts every connection down.
  ~McpServerManager();

  std::vector<std::string> server_names() const;
  // (qualified name, server name), in qualified-name order.
  std::vector<std::pair<std::string, std::string>> tools_with_server() const;
  const std::vector<UnsupportedMcpServer>& unsupported_servers() const { return unsupported_servers_; }
  // A stdio server's own tool-call time-out (0 counts as unset), else the
  // default.
  Result<std::uint64_t> tool_call_timeout_ms(std::string_view name) const;
  void clear_routes_for_server(std::string_view name);
  std::optional<ToolRoute> route(std::string_view qualified_name) const;

  Result<void> enable_server(std::string_view name);
  Result<void> disable_server(std::string_view name);
  Result<void> reconnect_server(std::string_view name);
  // Closes every connection; the manager stays usable.
  void shutdown();

  Result<void> ensure_server_ready(std::string_view name, const support::AbortSignal* abort = nullptr);
  Result<void> reset_server(std::string_view name);

  // Never fails: each server's failure becomes a record. Two tools whose
  // qualified names coincide keep the first route; the later one is left
  // out and recorded as a failure naming both servers.
  McpToolDiscoveryReport discover_tools_best_effort(const support::AbortSignal* abort = nullptr);
  // Stops at the first server that fails.
  Result<std::vector<ManagedMcpTool>> discover_tools(const support::AbortSignal* abort = nullptr);
  // The same as the best-effort discovery for one server alone (after it
  // was enabled, disabled or reconnected): its routes are replaced, or
  // dropped when it fails; the report holds its tools and failures only
  // (no unsupported servers, no degraded-startup record). The other
  // servers are not contacted.
  McpToolDiscoveryReport discover_server_tools(std::string_view name, const support::AbortSignal* abort = nullptr);

  // One "tools/call", never sent twice, except once more under a new
  // session when a streamable-HTTP server answered 404 for its session (the
  // call did not run); the reply is returned unjudged.
  // `progress` (null: none) hears this call's progress notifications.
  Result<JsonRpcResponse<McpToolCallResult>> call_tool(std::string_view qualified_name,
                                                       std::optional<nlohmann::json> arguments,
                                                       const support::AbortSignal* abort = nullptr,
                                                       const McpProgressSink* progress = nullptr);

  // Every page of "resources/list" or "prompts/list" (30000 ms a request),
  // all or nothing. A first attempt that fails on the transport or by
  // time-out resets the server and runs once more from the first page.
  Result<McpListResourcesResult> list_resources(std::string_view server_name,
                                                const support::AbortSignal* abort = nullptr);
  Result<McpListPromptsResult> list_prompts(std::string_view server_name, const support::AbortSignal* abort = nullptr);
  // One "resources/read" or "prompts/get" (30000 ms), with the same retry.
  Result<McpReadResourceResult> read_resource(std::string_view server_name, std::string_view uri,
                                              const support::AbortSignal* abort = nullptr);
  Result<McpGetPromptResult> get_prompt(std::string_view server_name, std::string_view name,
                                        std::optional<nlohmann::json> arguments,
                                        const support::AbortSignal* abort = nullptr);

  // State for reports and tests; call without another operation running.
  const ManagedMcpServer* server(std::string_view name) const;
  std::uint64_t next_request_id() const { return next_request_id_; }
  void set_next_request_id(std::uint64_t id) { next_request_id_ = id; }

 private:
  explicit McpServerManager(McpManagerOptions options);

  Result<ManagedMcpServer*> server_mut(std::string_view name);
  JsonRpcId take_request_id();
  Result<void> ensure_ready_locked(const std::string& name);
  // Marks the server failed for the manager's life (unless the operation
  // was aborted) and returns `error`.
  Result<void> handshake_failed(ManagedMcpServer& entry, McpServerManagerError error);
  bool failed_for_session(const std::string& name) const;
  Result<JsonRpcResponse<McpToolCallResult>> call_tool_once(std::string_view qualified_name,
                                                            std::optional<nlohmann::json> arguments,
                                                            const McpProgressSink* progress);
  // Readiness of every server not ready yet, one thread each; the servers
  // that failed, with their errors.
  std::map<std::string, McpServerManagerError> start_side_by_side();
  Result<void> reset_locked(const std::string& name);
  Result<std::vector<ManagedMcpTool>> discover_server(const std::string& name);
  Result<std::vector<ManagedMcpTool>> discover_server_once(const std::string& name);
  std::expected<std::unique_ptr<McpConnection>, IoError> connect(const McpClientBootstrap& bootstrap);
  bool aborted() const { return abort_ != nullptr && abort_->is_aborted(); }

  // One request of `method` on a ready server: readiness, a fresh id, the
  // exchange under `timeout_ms`, the reply's error or missing result.
  template <class R, class Send>
  Result<R> fetch_once(const std::string& server, std::string_view method, std::uint64_t timeout_ms, Send&& send);
  // Pages of `method` until no nextCursor; `Items` picks the result's list.
  template <class R, class Send, class Items>
  Result<R> list_all_once(const std::string& server, std::string_view method, Send&& send, Items&& items);
  // `attempt` once, and after a Transport or Timeout failure once more; the
  // server is reset after Transport, Timeout and InvalidResponse failures.
  template <class T, class Attempt>
  Result<T> with_one_retry(const std::string& server, Attempt&& attempt);

  template <class R, class Op>
  Result<JsonRpcResponse<R>> run_process_request(const std::string& server, std::string_view method,
                                                 std::uint64_t timeout_ms, Op&& op,
                                                 const McpProgressSink* progress = nullptr);

  // Files `tools` under their routes; a name routed already is left out and
  // added to `failures`.
  void insert_routes(const std::string& server, std::vector<ManagedMcpTool>& tools,
                     std::vector<McpDiscoveryFailure>* failures);

  McpManagerOptions options_;
  mutable std::recursive_mutex mu_;
  std::vector<UnsupportedMcpServer> unsupported_servers_;
  std::map<std::string, ManagedMcpServer, std::less<>> servers_;
  std::map<std::string, ToolRoute, std::less<>> tool_index_;
  std::mutex id_mu_;
  std::uint64_t next_request_id_ = 1;
  const support::AbortSignal* abort_ = nullptr;  // of the running operation
};

}  // namespace runtime::mcp_server_manager
