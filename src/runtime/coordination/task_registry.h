// The task registry: the process's in-memory table of the tasks the model
// creates and follows with the task tools. A task is a record (prompt,
// description, optional packet, status, messages, output); nothing runs it,
// and nothing of it is written to disk. One mutex guards the table; every
// task handed out is a copy.
//
// The task packet is a structured assignment for a worker; it has a writer
// only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace runtime::task_packet {

enum class TaskScope { workspace, module, single_file, custom };
std::string_view to_string(TaskScope scope);

struct TaskPacket {
  std::string objective;
  TaskScope scope = TaskScope::workspace;
  std::optional<std::string> scope_path;
  std::string repo;
  std::optional<std::string> worktree;
  std::string branch_policy;
  std::vector<std::string> acceptance_tests;
  std::string commit_policy;
  std::string reporting_contract;
  std::string escalation_policy;
  bool operator==(const TaskPacket&) const = default;
};

// Keys in the field order above; scope_path and worktree only when present.
nlohmann::ordered_json to_json(const TaskPacket& packet);

}  // namespace runtime::task_packet

namespace runtime::task_registry {

enum class TaskStatus { created, running, completed, failed, stopped };
std::string_view to_string(TaskStatus status);

struct TaskMessage {
  std::string role;  // "user" for every message the registry appends
  std::string content;
  std::uint64_t timestamp = 0;
  bool operator==(const TaskMessage&) const = default;
};
// {"role", "content", "timestamp"} in that order.
nlohmann::ordered_json to_json(const TaskMessage& message);

struct Task {
  std::string task_id;
  std::string prompt;
  std::vector<TaskMessage> messages;
  std::string output;
  std::optional<std::string> description;
  std::optional<task_packet::TaskPacket> task_packet;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  TaskStatus status = TaskStatus::created;
  bool operator==(const Task&) const = default;
};

class TaskRegistry {
 public:
  // An empty registry; copies share one table.
  TaskRegistry();

  // "task_{Unix seconds, lower-case hex, at least 8 digits}_{n}", n counting
  // the tasks of this registry from 1.
  Task create(std::string prompt, std::optional<std::string> description);
  Task create_task(std::string prompt, std::optional<std::string> description,
                   std::optional<task_packet::TaskPacket> packet);
  std::optional<Task> get(std::string_view task_id) const;
  // In no particular order.
  std::vector<Task> list(std::optional<TaskStatus> status = std::nullopt) const;
  // "task not found: {id}"; "task {id} is already in terminal state: {status}".
  std::expected<Task, std::string> stop(std::string_view task_id);
  // Appends a "user" message whatever the status; "task not found: {id}".
  std::expected<Task, std::string> update(std::string_view task_id, std::string message);
  std::expected<std::string, std::string> output(std::string_view task_id) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace runtime::task_registry
