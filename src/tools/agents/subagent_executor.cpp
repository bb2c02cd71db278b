/*
 * Gives a sub-agent its permission policy and runs its tool calls. A call passes the allowed set,
 * then JSON parsing, then the shared dispatcher, and a failure at one step ends it there with a
 * ToolError.
 */
#include "tools/agents/subagent_executor.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "tools/dispatch.h"

namespace tools {

using runtime::conversation::ToolError;
using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;

PermissionPolicy agent_permission_policy(const PermissionPolicy* parent, const std::vector<ToolSpec>& specs,
                                         const support::Workspace& workspace) {
  // Works on a copy, so the requirements added below do not reach the parent's policy.
  PermissionPolicy policy = parent != nullptr ? *parent : PermissionPolicy(PermissionMode::ReadOnly, workspace);
  for (const ToolSpec& spec : specs) policy.with_tool_requirement(std::string(spec.name), spec.required_permission);
  return policy;
}

SubagentToolExecutor::SubagentToolExecutor(std::optional<runtime::permission_enforcer::PermissionEnforcer> enforcer,
                                           std::set<std::string> allowed_tools,
                                           std::shared_ptr<const ToolHandlers> handlers)
    : allowed_tools_(std::move(allowed_tools)), handlers_(std::move(handlers)) {
  // Without an enforcer the member stays empty, and execute_with_context hands the dispatcher a
  // null pointer.
  if (enforcer) enforcer_.emplace(std::move(*enforcer));
}

std::expected<std::string, ToolError> SubagentToolExecutor::execute_with_context(
    std::string_view tool_name, std::string_view input, const runtime::conversation::ToolDispatchContext& context) {
  if (!allowed_tools_.contains(std::string(tool_name)))
    return std::unexpected(ToolError{fmt::format("tool `{}` is not enabled for this sub-agent", tool_name)});
  auto parsed = json::parse(input);
  if (!parsed) return std::unexpected(ToolError{"invalid tool input JSON: " + parsed.error().text()});
  // A sub-agent that starts one of its own hands on no tool it lacks itself.
  runtime::conversation::ToolDispatchContext narrowed = context;
  // Points at this executor's own set, so the executor must outlive the dispatch that uses
  // `narrowed`. The caller's context is const and stays as it was.
  narrowed.allowed_tools = &allowed_tools_;
  narrowed.tool_handlers = handlers_;
  auto result =
      execute_tool_ungated(*handlers_, enforcer_ ? &*enforcer_ : nullptr, tool_name, *parsed, context.abort, narrowed);
  // The dispatcher's error is plain text and is wrapped here for the engine.
  if (!result) return std::unexpected(ToolError{std::move(result.error())});
  return std::move(*result);
}

}  // namespace tools
