// A prepared sub-agent job and how it runs to its final text: the model
// client, executor, session and engine of the sub-agent, the first turn with
// the delegated prompt, further turns from the agent's mailbox, and one extra
// summary turn for a long final text. The thread bodies record the terminal
// state, wake the completion registry's waiters and drop the abort signal,
// in that order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/providers/auth_mode.h"
#include "runtime/config/feature_config.h"
#include "runtime/config/velloq_config.h"
#include "runtime/conversation/model_client.h"
#include "runtime/conversation/observer.h"
#include "runtime/conversation/permissions.h"
#include "runtime/conversation/turn_context.h"
#include "runtime/prompt/prompt.h"
#include "runtime/session/session.h"
#include "support/abort_signal.h"
#include "tools/agents/agent_store.h"
#include "tools/agents/diagnostics.h"
#include "tools/tool_handlers.h"

namespace runtime::agent {
class Agent;
}  // namespace runtime::agent

namespace tools {

inline constexpr std::string_view kDefaultAgentModel = "claude-opus-4-6";
inline constexpr std::size_t kAgentTurnIterations = 32;
inline constexpr std::size_t kSummaryTurnIterations = 2;
inline constexpr std::uint64_t kDefaultMaxAgentTurns = 16;
inline constexpr std::uint64_t kDefaultSummaryThresholdChars = 8000;
inline constexpr std::string_view kThreadPanicked = "sub-agent thread panicked";

// 396 bytes.
extern const std::string_view kSummarizerInstruction;
inline constexpr std::string_view kSummaryPromptLead =
    "Summarize this agent's output for the parent coordinator in \u2264500 words:";

// Builds the model client of a job's runtime (its model, its allowed
// tools). The default builds the provider chain of the job's settings.
struct AgentJob;
using AgentClientFactory = std::function<std::expected<std::unique_ptr<runtime::conversation::ApiClient>, std::string>(
    const AgentJob& job, const std::string& model, const std::set<std::string>& allowed_tools)>;

struct AgentJob {
  AgentOutput manifest;  // a copy of the first manifest
  // The parent's workspace when the job was prepared: the job's tools,
  // mailbox and records work there, on whatever thread it runs.
  std::filesystem::path workspace;
  std::string prompt;    // the first user message
  runtime::prompt::SystemPrompt system_prompt;
  // The workspace's own sections (environment, git, instructions, settings,
  // memory), still to be put before `system_prompt`'s: loading them runs
  // several git probes (once per batch of the parent's tool calls when the
  // parent's dispatch context brings a share), so a background job loads
  // them on its pool thread instead of the turn that started it. Null once
  // loaded.
  std::function<std::expected<runtime::prompt::SystemPrompt, std::string>()> load_workspace_prompt;
  runtime::config::VelloqConfig config;
  runtime::config::ProviderFallbackConfig fallback_config;
  std::vector<runtime::session::ConversationMessage> initial_messages;
  support::AbortSignal abort_signal;
  std::set<std::string> allowed_tools;
  std::optional<api::providers::AuthMode> auth_mode;
  // The parent's policy with the built-in tools' required modes: the job
  // never gets more than the session that started it. None: read-only in
  // `workspace`, no rules.
  std::optional<runtime::permissions::PermissionPolicy> policy;
  // The settings' tool hooks: what the user's session refuses, its
  // sub-agents refuse too.
  runtime::config::RuntimeHookConfig hooks;
  // The parent's handler table (never null), which the job's tools (and
  // the sub-agents it starts) dispatch through.
  std::shared_ptr<const ToolHandlers> handlers;
  // Null: the provider chain of `config` and `fallback_config`.
  AgentClientFactory make_client;
  WarningSink warn = warn_to_stderr;
  // Told each tool the job's model asks for (its name and input JSON), on
  // the job's thread, so the parent can show what its sub-agent is doing;
  // null: nobody watches.
  std::function<void(std::string_view name, std::string_view input)> on_tool_use;
};

// VELLOQ_SUBAGENT_MAX_MULTI_TURNS, VELLOQ_AGENT_SUMMARY_THRESHOLD_CHARS and
// VELLOQ_AGENT_AUTO_BG_SECS share one reading: trimmed, an unsigned decimal
// with one optional "+", within 64 bits; nothing when unset or anything
// else. Each caller applies its own default and its own meaning of 0.
std::optional<std::uint64_t> read_unsigned_env(const char* name);
// 16 for nothing or 0.
std::uint64_t max_agent_turns();
// Nothing for 0 (summaries off); 8000 for an unusable value.
std::optional<std::uint64_t> agent_summary_threshold_chars();

// The text blocks of the last assistant message joined; empty without one.
std::string final_assistant_text(const std::vector<runtime::session::ConversationMessage>& assistant_messages);

// One turn of a sub-agent in `workspace`, stopped by `abort` (the job's);
// the turn's failure text, or "sub-agent thread panicked" for anything thrown.
std::expected<runtime::conversation::TurnSummary, std::string> run_single_turn(
    runtime::agent::Agent& agent, const std::filesystem::path& workspace, const support::AbortSignal& abort,
    std::string prompt, runtime::permissions::PermissionPrompter* prompter,
    runtime::conversation::RuntimeObserver* observer = nullptr);

// Loads the workspace's sections of `job.system_prompt` when they are still
// missing; the loader's error text when that fails.
std::expected<void, std::string> complete_system_prompt(AgentJob& job);

// Runs the job to its final text (or the summary of it). `prompter` answers
// what the job's policy would ask (null: such calls are denied with the
// policy's own text); a job with a prompter runs without the dispatcher's
// own enforcer, so an approval given is not refused again there.
std::expected<std::string, std::string> run_agent_job_returning_text(AgentJob& job,
                                                                     runtime::permissions::PermissionPrompter* prompter);

// The thread body: runs the job and records "completed", "failed" or, when
// its abort signal fired, "stopped"; then notifies the completion registry
// and unregisters the abort signal. Catches everything. `background`: a
// failure to record "completed" is recorded again as "failed".
void run_agent_job_to_end(AgentJob job, runtime::permissions::PermissionPrompter* prompter, bool background);

}  // namespace tools
