// Which kernel confinement a tool call's children get (support/landlock.h),
// from the call's dispatch context: under workspace-write their writes stay
// beneath the workspace root (and the temp directories), under read-only
// beneath a private temp directory. Nothing is confined in the other modes,
// outside a turn (no permission policy), or for a call the user approved at
// a prompt for danger-full-access. The bash tool and plugin tools ask here.
#pragma once

#include <filesystem>
#include <optional>

#include "runtime/workspace/bash.h"
#include "support/landlock.h"
#include "tools/tool_handlers.h"

namespace tools {

struct CallConfinement {
  runtime::bash::Confine confine = runtime::bash::Confine::none;
  std::filesystem::path workspace_root{};
};

CallConfinement call_confinement(DispatchContext context);

// The rules for a plugin tool's command (it has no private directories);
// none when nothing is to be confined.
std::optional<support::landlock::Confinement> plugin_confinement(const CallConfinement& call);

}  // namespace tools
