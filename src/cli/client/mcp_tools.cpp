#include "cli/client/mcp_tools.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"

namespace velq::cli::tool_executor {
namespace {

struct McpToolRequest {
  std::optional<std::string> qualified_name;
  std::optional<std::string> tool;
  std::optional<nlohmann::json> arguments;
  static const json::Table<McpToolRequest>& json_table() {
    static const json::Table<McpToolRequest> t{"McpToolRequest",
                                               json::field("qualifiedName", &McpToolRequest::qualified_name, json::text),
                                               json::field("tool", &McpToolRequest::tool, json::text),
                                               json::field("arguments", &McpToolRequest::arguments, json::any)};
    return t;
  }
};

struct ListMcpResourcesRequest {
  std::optional<std::string> server;
  static const json::Table<ListMcpResourcesRequest>& json_table() {
    static const json::Table<ListMcpResourcesRequest> t{
        "ListMcpResourcesRequest", json::field("server", &ListMcpResourcesRequest::server, json::text)};
    return t;
  }
};

struct ListMcpPromptsRequest {
  std::optional<std::string> server;
  static const json::Table<ListMcpPromptsRequest>& json_table() {
    static const json::Table<ListMcpPromptsRequest> t{
        "ListMcpPromptsRequest", json::field("server", &ListMcpPromptsRequest::server, json::text)};
    return t;
  }
};

struct ReadMcpResourceRequest {
  std::string server;
  std::string uri;
  static const json::Table<ReadMcpResourceRequest>& json_table() {
    static const json::Table<ReadMcpResourceRequest> t{"ReadMcpResourceRequest",
                                                       json::field("server", &ReadMcpResourceRequest::server, json::text),
                                                       json::field("uri", &ReadMcpResourceRequest::uri, json::text)};
    return t;
  }
};

struct GetMcpPromptRequest {
  std::string server;
  std::string name;
  std::optional<nlohmann::json> arguments;
  static const json::Table<GetMcpPromptRequest>& json_table() {
    static const json::Table<GetMcpPromptRequest> t{
        "GetMcpPromptRequest", json::field("server", &GetMcpPromptRequest::server, json::text),
        json::field("name", &GetMcpPromptRequest::name, json::text),
        json::field("arguments", &GetMcpPromptRequest::arguments, json::any)};
    return t;
  }
};

template <class R>
std::expected<R, std::string> read_request(const nlohmann::json& input) {
  auto r = json::from_value<R>(input);
  if (!r) return std::unexpected("invalid tool input JSON: " + r.error());
  return r;
}

const nlohmann::json* ptr(const std::optional<nlohmann::json>& v) { return v ? &*v : nullptr; }

}  // namespace

std::expected<std::string, std::string> execute_runtime_tool(mcp::SharedMcpState* shared, std::string_view tool_name,
                                                              const nlohmann::json& input,
                                                              const support::AbortSignal* abort,
                                                              const mcp::McpProgressCallback& progress) {
  if (shared == nullptr || !shared->state) {
    return std::unexpected(fmt::format("runtime tool `{}` is unavailable without configured MCP servers", tool_name));
  }
  std::lock_guard lock(shared->mutex);
  mcp::McpState& state = *shared->state;
  // For this call only: the next caller brings its own.
  struct AbortScope {
    mcp::McpState& state;
    ~AbortScope() { state.set_abort_signal(nullptr); }
  } scope{state};
  state.set_abort_signal(abort);

  if (tool_name == "MCPTool") {
    auto req = read_request<McpToolRequest>(input);
    if (!req) return std::unexpected(req.error());
    const std::optional<std::string>& target = req->qualified_name ? req->qualified_name : req->tool;
    if (!target) return std::unexpected(std::string("missing required field `qualifiedName`"));
    return state.call_tool(*target, ptr(req->arguments), progress);
  }
  if (tool_name == "ListMcpResourcesTool") {
    auto req = read_request<ListMcpResourcesRequest>(input);
    if (!req) return std::unexpected(req.error());
    return req->server ? state.list_resources_for_server(*req->server) : state.list_resources_for_all_servers();
  }
  if (tool_name == "ReadMcpResourceTool") {
    auto req = read_request<ReadMcpResourceRequest>(input);
    if (!req) return std::unexpected(req.error());
    return state.read_resource(req->server, req->uri);
  }
  if (tool_name == "ListMcpPromptsTool") {
    auto req = read_request<ListMcpPromptsRequest>(input);
    if (!req) return std::unexpected(req.error());
    return req->server ? state.list_prompts_for_server(*req->server) : state.list_prompts_for_all_servers();
  }
  if (tool_name == "GetMcpPromptTool") {
    auto req = read_request<GetMcpPromptRequest>(input);
    if (!req) return std::unexpected(req.error());
    return state.get_prompt(req->server, req->name, ptr(req->arguments));
  }
  return state.call_tool(tool_name, &input, progress);
}

std::string format_mcp_progress_line(const mcp::McpProgressNotification& n) {
  std::string suffix;
  if (n.total && *n.total > 0) {
    double pct = std::min(n.progress / *n.total * 100.0, 100.0);
    suffix = fmt::format(" ({:.0f}%)", pct);
  }
  if (n.message) return fmt::format("\u27f3 {}{}", *n.message, suffix);
  return fmt::format("\u27f3 progress: {:.0f}{}", n.progress, suffix);
}

}  // namespace velq::cli::tool_executor
