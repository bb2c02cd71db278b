// Hooks: shell commands the settings or plugins attach to a tool call,
// before it runs (PreToolUse), after it ran (PostToolUse) and after it
// failed (PostToolUseFailure).
//
// The protocol of one command: `sh -lc <command>` with the call as a compact
// JSON payload on stdin and in HOOK_* environment variables. Exit status 0
// lets the call go on (unless its JSON output asks to stop), 2 denies it,
// anything else (a signal included) is a failure. Standard output is
// feedback text, or a JSON object with messages, a stop request, a
// permission decision or a replacement input.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/config/feature_config.h"
#include "runtime/conversation/permissions.h"
#include "support/abort_signal.h"

namespace runtime::hooks {

// The one cancellation token of a turn: copies share one flag.
using HookAbortSignal = support::AbortSignal;

enum class HookEvent { PreToolUse, PostToolUse, PostToolUseFailure };

// "PreToolUse", "PostToolUse", "PostToolUseFailure".
std::string_view hook_event_label(HookEvent event);

enum class HookProgressKind { Started, Completed, Denied, Failed, Cancelled };

struct HookProgressEvent {
  HookProgressKind kind = HookProgressKind::Started;
  HookEvent event = HookEvent::PreToolUse;
  std::optional<std::string> source;  // the plugin's label; none for the user's own hooks
  std::string tool_name;
  std::string command;

  bool operator==(const HookProgressEvent&) const = default;
};

// Told about every command as it starts and ends; called on the runner's
// thread, must not fail.
class HookProgressReporter {
 public:
  virtual ~HookProgressReporter() = default;
  virtual void on_event(const HookProgressEvent& event) = 0;
};

// The folded answer of one event's commands. At most one flag is set.
struct HookRunResult {
  std::vector<std::string> messages;
  bool denied = false;
  bool failed = false;
  bool cancelled = false;
  std::optional<runtime::permissions::PermissionOverride> permission_override;
  std::optional<std::string> permission_reason;
  std::optional<std::string> updated_input;  // JSON text

  bool operator==(const HookRunResult&) const = default;
};

// What one command's standard output said.
struct ParsedHookOutput {
  std::vector<std::string> messages;
  bool stop_requested = false;
  std::optional<runtime::permissions::PermissionOverride> permission_override;
  std::optional<std::string> permission_reason;
  std::optional<std::string> updated_input;

  bool operator==(const ParsedHookOutput&) const = default;
};

// Environment values longer than this are cut (at a character boundary) so a
// huge tool input or output cannot make the command fail to start; the
// payload on stdin always carries the whole text.
inline constexpr std::size_t kHookEnvValueLimit = 64 * 1024;

// Standard output and standard error are each kept up to this many bytes;
// the rest is read and dropped, and the kept text ends with
// hook_output_truncation_notice(), so only the capped text reaches the model
// and the session. Hook output is feedback for the model: the cap keeps even
// a runaway hook's text well inside one request's context window.
inline constexpr std::size_t kHookOutputCapBytes = 64 * 1024;
// Once the hook's shell has exited, how long its output may take to reach end
// of file: a background job it started can hold the pipe open for ever. The
// job keeps running (velq ends it when velq itself ends).
inline constexpr std::chrono::milliseconds kHookOutputGrace{500};
// The run time of one hook command when the settings give no "timeoutMs"
// under "hooks": after it the command's process group is killed and the hook
// has failed.
inline constexpr std::uint64_t kDefaultHookTimeoutMs = 10 * 60 * 1000;

// "\n\n[output truncated — exceeded 65536 bytes]", the tool outputs' notice
// with the hook cap.
std::string hook_output_truncation_notice();

class HookRunner {
 public:
  HookRunner() = default;
  explicit HookRunner(runtime::config::RuntimeHookConfig config) : config_(std::move(config)) {}
  static HookRunner from_feature_config(const runtime::config::RuntimeFeatureConfig& features) {
    return HookRunner(features.hooks);
  }

  // Each blocks the calling thread until the event's commands are done, one
  // after another. `abort` kills a running command (its whole process group).
  // The commands run in `cwd`, the session's workspace (empty: the start
  // directory).
  HookRunResult run_pre_tool_use_with_context(std::string_view tool_name, std::string_view tool_input,
                                              const HookAbortSignal* abort, HookProgressReporter* reporter,
                                              const std::filesystem::path& cwd = {}) const;
  HookRunResult run_post_tool_use_with_context(std::string_view tool_name, std::string_view tool_input,
                                               std::string_view tool_output, bool is_error,
                                               const HookAbortSignal* abort, HookProgressReporter* reporter,
                                               const std::filesystem::path& cwd = {}) const;
  HookRunResult run_post_tool_use_failure_with_context(std::string_view tool_name, std::string_view tool_input,
                                                       std::string_view tool_error, const HookAbortSignal* abort,
                                                       HookProgressReporter* reporter,
                                                       const std::filesystem::path& cwd = {}) const;

  // Behind the three: `tool_output` is the output (PostToolUse) or the error
  // text (PostToolUseFailure), none for PreToolUse.
  HookRunResult run_commands(HookEvent event, const std::vector<std::string>& commands, std::string_view tool_name,
                             std::string_view tool_input, std::optional<std::string_view> tool_output,
                             bool is_error, const HookAbortSignal* abort, HookProgressReporter* reporter,
                             const std::filesystem::path& cwd = {}) const;

  const runtime::config::RuntimeHookConfig& config() const { return config_; }

 private:
  runtime::config::RuntimeHookConfig config_;
};

// The payload text written to a command's stdin: compact, keys sorted.
std::string hook_payload(HookEvent event, std::string_view tool_name, std::string_view tool_input,
                         std::optional<std::string_view> tool_output, bool is_error);

// The input read as JSON, or {"raw": input} when it is not JSON.
nlohmann::json parse_tool_input(std::string_view text);

// A one-line preview of at most 160 characters (control characters
// escaped, "…" when cut); none for a blank text.
std::optional<std::string> bounded_hook_preview(std::string_view text);

// Reads a command's (trimmed) standard output.
ParsedHookOutput parse_hook_output(HookEvent event, std::string_view tool_name, std::string_view command,
                                   std::string_view stdout_text, std::string_view stderr_text);

void merge_parsed_hook_output(HookRunResult& result, const ParsedHookOutput& parsed);

std::string format_invalid_hook_output(HookEvent event, std::string_view tool_name, std::string_view command,
                                       std::string_view detail, std::string_view stdout_text,
                                       std::string_view stderr_text);

}  // namespace runtime::hooks
