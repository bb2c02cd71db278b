/*
 * Answers whether a tool call may run when nobody can be asked, by questioning the stored policy
 * and turning its answer into a result that carries mode labels. Both checks look for a deny rule
 * first, then let a session in Prompt mode through, and only then weigh modes: one through the
 * policy's own authorize, the other against a mode the caller brings.
 */
#include "runtime/conversation/permission_enforcer.h"

#include <fmt/format.h>

namespace runtime::permission_enforcer {

using runtime::permissions::PermissionMode;
using runtime::permissions::permission_mode_label;

namespace {

EnforcementResult denied(std::string_view tool, PermissionMode active, PermissionMode required, std::string reason) {
  return EnforcementResult{false, std::string(tool), std::string(permission_mode_label(active)),
                           std::string(permission_mode_label(required)), std::move(reason)};
}

std::string deny_rule_text(std::string_view tool, const runtime::permissions::PermissionRule& rule) {
  return fmt::format("Permission to use {} has been denied by rule '{}'", tool, rule.raw);
}

}  // namespace

// Deny rules hold in every mode and for both checks: the user wrote them to
// keep a call from running, whatever the mode or the caller's classification.
EnforcementResult PermissionEnforcer::check(std::string_view tool_name, std::string_view input) const {
  const PermissionMode active = policy_.active_mode();
  if (const auto* rule = policy_.matching_deny_rule(tool_name, input)) {
    // The lookup by name is enough here: a rule can match input that could not be read, and the
    // denial stands whatever mode the call needs.
    return denied(tool_name, active, policy_.required_mode_for(tool_name), deny_rule_text(tool_name, *rule));
  }
  if (active == PermissionMode::Prompt) return EnforcementResult::allow();
  auto outcome = policy_.authorize(tool_name, input, nullptr);
  if (outcome.allowed) return EnforcementResult::allow();
  // Worked out again only for the report. Input that cannot be read yields no mode for the call,
  // so the one recorded for the tool is shown.
  const PermissionMode required =
      policy_.required_mode_for_call(tool_name, input).value_or(policy_.required_mode_for(tool_name));
  return denied(tool_name, active, required, std::move(outcome.reason));
}

EnforcementResult PermissionEnforcer::check_with_required_mode(std::string_view tool_name, std::string_view input,
                                                               PermissionMode required_mode) const {
  const PermissionMode active = policy_.active_mode();
  if (const auto* rule = policy_.matching_deny_rule(tool_name, input)) {
    return denied(tool_name, active, required_mode, deny_rule_text(tool_name, *rule));
  }
  // Ask and allow rules play no part in this check. With workspace-write active, a call classified
  // read-only passes and one classified danger-full-access is refused.
  if (active == PermissionMode::Prompt || runtime::permissions::mode_at_least(active, required_mode)) {
    return EnforcementResult::allow();
  }
  return denied(tool_name, active, required_mode,
                fmt::format("'{}' with input '{}' requires '{}' permission, but current mode is '{}'", tool_name,
                            input, permission_mode_label(required_mode), permission_mode_label(active)));
}

}  // namespace runtime::permission_enforcer
