/*
 * Reads the coordinator switch from the environment and builds the texts that depend on it or
 * report on workers. The prompt and tool checks each ask is_coordinator_mode again, so no state is
 * kept here. render_task_notification escapes its text values but writes the status as given;
 * callers run normalize_task_notification_status beforehand.
 */
#include "runtime/coordination/coordinator_mode.h"

#include <cstdlib>

#include <fmt/format.h>

#include "support/text.h"

namespace runtime::coordinator_mode {

namespace {

std::string folded(std::string_view raw) {
  return support::text::to_ascii_lower(support::text::trim_unicode_ws(raw));
}

// Only the text is escaped. The name goes out as it is, so it must be a fixed, well-formed tag
// name.
void element(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  push_xml_escaped(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

void number(std::string& out, std::string_view name, std::optional<std::uint64_t> n) {
  if (n) out += fmt::format("<{0}>{1}</{0}>", name, *n);
}

}  // namespace

bool is_coordinator_mode() {
  const char* raw = std::getenv("VELLOQ_COORDINATOR_MODE");
  if (raw == nullptr || !support::text::is_valid_utf8(raw)) return false;
  const std::string v = folded(raw);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void apply_coordinator_prompt_if_enabled(std::vector<std::string>& dynamic_sections) {
  if (!is_coordinator_mode()) return;
  // Nothing checks whether the prompt is already there, so a second call on the same list would
  // insert it twice.
  dynamic_sections.insert(dynamic_sections.begin(), std::string(coordinator_prompt()));
}

bool is_tool_allowed_in_coordinator_mode(std::string_view tool_name) {
  if (!is_coordinator_mode()) return true;
  static constexpr std::string_view kAllowed[] = {
      "Agent",     "TaskStop",        "TaskGet",         "TaskList",         "TaskOutput",  "SendMessage",
      "Skill",     "WebSearch",       "WebFetch",        "read_file",        "glob_search", "grep_search",
      "TodoWrite", "AskUserQuestion", "SendUserMessage", "StructuredOutput", "ToolSearch"};
  for (std::string_view name : kAllowed)
    if (name == tool_name) return true;
  return false;
}

void push_xml_escaped(std::string& out, std::string_view text) {
  // Each input byte is looked at once and the output is never rescanned, so "<&" becomes
  // "&lt;&amp;" and no entity is escaped twice. The bytes of multi-byte UTF-8 characters match no
  // case and pass through.
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

std::string render_task_notification(const TaskNotification& n) {
  std::string out = "<task-notification>\n";
  element(out, "task-id", n.task_id);
  element(out, "status", n.status);
  element(out, "summary", n.summary);
  if (n.result) element(out, "result", *n.result);
  if (n.color) element(out, "color", *n.color);
  // These tests ask whether a number is present, not whether it is non-zero: a token count of 0
  // still gives a usage line.
  if (n.total_tokens || n.tool_uses || n.duration_ms) {
    out += "<usage>";
    number(out, "total_tokens", n.total_tokens);
    number(out, "tool_uses", n.tool_uses);
    number(out, "duration_ms", n.duration_ms);
    out += "</usage>\n";
  }
  out += "</task-notification>";
  return out;
}

std::string_view normalize_task_notification_status(std::string_view raw) {
  const std::string v = folded(raw);
  if (v == "done" || v == "success" || v == "finished" || v == "completed" || v == "succeeded") return "completed";
  if (v == "killed" || v == "stopped" || v == "aborted" || v == "canceled" || v == "cancelled") return "killed";
  // Any other word, the empty text included, counts as a failure. The returned views point at
  // string literals, so they outlive the local v.
  return "failed";
}

}  // namespace runtime::coordinator_mode
