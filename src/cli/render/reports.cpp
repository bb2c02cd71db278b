/*
 * Builds the text of the slash-command reports and turns saved messages back into terminal output;
 * the functions return strings and leave printing to the caller. The two mode reports share one
 * table-driven layout, while the others fill a fixed format string with counts and cleaned values.
 * Replay passes each message to render_message, which picks a renderer by role, and both the full
 * replay and the tail join what comes back. An empty string from a renderer means there is nothing
 * to show, and both replays drop it so that it leaves no blank line.
 */
#include "cli/render/reports.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "cli/render/neutralize.h"
#include "cli/render/tool_format.h"
#include "runtime/config/config.h"
#include "runtime/session/fs_backend.h"
#include "support/build_info.h"
#include "support/text.h"

namespace velq::cli::format {
namespace {

using render::LineBreaks;
using render::neutralize;
using runtime::session::MessageRole;

// The name is both the text shown and the key compared with the active mode. In the tables below
// the views point at string literals, so a row owns nothing.
struct ModeRow {
  std::string_view name;
  std::string_view description;
};

// The order of these rows is the order in which the report lists them.
constexpr ModeRow kAuthModes[] = {
    {"subscription", "OAuth subscription token"},
    {"proxy", "Proxy bearer token"},
    {"api-key", "Direct API key"},
};
constexpr ModeRow kPermissionModes[] = {
    {"read-only", "Read/search tools only"},
    {"workspace-write", "Edit files inside the workspace"},
    {"danger-full-access", "Unrestricted tool access"},
};

// Pads with spaces to `chars` characters (never cuts).
std::string pad(std::string_view text, std::size_t chars) {
  // Counting characters instead of bytes keeps the columns straight: "● current" has 9 characters
  // and gets 2 spaces to reach 11, though its bullet alone takes 3 bytes in UTF-8.
  std::string out(text);
  std::size_t n = support::text::char_count(text);
  if (n < chars) out.append(chars - n, ' ');
  return out;
}

// Makes line breaks visible, so that a value from outside stays on its own row and cannot imitate
// another one.
std::string value(std::string_view text) { return neutralize(text, LineBreaks::visible); }

// An active mode that matches no row is still printed at the top, and every row then reads
// "available".
std::string mode_report(std::string_view title, std::string_view command, std::span<const ModeRow> modes,
                        std::string_view active) {
  std::string rows;
  for (const ModeRow& row : modes) {
    if (!rows.empty()) rows += '\n';
    rows += fmt::format("  {} {} {}", pad(row.name, 18), pad(row.name == active ? "● current" : "○ available", 11),
                        row.description);
  }
  // The arguments are numbered because the command name goes into two places.
  return fmt::format(
      "{0}\n  Active mode      {1}\n  Mode status      live session default\n\nModes\n{2}\n\nUsage\n"
      "  Inspect current mode with /{3}\n  Switch modes with /{3} <mode>",
      title, value(active), rows, command);
}

// Items are cleaned one by one before joining, and an empty list gets a placeholder so that its
// row is never left without a value.
std::string join_or_none(const std::vector<std::string>& items) {
  if (items.empty()) return "<none>";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += value(items[i]);
  }
  return out;
}

// The reserve is in bytes, not characters: 80 repeats of the three-byte "─" need 240.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

using support::text::join;

// Blocks other than text are ignored, so a user message without text gives an empty string and no
// rules or bars.
std::string render_user(const runtime::session::ConversationMessage& message, std::size_t width) {
  std::vector<std::string> texts;
  for (const auto& block : message.blocks) {
    if (const auto* t = std::get_if<runtime::session::TextBlock>(&block)) texts.push_back(t->text);
  }
  std::string text = join(texts, "\n");
  if (text.empty()) return {};
  // Cleaning comes before the colours are added, because it would otherwise act on the escape
  // sequences written below as well.
  std::string shown = neutralize(support::text::trim_unicode_ws(text));
  std::string rule = "\x1b[2m" + repeat("─", width) + "\x1b[0m";
  std::vector<std::string> bars;
  std::string_view rest = shown;
  // Runs at least once and ends on the piece with no line feed after it, so "a\nb" gives " › a"
  // and then "   b". The view points into shown, which must stay unchanged during the loop.
  for (bool first = true;; first = false) {
    std::size_t nl = rest.find('\n');
    std::string content = std::string(first ? " › " : "   ") + std::string(rest.substr(0, nl));
    // The padding carries the grey background to the full width: "   hi" takes 5 cells and gets 75
    // spaces at width 80. The comparison keeps the unsigned subtraction from wrapping; a line
    // wider than the terminal is left as it is, neither cut nor padded.
    std::size_t w = display_width(content);
    bars.push_back("\x1b[48;5;236m" + content + std::string(w < width ? width - w : 0, ' ') + "\x1b[0m");
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return rule + "\n" + join(bars, "\n") + "\n" + rule;
}

// Text and tool calls come out in the order of their blocks, and other kinds of block are skipped.
std::string render_assistant(const runtime::session::ConversationMessage& message,
                             const render::TerminalRenderer& renderer) {
  std::vector<std::string> pieces;
  for (const auto& block : message.blocks) {
    if (const auto* t = std::get_if<runtime::session::TextBlock>(&block)) {
      // An empty text block would add a blank line through the join. The text is cleaned before
      // the Markdown renderer sees it, so that styling added by the renderer is left alone.
      if (!t->text.empty()) pieces.push_back(renderer.render_markdown(neutralize(t->text)));
    } else if (const auto* use = std::get_if<runtime::session::ToolUseBlock>(&block)) {
      pieces.push_back(format_tool_call_start(use->name, use->input));
    }
  }
  return join(pieces, "\n");
}

// Only tool result blocks produce output; a message without one yields an empty string.
std::string render_tool(const runtime::session::ConversationMessage& message, const ResultContext& results) {
  std::vector<std::string> pieces;
  for (const auto& block : message.blocks) {
    if (const auto* r = std::get_if<runtime::session::ToolResultBlock>(&block)) {
      pieces.push_back(format_tool_result_with(r->tool_name, r->output, r->is_error, results));
    }
  }
  return join(pieces, "\n");
}

}  // namespace

std::string format_auth_report(std::string_view active_mode) {
  return mode_report("Auth", "auth", kAuthModes, active_mode);
}

std::string format_permissions_report(std::string_view active_mode) {
  return mode_report("Permissions", "permissions", kPermissionModes, active_mode);
}

std::string format_cost_report(const runtime::session::MessageUsage& usage) {
  // Widening the first operand makes each of the additions 64-bit, so the sum cannot wrap at 32
  // bits before it is capped.
  std::uint64_t total = std::uint64_t{usage.input_tokens} + usage.output_tokens + usage.cache_creation_input_tokens +
                        usage.cache_read_input_tokens;
  // With 4000000000 input and 500000000 output tokens the total shows 4294967295, while the rows
  // above keep their exact counts.
  total = std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max());
  return fmt::format(
      "Cost\n  Input tokens     {}\n  Output tokens    {}\n  Cache create     {}\n  Cache read       {}\n"
      "  Total tokens     {}",
      usage.input_tokens, usage.output_tokens, usage.cache_creation_input_tokens, usage.cache_read_input_tokens, total);
}

