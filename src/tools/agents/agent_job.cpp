/*
 * Runs a sub-agent job from its first prompt to a recorded end. run_agent_job_to_end() wraps the
 * whole run: it calls run_agent_job_returning_text(), records the terminal state, then wakes the
 * waiters and unregisters the abort signal. The run completes the system prompt, builds a client,
 * an executor and an agent over them, and repeats turns on that one agent while its mailbox brings
 * new messages. The last turn's text is the result, replaced by a summary from a second agent
 * without tools when it is too long. The job's abort signal is passed to these turns and checked
 * between them.
 */
#include "tools/agents/agent_job.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "runtime/agent/agent.h"
#include "runtime/conversation/permission_enforcer.h"
#include "runtime/coordination/agent_mailbox.h"
#include "runtime/prompt/local_date.h"
#include "runtime/prompt/prompt_sections.h"
#include "support/text.h"
#include "tools/agents/agent_registries.h"
#include "tools/agents/mailbox_turns.h"
#include "tools/agents/provider_runtime_client.h"
#include "tools/agents/subagent_executor.h"
#include "tools/agents/terminal_state.h"

namespace tools {

using runtime::conversation::ConversationRuntime;
using runtime::conversation::TurnSummary;
using runtime::permissions::PermissionPrompter;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

const std::string_view kSummarizerInstruction =
    "You are a summarizer. You will receive the full output of a background sub-agent. Summarize it for the parent "
    "coordinator in 500 words or fewer. Keep every concrete file path, line number, error message, PR number, commit "
    "hash and command verbatim, because the parent needs them to act upon the result. Drop all padding, restatement "
    "and chain-of-thought. Reply with ONLY the summary, no preamble.";

// An unset variable and one the parser refuses both come back empty, so callers treat a mistyped
// number like a missing one.
std::optional<std::uint64_t> read_unsigned_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return support::text::parse_u64_decimal(support::text::trim_unicode_ws(raw));
}

// 0 counts as unset here and gives the default, unlike in agent_summary_threshold_chars(), where 0
// has a meaning of its own.
std::uint64_t max_agent_turns() {
  const auto n = read_unsigned_env("VELLOQ_SUBAGENT_MAX_MULTI_TURNS");
  return n && *n > 0 ? *n : kDefaultMaxAgentTurns;
}

// An empty result means never summarize and comes only from an explicit 0. An unset or unreadable
// variable gives the default threshold.
std::optional<std::uint64_t> agent_summary_threshold_chars() {
  const auto n = read_unsigned_env("VELLOQ_AGENT_SUMMARY_THRESHOLD_CHARS");
  if (!n) return kDefaultSummaryThresholdChars;
  if (*n == 0) return std::nullopt;
  return *n;
}

// Uses only the last assistant message and joins its text blocks without a separator: "ab" and
// "cd" give "abcd". If that message holds nothing but tool calls the result is empty, even when
// earlier messages had text.
std::string final_assistant_text(const std::vector<ConversationMessage>& assistant_messages) {
  const ConversationMessage* last = nullptr;
  for (const ConversationMessage& m : assistant_messages)
    if (m.role == MessageRole::Assistant) last = &m;
  std::string text;
  if (last == nullptr) return text;
  for (const auto& block : last->blocks)
    if (const auto* t = std::get_if<runtime::session::TextBlock>(&block)) text += t->text;
  return text;
}

// Both ways a turn can fail end up in the error string: an error returned by the agent keeps its
// text, and an exception of any type becomes kThreadPanicked. Callers therefore need no try block
// around a turn.
std::expected<TurnSummary, std::string> run_single_turn(runtime::agent::Agent& agent,
                                                        const std::filesystem::path& workspace,
                                                        const support::AbortSignal& abort, std::string prompt,
                                                        PermissionPrompter* prompter,
                                                        runtime::conversation::RuntimeObserver* observer) {
  try {
    runtime::conversation::TurnContext context{.workspace = support::Workspace(workspace)};
    context.abort = abort;
    context.observer = observer;
    context.prompter = prompter;
    auto summary = agent.run_turn(std::move(prompt), context);
    if (!summary) return std::unexpected(std::move(summary.error().text));
    return std::move(*summary);
  } catch (...) {
    return std::unexpected(std::string(kThreadPanicked));
  }
}

