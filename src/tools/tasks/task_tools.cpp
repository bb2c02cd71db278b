/*
 * Answers task tool calls from two sources: an in-memory task registry and the manifests in a
 * workspace's agent store. The run_ functions turn what they find into JSON through pretty_result,
 * or a miss or error into tool_failure. TaskGet and TaskStop try the registry first and fall back
 * to agents, while TaskOutput picks its side by which id field is set. An id has to pass
 * is_valid_agent_id before read_stored_manifest joins it into a path.
 */
#include "tools/tasks/task_tools.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/abort_signal.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"
#include "tools/agents/agent_registries.h"
#include "tools/agents/agent_store.h"
#include "tools/agents/agent_views.h"
#include "tools/dispatch.h"
#include "tools/result_helpers.h"

namespace tools {

namespace {

using runtime::task_registry::Task;
using runtime::task_registry::TaskStatus;

// The task object, keys sorted (also inside the packet and the messages).
nlohmann::json task_value(const Task& task, bool with_messages) {
  nlohmann::json o = nlohmann::json::object();
  o["task_id"] = task.task_id;
  o["status"] = std::string(runtime::task_registry::to_string(task.status));
  o["prompt"] = task.prompt;
  o["description"] = or_null(task.description);
  // Both arms of the conditional are wrapped as nlohmann::json so that they share one type. A task
  // without a packet keeps the key, with null.
  o["task_packet"] =
      task.task_packet ? nlohmann::json(runtime::task_packet::to_json(*task.task_packet)) : nlohmann::json(nullptr);
  o["created_at"] = task.created_at;
  o["updated_at"] = task.updated_at;
  if (with_messages) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& m : task.messages) messages.push_back(nlohmann::json(runtime::task_registry::to_json(m)));
    o["messages"] = std::move(messages);
  }
  return o;
}

// Missing travels with an empty string, so the caller has to supply the wording; Failed brings its
// own error text.
enum class ReadStored { Ok, Missing, Failed };

// `<store>/<id>.json` of an id already checked.
std::expected<AgentOutput, std::pair<ReadStored, std::string>> read_stored_manifest(const std::filesystem::path& workspace,
                                                                                   std::string_view agent_id) {
  auto store = agent_store_dir(workspace);
  if (!store) return std::unexpected(std::pair{ReadStored::Failed, store.error()});
  const std::filesystem::path path = *store / (std::string(agent_id) + ".json");
  auto text = support::read_small_file(path);
  if (!text) {
    // An absent file is kept apart from other read errors so that run_task_output can answer
    // "agent not found" for it and pass on the error's own message for the rest.
    if (text.error().missing()) return std::unexpected(std::pair{ReadStored::Missing, std::string()});
    return std::unexpected(std::pair{ReadStored::Failed, text.error().message()});
  }
  auto parsed = parse_manifest(*text);
  if (!parsed) return std::unexpected(std::pair{ReadStored::Failed, std::move(parsed.error())});
  (void)settle_orphaned_manifest(*parsed);
  // Returned whatever the settling step above reported. The value is moved into a new expected
  // because the error types differ.
  return std::move(*parsed);
}

std::string agent_not_found(std::string_view id) { return fmt::format("agent not found: {}", id); }

ToolResult agent_view(const AgentOutput& manifest, std::string_view retrieval) {
  return format_agent_output(manifest, retrieval);
}

// An agent of this process that still runs ("not_ready"), or a finished
// one in the store ("success"); none for any other id.
std::optional<ToolResult> agent_for_task_id(const std::filesystem::path& workspace, std::string_view id) {
  if (!is_valid_agent_id(id)) return std::nullopt;
  // The finished manifest is looked for first, so a completed agent is reported as "success" even
  // if it is still registered.
  if (auto finished = read_manifest_from_store(workspace, id)) return agent_view(*finished, "success");
  // A manifest alone is not enough here: without a registration in this process the id counts as
  // unknown and TaskGet answers "task not found".
  if (!has_registered_agent(id)) return std::nullopt;
  auto stored = read_stored_manifest(workspace, id);
  if (!stored) return std::nullopt;
  return agent_view(*stored, "not_ready");
}

}  // namespace

runtime::task_registry::TaskRegistry& global_task_registry() {
  static runtime::task_registry::TaskRegistry registry;
  return registry;
}

ToolResult run_task_create(TaskCreateInput input) {
  const Task task = global_task_registry().create(std::move(input.prompt), std::move(input.description));
  nlohmann::json o = task_value(task, false);
  o.erase("updated_at");
  return pretty_result(o);
}

ToolResult run_task_get(const std::filesystem::path& workspace, TaskIdInput input) {
  if (auto task = global_task_registry().get(input.task_id)) return pretty_result(task_value(*task, true));
  if (auto agent = agent_for_task_id(workspace, input.task_id)) return std::move(*agent);
  return tool_failure(fmt::format("task not found: {}", input.task_id));
}

