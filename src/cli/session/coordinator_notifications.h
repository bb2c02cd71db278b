// The engine's task-notification source for the user's own conversation:
// the coordinator mailbox drained at the start of a turn, committed once
// the user message is in the session. Sub-agent engines never get it, so
// only the main conversation consumes the coordinator's notifications.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/conversation/task_notifications.h"

namespace velq {

// A failed drain goes to standard error ("velloq: coordinator notifications
// unavailable: {error}") and the turn goes on without notifications.
// The ends of this process's background sub-agents are delivered the same
// way (outside coordinator mode, whose mailbox carries them already).
std::shared_ptr<runtime::conversation::TaskNotificationSource> coordinator_notification_source();

// While it lives, each background sub-agent's end is shown as it happens:
// `show` gets one line with the agent's description and outcome, on the
// agent's thread.
class AgentEndLines {
 public:
  explicit AgentEndLines(std::function<void(std::string)> show);
  ~AgentEndLines();
  AgentEndLines(const AgentEndLines&) = delete;
  AgentEndLines& operator=(const AgentEndLines&) = delete;
};

}  // namespace velq