namespace {

// A job without a policy gets read-only access to its own workspace, so leaving the policy out
// never widens what the agent may do.
runtime::permissions::PermissionPolicy job_policy(const AgentJob& job) {
  if (job.policy) return *job.policy;
  return runtime::permissions::PermissionPolicy(runtime::permissions::PermissionMode::ReadOnly,
                                                support::Workspace(job.workspace));
}

// A sub-agent's engine: the parts its job made (model client, executor,
// system prompt), the job's policy and hooks, its abort signal and its
// iteration limit. Its settings are the parent's and are never re-read, so
// the policy and hooks stay the job's.
class JobAssembly final : public runtime::agent::AgentAssembly {
 public:
  // Reads the job only here, to copy its policy, and keeps no reference to it.
  JobAssembly(const AgentJob& job, std::unique_ptr<runtime::conversation::ApiClient> client,
              std::unique_ptr<runtime::conversation::ToolExecutor> executor, std::vector<std::string> system_prompt,
              runtime::config::RuntimeFeatureConfig features, std::size_t max_iterations)
      : policy_(job_policy(job)),
        client_(std::move(client)),
        executor_(std::move(executor)),
        system_prompt_(std::move(system_prompt)),
        features_(std::move(features)),
        max_iterations_(max_iterations) {}

  // Moves the client, executor and system prompt into the engine, so it can succeed once; a second
  // call finds null pointers and gets the error. The policy and features are copied instead,
  // because policy_for() and features_for() still hand them out afterwards.
  std::expected<ConversationRuntime, std::string> build_engine(runtime::session::Session session,
                                                               const runtime::config::RuntimeConfig&) override {
    if (!client_ || !executor_) return std::unexpected(std::string("a sub-agent's engine is built once"));
    return ConversationRuntime::new_with_features(std::move(session), std::move(client_), std::move(executor_), policy_,
                                                  std::move(system_prompt_), features_)
        .with_system_prompt_date(runtime::time::today_local())
        .with_max_iterations(max_iterations_);
  }
  std::expected<runtime::permissions::PermissionPolicy, std::string> policy_for(
      const runtime::config::RuntimeConfig&) override {
    return policy_;
  }
  runtime::config::RuntimeFeatureConfig features_for(const runtime::config::RuntimeConfig&) override {
    return features_;
  }

