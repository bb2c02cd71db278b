// The build parameters of every conversation runtime of a command-line
// session. Copies are deep except for the progress reporter, whose one shared
// state both copies report into.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/providers/auth_mode.h"
#include "cli/client/progress_reporter.h"
#include "runtime/config/permission_mode.h"
#include "runtime/config/velloq_config.h"
#include "runtime/prompt/prompt.h"

namespace velq::cli::tool_executor {
class FollowedPlanMode;
}
namespace tools {
struct QuestionConsole;
}

namespace velq {

struct RuntimeConfig {
  // The --allowedTools allow-list; absent means no restriction.
  std::optional<std::set<std::string>> allowed_tools;
  std::string model;
  runtime::prompt::SystemPrompt system_prompt;
  runtime::config::VelloqConfig velloq_config;
  std::optional<InternalPromptProgressReporter> progress_reporter;
  bool enable_tools = true;
  api::providers::AuthMode auth_mode = api::providers::AuthMode::ApiKey;
  runtime::permissions::PermissionMode permission_mode = runtime::permissions::PermissionMode::DangerFullAccess;
  // The session's plan mode, one for all its runtimes (shared, not copied).
  std::shared_ptr<cli::tool_executor::FollowedPlanMode> plan_mode;
  // Where the session's AskUserQuestion asks; none: it is unavailable.
  std::shared_ptr<const tools::QuestionConsole> question_console;
};

}  // namespace velq