// The empty configuration used when loading fails is a temporary that lives until the call in the
// return statement ends, which is long enough for the reference parameter.
std::string format_model_report(std::string_view current_model, std::uint64_t message_count,
                                std::uint32_t turn_count) {
  runtime::fs_backend::StdFsBackend fs;
  auto config = runtime::config::load_velloq_config_at_with(runtime::config::default_config_home().string(), fs);
  // Only what velloq.json configures can be switched to.
  return format_model_report_with(current_model, message_count, turn_count,
                                  config ? *config : runtime::config::VelloqConfig{}, {});
}

// Configured models come first with their providers, followed by the capability ids that no
// configured key covers.
std::string format_model_report_with(std::string_view current_model, std::uint64_t message_count,
                                     std::uint32_t turn_count, const runtime::config::VelloqConfig& config,
                                     const std::vector<std::string>& capability_ids) {
  std::string lower = support::text::to_ascii_lower(current_model);
  std::set<std::string> seen;
  // Each entry brings its own leading line feed, so with no models at all the label stands alone
  // on its row.
  std::string listed;
  for (const auto& [key, entry] : config.models) {
    std::vector<std::string> providers;
    for (const auto& [provider, mapping] : entry.providers) providers.push_back(value(provider));
    listed += fmt::format("\n    {} {} ({}){}", pad(value(key), 16), value(entry.name), join(providers, ", "),
                          key == lower ? " *" : "");
    // Keys are stored in lower case so that the check below ignores case: a configured "fast"
    // suppresses a capability id "Fast".
    seen.insert(support::text::to_ascii_lower(key));
  }
  for (const std::string& id : capability_ids) {
    if (seen.contains(support::text::to_ascii_lower(id))) continue;
    listed += fmt::format("\n    {}{}", value(id),
                          support::text::eq_ignore_ascii_case(id, current_model) ? " *" : "");
  }
  return fmt::format(
      "Model\n  Current model    {}\n  Available models{}\n  Session messages {}\n  Session turns    {}\n\nUsage\n"
      "  Switch models with /model <name>",
      value(current_model), listed, message_count, turn_count);
}

std::string format_resume_report(std::string_view session_path, std::uint64_t message_count,
                                 std::uint32_t turn_count) {
  return fmt::format("Session resumed\n  Session file     {}\n  Messages         {}\n  Turns            {}",
                     value(session_path), message_count, turn_count);
}

// A skipped compaction reports only what was kept; the removed count is ignored.
std::string format_compact_report(std::uint64_t removed, std::uint64_t kept, bool skipped) {
  if (skipped) {
    return fmt::format(
        "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n"
        "  Messages kept    {}",
        kept);
  }
  return fmt::format("Compact\n  Result           compacted\n  Messages removed {}\n  Messages kept    {}", removed,
                     kept);
}

