// The session's permission enforcer seen through the tool layer's interface.
#pragma once

#include "runtime/conversation/permission_enforcer.h"
#include "tools/permission_gate.h"

namespace tools {

// Adapts a permission enforcer, held by value, to the ToolPermissionEnforcer interface. Both
// checks forward to it and give back success or the reason for the refusal. The reference from
// enforcer() is valid for as long as this object lives.
class PolicyEnforcer final : public ToolPermissionEnforcer {
 public:
  explicit PolicyEnforcer(runtime::permission_enforcer::PermissionEnforcer enforcer)
      : enforcer_(std::move(enforcer)) {}

  std::expected<void, std::string> check(std::string_view tool_name, std::string_view input) const override;
  std::expected<void, std::string> check_with_required_mode(
      std::string_view tool_name, std::string_view input,
      runtime::permissions::PermissionMode required) const override;

  const runtime::permission_enforcer::PermissionEnforcer& enforcer() const { return enforcer_; }

 private:
  runtime::permission_enforcer::PermissionEnforcer enforcer_;
};

}  // namespace tools
