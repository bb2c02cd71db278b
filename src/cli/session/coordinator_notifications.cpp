#include "cli/session/coordinator_notifications.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "runtime/coordination/coordinator_mode.h"
#include "runtime/coordination/coordinator_notification.h"
#include "tools/agents/agent_registries.h"
#include "tools/agents/agent_views.h"

namespace velq {

namespace {

namespace notification = runtime::coordinator_notification;

void warn(const std::string& text) {
  const std::string line = "velloq: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The notifications of the background sub-agents that ended since the last
// turn took them; none in coordinator mode, where the mailbox has them.
std::string background_agent_ends() {
  if (runtime::coordinator_mode::is_coordinator_mode()) return {};
  std::vector<std::string> texts;
  for (const auto& manifest : tools::AgentCompletionRegistry::global().take_background_ends())
    texts.push_back(tools::render_manifest_task_notification(manifest));
  return notification::format_drain_batch(texts);
}

class CoordinatorNotificationSource final : public runtime::conversation::TaskNotificationSource {
 public:
  std::expected<std::optional<runtime::conversation::PendingTaskNotifications>, std::string> pending(
      const std::filesystem::path& workspace) override {
    std::string local = background_agent_ends();
    auto only_local = [&]() -> std::optional<runtime::conversation::PendingTaskNotifications> {
      if (local.empty()) return std::nullopt;
      runtime::conversation::PendingTaskNotifications batch;
      batch.text = std::move(local);
      return batch;
    };
    auto drained = notification::drain(workspace);
    if (!drained) {
      warn("coordinator notifications unavailable: " + drained.error());
      if (!local.empty()) return only_local();
      return std::unexpected(drained.error());
    }
    if (!*drained) return only_local();
    // The drain's lock is held until the commit, or until the engine drops
    // the pending batch without storing it.
    auto held = std::make_shared<notification::Drained>(std::move(**drained));
    if (held->texts().empty()) {
      // Only other kinds or senders arrived: nothing to deliver, move past them.
      if (auto done = held->commit(); !done) warn("coordinator notifications unavailable: " + done.error());
      return only_local();
    }
    runtime::conversation::PendingTaskNotifications batch;
    batch.text = notification::format_drain_batch(held->texts()) + local;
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

AgentEndLines::AgentEndLines(std::function<void(std::string)> show) {
  tools::AgentCompletionRegistry::global().set_end_listener([show = std::move(show)](const tools::AgentOutput& m) {
    std::string outcome = m.status;
    if (m.error && !m.error->empty()) outcome += ": " + *m.error;
    std::string name = m.description.empty() ? m.agent_id : m.description;
    // Model-written text: nothing in it may drive the terminal.
    for (std::string* t : {&name, &outcome}) {
      for (char& c : *t) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
    }
    show(fmt::format("\x1b[1m⏺\x1b[0m Agent \"{}\" {}", name, outcome));
  });
}

AgentEndLines::~AgentEndLines() { tools::AgentCompletionRegistry::global().set_end_listener({}); }

}  // namespace velq
