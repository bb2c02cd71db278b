#include "cli/session/coordinator_notifications.h"

#include <cstdio>
#include <string>

#include "runtime/coordination/coordinator_notification.h"

namespace velq {

namespace {

namespace notification = runtime::coordinator_notification;

void warn(const std::string& text) {
  const std::string line = "velloq: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

class CoordinatorNotificationSource final : public runtime::conversation::TaskNotificationSource {
 public:
  std::expected<std::optional<runtime::conversation::PendingTaskNotifications>, std::string> pending(
      const std::filesystem::path& workspace) override {
    auto drained = notification::drain(workspace);
    if (!drained) {
      warn("coordinator notifications unavailable: " + drained.error());
      return std::unexpected(drained.error());
    }
    if (!*drained) return std::nullopt;
    // The drain's lock is held until the commit, or until the engine drops
    // the pending batch without storing it.
    auto held = std::make_shared<notification::Drained>(std::move(**drained));
    if (held->texts().empty()) {
      // Only other kinds or senders arrived: nothing to deliver, move past them.
      if (auto done = held->commit(); !done) warn("coordinator notifications unavailable: " + done.error());
      return std::nullopt;
    }
    runtime::conversation::PendingTaskNotifications batch;
    batch.text = notification::format_drain_batch(held->texts());
    batch.mark_consumed = [held] {
      if (auto done = held->commit(); !done) warn("coordinator notifications not marked consumed: " + done.error());
    };
    return batch;
  }
};

}  // namespace

std::shared_ptr<runtime::conversation::TaskNotificationSource> coordinator_notification_source() {
  return std::make_shared<CoordinatorNotificationSource>();
}

}  // namespace velq