 private:
  runtime::permissions::PermissionPolicy policy_;
  std::unique_ptr<runtime::conversation::ApiClient> client_;
  std::unique_ptr<runtime::conversation::ToolExecutor> executor_;
  std::vector<std::string> system_prompt_;
  runtime::config::RuntimeFeatureConfig features_;
  std::size_t max_iterations_;
};

// The sub-agent of `job` over the parts given, working in the job's
// workspace from `messages`.
std::expected<std::unique_ptr<runtime::agent::Agent>, std::string> job_agent(
    const AgentJob& job, std::vector<ConversationMessage> messages,
    std::unique_ptr<runtime::conversation::ApiClient> client,
    std::unique_ptr<runtime::conversation::ToolExecutor> executor, std::vector<std::string> system_prompt,
    runtime::config::RuntimeFeatureConfig features, std::size_t max_iterations) {
  auto session = runtime::session::Session::create().with_messages(std::move(messages));
  // The sub-agent works where its parent did when it was started, whenever
  // its thread runs.
  session.workspace_root = job.workspace;
  // The empty config is enough because JobAssembly ignores the config argument in all three of its
  // overrides.
  auto agent = runtime::agent::Agent::create_with_settings(
      job.workspace, std::move(session),
      std::make_shared<JobAssembly>(job, std::move(client), std::move(executor), std::move(system_prompt),
                                    std::move(features), max_iterations),
      runtime::config::RuntimeConfig{});
  if (!agent) return std::unexpected(std::move(agent.error().text));
  return std::move(*agent);
}

// Compares against max - b, which cannot overflow itself, before adding. With a = max - 1 and b =
// 3, a is greater than max - 3, so the result is max and not 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Puts the static sections before the dynamic ones. The tool guidance is found by comparing its
// exact text, so a prompt whose guidance differs from the standard section keeps its own wording.
std::vector<std::string> prompt_sections(const runtime::prompt::SystemPrompt& prompt,
                                         const std::set<std::string>& allowed) {
  std::vector<std::string> sections = prompt.static_sections;
  // The tool guidance names only the agent's own tools.
  if (auto guidance = std::ranges::find(sections, runtime::prompt::static_section_texts()[4]);
      guidance != sections.end()) {
    *guidance = runtime::prompt::using_tools_section(
        [&](std::string_view tool) { return allowed.contains(std::string(tool)); });
  }
  sections.insert(sections.end(), prompt.dynamic_sections.begin(), prompt.dynamic_sections.end());
  return sections;
}

// A factory set on the job takes precedence over the provider client, and its result, error
// included, is returned as it is.
std::expected<std::unique_ptr<runtime::conversation::ApiClient>, std::string> make_client(
    const AgentJob& job, const std::string& model, const std::set<std::string>& allowed) {
  if (job.make_client) return job.make_client(job, model, allowed);
  auto client =
      ProviderRuntimeClient::new_with_config(model, allowed, job.config, job.fallback_config, job.auth_mode);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::unique_ptr<runtime::conversation::ApiClient>(std::move(*client));
}

std::string job_model(const AgentJob& job) {
  return job.manifest.model ? *job.manifest.model : std::string(kDefaultAgentModel);
}

// The summary of a long final text in one extra turn without tools; the
// full text when anything on the way fails.
std::string summarize(AgentJob& job, const std::string& full_text) {
  auto fallback = [&](const std::string& error) {
    job.warn("velloq: agent summarizer failed (" + error + "); falling back to full text");
    return full_text;
  };
  // The full text is written before the model is asked, and a failure here gives up on
  // summarizing, so a summary is returned only when this write has succeeded.
  auto full_path = write_full_result_and_update_manifest(job.manifest, full_text);
  if (!full_path) return fallback(full_path.error());
  auto client = make_client(job, job_model(job), {});
  if (!client) return fallback(client.error());
  // The empty tool set and empty features leave this agent without tools or the job's hooks. It
  // starts from no messages, so it sees only the instruction and the text to be summarized.
  auto summarizer =
      job_agent(job, {}, std::move(*client),
                std::make_unique<SubagentToolExecutor>(std::nullopt, std::set<std::string>{}, job.handlers),
                {std::string(kSummarizerInstruction)}, {}, kSummaryTurnIterations);
  if (!summarizer) return fallback(summarizer.error());
  auto turn = run_single_turn(**summarizer, job.workspace, job.abort_signal,
                              std::string(kSummaryPromptLead) + "\n\n" + full_text, nullptr);
  if (!turn) return fallback(turn.error());
  std::string summary = final_assistant_text(turn->assistant_messages);
  // By now the summary exists, so failing to record the path costs a warning and not the result.
  if (auto recorded = record_full_result_path(job.manifest, *full_path); !recorded)
    job.warn("velloq: failed to record full-result path on manifest: " + recorded.error());
  return summary;
}

}  // namespace

