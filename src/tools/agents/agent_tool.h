// The Agent tool: the model hands a task to a sub-agent, a second
// conversation in this process with its own system prompt, a restricted tool
// set, its own model client and its own record in the agent store.
//
// Preparation resolves the agent type (built-in or a custom definition),
// writes `<id>.md` and the first manifest, and gathers the job; the job then
// runs in the background on the process's job pool (the default) or in the
// foreground, where the tool waits for it at most VELLOQ_AGENT_AUTO_BG_SECS
// seconds (0: on the calling thread, no limit) before the job goes on in the
// background. The tool's text is the manifest as pretty JSON.
//
// A sub-agent never gets more than its parent: the parent's policy and
// prompter come from the dispatch context, its --allowedTools narrow the
// type's tools, and the input's permission_mode raises nothing. Its tools
// run through the parent's handler table (the dispatch context's), so an
// agent with handlers of its own keeps them in every sub-agent below it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "api/providers/auth_mode.h"
#include "runtime/coordination/custom_agents.h"
#include "tools/agents/agent_job.h"
#include "tools/state_inputs.h"
#include "tools/tool_handlers.h"

namespace runtime::conversation {
struct ToolDispatchContext;
}  // namespace runtime::conversation

namespace tools {

// The 18 tools of the default set, in catalogue order.
const std::set<std::string>& default_agent_tools();

// The type name for a requested type: "general-purpose" for none or a
// blank one, a built-in type by its tokens, else the trimmed text itself.
std::string resolve_agent_type(const std::optional<std::string>& requested);
// The built-in type's tools; none for a type not in the table.
std::optional<std::set<std::string>> builtin_agent_tools(std::string_view type);

// ASCII letters lower-cased and digits kept, every other character one "-",
// runs of "-" made one, "-" trimmed at both ends, then the first 32.
std::string slugify_agent_name(std::string_view text);

// None at once for a built-in type name; else the definition of that name
// for `workspace`.
std::optional<runtime::custom_agents::CustomAgentDefinition> lookup_custom_agent(std::string_view type,
                                                                                 const std::filesystem::path& workspace);

// What preparation takes from outside the input, so tests can point it
// elsewhere.
struct AgentToolEnv {
  AgentClientFactory make_client;  // null: the provider chain
  WarningSink warn = warn_to_stderr;
  // The calling session's auth mode, which a job without an auth_mode of
  // its own uses; null or none: the provider chain chooses.
  std::function<std::optional<api::providers::AuthMode>()> session_auth_mode = {};
};

struct PreparedAgentJob {
  AgentOutput manifest;
  AgentJob job;
  // Told to the caller with the tool's result: the model was not the one
  // asked for (see prepare_agent_job).
  std::optional<std::string> model_note;
};

// Prepares the job (the store files exist on success) or gives the error
// text. `context` is null outside a turn. Without a "model" the job runs on
// the default sub-agent model; when velloq.json does not configure that
// model, on the calling session's model instead (the result says so). A
// model that no provider can serve fails the call at once.
std::expected<PreparedAgentJob, std::string> prepare_agent_job(AgentInput input,
                                                               const runtime::conversation::ToolDispatchContext* context,
                                                               const AgentToolEnv& env = {});

// The whole tool: preparation, then the background or foreground start.
std::expected<std::string, std::string> run_agent_tool(AgentInput input,
                                                       const runtime::conversation::ToolDispatchContext* context,
                                                       const AgentToolEnv& env = {});

// Starts a prepared job on the pool; the first manifest as pretty JSON.
std::expected<std::string, std::string> spawn_agent_job(PreparedAgentJob prepared);
// Runs a prepared job in the foreground (see above).
std::expected<std::string, std::string> execute_agent_inline(PreparedAgentJob prepared,
                                                             const runtime::conversation::ToolDispatchContext* context);

// Foreground jobs still running: those of calls that stopped waiting at the
// auto-background limit. Their caller asked for the result, so a one-shot
// run waits for them before it exits; `stop` (polled) gives up the wait.
// True when none is left.
std::size_t foreground_agents_running();
bool wait_for_foreground_agents(const std::function<bool()>& stop);

// Installs the Agent tool into its slot of `handlers`; `session_auth` tells
// the auth mode of the session whose table it is.
void install_agent_tool(ToolHandlers& handlers,
                        std::function<std::optional<api::providers::AuthMode>()> session_auth = {});

}  // namespace tools
