/*
 * Turns MCP tools into the definitions offered to the model. A discovered tool is converted from
 * what its server declared, with fallbacks for a missing description or schema and a permission
 * worked out from its annotations. The wrappers are built from fixed text, with closed schemas and
 * permissions chosen here. Nothing is kept between calls; RuntimeMcpState::runtime_tools joins the
 * two kinds, discovered tools first.
 */
#include "cli/client/mcp_tool_definitions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velq::cli::mcp {

using runtime::permissions::PermissionMode;

namespace {

// Only the JSON boolean true sets a hint.
bool hint_set(const nlohmann::json& annotations, const char* key) {
  if (!annotations.is_object()) return false;
  auto it = annotations.find(key);
  // The type check has to come before get<bool>(), which throws on any other JSON type. A hint
  // given as "true" or 1 therefore counts as unset.
  return it != annotations.end() && it->is_boolean() && it->get<bool>();
}

PermissionMode permission_from_annotations(const std::optional<nlohmann::json>& annotations) {
  if (!annotations) return PermissionMode::WorkspaceWrite;
  // The widening hints are tested first, so a tool that sets both readOnlyHint and openWorldHint
  // gets DangerFullAccess, not ReadOnly.
  if (hint_set(*annotations, "destructiveHint") || hint_set(*annotations, "openWorldHint")) {
    return PermissionMode::DangerFullAccess;
  }
  if (hint_set(*annotations, "readOnlyHint")) return PermissionMode::ReadOnly;
  return PermissionMode::WorkspaceWrite;
}

// An object schema that refuses unknown members; `required` kept in order.
nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required = {}) {
  nlohmann::json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  // Left out when empty: the two listing tools then have no required member, and a call without a
  // server is valid.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

tools::RuntimeToolDefinition wrapper(const char* name, const char* description, nlohmann::json schema,
                                     PermissionMode permission) {
  return tools::RuntimeToolDefinition{name, std::string(description), std::move(schema), permission};
}

}  // namespace

tools::RuntimeToolDefinition mcp_runtime_tool_definition(const runtime::mcp_server_manager::ManagedMcpTool& tool) {
  tools::RuntimeToolDefinition definition;
  definition.name = tool.qualified_name;
  definition.description = tool.tool.description ? *tool.tool.description
                                                  : fmt::format("Invoke MCP tool `{}`.", tool.qualified_name);
  // Without a declared schema any member is allowed, so the model can still pass arguments.
  definition.input_schema = tool.tool.input_schema
                                ? *tool.tool.input_schema
                                : nlohmann::json{{"type", "object"}, {"additionalProperties", true}};
  definition.required_permission = permission_from_annotations(tool.tool.annotations);
  return definition;
}

// The names must match the branches of execute_runtime_tool: a name without a branch there is
// taken for a discovered tool's qualified name and sent to call_tool.
std::vector<tools::RuntimeToolDefinition> mcp_wrapper_tool_definitions() {
  const nlohmann::json text = {{"type", "string"}};
  std::vector<tools::RuntimeToolDefinition> out;
  // Full access, because the target is known only at call time and may itself need it. The empty
  // schema for arguments accepts any JSON value.
  out.push_back(wrapper("MCPTool", "Call a configured MCP tool by its qualified name and JSON arguments.",
                        object_schema({{"qualifiedName", text}, {"arguments", nlohmann::json::object()}},
                                      {"qualifiedName"}),
                        PermissionMode::DangerFullAccess));
  out.push_back(wrapper("ListMcpResourcesTool",
                        "List MCP resources from one configured server or from every connected server.",
                        object_schema({{"server", text}}), PermissionMode::ReadOnly));
  out.push_back(wrapper("ReadMcpResourceTool", "Read a specific MCP resource from a configured server.",
                        object_schema({{"server", text}, {"uri", text}}, {"server", "uri"}),
                        PermissionMode::ReadOnly));
  out.push_back(wrapper("ListMcpPromptsTool",
                        "List MCP prompts from one configured server or from every connected server.",
                        object_schema({{"server", text}}), PermissionMode::ReadOnly));
  out.push_back(wrapper("GetMcpPromptTool",
                        "Get a specific MCP prompt from a configured server, optionally with arguments.",
                        object_schema({{"server", text}, {"name", text}, {"arguments", {{"type", "object"}}}},
                                      {"server", "name"}),
                        PermissionMode::ReadOnly));
  return out;
}

}  // namespace velq::cli::mcp
