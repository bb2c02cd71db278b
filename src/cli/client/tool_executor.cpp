/*
 * Takes one tool call from its name and raw input text to a result string or a ToolError, and
 * keeps the permission policy and plan mode that surround such calls. execute_with_context checks
 * the allow list, parses the input, then takes the first route that fits: question prompter, plan
 * review, tool search, runtime or catalogue MCP tool, and otherwise the registry through
 * run_registry_tool. After a tool that switches plan mode, the listener is told the new state.
 * FollowedPlanMode::follow turns such a state into the mode to run in, within the limit that
 * for_session may have set through begin.
 */
#include "cli/client/tool_executor.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/ask_user.h"
#include "json/parse.h"
#include "runtime/config/config.h"
#include "runtime/config/permission_mode.h"
#include "runtime/prompt/memory.h"
#include "support/text.h"
#include "tools/mcp_catalogue_tools.h"
#include "tools/permission_input.h"
#include "tools/plan_mode_tool.h"
#include "tools/tool_catalogue.h"

namespace velq::cli::tool_executor {

using runtime::conversation::ToolError;

namespace {

// Whether plan mode is on after a plan-mode tool's result ("active").
std::optional<bool> plan_mode_after(const std::expected<std::string, std::string>& result) {
  // No answer comes back for a failed call, for text that is not a JSON object, or for an "active"
  // that is absent or not a boolean. The callers then leave the listener alone: {"active":false}
  // reports plan mode off, {"active":"no"} reports nothing.
  if (!result) return std::nullopt;
  auto parsed = json::parse(*result);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto active = parsed->find("active");
  if (active == parsed->end() || !active->is_boolean()) return std::nullopt;
  return active->get<bool>();
}

}  // namespace

CliToolExecutor::CliToolExecutor(tools::AllowedTools allowed_tools, tools::GlobalToolRegistry registry,
                                 std::shared_ptr<mcp::SharedMcpState> mcp_state)
    : allowed_tools_(std::move(allowed_tools)), registry_(std::move(registry)), mcp_state_(std::move(mcp_state)) {}

std::expected<std::string, std::string> CliToolExecutor::run_registry_tool(
    std::string_view tool_name, const nlohmann::json& input, const runtime::conversation::ToolDispatchContext& context) {
  // A sub-agent the tool starts gets no tool the session's --allowedTools leave out.
  runtime::conversation::ToolDispatchContext narrowed = context;
  // This points into the executor's own member, not at a copy, so the narrowed context must not be
  // used after the executor is gone. Without a list, the allowed_tools of the incoming context
  // stays as it was.
  if (allowed_tools_) narrowed.allowed_tools = &*allowed_tools_;
  return registry_.execute_with_abort_and_context(tool_name, input, context.abort, narrowed);
}

std::expected<std::string, ToolError> CliToolExecutor::execute_with_context(
    std::string_view tool_name, std::string_view input_text, const runtime::conversation::ToolDispatchContext& context) {
  // Tested before the input is parsed and before any route is chosen, so a tool left out opens no
  // dialogue and is refused even when its input is malformed. An unset list admits every name,
  // while a list that is set but empty refuses them all.
  if (allowed_tools_ && !allowed_tools_->contains(std::string(tool_name))) {
    return std::unexpected(
        ToolError{fmt::format("tool `{}` is not enabled by the current --allowedTools setting", tool_name)});
  }

  // Blank text and a literal null both leave this empty object in place. Other JSON goes on as
  // parsed, arrays and numbers included, since the shape is not checked here.
  nlohmann::json input = nlohmann::json::object();
  std::string_view trimmed = support::text::trim_unicode_ws(input_text);
  if (!trimmed.empty()) {
    auto parsed = json::parse(trimmed);
    if (!parsed) return std::unexpected(ToolError{"invalid tool input JSON: " + parsed.error().text()});
    if (!parsed->is_null()) input = std::move(*parsed);
  }

  // What the tool needs of this front end (a plugin or MCP tool never has a
  // built-in name, so it has none of these).
  const tools::ToolTraits traits = tools::builtin_tool_traits(tool_name);
  // Without a prompter the call is not refused here but falls through to the routes below.
  if (traits.asks_the_user && context.questions != nullptr) {
    auto r = execute_ask_user_question(*context.questions, input);
    if (!r) return std::unexpected(ToolError{std::move(r.error())});
    return std::move(*r);
  }
  if (traits.reviewed_as_plan && context.plan_reviewer != nullptr) {
    // The reviewer receives the run as a callback, so the tool runs only if the reviewer calls it.
    // The callback captures locals by reference and must not be kept beyond review().
    auto r = context.plan_reviewer->review(
        plan_text_from_context(context),
        [&] {
          auto ran = run_registry_tool(tool_name, input, context);
          // The listener has to be told inside the callback, because this route returns before the
          // notification further down.
          if (!traits.switches_plan_mode || !plan_mode_listener_) return ran;
          if (auto active = plan_mode_after(ran)) plan_mode_listener_(*active);
          return ran;
        },
        context.observer);
    if (!r) return std::unexpected(ToolError{std::move(r.error())});
    return std::move(*r);
  }

  // The name "bash" goes to the registry even if a runtime tool is registered under it.
  bool is_runtime = tool_name != "bash" && registry_.has_runtime_tool(tool_name);
  // The catalogue's MCP tools act on this session's servers; without any
  // they are not offered, and the registry's handler answers a stray call.
  const bool is_catalogue_mcp = mcp_state_ != nullptr && tools::is_mcp_catalogue_tool(tool_name);

  std::expected<std::string, std::string> result;
  if (traits.searches_session_tools) {
    // mcp_state_ may be null here and for a runtime tool; only is_catalogue_mcp has tested it.
    result = execute_tool_search(registry_, mcp_state_.get(), input);
  } else if (is_runtime || is_catalogue_mcp) {
    const support::AbortSignal* abort = context.abort;
    // This call's progress goes to this turn's observer.
    mcp::McpProgressCallback progress;
    if (context.observer != nullptr) {
      // The callback holds a raw observer pointer and a view of the tool name, both belonging to
      // the caller, so it is valid only while they last. With no observer, an empty callback is
      // passed on.
      progress = [observer = context.observer, tool_name](const mcp::McpProgressNotification& n) {
        observer->on_tool_progress(tool_name, format_mcp_progress_line(n));
      };
    }
    result = is_runtime ? execute_runtime_tool(mcp_state_.get(), tool_name, input, abort, progress)
                        : execute_catalogue_mcp_tool(mcp_state_.get(), tool_name, input, abort, progress);
  } else {
    result = run_registry_tool(tool_name, input, context);
    if (plan_mode_listener_ && traits.switches_plan_mode) {
      if (auto active = plan_mode_after(result)) plan_mode_listener_(*active);
    }
  }

  if (!result) return std::unexpected(ToolError{std::move(result.error())});
  return std::move(*result);
}

std::expected<runtime::permissions::PermissionPolicy, std::string> permission_policy(
    runtime::permissions::PermissionMode mode, const runtime::config::RuntimeFeatureConfig& features,
    const tools::GlobalToolRegistry& registry, const std::filesystem::path& cwd,
    std::shared_ptr<const runtime::permissions::SessionPlanMode> plan_mode) {
  std::filesystem::path memory_dir = runtime::memory::loader::default_memory_dir_for(cwd);
  auto specs = registry.permission_specs(std::nullopt);
  // Asked for before the policy is built, so a registry that cannot give its specs ends the
  // function with its error text and no half-filled policy.
  if (!specs) return std::unexpected(specs.error());
  runtime::permissions::PermissionPolicy policy(mode, support::Workspace(cwd));
  policy.with_permission_rules(features.permission_rules);
  policy.with_memory_allow_rules(memory_dir);
  policy.with_input_reader(tools::permission_input_reader());
  policy.with_mode_reader(tools::permission_mode_reader(cwd));
  policy.with_command_classifier(tools::permission_command_classifier(support::Workspace(cwd)));
  policy.with_write_reader(tools::permission_write_reader(cwd));
  policy.with_plan_mode(std::move(plan_mode));
  for (auto& [name, required] : *specs) policy.with_tool_requirement(name, required);
  return policy;
}

std::shared_ptr<FollowedPlanMode> FollowedPlanMode::for_session(PermissionMode mode, bool mode_typed,
                                                               const std::filesystem::path& cwd) {
  auto plan = std::make_shared<FollowedPlanMode>();
  const char* env = std::getenv("VELLOQ_PERMISSION_MODE");
  bool env_mode = env != nullptr && support::text::is_valid_utf8(env) &&
                  runtime::config::parse_permission_mode_label(support::text::trim_unicode_ws(env));
  // In each of these cases the caller still gets an object, never null, but one on which begin has
  // not run. A variable that is not valid UTF-8 or names no mode does not count as a choice.
  if (mode_typed || env_mode || mode != PermissionMode::ReadOnly || !tools::plan_mode_override_active(cwd)) return plan;
  PermissionMode back = PermissionMode::WorkspaceWrite;
  // A missing label and one the parser does not know both leave workspace-write in place.
  if (auto label = tools::exit_plan_mode_restored_label(cwd)) {
    if (auto previous = runtime::config::parse_permission_mode_label(*label)) back = *previous;
  }
  // cwd is captured by value because the reader runs much later, when follow leaves plan mode, and
  // it loads the settings afresh then.
  plan->begin(back, [cwd]() -> std::optional<PermissionMode> {
    auto settings = runtime::config::ConfigLoader::default_for(cwd).load();
    // Settings that no longer load give nothing wider than plan mode did.
    if (!settings) return PermissionMode::ReadOnly;
    return settings->permission_mode();
  });
  return plan;
}

void FollowedPlanMode::begin(PermissionMode mode, SettingsMode settings_mode) {
  enter(mode);
  // mutex_ guards settings_mode_ alone; enter runs before it is taken.
  std::lock_guard lock(mutex_);
  settings_mode_ = std::move(settings_mode);
}

std::optional<runtime::permissions::PermissionMode> FollowedPlanMode::follow(bool active, PermissionMode current) {
  if (active) {
    // enter is called even when the session is already read-only; only the answer is then "no
    // change".
    enter(current);
    if (current == PermissionMode::ReadOnly) return std::nullopt;
    return PermissionMode::ReadOnly;
  }
  auto back = exit();
  SettingsMode settings_mode;
  {
    std::lock_guard lock(mutex_);
    // Taking the reader out makes its limit apply to one exit only; later rounds of plan mode go
    // by the replaced mode alone. It is called after the lock is released, so no settings file is
    // loaded while mutex_ is held.
    settings_mode = std::exchange(settings_mode_, nullptr);
  }
  // A session that began in plan mode goes back no wider than its settings.
  if (back && settings_mode) {
    // The settings can only narrow the mode: with workspace-write to go back to, configured
    // read-only gives read-only, while configured danger-full-access leaves workspace-write.
    // Settings that name no mode change nothing.
    if (auto configured = settings_mode(); configured && !runtime::permissions::mode_at_least(*configured, *back))
      back = *configured;
  }
  if (!back || *back == current) return std::nullopt;
  return back;
}

}  // namespace velq::cli::tool_executor
