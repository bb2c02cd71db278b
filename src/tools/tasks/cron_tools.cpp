/*
 * Turns three tool calls into operations on the process-wide cron registry and reports each result
 * as pretty JSON. Creation validates the schedule, creates the entry, then computes and stores its
 * first due time, in that order; listing and deletion each rest on a single registry call.
 */
#include "tools/tasks/cron_tools.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/coordination/cron_schedule.h"
#include "support/time.h"
#include "tools/dispatch.h"
#include "tools/result_helpers.h"

namespace tools {

namespace {

using runtime::cron_registry::CronEntry;
using runtime::cron_registry::CronKind;
using runtime::cron_registry::global_cron_registry;

}  // namespace

ToolResult run_cron_create(CronCreateInput input) {
  // Validation comes before the registry is touched, so a bad schedule leaves no entry behind.
  if (auto valid = runtime::cron_schedule::validate(CronKind::cron, input.schedule, std::nullopt); !valid)
    return tool_failure(std::move(valid.error()));
  auto& registry = global_cron_registry();
  auto created = registry.create(input.schedule, input.prompt, input.description);
  if (!created) return tool_failure(std::move(created.error()));
  const CronEntry& entry = *created;
  const std::int64_t now = support::time::unix_seconds();
  // A clock set before 1970 gives a negative time; cast directly, -1 would become
  // 18446744073709551615, so it is clamped to 0.
  const auto next = runtime::cron_schedule::first_run_at(entry, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  // A due time that could not be stored is still the entry's next run; the
  // `cron` command works it out again from the schedule.
  if (next) (void)registry.set_next_run(entry.cron_id, next);
  // `next_run_at` is null when no due time could be worked out; the entry exists all the same.
  nlohmann::json out = {{"created_at", entry.created_at}, {"cron_id", entry.cron_id},
                        {"description", or_null(entry.description)}, {"enabled", true},
                        {"next_run_at", or_null(next)}, {"prompt", entry.prompt},
                        {"schedule", entry.schedule}};
  return to_pretty_json(out);
}

ToolResult run_cron_list(const api::types::JsonValue&) {
  // `false` brings in disabled entries too, hence the per-entry `enabled` below, where the create
  // answer has a fixed true.
  const auto entries = global_cron_registry().list(false);
  nlohmann::json crons = nlohmann::json::array();
  for (const CronEntry& e : entries) {
    crons.push_back({{"created_at", e.created_at}, {"cron_id", e.cron_id}, {"description", or_null(e.description)},
                     {"enabled", e.enabled}, {"last_run_at", or_null(e.last_run_at)}, {"prompt", e.prompt},
                     {"run_count", e.run_count}, {"schedule", e.schedule}});
  }
  return to_pretty_json(nlohmann::json{{"count", entries.size()}, {"crons", std::move(crons)}});
}

ToolResult run_cron_delete(CronDeleteInput input) {
  auto removed = global_cron_registry().remove(input.cron_id);
  if (!removed) return tool_failure(std::move(removed.error()));
  // The answer is read from the entry that `remove` hands back, since the registry no longer holds
  // it.
  return to_pretty_json(nlohmann::json{{"cron_id", removed->cron_id},
                                       {"message", "Cron entry removed"},
                                       {"schedule", removed->schedule},
                                       {"status", "deleted"}});
}

}  // namespace tools
