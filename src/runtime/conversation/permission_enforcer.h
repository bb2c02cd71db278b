// The tool layer's own permission check, made just before a tool runs, with
// no one to ask: whatever would need approval is refused.
#pragma once

#include <string>
#include <string_view>

#include "runtime/conversation/permissions.h"

namespace runtime::permission_enforcer {

struct EnforcementResult {
  bool allowed = true;
  // Set when denied. The modes are labels ("read-only", ...), not modes.
  std::string tool;
  std::string active_mode;
  std::string required_mode;
  std::string reason;

  static EnforcementResult allow() { return {}; }
  bool operator==(const EnforcementResult&) const = default;
};

class PermissionEnforcer {
 public:
  explicit PermissionEnforcer(runtime::permissions::PermissionPolicy policy) : policy_(std::move(policy)) {}

  // For tools whose required mode the policy records (the file tools).
  // `input` is the call's input as compact JSON text.
  EnforcementResult check(std::string_view tool_name, std::string_view input) const;
  // For calls whose required mode the caller classified itself (the shell
  // tools, from their command).
  EnforcementResult check_with_required_mode(std::string_view tool_name, std::string_view input,
                                             runtime::permissions::PermissionMode required_mode) const;

  const runtime::permissions::PermissionPolicy& policy() const { return policy_; }

 private:
  runtime::permissions::PermissionPolicy policy_;
};

}  // namespace runtime::permission_enforcer
