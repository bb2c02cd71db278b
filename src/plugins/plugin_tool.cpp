/*
 * Turns manifest tool entries into runnable tools and runs one of them as a child process.
 * resolve_tools copies each entry with its command resolved against the plugin root. execute then
 * sets up arguments, environment and working directory, sends the input on standard input, waits,
 * and turns the result into trimmed output or an error. The result is examined in a fixed order:
 * failure to run, cancellation, success, and last the failure text, whose detail comes from
 * command_failure_detail.
 */
#include "plugins/plugin_tool.h"

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/write.h"
#include "support/process.h"
#include "support/text.h"

namespace plugins {

// Standard error holding only whitespace counts as empty and falls through to the status: "\n"
// with "exit status: 2" gives "exit status 2", while "signal: 9 (SIGKILL)" is returned unchanged.
std::string command_failure_detail(const std::string& stderr_bytes, const std::string& status_text) {
  std::string detail(support::text::trim_unicode_ws(support::text::to_utf8_lossy(stderr_bytes)));
  if (!detail.empty()) return detail;
  // The status speaks for itself ("exit status: 1", "signal: 9 (SIGKILL)"),
  // said as a sentence: "exit status 1".
  constexpr std::string_view kExit = "exit status: ";
  if (status_text.starts_with(kExit)) return "exit status " + status_text.substr(kExit.size());
  return status_text;
}

std::vector<PluginTool> resolve_tools(const std::filesystem::path& root, const std::string& plugin_id,
                                      const std::string& plugin_name, const std::vector<PluginToolManifest>& tools) {
  std::vector<PluginTool> out;
  out.reserve(tools.size());
  for (const PluginToolManifest& tool : tools) {
    out.push_back(PluginTool{plugin_id, plugin_name,
                             PluginToolDefinition{tool.name, tool.description, tool.input_schema},
                             resolve_hook_entry(root, tool.command), tool.args, tool.required_permission, root});
  }
  return out;
}

std::expected<std::string, PluginError> PluginTool::execute(const nlohmann::json& input,
                                                            const support::AbortSignal* abort,
                                                            const ToolConfinement* confinement,
                                                            const std::filesystem::path* workspace) const {
  namespace process = support::process;
  // Serialized once for both the environment variable and standard input, so it may be moved from
  // only after the variable has been set.
  std::string input_text = json::dump(input);

  std::vector<std::string> argv{command};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Command cmd = process::Command::argv(std::move(argv));
  cmd.without_terminal();
  cmd.set_env("VELLOQ_PLUGIN_ID", plugin_id);
  cmd.set_env("VELLOQ_PLUGIN_NAME", plugin_name);
  cmd.set_env("VELLOQ_TOOL_NAME", definition.name);
  // The limit is inclusive: 65536 bytes still go into the variable, 65537 do not.
  if (input_text.size() <= kToolInputEnvLimit) {
    cmd.set_env("VELLOQ_TOOL_INPUT", input_text);
  } else {
    // Removing the name, rather than merely not setting it, keeps an inherited value from passing
    // for this call's input.
    cmd.unset_env("VELLOQ_TOOL_INPUT");
  }
  if (root) {
    cmd.set_env("VELLOQ_PLUGIN_ROOT", support::text::to_utf8_lossy(root->native()));
    cmd.current_dir(*root);
  }
  // The tool runs in its plugin's root; the session's workspace, which its
  // work is usually about, is named here.
  if (workspace) {
    cmd.set_env("VELLOQ_WORKSPACE", support::text::to_utf8_lossy(workspace->native()));
  } else {
    cmd.unset_env("VELLOQ_WORKSPACE");
  }

  if (confinement != nullptr) cmd.confinement = confinement->rules;

  process::RunOptions options;
  options.stdin_data = std::move(input_text);
  if (abort != nullptr) options.abort = *abort;
  // Time for the tool to tidy up after SIGTERM before its group is killed.
  options.kill_grace = std::chrono::milliseconds(300);

  auto run = process::run(cmd, options);
  if (!run) return std::unexpected(PluginError::io(run.error().message));
  if (confinement != nullptr && confinement->on_outcome) confinement->on_outcome(run->confinement);
  // Tested before the exit status, so a run marked as aborted is an error even if the tool exited
  // with 0.
  if (run->aborted) {
    return std::unexpected(
        PluginError::command_failed(fmt::format("plugin tool `{}` from `{}` was cancelled", definition.name, plugin_id)));
  }
  if (run->status.success())
    return std::string(support::text::trim_unicode_ws(support::text::to_utf8_lossy(run->stdout_bytes)));
  std::string failure = fmt::format("plugin tool `{}` from `{}` failed for `{}`: {}", definition.name, plugin_id,
                                    command, command_failure_detail(run->stderr_bytes, run->status.to_string()));
  // The note is added only when the confinement really took effect; otherwise a refused write has
  // some other cause and the note would mislead.
  if (confinement != nullptr && run->confinement == support::landlock::Outcome::applied &&
      !confinement->blocked_note.empty() && support::landlock::shows_refused_write(run->stderr_bytes)) {
    failure += fmt::format("\n{}", confinement->blocked_note);
  }
  return std::unexpected(PluginError::command_failed(std::move(failure)));
}

}  // namespace plugins
