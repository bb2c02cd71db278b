// McpToolRegistry: the tool library's own table of MCP servers (status,
// tools, resources) with an optional manager that carries out tool calls.
// The catalogue's MCP, McpAuth, ListMcpResources and ReadMcpResource tools
// answer from it. It is separate from the command line's MCP state, and in
// velq nothing fills the process-wide one: its answers are the not-found
// ones. `upsert_server` and `attach_manager` exist for a host that does.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace runtime::mcp_server_manager {
class McpServerManager;
}  // namespace runtime::mcp_server_manager

namespace runtime::mcp_tool_bridge {

enum class McpConnectionStatus { Disconnected, Connecting, Connected, AuthRequired, Error };

// "disconnected", "connecting", "connected", "auth_required", "error".
std::string_view to_string(McpConnectionStatus status);

struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;
  bool operator==(const McpToolInfo&) const = default;
};

struct McpResourceInfo {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  bool operator==(const McpResourceInfo&) const = default;
};

struct McpServerState {
  std::string name;
  McpConnectionStatus status = McpConnectionStatus::Disconnected;
  std::vector<McpToolInfo> tools;
  std::vector<McpResourceInfo> resources;
  std::optional<std::string> server_info;
  std::optional<std::string> detail;
  bool operator==(const McpServerState&) const = default;
};

// A manager shared with whoever else uses it; its mutex is held for the
// whole of a bridged call.
struct SharedManager {
  std::mutex mutex;
  std::unique_ptr<mcp_server_manager::McpServerManager> manager;
};

class McpToolRegistry {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;

  McpToolRegistry();

  // A copy of the server's record whatever its status; none when unknown.
  std::optional<McpServerState> get_server(std::string_view server_name) const;
  // The resources of a connected server.
  Result<std::vector<McpResourceInfo>> list_resources(std::string_view server_name) const;
  // The registry's record of one resource (the server is not contacted).
  Result<McpResourceInfo> read_resource(std::string_view server_name, std::string_view uri) const;
  // Runs one tool of a connected server on a worker thread through the
  // attached manager: discovery, the call, then a full shutdown of the
  // manager's connections. Arguments null: none.
  Result<nlohmann::json> call_tool(std::string_view server_name, std::string_view tool_name,
                                   const nlohmann::json& arguments) const;

  void upsert_server(McpServerState state);
  // Set once; later calls are ignored.
  void attach_manager(std::shared_ptr<SharedManager> manager);

 private:
  struct Servers {
    mutable std::mutex mutex;
    std::unordered_map<std::string, McpServerState> map;
  };
  // The record of a connected server, or the failure text.
  Result<McpServerState> connected(std::string_view server_name) const;

  std::shared_ptr<Servers> servers_;
  std::shared_ptr<std::shared_ptr<SharedManager>> manager_;
  std::shared_ptr<std::once_flag> manager_set_;
};

// The worker-thread part of call_tool.
McpToolRegistry::Result<nlohmann::json> spawn_tool_call(std::shared_ptr<SharedManager> manager,
                                                        std::string qualified_name,
                                                        std::optional<nlohmann::json> arguments);

}  // namespace runtime::mcp_tool_bridge