ToolResult run_task_list(const std::filesystem::path& workspace, const api::types::JsonValue& raw) {
  const nlohmann::json& input = raw.get();
  nlohmann::json tasks = nlohmann::json::array();
  for (const Task& task : global_task_registry().list()) tasks.push_back(task_value(task, false));
  bool backgrounded_only = false;
  if (input.is_object()) {
    auto it = input.find("backgrounded_only");
    // The type test comes before get<bool>, which throws on a value that is not a boolean. The
    // string "true" or the number 1 therefore leaves the filter off.
    backgrounded_only = it != input.end() && it->is_boolean() && it->get<bool>();
  }
  nlohmann::json agents = nlohmann::json::array();
  // A store that cannot be listed does not fail the call: the tasks are still returned, with
  // background_agent_count 0 and an empty array.
  if (auto snapshots = list_agent_snapshots_from_store(workspace, backgrounded_only)) {
    for (const auto& s : *snapshots) agents.push_back(to_value(s));
  }
  nlohmann::json o = nlohmann::json::object();
  // Each size is read before its array is moved; a moved-from json is null, so the count would
  // come out as 0.
  o["count"] = tasks.size();
  o["tasks"] = std::move(tasks);
  o["background_agent_count"] = agents.size();
  o["background_agents"] = std::move(agents);
  return pretty_result(o);
}

ToolResult run_task_stop(TaskIdInput input) {
  auto stopped = global_task_registry().stop(input.task_id);
  if (stopped) {
    return pretty_result({{"task_id", stopped->task_id}, {"status", "stopped"}, {"message", "Task stopped"}});
  }
  // A coordinator stops its workers by their agent ids.
  if (!global_task_registry().get(input.task_id) && is_valid_agent_id(input.task_id) &&
      abort_registered_agent(input.task_id)) {
    return pretty_result({{"task_id", input.task_id}, {"status", "stopped"}, {"message", "Task stopped"}});
  }
  // Reached also when the task exists but could not be stopped: the registry's own error is given,
  // and no agent is aborted under that id.
  return tool_failure(std::move(stopped.error()));
}

ToolResult run_task_update(TaskUpdateInput input) {
  auto updated = global_task_registry().update(input.task_id, input.message);
  if (!updated) return tool_failure(std::move(updated.error()));
  return pretty_result({{"task_id", updated->task_id},
                        {"status", std::string(runtime::task_registry::to_string(updated->status))},
                        {"message_count", updated->messages.size()},
                        {"last_message", input.message}});
}

std::uint64_t task_output_max_timeout_ms() {
  const char* raw = std::getenv("VELLOQ_TASKOUTPUT_MAX_TIMEOUT_MS");
  if (raw == nullptr) return 60000;
  const auto n = support::text::parse_u64_decimal(raw);
  // Values above the fallback are accepted as well: "5000" lowers the bound to 5000, "120000"
  // raises it to 120000, and "0" gives 60000.
  return n && *n > 0 ? *n : 60000;
}

ToolResult run_task_output(const std::filesystem::path& workspace, TaskOutputInput input, Abort abort) {
  // agent_id takes precedence: when both ids are given, task_id is not looked at. A registry task
  // is answered without consulting block or timeout_ms.
  if (!input.agent_id) {
    if (!input.task_id) return tool_failure("either task_id or agent_id is required");
    auto output = global_task_registry().output(*input.task_id);
    if (!output) return tool_failure(std::move(output.error()));
    return pretty_result({{"task_id", *input.task_id}, {"output", *output}, {"has_output", !output->empty()}});
  }
  const std::string id(support::text::trim_unicode_ws(*input.agent_id));
  if (id.empty()) return tool_failure("agent_id must not be empty");
  // Nothing outside the store is ever read for an id the model made up.
  if (!is_valid_agent_id(id)) return tool_failure(agent_not_found(id));

  if (input.block) {
    // The smaller value wins: with the 60000 fallback, a request for 90000 is bounded at 60000 and
    // one for 1000 at 1000.
    const auto bound = std::chrono::milliseconds(std::min(task_output_max_timeout_ms(), input.timeout_ms));
    auto timeout = [&] {
      return pretty_result({{"agent_id", id}, {"status", "running"}, {"retrieval_status", "timeout"}});
    };
    // The registry's wait ends at the completion, the deadline or the
    // turn's abort, whichever comes first; the latter two give the timeout view.
    auto done = AgentCompletionRegistry::global().await_agent(workspace, id, bound, abort);
    if (done) return agent_view(*done, "success");
    // Timeout and abort are recognised by how the error text begins, so these prefixes must stay
    // in step with the wording await_agent uses. Any other error becomes a tool failure.
    if (done.error().starts_with("timed out") || done.error().starts_with("stopped waiting")) return timeout();
    return tool_failure(std::move(done.error()));
  }

  if (auto finished = read_manifest_from_store(workspace, id)) return agent_view(*finished, "success");
  // Unlike TaskGet, this path needs no registration: a readable manifest that was not returned as
  // finished above is shown as "not_ready".
  auto stored = read_stored_manifest(workspace, id);
  if (stored) return agent_view(*stored, "not_ready");
  if (stored.error().first == ReadStored::Missing) return tool_failure(agent_not_found(id));
  return tool_failure(std::move(stored.error().second));
}

void install_task_tools(ToolHandlers& h) {
  h.task_create = [](TaskCreateInput in) { return run_task_create(std::move(in)); };
  h.task_get = [](TaskIdInput in, DispatchContext c) { return run_task_get(workspace_of(c), std::move(in)); };
  h.task_list = [](api::types::JsonValue in, DispatchContext c) { return run_task_list(workspace_of(c), in); };
  h.task_stop = [](TaskIdInput in) { return run_task_stop(std::move(in)); };
  h.task_update = [](TaskUpdateInput in) { return run_task_update(std::move(in)); };
  h.task_output = [](TaskOutputInput in, Abort abort, DispatchContext c) {
    return run_task_output(workspace_of(c), std::move(in), abort);
  };
}

}  // namespace tools
