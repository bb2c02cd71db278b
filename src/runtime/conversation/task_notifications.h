// Where the engine takes the coordinator's task notifications from, before
// each turn.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace runtime::conversation {

// Notifications for the coordinator that arrived since the last turn. They
// go in front of the user's blocks and count as consumed only once that
// message is in the session.
struct PendingTaskNotifications {
  std::string text;  // the batch as one text block
  std::function<void()> mark_consumed;
};

class TaskNotificationSource {
 public:
  virtual ~TaskNotificationSource() = default;
  // Nothing when none are waiting; an error counts as none.
  virtual std::expected<std::optional<PendingTaskNotifications>, std::string> pending(
      const std::filesystem::path& workspace) = 0;
};

// Yields nothing: what an engine has until the coordinator is attached.
class NoTaskNotifications final : public TaskNotificationSource {
 public:
  std::expected<std::optional<PendingTaskNotifications>, std::string> pending(const std::filesystem::path&) override {
    return std::nullopt;
  }
};

}  // namespace runtime::conversation
