#include "cli/client/tool_executor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/ask_user.h"
#include "cli/render/neutralize.h"
#include "cli/render/tool_result.h"
#include "json/parse.h"
#include "runtime/prompt/memory.h"
#include "runtime/workspace/shell_runner.h"
#include "support/text.h"
#include "tools/permission_input.h"

namespace velq::cli::tool_executor {
namespace {

using runtime::conversation::ToolError;

// One progress line: on the channel when there is one, else printed with the
// spinner paused around it.
void deliver_line(const std::optional<OutputLineSender>& output_lines, const std::optional<render::SpinnerRef>& spinner,
                  const std::shared_ptr<output::OutputWriter>& terminal, const std::string& line) {
  if (output_lines) {
    (void)(*output_lines)(line);
    return;
  }
  auto print = [&] { (void)terminal->write(line + "\n"); };
  if (spinner) {
    spinner->suspend(print);
  } else {
    print();
  }
}

}  // namespace

std::optional<std::string> format_bash_progress_line(const runtime::bash::BashProgress& progress) {
  std::string_view text = support::text::trim_end_unicode_ws(progress.chunk);
  if (text.empty()) return std::nullopt;
  std::size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  std::string size = progress.total_bytes < 1024
                         ? fmt::format("{} B", progress.total_bytes)
                         : fmt::format("{:.1f} KB", static_cast<double>(progress.total_bytes) / 1024.0);
  return fmt::format("  \x1b[2m\u27f3 {}  ({} lines, {})\x1b[0m",
                     render::neutralize(last, render::LineBreaks::visible), progress.total_lines, size);
}

CliToolExecutor::CliToolExecutor(tools::AllowedTools allowed_tools, tools::GlobalToolRegistry registry,
                                 std::shared_ptr<mcp::SharedMcpState> mcp_state, bool emit_output)
    : allowed_tools_(std::move(allowed_tools)),
      registry_(std::move(registry)),
      mcp_state_(std::move(mcp_state)),
      emit_output_(emit_output) {}

runtime::bash::BashProgressCallback CliToolExecutor::make_bash_progress_callback(
    std::optional<OutputLineSender> output_lines, std::optional<render::SpinnerRef> spinner,
    std::shared_ptr<output::OutputWriter> terminal) {
  if (!terminal) terminal = output::stdout_writer();
  return [output_lines = std::move(output_lines), spinner = std::move(spinner),
          terminal = std::move(terminal)](const runtime::bash::BashProgress& progress) {
    if (auto line = format_bash_progress_line(progress)) deliver_line(output_lines, spinner, terminal, *line);
  };
}

mcp::McpProgressCallback CliToolExecutor::make_mcp_progress_callback(std::optional<OutputLineSender> output_lines,
                                                                     std::optional<render::SpinnerRef> spinner,
                                                                     std::shared_ptr<output::OutputWriter> terminal) {
  if (!terminal) terminal = output::stdout_writer();
  return [output_lines = std::move(output_lines), spinner = std::move(spinner),
          terminal = std::move(terminal)](const mcp::McpProgressNotification& n) {
    deliver_line(output_lines, spinner, terminal, format_mcp_progress_line(n));
  };
}

std::expected<std::string, std::string> CliToolExecutor::run_registry_tool(
    std::string_view tool_name, const nlohmann::json& input, const runtime::conversation::ToolDispatchContext& context) {
  return registry_.execute_with_abort_and_context(tool_name, input, abort_signal_ ? &*abort_signal_ : nullptr,
                                                  &context);
}

std::expected<std::string, ToolError> CliToolExecutor::execute_with_context(
    std::string_view tool_name, std::string_view input_text, const runtime::conversation::ToolDispatchContext& context) {
  if (allowed_tools_ && !allowed_tools_->contains(std::string(tool_name))) {
    return std::unexpected(
        ToolError{fmt::format("tool `{}` is not enabled by the current --allowedTools setting", tool_name)});
  }

  nlohmann::json input = nlohmann::json::object();
  std::string_view trimmed = support::text::trim_unicode_ws(input_text);
  if (!trimmed.empty()) {
    auto parsed = json::parse(trimmed);
    if (!parsed) return std::unexpected(ToolError{"invalid tool input JSON: " + parsed.error().text()});
    if (!parsed->is_null()) input = std::move(*parsed);
  }

  if (tool_name == "AskUserQuestion" && question_prompter_) {
    auto r = execute_ask_user_question(*question_prompter_, input);
    if (!r) return std::unexpected(ToolError{std::move(r.error())});
    return std::move(*r);
  }
  if (tool_name == "ExitPlanMode" && emit_output_ && plan_review_) {
    PlanReviewTerminal terminal = review_terminal_ ? *review_terminal_ : PlanReviewTerminal::process();
    auto r = review_exit_plan_mode(
        plan_text_from_context(context), terminal, [&] { return run_registry_tool(tool_name, input, context); },
        spinner_);
    if (!r) return std::unexpected(ToolError{std::move(r.error())});
    return std::move(*r);
  }

  std::shared_ptr<output::OutputWriter> terminal = terminal_ ? terminal_ : output::stdout_writer();
  bool is_bash = tool_name == "bash";
  bool is_runtime = !is_bash && registry_.has_runtime_tool(tool_name);
  bool mcp_progress = false;
  if (is_bash && emit_output_ && spinner_) {
    runtime::bash::set_bash_progress_callback(make_bash_progress_callback(output_lines_, spinner_, terminal));
  } else if (is_runtime && emit_output_ && spinner_ && mcp_state_ && mcp_state_->state) {
    // Installed under the state's lock: the state's users take turns.
    std::lock_guard lock(mcp_state_->mutex);
    mcp_state_->state->set_progress_callback(make_mcp_progress_callback(output_lines_, spinner_, terminal));
    mcp_progress = true;
  }

  std::expected<std::string, std::string> result;
  if (tool_name == "ToolSearch") {
    result = execute_tool_search(registry_, mcp_state_.get(), input);
  } else if (is_runtime) {
    result = execute_runtime_tool(mcp_state_.get(), tool_name, input);
  } else {
    result = run_registry_tool(tool_name, input, context);
  }

  if (is_bash) runtime::bash::clear_bash_progress_callback();
  if (mcp_progress) {
    std::lock_guard lock(mcp_state_->mutex);
    mcp_state_->state->clear_progress_callback();
  }

  if (emit_output_) {
    if (spinner_) spinner_->pause();
    bool failed = result ? (abort_signal_ && abort_signal_->is_aborted()) : true;
    std::string block = format::format_tool_result(tool_name, result ? *result : result.error(), failed);
    std::expected<void, std::string> written;
    if (output_lines_) {
      (void)(*output_lines_)(block);
    } else {
      written = terminal->write(block + "\n");
    }
    if (spinner_) spinner_->resume();
    if (!written) return std::unexpected(ToolError{written.error()});
  }

  if (!result) return std::unexpected(ToolError{std::move(result.error())});
  return std::move(*result);
}

std::expected<runtime::permissions::PermissionPolicy, std::string> permission_policy(
    runtime::permissions::PermissionMode mode, const runtime::config::RuntimeFeatureConfig& features,
    const tools::GlobalToolRegistry& registry, const std::filesystem::path& cwd) {
  std::filesystem::path memory_dir = runtime::memory::loader::default_memory_dir_for(cwd);
  auto specs = registry.permission_specs(std::nullopt);
  if (!specs) return std::unexpected(specs.error());
  runtime::permissions::PermissionPolicy policy(mode);
  policy.with_permission_rules(features.permission_rules);
  policy.with_memory_allow_rules(memory_dir);
  policy.with_workspace_root(cwd);
  policy.with_input_reader(tools::permission_input_reader());
  for (auto& [name, required] : *specs) policy.with_tool_requirement(name, required);
  return policy;
}

}  // namespace velq::cli::tool_executor
