// The end of a sub-agent job, recorded everywhere it must be seen: the
// closing block of `<id>.md`, the manifest's terminal fields, the lane
// events of the outcome, the clean-up of the cron entries the finished work
// made obsolete, and, the first time only, the coordinator's notification.
//
// Terminal statuses: "completed", "failed", and "stopped" for a job that was
// aborted (recorded with the error "sub-agent was stopped", so it takes the
// error path).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/coordination/cron_registry.h"
#include "runtime/coordination/lane_events.h"
#include "tools/agents/agent_store.h"
#include "tools/agents/diagnostics.h"

namespace tools {

inline constexpr std::string_view kStoppedAgentError = "sub-agent was stopped";

struct AgentTelemetry {
  std::uint64_t total_tokens = 0;
  std::uint64_t tool_uses = 0;
};

// The failure class of an error text by the first matching row of the
// substring table (ASCII case ignored); infra when none matches.
runtime::lane_events::LaneFailureClass classify_lane_failure(std::string_view error);

// "finished_cleanable", "finished_pending_report", "working",
// "blocked_background_job", "blocked_merge_conflict", "degraded_mcp",
// "interrupted_transport" or "truly_idle", by the first matching row.
std::string derive_agent_state(std::string_view status, const std::optional<std::string>& result,
                               const std::optional<std::string>& error);

// "\n## Result\n\n- status: ..." with the blocker, final response and error
// sections that apply.
std::string closing_block(std::string_view status, const std::optional<std::string>& result,
                          const std::optional<std::string>& error,
                          const std::optional<runtime::lane_events::LaneEventBlocker>& blocker);

// The roadmap items ("roadmap #N", lower-cased) of the description, then of
// the result, sorted and without duplicates. No items, no tokens: an
// agent's name is never a match token.
std::vector<std::string> cron_match_tokens(const AgentOutput& manifest, const std::optional<std::string>& result);

// Disables each enabled entry whose "{prompt} {description}", lower-cased,
// holds a token as a whole item (not followed by a digit); each disabled id
// is reported as "velloq: disabled cron {id} (finished by {agent id})".
// The ids disabled, sorted.
std::vector<std::string> disable_finished_crons(runtime::cron_registry::CronRegistry& registry,
                                                const std::vector<std::string>& tokens, std::string_view agent_id,
                                                const WarningSink& warn);

// Whether `hash` names a commit of the repository at `dir` (git cat-file,
// no shell, a short deadline); false when git fails or is missing.
bool is_commit_in_repository(std::string_view hash, const std::filesystem::path& dir);

// What the recording uses of the process, so tests can point it elsewhere.
struct TerminalStateEnv {
  // The job's workspace: where a commit its result names is looked up
  // (empty: none is).
  std::filesystem::path workspace;
  runtime::cron_registry::CronRegistry* crons = nullptr;  // null: the process's registry
  WarningSink warn = warn_to_stderr;
};

// Records the terminal state. A closing block that cannot be appended
// (the file is never created here) is reported on standard error and the
// rest is recorded anyway. Fails only with the manifest write's error, and
// then sends no notification.
std::expected<void, std::string> persist_agent_terminal_state_with_telemetry(const std::filesystem::path& workspace,
                                                                             const AgentOutput& manifest,
                                                                             std::string_view status,
                                                                             const std::optional<std::string>& result,
                                                                             const std::optional<std::string>& error,
                                                                             std::optional<AgentTelemetry> telemetry);
std::expected<void, std::string> persist_agent_terminal_state_with(const AgentOutput& manifest, std::string_view status,
                                                                   const std::optional<std::string>& result,
                                                                   const std::optional<std::string>& error,
                                                                   std::optional<AgentTelemetry> telemetry,
                                                                   const TerminalStateEnv& env);

}  // namespace tools
