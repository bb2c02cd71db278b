#include "tools/policy_enforcer.h"

namespace tools {

namespace {
// Only the reason reaches the model; the rest of a denial is dropped.
std::expected<void, std::string> outcome(runtime::permission_enforcer::EnforcementResult result) {
  if (result.allowed) return {};
  return std::unexpected(std::move(result.reason));
}
}  // namespace

std::expected<void, std::string> PolicyEnforcer::check(std::string_view tool_name, std::string_view input) const {
  return outcome(enforcer_.check(tool_name, input));
}

std::expected<void, std::string> PolicyEnforcer::check_with_required_mode(
    std::string_view tool_name, std::string_view input, runtime::permissions::PermissionMode required) const {
  return outcome(enforcer_.check_with_required_mode(tool_name, input, required));
}

}  // namespace tools
