/*
 * Runs the model's MCP tool calls against the shared server state and returns their answers as
 * text. There are two entry points: one serves the fixed catalogue tools and, for calls and
 * resources, wraps the answer in a JSON object with a status; the other serves the wrapper tools
 * and discovered tools and passes the state's answer through unchanged. Both refuse when there is
 * no state, read the input into a typed request, and work through LockedState, which holds the
 * mutex and the call's abort signal until the answer is ready. Progress notifications are turned
 * into display lines separately.
 */
#include "cli/client/mcp_tools.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/write.h"
#include "runtime/mcp/naming.h"
#include "tools/task_inputs.h"

namespace velq::cli::tool_executor {
namespace {

// Both names are optional so that input with either key can be read; execute_runtime_tool then
// insists on one of them.
struct McpToolRequest {
  std::optional<std::string> qualified_name;
  std::optional<std::string> tool;
  std::optional<nlohmann::json> arguments;
  // Pairs each JSON key with the member it fills. The keys have to agree with the property names
  // in mcp_wrapper_tool_definitions. The static is built once, on first use.
  static const json::Table<McpToolRequest>& json_table() {
    static const json::Table<McpToolRequest> t{"McpToolRequest",
                                               json::field("qualifiedName", &McpToolRequest::qualified_name, json::text),
                                               json::field("tool", &McpToolRequest::tool, json::text),
                                               json::field("arguments", &McpToolRequest::arguments, json::any)};
    return t;
  }
};

// An absent server is meaningful: it selects the listing over all servers.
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

// Plain strings, not optionals, in line with the schema, which requires both members.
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

// Reads the input into R. The prefix marks a failure as bad input from the model, as opposed to an
// error reported by a server.
template <class R>
std::expected<R, std::string> read_request(const nlohmann::json& input) {
  auto r = json::from_value<R>(input);
  if (!r) return std::unexpected("invalid tool input JSON: " + r.error());
  return r;
}

// The pointer aims into the optional, so the request must outlive the call it is passed to. Null
// means that no arguments were given.
const nlohmann::json* ptr(const std::optional<nlohmann::json>& v) { return v ? &*v : nullptr; }

// The state for one call, with the call's abort signal set until it ends.
class LockedState {
 public:
  // The caller must already have checked that shared.state is set, since it is dereferenced here.
  LockedState(mcp::SharedMcpState& shared, const support::AbortSignal* abort)
      : lock_(shared.mutex), state_(*shared.state) {
    state_.set_abort_signal(abort);
  }
  // The body runs before the members are destroyed, so the signal is cleared while the mutex is
  // still held. The state keeps only a raw pointer, which could otherwise outlast the caller's
  // signal.
  ~LockedState() { state_.set_abort_signal(nullptr); }
  LockedState(const LockedState&) = delete;
  LockedState& operator=(const LockedState&) = delete;
  mcp::McpState* operator->() const { return &state_; }
  mcp::McpState& operator*() const { return state_; }

