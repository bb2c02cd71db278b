// Coordinator mode, switched on for the whole process by
// VELLOQ_COORDINATOR_MODE, and the task-notification XML that tells a
// coordinating agent how a worker ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::coordinator_mode {

// VELLOQ_COORDINATOR_MODE, trimmed and lower-cased, is "1", "on", "yes" or
// "true". Read at every call.
bool is_coordinator_mode();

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
