// What the tool layer needs of the session's permission enforcer. The
// conversation engine's enforcer satisfies it through a thin adapter; tests
// pass fakes. Both checks take the call's input as compact JSON text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/config/permission_mode.h"

namespace tools {

class ToolPermissionEnforcer {
 public:
  virtual ~ToolPermissionEnforcer() = default;

  // The check for tools whose required mode the session's policy holds (the
  // file tools). Denied: the denial's reason text.
  virtual std::expected<void, std::string> check(std::string_view tool_name, std::string_view input) const = 0;

  // The check against a mode the caller worked out (the shell tools, from
  // their command). Denied: the denial's reason text.
  virtual std::expected<void, std::string> check_with_required_mode(
      std::string_view tool_name, std::string_view input, runtime::permissions::PermissionMode required) const = 0;
};

}  // namespace tools
