// The one start of a session, for every front end: the line-editor and the
// full-screen REPL, velq prompt, --resume, each cron firing and each ACP
// session (new or loaded). The front end says what differs in a
// SessionStartOptions; the steps and their order are the same for all:
// system prompt, session file, velloq.json, auth mode, the runtime, the
// first save and the session-started record.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/providers/auth_mode.h"
#include "cli/admin/cli_error.h"
#include "cli/session/runtime_assembly.h"
#include "runtime/config/mcp_config.h"
#include "runtime/config/permission_mode.h"
#include "runtime/session/session.h"
#include "runtime/session/session_store.h"
#include "support/abort_signal.h"
#include "support/build_info.h"

namespace telemetry {
class TelemetrySink;
}

namespace velq {

enum class FrontEnd { Repl, Prompt, Resume, Cron, Acp };

struct SessionStartOptions {
  FrontEnd front_end = FrontEnd::Repl;
  // The directory the session works in.
  std::filesystem::path workspace;
  std::string model;
  std::optional<std::set<std::string>> allowed_tools;
  runtime::permissions::PermissionMode permission_mode = runtime::permissions::PermissionMode::DangerFullAccess;
  // Typed by the user (else it came from the settings, whose plan mode then
  // starts the session in plan mode).
  bool permission_mode_typed = true;
  // Given by the user: it wins at the start and is kept by model switches
  // that offer it.
  std::optional<api::providers::AuthMode> auth;
  std::optional<std::string> reasoning_effort;
  // A conversation loaded from the workspace's store, with its handle: it
  // is neither saved nor recorded as started again. None: a new session
  // file is claimed in the store.
  std::optional<runtime::session::LoadedManagedSession> loaded;
  // An ACP client's servers for this session.
  runtime::config::McpServerMap scoped_mcp_servers;
  // Where AskUserQuestion asks (a terminal front end's); none: unavailable.
  std::shared_ptr<const tools::QuestionConsole> question_console;
  // Where the session's tracer writes; none: the log file, when there is one.
  std::shared_ptr<telemetry::TelemetrySink> telemetry;
  // Writes the new session's first snapshot (default: save_to_path).
  std::function<std::expected<void, std::string>(runtime::session::Session&, const std::filesystem::path&)> save;
  std::string version = support::build_info::kVersion;

  // The options of each front end that starts in a directory of its own.
  static SessionStartOptions for_cron(std::filesystem::path directory, std::string model,
                                      runtime::permissions::PermissionMode mode, bool mode_typed,
                                      std::optional<api::providers::AuthMode> auth,
                                      std::optional<std::set<std::string>> allowed_tools);
  // Nobody watches the session's turns: a tool that needs approval is
  // denied with the policy's reason instead of asking.
  bool unattended() const { return front_end == FrontEnd::Cron; }
};

// The step a start failed at; ACP names it in its error texts.
struct SessionStartError {
  enum class Step { SystemPrompt, SessionFile, Config, AuthMode, Runtime, Save };
  Step step = Step::Runtime;
  // A missing velloq.json is MissingConfig, a store failure has its kind;
  // the rest are outside failures.
  cli::CliError error;
};

struct StartedSession {
  BuiltRuntime runtime;
  runtime::session::SessionHandle handle;
};

// Builds the session; a failure leaves no new session file behind.
std::expected<StartedSession, SessionStartError> start_session(SessionStartOptions options);

}  // namespace velq