// Runs the deferred loader, if there is one, and makes its prompt the job's. The static sections
// are the loaded ones; the job's own dynamic sections follow the loaded ones, so loaded {A, B} and
// own {C} give {A, B, C}.
std::expected<void, std::string> complete_system_prompt(AgentJob& job) {
  if (!job.load_workspace_prompt) return {};
  auto loaded = job.load_workspace_prompt();
  // Cleared before the result is looked at, so the loader runs at most once and a later call
  // cannot append the sections twice.
  job.load_workspace_prompt = nullptr;
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto& sections = loaded->dynamic_sections;
  sections.insert(sections.end(), std::make_move_iterator(job.system_prompt.dynamic_sections.begin()),
                  std::make_move_iterator(job.system_prompt.dynamic_sections.end()));
  job.system_prompt = std::move(*loaded);
  return {};
}

std::expected<std::string, std::string> run_agent_job_returning_text(AgentJob& job, PermissionPrompter* prompter) {
  if (auto completed = complete_system_prompt(job); !completed) return std::unexpected(std::move(completed.error()));
  auto client = make_client(job, job_model(job), job.allowed_tools);
  if (!client) return std::unexpected(std::move(client.error()));

  // Without a prompter nobody can be asked, so the executor itself enforces the job's policy. With
  // one, the executor gets no enforcer and the prompter reaches the engine through the turn's
  // context.
  std::optional<runtime::permission_enforcer::PermissionEnforcer> enforcer;
  if (prompter == nullptr) enforcer.emplace(job_policy(job));
  auto executor = std::make_unique<SubagentToolExecutor>(std::move(enforcer), job.allowed_tools, job.handlers);
  runtime::config::RuntimeFeatureConfig features;
  features.hooks = job.hooks;
  auto agent =
      job_agent(job, job.initial_messages, std::move(*client), std::move(executor),
                prompt_sections(job.system_prompt, job.allowed_tools), std::move(features), kAgentTurnIterations);
  if (!agent) return std::unexpected(std::move(agent.error()));

  const std::uint64_t max_turns = max_agent_turns();
  const std::filesystem::path& workspace = job.workspace;
  const std::string& recipient = job.manifest.agent_id;

  std::uint64_t total_tokens = 0;
  std::uint64_t tool_calls = 0;
  // The number of envelopes already handled, as an index into the whole mailbox that read_all()
  // returns each time. It starts at 0, so messages that arrived before the first turn ended are
  // picked up after it.
  std::size_t consumed = 0;
  std::uint64_t mailbox_turns = 0;
  std::string prompt = job.prompt;
  std::string final_text;
  // Passes tool uses on to the job's callback without testing it, which is why the loop hands the
  // watcher over only when on_tool_use is set.
  struct ToolWatcher final : runtime::conversation::RuntimeObserver {
    const AgentJob* job = nullptr;
    void on_tool_use(std::string_view, std::string_view name, std::string_view input) override {
      job->on_tool_use(name, input);
    }
  } watcher;
  watcher.job = &job;
  while (true) {
    auto turn =
        run_single_turn(**agent, workspace, job.abort_signal, prompt, prompter, job.on_tool_use ? &watcher : nullptr);
    // A failed turn ends the run at once: the text of earlier turns is dropped and no token or
    // tool counts are recorded.
    if (!turn) return std::unexpected(std::move(turn.error()));
    // Counts the tool calls the assistant asked for, whatever came of them.
    for (const ConversationMessage& m : turn->assistant_messages)
      for (const auto& block : m.blocks)
        if (std::holds_alternative<runtime::session::ToolUseBlock>(block)) tool_calls = saturating_add(tool_calls, 1);
    const auto& u = turn->usage;
    // Cache tokens count in full beside input and output: 100 input, 20 output, 5 cache creation
    // and 50 cache read add 175.
    for (std::uint64_t n : {u.input_tokens, u.output_tokens, u.cache_creation_input_tokens, u.cache_read_input_tokens})
      total_tokens = saturating_add(total_tokens, n);
    // Overwritten on each turn, so the result is the last turn's answer and not a collection of
    // all of them.
    final_text = final_assistant_text(turn->assistant_messages);

    // Tested before the mailbox, so waiting messages cannot start another turn in a stopped job.
    if (job.abort_signal.is_aborted()) break;
    auto envelopes = runtime::agent_mailbox::read_all(workspace, recipient);
    // An unreadable mailbox is treated like one with nothing new: the run ends normally with the
    // text it has.
    if (!envelopes || envelopes->size() <= consumed) break;
    ++mailbox_turns;
    // With 2 envelopes consumed and 5 in the mailbox, this takes the ones at index 2 to 4, and
    // consumed then becomes 5.
    std::vector<runtime::agent_mailbox::MailboxEnvelope> fresh(envelopes->begin() + static_cast<std::ptrdiff_t>(consumed),
                                                               envelopes->end());
    bool shutdown = false;
    for (const auto& e : fresh) shutdown = shutdown || e.kind == "shutdown_request";
    // One shutdown request ends the run even when other messages came with it; those are not
    // turned into a prompt.
    if (shutdown) break;
    prompt = compose_next_turn_from_envelopes(fresh);
    consumed = envelopes->size();
    // The job's first turn counts towards the limit: with max_turns 3, the loop runs the first
    // prompt and at most two mailbox prompts.
    if (mailbox_turns == max_turns) break;
  }

  if (auto recorded = record_agent_telemetry(job.manifest, total_tokens, tool_calls); !recorded)
    job.warn("velloq: failed to record agent telemetry on manifest: " + recorded.error());
  // A stopped job returns its text as it is, since a summary would need another turn under the
  // same aborted signal.
  if (job.abort_signal.is_aborted()) return final_text;
  const auto threshold = agent_summary_threshold_chars();
  // The length is counted in characters, and a text of exactly the threshold is still returned
  // whole.
  if (threshold && support::text::char_count(final_text) > *threshold) return summarize(job, final_text);
  return final_text;
}

