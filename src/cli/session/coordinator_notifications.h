// The engine's task-notification source for the user's own conversation:
// the coordinator mailbox drained at the start of a turn, committed once
// the user message is in the session. Sub-agent engines never get it, so
// only the main conversation consumes the coordinator's notifications.
#pragma once

#include <memory>

#include "runtime/conversation/task_notifications.h"

namespace velq {

// A failed drain goes to standard error ("velloq: coordinator notifications
// unavailable: {error}") and the turn goes on without notifications.
std::shared_ptr<runtime::conversation::TaskNotificationSource> coordinator_notification_source();

}  // namespace velq
