/*
 * Keeps task records in a hash map behind one lock and turns packets, messages and statuses into
 * JSON or text. create_task stores a record under a fresh id, and the other methods find it by
 * that id, then read or change it while holding the lock. Expected failures come back as text in
 * std::expected or as an empty optional, not as exceptions. No method erases an entry, so the
 * table grows until the last copy of the registry is gone.
 */
#include "runtime/coordination/task_registry.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace runtime::task_packet {

std::string_view to_string(TaskScope scope) {
  switch (scope) {
    case TaskScope::workspace: return "workspace";
    case TaskScope::module: return "module";
    case TaskScope::single_file: return "single_file";
    case TaskScope::custom: return "custom";
  }
  // Only a value outside the enumerators, for instance one made by a cast, gets here, since each
  // case above returns.
  return "workspace";
}

// ordered_json writes keys in the order they are first assigned, so moving a line here changes the
// written text.
nlohmann::ordered_json to_json(const TaskPacket& p) {
  nlohmann::ordered_json o;
  o["objective"] = p.objective;
  o["scope"] = std::string(to_string(p.scope));
  if (p.scope_path) o["scope_path"] = *p.scope_path;
  o["repo"] = p.repo;
  if (p.worktree) o["worktree"] = *p.worktree;
  o["branch_policy"] = p.branch_policy;
  o["acceptance_tests"] = p.acceptance_tests;
  o["commit_policy"] = p.commit_policy;
  o["reporting_contract"] = p.reporting_contract;
  o["escalation_policy"] = p.escalation_policy;
  return o;
}

}  // namespace runtime::task_packet

namespace runtime::task_registry {

std::string_view to_string(TaskStatus status) {
  switch (status) {
    case TaskStatus::created: return "created";
    case TaskStatus::running: return "running";
    case TaskStatus::completed: return "completed";
    case TaskStatus::failed: return "failed";
    case TaskStatus::stopped: return "stopped";
  }
  return "created";
}

nlohmann::ordered_json to_json(const TaskMessage& m) {
  nlohmann::ordered_json o;
  o["role"] = m.role;
  o["content"] = m.content;
  o["timestamp"] = m.timestamp;
  return o;
}

namespace {

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; casting the negative count to unsigned would wrap it to a
  // huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string not_found(std::string_view id) { return fmt::format("task not found: {}", id); }

}  // namespace

// mu guards both fields. counter only goes up and is never taken from the table size.
struct TaskRegistry::Inner {
  mutable std::mutex mu;
  std::unordered_map<std::string, Task> tasks;
  std::uint64_t counter = 0;
};

TaskRegistry::TaskRegistry() : inner_(std::make_shared<Inner>()) {}

Task TaskRegistry::create(std::string prompt, std::optional<std::string> description) {
  return create_task(std::move(prompt), std::move(description), std::nullopt);
}

Task TaskRegistry::create_task(std::string prompt, std::optional<std::string> description,
                               std::optional<task_packet::TaskPacket> packet) {
  std::lock_guard lock(inner_->mu);
  const std::uint64_t n = ++inner_->counter;
  const std::uint64_t secs = now_secs();
  Task task;
  // The number keeps ids apart within one second: at 1700000000 the third task gets
  // "task_6553f100_3".
  task.task_id = fmt::format("task_{:08x}_{}", secs, n);
  task.prompt = std::move(prompt);
  task.description = std::move(description);
  task.task_packet = std::move(packet);
  task.created_at = secs;
  task.updated_at = secs;
  // The table stores its own copy, so later changes do not reach the record returned here.
  inner_->tasks.insert_or_assign(task.task_id, task);
  return task;
}

std::optional<Task> TaskRegistry::get(std::string_view task_id) const {
  std::lock_guard lock(inner_->mu);
  // The map hashes std::string keys only, so the view has to be turned into a string for the
  // lookup.
  auto it = inner_->tasks.find(std::string(task_id));
  if (it == inner_->tasks.end()) return std::nullopt;
  return it->second;
}

std::vector<Task> TaskRegistry::list(std::optional<TaskStatus> status) const {
  std::lock_guard lock(inner_->mu);
  std::vector<Task> out;
  // Whole records, messages and output included, are copied under the lock, so a long table holds
  // up other callers.
  for (const auto& [id, task] : inner_->tasks)
    if (!status || task.status == *status) out.push_back(task);
  return out;
}

std::expected<Task, std::string> TaskRegistry::stop(std::string_view task_id) {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->tasks.find(std::string(task_id));
  if (it == inner_->tasks.end()) return std::unexpected(not_found(task_id));
  Task& task = it->second;
  // Only created and running tasks can be stopped. A second stop is therefore an error that names
  // the state "stopped", and updated_at keeps the time of the first.
  if (task.status != TaskStatus::created && task.status != TaskStatus::running)
    return std::unexpected(fmt::format("task {} is already in terminal state: {}", task_id, to_string(task.status)));
  task.status = TaskStatus::stopped;
  task.updated_at = now_secs();
  return task;
}

std::expected<Task, std::string> TaskRegistry::update(std::string_view task_id, std::string message) {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->tasks.find(std::string(task_id));
  if (it == inner_->tasks.end()) return std::unexpected(not_found(task_id));
  Task& task = it->second;
  // The clock is read once here and again below, so updated_at can differ from the message's
  // timestamp.
  task.messages.push_back(TaskMessage{"user", std::move(message), now_secs()});
  task.updated_at = now_secs();
  return task;
}

std::expected<std::string, std::string> TaskRegistry::output(std::string_view task_id) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->tasks.find(std::string(task_id));
  if (it == inner_->tasks.end()) return std::unexpected(not_found(task_id));
  // An empty string means the task exists but has no output, which is not an error.
  return it->second.output;
}

}  // namespace runtime::task_registry
