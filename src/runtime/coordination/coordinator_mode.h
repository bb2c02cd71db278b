// Coordinator mode, switched on for the whole process by
// VELLOQ_COORDINATOR_MODE, and the task-notification XML that tells a
// coordinating agent how a worker ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::coordinator_mode {

// VELLOQ_COORDINATOR_MODE, trimmed and lower-cased, is "1", "on", "yes" or
// "true". Read at every call.
bool is_coordinator_mode();

// The coordinator's system-prompt section (coordinator_prompt.md, compiled
// in): its role, tools, workers, workflow and how to write worker prompts.
std::string_view coordinator_prompt();

// With the mode on, puts the coordinator prompt first in a system prompt's
// dynamic sections (so it stands right after the static part). Called by
// every builder of the user's own conversation's prompt.
void apply_coordinator_prompt_if_enabled(std::vector<std::string>& dynamic_sections);

// The 17 tools a coordinator keeps (Agent, the task and message tools,
// read-only lookups); with the mode off every name. Exact, case-sensitive.
bool is_tool_allowed_in_coordinator_mode(std::string_view tool_name);

// One notification, in rendering order. `status` is a normalised one.
struct TaskNotification {
  std::string_view task_id;
  std::string_view status;
  std::string_view summary;
  std::optional<std::string_view> result;
  std::optional<std::string_view> color;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> tool_uses;
  std::optional<std::uint64_t> duration_ms;
};

// Appends `text` with " & ' < > as XML entities; everything else unchanged.
void push_xml_escaped(std::string& out, std::string_view text);

// "<task-notification>" with one element a line (the usage children on one
// line) and no line feed after the closing tag; absent parts leave nothing.
std::string render_task_notification(const TaskNotification& notification);

// "completed" (done, success, finished, completed, succeeded), "killed"
// (killed, stopped, aborted, canceled, cancelled) or "failed", after
// trimming and lower-casing.
std::string_view normalize_task_notification_status(std::string_view raw);

}  // namespace runtime::coordinator_mode
