// The CronCreate, CronList and CronDelete tools: they manage entries of the
// process-wide cron registry and never run a prompt (`velq cron` does).
// Answers are pretty JSON with keys in byte order.
#pragma once

#include "runtime/coordination/cron_registry.h"
#include "tools/tool_handlers.h"

namespace tools {

// Validates the schedule as kind cron in the local zone, creates the entry
// and stores its first due time. A failed store write fails the call.
ToolResult run_cron_create(CronCreateInput input);
// Every entry, enabled or not, in registry order. The input is ignored.
ToolResult run_cron_list(const api::types::JsonValue& input);
ToolResult run_cron_delete(CronDeleteInput input);

}  // namespace tools
