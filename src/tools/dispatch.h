// Dispatch of a built-in tool call by name: the coordinator gate, the name,
// the cron switch, the permission check (when an enforcer is given), the
// reading of the input into the tool's record, then the tool's handler.
//
// Every failure, refusals and unreadable inputs included, is an error text
// for the model; nothing here ends a turn.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/config/permission_mode.h"
#include "tools/permission_gate.h"
#include "tools/tool_handlers.h"

namespace tools {

// Check order, which decides the text when several apply: coordinator gate,
// name ("unsupported tool: NAME"), then for the file tools the permission
// check before reading, for bash and PowerShell reading before the check of
// the mode their command needs, for the cron tools the switch before reading.
// `enforcer` and `abort` may each be null; every call has its context (its
// workspace above all). The handlers and the gate are those of `handlers`.
ToolResult execute_tool_with_enforcer(const ToolHandlers& handlers, const ToolPermissionEnforcer* enforcer,
                                      std::string_view name, const nlohmann::json& input, Abort abort,
                                      CallContext context);

// The same without the coordinator gate, for sub-agents: the gate narrows
// the coordinator's own conversation, while a worker must be able to do the
// write-side work it was delegated.
ToolResult execute_tool_ungated(const ToolHandlers& handlers, const ToolPermissionEnforcer* enforcer,
                                std::string_view name, const nlohmann::json& input, Abort abort, CallContext context);

// Asks `enforcer.check` with the input as compact JSON text.
std::expected<void, std::string> enforce_permission_check(const ToolPermissionEnforcer& enforcer,
                                                          std::string_view name, const nlohmann::json& input);

// Success without an enforcer; else asks `check_with_required_mode`.
std::expected<void, std::string> maybe_enforce_permission_check_with_mode(
    const ToolPermissionEnforcer* enforcer, std::string_view name, const nlohmann::json& input,
    runtime::permissions::PermissionMode required);

// A handler's output written pretty (two blanks per level).
std::expected<std::string, std::string> to_pretty_json(const nlohmann::json& value);
std::expected<std::string, std::string> to_pretty_json(const nlohmann::ordered_json& value);

}  // namespace tools
