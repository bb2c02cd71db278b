// Short local reports the command line prints for slash commands and
// subcommands (auth and permission modes, model, cost, resume, compaction,
// sandbox, version, commit), and the replay of a saved conversation.
//
// Every report is a title line and rows of two spaces, a label padded to 17
// columns (18 in the sandbox report) and the value, joined with "\n" and
// without a trailing line feed. Values that come from files, the session or
// the model are neutralized before they are shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/render/markdown.h"
#include "cli/render/tool_result.h"
#include "runtime/config/sandbox_status.h"
#include "runtime/config/velloq_config.h"
#include "runtime/session/session.h"

namespace velq::cli::format {

std::string format_auth_report(std::string_view active_mode);
std::string format_permissions_report(std::string_view active_mode);

// The four counts and their total (saturating at the 32-bit maximum).
std::string format_cost_report(const runtime::session::MessageUsage& usage);

// Reads velloq.json of the configuration home (an unreadable or missing file
// lists no configured models) and the process-wide model-capabilities table.
std::string format_model_report(std::string_view current_model, std::uint64_t message_count,
                                std::uint32_t turn_count);
// The same over a given configuration and capability ids.
std::string format_model_report_with(std::string_view current_model, std::uint64_t message_count,
                                     std::uint32_t turn_count, const runtime::config::VelloqConfig& config,
                                     const std::vector<std::string>& capability_ids);

std::string format_resume_report(std::string_view session_path, std::uint64_t message_count,
                                 std::uint32_t turn_count);
std::string format_compact_report(std::uint64_t removed, std::uint64_t kept, bool skipped);
std::string format_sandbox_report(const runtime::sandbox::SandboxStatus& status);
std::string format_model_switch_report(std::string_view previous, std::string_view current,
                                       std::uint64_t preserved_messages);

// The values fixed when the program is built.
struct BuildValues {
  std::string version;
  std::string git_sha;
  std::string target;
  std::string build_date;

  static BuildValues of_this_build();
};
std::string render_version_report();
std::string render_version_report_with(const BuildValues& build);

// `headline` and `changed_files` are those of the workspace's git summary
// ("clean", "dirty · 3 files · 2 staged, 1 untracked").
std::string format_commit_preflight_report(std::optional<std::string_view> branch, std::uint64_t changed_files,
                                           std::string_view headline);

// The replay of saved messages at a terminal width: user messages as grey
// bars between dim rules, assistant text through the Markdown renderer and
// tool calls as start boxes, tool results as result blocks.
std::string render_messages_with(std::span<const runtime::session::ConversationMessage> messages,
                                 std::size_t width, const render::TerminalRenderer& renderer,
                                 const ResultContext& results);
// The replay of what fits on a screen of `rows` lines: the newest messages,
// each whole, until they fill it (the one that crosses the last row is shown
// whole too), under a dim line that counts the earlier ones left out. Only
// the messages shown are rendered, so a long conversation resumes as fast as
// a short one.
std::string render_messages_tail(std::span<const runtime::session::ConversationMessage> messages,
                                 std::size_t width, std::size_t rows, const render::TerminalRenderer& renderer,
                                 const ResultContext& results);

}  // namespace velq::cli::format
