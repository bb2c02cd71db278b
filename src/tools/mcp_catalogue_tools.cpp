/*
 * Runs the four MCP catalogue tools against a bridge registry and shapes the answers as JSON text.
 * Each `_with` function asks the registry once, builds an object from the reply, and returns it
 * through to_pretty_json on success or through failed() on an error. The forms without `_with`
 * pass in the process-wide registry, and the installed handlers call those. Keys come out sorted,
 * because nlohmann::json keeps objects in a sorted map, so the order in the initialisers does not
 * matter.
 */
#include "tools/mcp_catalogue_tools.h"

#include <nlohmann/json.hpp>

#include "tools/dispatch.h"

namespace tools {

namespace bridge = runtime::mcp_tool_bridge;

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Used for list entries and for a single read resource, so both show the same four keys. An absent
// description or MIME type is null, not a missing key.
nlohmann::json resource_object(const bridge::McpResourceInfo& resource) {
  return {{"description", optional_text(resource.description)},
          {"mime_type", optional_text(resource.mime_type)},
          {"name", resource.name},
          {"uri", resource.uri}};
}

// A failure object as the call's error.
ToolResult failed(const nlohmann::json& object) {
  auto text = to_pretty_json(object);
  // If the object cannot be written, the writer's own error goes back unchanged. Otherwise the
  // finished text moves from the value side to the error side.
  if (!text) return text;
  return std::unexpected(std::move(*text));
}

}  // namespace

bool is_mcp_catalogue_tool(std::string_view name) {
  return name == "MCP" || name == "McpAuth" || name == "ListMcpResources" || name == "ReadMcpResource";
}

bridge::McpToolRegistry& global_mcp_registry() {
  // The reference is mutable, so servers can be registered through it, while the run functions
  // take the registry as const.
  static bridge::McpToolRegistry registry;
  return registry;
}

ToolResult run_mcp_tool_with(const bridge::McpToolRegistry& registry, const McpToolInput& input) {
  // Absent arguments and an explicit JSON null both become {}. Any other value, even an array, is
  // passed on as it came.
  nlohmann::json arguments = nlohmann::json::object();
  if (input.arguments && !input.arguments->get().is_null()) arguments = input.arguments->get();
  auto result = registry.call_tool(input.server, input.tool, arguments);
  nlohmann::json out = {{"server", input.server}, {"tool", input.tool}};
  if (result) {
    out["result"] = std::move(*result);
    out["status"] = "success";
  } else {
    out["error"] = std::move(result.error());
    out["status"] = "error";
    return failed(out);
  }
  return to_pretty_json(out);
}

ToolResult run_mcp_auth_with(const bridge::McpToolRegistry& registry, const McpAuthInput& input) {
  // An unregistered server is a failure, and its text is under "message", not "error" as in the
  // other tools. A registered server is a successful answer whatever its status, so the caller has
  // to read "status" to learn whether it is connected.
  auto state = registry.get_server(input.server);
  if (!state) {
    return failed(nlohmann::json{{"message", "Server not registered. Use MCP tool to connect first."},
                                 {"server", input.server},
                                 {"status", "disconnected"}});
  }
  return to_pretty_json(nlohmann::json{{"resource_count", state->resources.size()},
                                       {"server", input.server},
                                       {"server_info", optional_text(state->server_info)},
                                       {"status", std::string(bridge::to_string(state->status))},
                                       {"tool_count", state->tools.size()}});
}

ToolResult run_list_mcp_resources_with(const bridge::McpToolRegistry& registry, const McpResourceInput& input) {
  // The fallback applies only when the field is absent; a given name is used as it stands.
  const std::string server = input.server.value_or("default");
  auto resources = registry.list_resources(server);
  if (!resources) {
    // The failure keeps "resources" as an empty array but has no "count", which sets it apart from
    // a successful empty list.
    return failed(
        nlohmann::json{{"error", resources.error()}, {"resources", nlohmann::json::array()}, {"server", server}});
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& resource : *resources) list.push_back(resource_object(resource));
  // The count comes from the registry's list, not from `list`, which is moved in this same
  // expression.
  return to_pretty_json(nlohmann::json{{"count", resources->size()}, {"resources", std::move(list)}, {"server", server}});
}

ToolResult run_read_mcp_resource_with(const bridge::McpToolRegistry& registry, const McpResourceInput& input) {
  const std::string server = input.server.value_or("default");
  const std::string uri = input.uri.value_or("");
  auto resource = registry.read_resource(server, uri);
  if (!resource) return failed(nlohmann::json{{"error", resource.error()}, {"server", server}, {"uri", uri}});
  // The answer is one list entry with "server" added to it.
  nlohmann::json out = resource_object(*resource);
  out["server"] = server;
  return to_pretty_json(out);
}

ToolResult run_mcp_tool(const McpToolInput& input) { return run_mcp_tool_with(global_mcp_registry(), input); }
ToolResult run_mcp_auth(const McpAuthInput& input) { return run_mcp_auth_with(global_mcp_registry(), input); }
ToolResult run_list_mcp_resources(const McpResourceInput& input) {
  return run_list_mcp_resources_with(global_mcp_registry(), input);
}
ToolResult run_read_mcp_resource(const McpResourceInput& input) {
  return run_read_mcp_resource_with(global_mcp_registry(), input);
}

// Replaces whatever the four slots held. The lambdas capture nothing and fetch the global registry
// on each call, so servers registered after installation are seen.
void install_mcp_catalogue_handlers(ToolHandlers& h) {
  h.mcp_tool = [](McpToolInput in) { return run_mcp_tool(in); };
  h.mcp_auth = [](McpAuthInput in) { return run_mcp_auth(in); };
  h.list_mcp_resources = [](McpResourceInput in) { return run_list_mcp_resources(in); };
  h.read_mcp_resource = [](McpResourceInput in) { return run_read_mcp_resource(in); };
}

}  // namespace tools