// Makes sure the waiters are notified however the run ends: errors and exceptions become a
// "failed" record instead of leaving this function. With background set, failing to store a
// completed result also leads to a "failed" record; otherwise that failure is ignored.
void run_agent_job_to_end(AgentJob job, PermissionPrompter* prompter, bool background) {
  const AgentOutput manifest = job.manifest;
  const std::string agent_id = manifest.agent_id;
  const support::AbortSignal abort = job.abort_signal;
  // The abort signal is read at the moment of recording, so a stop that arrives during the last
  // turn still counts. Only the status changes; the result or error text is kept.
  auto record = [&](std::string_view status, std::optional<std::string> result, std::optional<std::string> error) {
    // A stopped job is recorded as stopped whatever its last turn gave.
    if (abort.is_aborted()) status = "stopped";
    return persist_agent_terminal_state_with_telemetry(job.workspace, manifest, status, result, error, std::nullopt);
  };
  bool panicked = false;
  std::optional<std::string> error;
  // Covers the setup and the recording as well as the turns, whose exceptions run_single_turn()
  // already handles. An exception leaving a thread's function would end the whole process.
  try {
    auto text = run_agent_job_returning_text(job, prompter);
    if (text) {
      auto recorded = record("completed", std::move(*text), std::nullopt);
      if (!recorded && background) error = std::move(recorded.error());
    } else {
      error = std::move(text.error());
    }
  } catch (...) {
    panicked = true;
  }
  // Recording can throw too, and the two calls after this block must still be reached.
  try {
    if (panicked) {
      (void)record("failed", std::nullopt, std::string(kThreadPanicked));
    } else if (error) {
      (void)record("failed", std::nullopt, error);
    }
  } catch (...) {
    // Nothing more can be recorded; the waiters are still woken below.
  }
  // Comes after the terminal state has been recorded, so that a woken waiter does not look for a
  // result too early.
  notify_agent_completion(manifest);
  unregister_agent_abort_signal(agent_id);
}

}  // namespace tools
