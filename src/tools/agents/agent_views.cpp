/*
 * Turns a stored manifest into the text the model reads. format_agent_output picks one of two
 * forms: pretty JSON, built by way of AgentOutputView and to_value, or the coordinator's
 * notification. Only the JSON path uses retrieval_status; the notification is built from the
 * manifest alone.
 */
#include "tools/agents/agent_views.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/coordination/coordinator_mode.h"
#include "support/text.h"
#include "tools/dispatch.h"

namespace tools {

namespace cm = runtime::coordinator_mode;

AgentOutputView AgentOutputView::from_manifest(const AgentOutput& m, std::string retrieval_status) {
  // The values are matched to the struct's fields by position, and neighbouring fields share a
  // type, so a changed order would still compile but fill the wrong keys.
  return {m.agent_id, m.status,  std::move(retrieval_status), m.output_file,  m.manifest_file, m.result,
          m.error,    m.result_full_path, m.color,            m.total_tokens, m.tool_uses};
}

nlohmann::json to_value(const AgentOutputView& v) {
  nlohmann::json out = {{"agent_id", v.agent_id},
                        {"status", v.status},
                        {"retrieval_status", v.retrieval_status},
                        {"output_file", v.output_file},
                        {"manifest_file", v.manifest_file}};
  // Only presence is tested: an optional holding an empty string or 0 still gets its key.
  if (v.result) out["result"] = *v.result;
  if (v.error) out["error"] = *v.error;
  if (v.result_full_path) out["result_full_path"] = *v.result_full_path;
  if (v.color) out["color"] = *v.color;
  if (v.total_tokens) out["total_tokens"] = *v.total_tokens;
  if (v.tool_uses) out["tool_uses"] = *v.tool_uses;
  return out;
}

std::expected<std::string, std::string> format_agent_output(const AgentOutput& manifest,
                                                            std::string_view retrieval_status) {
  if (cm::is_coordinator_mode()) {
    const std::string status = support::text::to_ascii_lower(support::text::trim_unicode_ws(manifest.status));
    // An empty or unknown status counts as ended here, while " Running " is trimmed and lowered to
    // "running" and gets the JSON view.
    if (status != "running" && status != "working" && status != "pending" && status != "backgrounded")
      return render_manifest_task_notification(manifest);
  }
  return to_pretty_json(to_value(AgentOutputView::from_manifest(manifest, std::string(retrieval_status))));
}

std::string render_manifest_task_notification(const AgentOutput& m) {
  const std::string_view status = cm::normalize_task_notification_status(m.status);
  // A description of nothing but white space gives way to the name; otherwise it is used
  // untrimmed.
  const std::string& label = support::text::trim_unicode_ws(m.description).empty() ? m.name : m.description;
  std::string summary;
  if (status == "killed") {
    summary = fmt::format("Agent \"{}\" was stopped", label);
  } else if (status == "completed") {
    // An error stored with a completed or killed agent does not reach the summary.
    summary = fmt::format("Agent \"{}\" completed", label);
  } else if (m.error && !support::text::trim_unicode_ws(*m.error).empty()) {
    summary = fmt::format("Agent \"{}\" failed: {}", label, *m.error);
  } else {
    summary = fmt::format("Agent \"{}\" failed", label);
  }
  // Stays empty unless both times are there and parse as decimal numbers.
  std::optional<std::uint64_t> duration_ms;
  const auto created = support::text::parse_u64_decimal(m.created_at);
  const auto completed = m.completed_at ? support::text::parse_u64_decimal(*m.completed_at) : std::nullopt;
  if (created && completed) {
    // Created "100" and completed "163" give 63 seconds, so 63000 ms. A completion before the
    // creation gives 0 instead of wrapping round, and a product too large for 64 bits is held at
    // the maximum.
    const std::uint64_t secs = *completed > *created ? *completed - *created : 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    duration_ms = secs > kMax / 1000 ? kMax : secs * 1000;
  }
  cm::TaskNotification n{m.agent_id,     status,      summary,     std::nullopt, std::nullopt,
                         m.total_tokens, m.tool_uses, duration_ms};
  if (m.result) n.result = *m.result;
  if (m.color) n.color = *m.color;
  return cm::render_task_notification(n);
}

}  // namespace tools