 private:
  // Must stay declared before state_: members are initialised in this order, so the mutex is taken
  // before the shared state is dereferenced.
  std::lock_guard<std::mutex> lock_;
  mcp::McpState& state_;
};

std::string unavailable_text(std::string_view tool_name) {
  return fmt::format("runtime tool `{}` is unavailable without configured MCP servers", tool_name);
}

std::string pretty(const nlohmann::json& value) { return ::json::dump(value, ::json::Layout::pretty); }

// `answer` (JSON text, or any text) as the value of "key" in `out`.
nlohmann::json answer_value(const std::string& answer) {
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing. The
  // answer {"a":1} is nested as an object and 42 as a number, while plain words stay a string.
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(answer) : parsed;
}

// Completes `out`, which already holds the request's identifying fields. A failure is returned on
// the error side but as the same kind of JSON object, so the caller sees both that it failed and
// for which server. `key` is used only on success.
std::expected<std::string, std::string> finish(nlohmann::json out,
                                               const std::expected<std::string, std::string>& answer, const char* key) {
  if (!answer) {
    out["error"] = answer.error();
    out["status"] = "error";
    return std::unexpected(pretty(out));
  }
  out[key] = answer_value(*answer);
  out["status"] = "success";
  return pretty(out);
}

std::string not_found(std::string_view server) { return fmt::format("server '{}' not found", server); }

// The binary search relies on server_names() being sorted by name.
bool has_server(const mcp::McpState& state, std::string_view server) {
  return std::ranges::binary_search(state.server_names(), server);
}

}  // namespace

// Input is read before the lock is taken, so malformed input never waits for another call. Server
// and tool names are checked before the request is passed on.
std::expected<std::string, std::string> execute_catalogue_mcp_tool(mcp::SharedMcpState* shared,
                                                                   std::string_view tool_name,
                                                                   const nlohmann::json& input,
                                                                   const support::AbortSignal* abort,
                                                                   const mcp::McpProgressCallback& progress) {
  if (shared == nullptr || !shared->state) return std::unexpected(unavailable_text(tool_name));
  if (tool_name == "MCP") {
    auto req = read_request<tools::McpToolInput>(input);
    if (!req) return std::unexpected(req.error());
    LockedState state(*shared, abort);
    nlohmann::json out = {{"server", req->server}, {"tool", req->tool}};
    if (!has_server(*state, req->server)) return finish(std::move(out), std::unexpected(not_found(req->server)), "");
    const std::string qualified = runtime::mcp::mcp_tool_name(req->server, req->tool);
    // The first of each pair is the qualified name. A disabled server keeps its routes, so its
    // tools pass this check and call_tool explains the refusal.
    const auto routed = state->tools_with_server();
    if (std::ranges::none_of(routed, [&](const auto& entry) { return entry.first == qualified; })) {
      return finish(std::move(out),
                    std::unexpected(fmt::format("tool '{}' not found on server '{}'", req->tool, req->server)), "");
    }
    // Absent or null arguments become an empty object here, whereas MCPTool leaves them absent.
    nlohmann::json arguments = nlohmann::json::object();
    if (req->arguments && !req->arguments->get().is_null()) arguments = req->arguments->get();
    return finish(std::move(out), state->call_tool(qualified, &arguments, progress), "result");
  }
  if (tool_name == "McpAuth") {
    auto req = read_request<tools::McpAuthInput>(input);
    if (!req) return std::unexpected(req.error());
    LockedState state(*shared, abort);
    // Only reports status; no sign-in is run. A known server that is disconnected or in error
    // still gives a successful answer, and only an unknown name is an error. The summary may
    // contact the server to count its resources.
    auto summary = state->server_summary(req->server);
    if (!summary) {
      return std::unexpected(
          pretty({{"error", not_found(req->server)}, {"server", req->server}, {"status", "disconnected"}}));
    }
    nlohmann::json info = summary->server_info ? nlohmann::json(*summary->server_info) : nlohmann::json(nullptr);
    return pretty({{"resource_count", summary->resource_count},
                   {"server", req->server},
                   {"server_info", std::move(info)},
                   {"status", summary->status},
                   {"tool_count", summary->tool_count}});
  }
  if (tool_name == "ListMcpResources" || tool_name == "ReadMcpResource") {
    auto req = read_request<tools::McpResourceInput>(input);
    if (!req) return std::unexpected(req.error());
    LockedState state(*shared, abort);
    if (tool_name == "ListMcpResources") {
      // Without a server, every server's.
      if (!req->server) return finish(nlohmann::json::object(), state->list_resources_for_all_servers(), "result");
      nlohmann::json out = {{"server", *req->server}};
      if (!has_server(*state, *req->server))
        return finish(std::move(out), std::unexpected(not_found(*req->server)), "");
      return finish(std::move(out), state->list_resources_for_server(*req->server), "result");
    }
    // Both are optional in the input type shared by the two tools, so a missing one becomes empty
    // text before the lookup.
    const std::string server = req->server.value_or("");
    const std::string uri = req->uri.value_or("");
    nlohmann::json out = {{"server", server}, {"uri", uri}};
    if (!has_server(*state, server)) return finish(std::move(out), std::unexpected(not_found(server)), "");
    return finish(std::move(out), state->read_resource(server, uri), "result");
  }
  // Unlike in execute_runtime_tool, an unmatched name is refused, not tried as a qualified name.
  return std::unexpected(fmt::format("unknown MCP tool `{}`", tool_name));
}

std::expected<std::string, std::string> execute_runtime_tool(mcp::SharedMcpState* shared, std::string_view tool_name,
                                                              const nlohmann::json& input,
                                                              const support::AbortSignal* abort,
                                                              const mcp::McpProgressCallback& progress) {
  if (shared == nullptr || !shared->state) return std::unexpected(unavailable_text(tool_name));
  // Taken before the input is read and held through whichever branch runs, server request
  // included, so calls on the same state run one at a time.
  LockedState locked(*shared, abort);
  mcp::McpState& state = *locked;

  if (tool_name == "MCPTool") {
    auto req = read_request<McpToolRequest>(input);
    if (!req) return std::unexpected(req.error());
    // qualifiedName wins when both are given. Both operands are lvalues of one type, so the
    // reference binds to the member without a copy.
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
  // Any other name is taken as a discovered tool's qualified name, and the whole input becomes its
  // arguments. An unknown name is left for the manager to answer.
  return state.call_tool(tool_name, &input, progress);
}

// Progress 3 of 4 with the message "Indexing" gives "⟳ Indexing (75%)"; without a message it gives
// "⟳ progress: 3 (75%)".
std::string format_mcp_progress_line(const mcp::McpProgressNotification& n) {
  std::string suffix;
  // A missing, zero or negative total gives no percentage, which also avoids dividing by zero.
  if (n.total && *n.total > 0) {
    // Capped because a server may report more than its total: 5 of 4 shows 100%, not 125%.
    double pct = std::min(n.progress / *n.total * 100.0, 100.0);
    suffix = fmt::format(" ({:.0f}%)", pct);
  }
  if (n.message) return fmt::format("\u27f3 {}{}", *n.message, suffix);
  return fmt::format("\u27f3 progress: {:.0f}{}", n.progress, suffix);
}

}  // namespace velq::cli::tool_executor
