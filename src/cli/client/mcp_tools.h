// The runtime (MCP-derived) tools as the tool executor carries them out: the
// discovered MCP server tools and the five wrapper tools, all through the
// session's MCP state.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/types.h"
#include "tools/registry.h"

namespace support {
class AbortSignal;
}  // namespace support

namespace velq::cli::mcp {

// A progress notification of a running MCP call.
struct McpProgressNotification {
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};
using McpProgressCallback = std::function<void(const McpProgressNotification&)>;

// One configured server as the McpAuth tool reports it.
struct McpServerSummary {
  // "connected", "disconnected" or "error".
  std::string status;
  // "NAME VERSION" from the server's "initialize" answer.
  std::optional<std::string> server_info;
  std::size_t tool_count = 0;
  std::size_t resource_count = 0;
};

// The command line's MCP state, as the executor uses it. Every operation
// gives the output text or the error text for the model. `arguments` null
// means absent.
class McpState {
 public:
  virtual ~McpState() = default;
  // `progress` (empty: none) hears this call's progress notifications, on
  // the calling thread.
  virtual std::expected<std::string, std::string> call_tool(std::string_view qualified_name,
                                                            const nlohmann::json* arguments,
                                                            const McpProgressCallback& progress) = 0;
  virtual std::expected<std::string, std::string> list_resources_for_server(std::string_view server) = 0;
  virtual std::expected<std::string, std::string> list_resources_for_all_servers() = 0;
  virtual std::expected<std::string, std::string> read_resource(std::string_view server, std::string_view uri) = 0;
  virtual std::expected<std::string, std::string> list_prompts_for_server(std::string_view server) = 0;
  virtual std::expected<std::string, std::string> list_prompts_for_all_servers() = 0;
  virtual std::expected<std::string, std::string> get_prompt(std::string_view server, std::string_view name,
                                                             const nlohmann::json* arguments) = 0;
  // Servers that failed to start or whose transport is not driven, sorted.
  virtual std::vector<std::string> pending_servers() const = 0;
  // The degraded-startup report; none when every configured server started.
  virtual std::optional<api::types::JsonValue> degraded_report() const = 0;
  // The turn's abort signal for the calls that follow (null: none).
  virtual void set_abort_signal(const support::AbortSignal* abort) = 0;

  // The /mcp controls: "MCP server enabled\n  Server           NAME" and
  // the like, or the manager's error text. Each acts on that server alone
  // and updates its tools and its part of the degraded report and pending
  // list: an enabled server is started and its tools discovered, a
  // disabled one offers none, a reconnected one starts again on its next
  // use (at once when it offered no tools).
  virtual std::expected<std::string, std::string> enable_server(std::string_view name) = 0;
  virtual std::expected<std::string, std::string> disable_server(std::string_view name) = 0;
  virtual std::expected<std::string, std::string> reconnect_server(std::string_view name) = 0;
  // The tools a runtime offers for the servers as they are now: each
  // discovered tool, then the five wrappers while any server is driven.
  virtual std::vector<tools::RuntimeToolDefinition> runtime_tools() const { return {}; }
  // Closes every server connection; the state stays usable.
  virtual std::expected<void, std::string> shutdown() = 0;
  // (qualified tool name, server name) of every routed tool.
  virtual std::vector<std::pair<std::string, std::string>> tools_with_server() const = 0;
  // Every configured server, sorted.
  virtual std::vector<std::string> server_names() const { return {}; }
  // None for a server that is not configured. Asks a running server for
  // its resources.
  virtual std::optional<McpServerSummary> server_summary(std::string_view /*server*/) { return std::nullopt; }
};

// The state shared by the session's users; each operation holds the mutex.
struct SharedMcpState {
  std::mutex mutex;
  std::unique_ptr<McpState> state;
};

}  // namespace velq::cli::mcp

namespace velq::cli::tool_executor {

inline constexpr std::string_view kWrapperToolNames[] = {"MCPTool", "ListMcpResourcesTool", "ReadMcpResourceTool",
                                                         "ListMcpPromptsTool", "GetMcpPromptTool"};

// Carries out one runtime tool call. Without a state: "runtime tool `NAME`
// is unavailable without configured MCP servers". The state's mutex is held
// for the whole operation; `abort` ends a call that is waiting; `progress`
// hears the progress of the MCP tool call it makes (none for the listings).
std::expected<std::string, std::string> execute_runtime_tool(mcp::SharedMcpState* state, std::string_view tool_name,
                                                              const nlohmann::json& input,
                                                              const support::AbortSignal* abort = nullptr,
                                                              const mcp::McpProgressCallback& progress = {});

// One call of a catalogue MCP tool (tools::is_mcp_catalogue_tool) on the
// session's servers: a JSON object naming the server (and
// the tool), with "status" "success" and the answer, or "status" "error"
// and the reason; an error (an unknown server or tool, a failed call) is
// the call's error. Without a state every call is refused as for the
// runtime tools. Locks and takes `abort` as execute_runtime_tool does.
std::expected<std::string, std::string> execute_catalogue_mcp_tool(mcp::SharedMcpState* state,
                                                                   std::string_view tool_name,
                                                                   const nlohmann::json& input,
                                                                   const support::AbortSignal* abort = nullptr,
                                                                   const mcp::McpProgressCallback& progress = {});

// "⟳ MESSAGE (P%)" or "⟳ progress: N (P%)", plain text (the message is the
// server's own: a terminal shows it made safe).
std::string format_mcp_progress_line(const mcp::McpProgressNotification& notification);

}  // namespace velq::cli::tool_executor
