// What the model is shown of a stored agent: the JSON view of its manifest,
// or, for a coordinating agent and a worker that has ended, the
// task-notification XML a coordinator receives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/agents/agent_store.h"

namespace tools {

struct AgentOutputView {
  std::string agent_id;
  std::string status;            // as stored
  std::string retrieval_status;  // the caller's word for how the retrieval went
  std::string output_file;
  std::string manifest_file;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> result_full_path;
  std::optional<std::string> color;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> tool_uses;

  static AgentOutputView from_manifest(const AgentOutput& manifest, std::string retrieval_status);
};
// snake_case keys, sorted; absent optionals left out.
nlohmann::json to_value(const AgentOutputView& view);

// In coordinator mode, for a status other than running, working, pending or
// backgrounded (trimmed, lower-cased): the notification. Otherwise the view
// as pretty JSON.
std::expected<std::string, std::string> format_agent_output(const AgentOutput& manifest,
                                                            std::string_view retrieval_status);

// The manifest's task notification: normalised status, the summary
// ("Agent \"{label}\" completed", "... was stopped", "... failed: {error}",
// "... failed"), result, colour, usage and the run time from createdAt to
// completedAt.
std::string render_manifest_task_notification(const AgentOutput& manifest);

}  // namespace tools