// The arguments must follow the order of the labels. Requested and active values alternate, and
// swapping two of the same type would still compile.
std::string format_sandbox_report(const runtime::sandbox::SandboxStatus& s) {
  return fmt::format(
      "Sandbox\n  Enabled           {}\n  Active            {}\n  Supported         {}\n  In container      {}\n"
      "  Requested ns      {}\n  Active ns         {}\n  Requested net     {}\n  Active net        {}\n"
      "  Filesystem mode   {}\n  Filesystem active {}\n  Allowed mounts    {}\n  Markers           {}\n"
      "  Fallback reason   {}",
      s.enabled, s.active, s.supported, s.in_container, s.requested.namespace_restrictions, s.namespace_active,
      s.requested.network_isolation, s.network_active, runtime::sandbox::to_string(s.filesystem_mode),
      s.filesystem_active, join_or_none(s.allowed_mounts), join_or_none(s.container_markers),
      s.fallback_reason ? value(*s.fallback_reason) : std::string("<none>"));
}

std::string format_model_switch_report(std::string_view previous, std::string_view current,
                                       std::uint64_t preserved_messages) {
  return fmt::format("Model updated\n  Previous         {}\n  Current          {}\n  Preserved msgs   {}", value(previous),
                     value(current), preserved_messages);
}

// The values must follow the member order of the struct: all four members are strings, so a swap
// would go unnoticed by the compiler.
BuildValues BuildValues::of_this_build() {
  return BuildValues{support::build_info::kVersion, support::build_info::kGitSha, support::build_info::kTarget,
                     support::build_info::kBuildDate};
}

std::string render_version_report() { return render_version_report_with(BuildValues::of_this_build()); }

std::string render_version_report_with(const BuildValues& build) {
  return fmt::format("Velloq\n  Version          {}\n  Git SHA          {}\n  Target           {}\n  Build date       {}",
                     build.version, build.git_sha, build.target, build.build_date);
}

// The headline is printed before the file count, the reverse of the parameter order. A missing
// branch shows as "unknown".
std::string format_commit_preflight_report(std::optional<std::string_view> branch, std::uint64_t changed_files,
                                           std::string_view headline) {
  return fmt::format(
      "Commit\n  Result           ready\n  Branch           {}\n  Workspace        {}\n  Changed files    {}\n"
      "  Action           create a git commit from the current workspace changes",
      branch ? value(*branch) : std::string("unknown"), value(headline), changed_files);
}

namespace {

std::string render_message(const runtime::session::ConversationMessage& message, std::size_t width,
                           const render::TerminalRenderer& renderer, const ResultContext& results) {
  // System messages have no replay and fall through to the empty result. Without a default case, a
  // compiler that checks enum switches can point out a role added later.
  switch (message.role) {
    case MessageRole::System: break;
    case MessageRole::User: return render_user(message, width);
    case MessageRole::Assistant: return render_assistant(message, renderer);
    case MessageRole::Tool: return render_tool(message, results);
  }
  return {};
}

}  // namespace

// Renders the whole conversation whatever its length; the tail version below stops once the screen
// is full.
std::string render_messages_with(std::span<const runtime::session::ConversationMessage> messages,
                                 std::size_t width, const render::TerminalRenderer& renderer,
                                 const ResultContext& results) {
  std::vector<std::string> rendered;
  for (const auto& message : messages) {
    std::string text = render_message(message, width, renderer, results);
    if (!text.empty()) rendered.push_back(std::move(text));
  }
  return join(rendered, "\n");
}

std::string render_messages_tail(std::span<const runtime::session::ConversationMessage> messages,
                                 std::size_t width, std::size_t rows, const render::TerminalRenderer& renderer,
                                 const ResultContext& results) {
  std::vector<std::string> rendered;  // newest first
  std::size_t lines = 0;
  // Index of the oldest message visited so far, and therefore also the number of messages before
  // it that were not looked at.
  std::size_t first = messages.size();
  // The limit is tested before a message is added. With 10 rows and newest messages of 4, 5 and 6
  // lines, the totals 0, 4 and 9 each let one more in, and 15 lines are shown.
  while (first > 0 && lines < rows) {
    std::string text = render_message(messages[first - 1], width, renderer, results);
    // Must come before the empty check, or a message with nothing to show would be visited
    // forever. Such a message is not counted as left out either.
    --first;
    if (text.empty()) continue;
    // The extra one stands for the line feed that the join puts between messages. A line the
    // terminal wraps still counts once.
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    rendered.push_back(std::move(text));
  }
  std::reverse(rendered.begin(), rendered.end());
  std::string out = join(rendered, "\n");
  // Every message was visited, so there is nothing earlier to announce.
  if (first == 0) return out;
  std::string note = fmt::format("\x1b[2m… {} earlier {} not shown (/export writes the whole conversation)\x1b[0m",
                                 first, first == 1 ? "message" : "messages");
  // The output is empty here only when rows is 0, since otherwise the loop stops early only after
  // something was rendered; the note then stands alone.
  return out.empty() ? note : note + "\n" + out;
}

}  // namespace velq::cli::format
