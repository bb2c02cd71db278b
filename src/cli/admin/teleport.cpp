/*
 * Builds two plain-text reports for the interactive session. One queries a directory twice through
 * ripgrep child processes, first for the list of file paths and then for file contents; the other
 * walks a recorded session backwards to its newest tool call. Both ripgrep runs go through one
 * helper, which sets the deadline and the capture limit and turns a failed or timed-out run into
 * error text. The reports collect their rows in a vector and join them at the end, and text from
 * outside is neutralized before it enters a row.
 */
#include "cli/admin/teleport.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/admin/export.h"
#include "cli/admin/shown_text.h"
#include "cli/render/neutralize.h"
#include "support/process.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::help {

namespace {

namespace process = support::process;

constexpr std::size_t kMaxFileMatches = 10;
constexpr std::size_t kMaxContentChars = 4000;
// A search of a large tree should finish well within this; a stuck one must
// not hold the session.
constexpr auto kSearchDeadline = std::chrono::seconds(60);
// Far more than the report shows; keeps memory bounded on a huge tree.
constexpr std::size_t kMaxCapture = 32u << 20;

// A non-zero exit status is left in the result for the caller to judge, since ripgrep exits with 1
// when nothing matched. The error return covers a run that failed or hit the deadline.
std::expected<process::RunResult, std::string> run_rg(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"rg"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Command command = process::Command::argv(std::move(argv));
  command.current_dir(dir);
  process::RunOptions options;
  options.deadline = process::Clock::now() + kSearchDeadline;
  options.max_capture_bytes = kMaxCapture;
  auto result = process::run(command, options);
  if (!result) return std::unexpected(fmt::format("rg: {}", result.error().message));
  if (result->timed_out) return std::unexpected(std::string("rg: timed out"));
  // A capture cut at the limit may end inside a character.
  if (result->stdout_truncated) {
    std::string& out = result->stdout_bytes;
    // Cuts just after the last line feed, so "a\nbc" becomes "a\n"; a capture without a line feed
    // becomes empty.
    out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  }
  return std::move(*result);
}

std::expected<void, std::string> require_utf8(std::string_view bytes) {
  if (support::text::is_valid_utf8(bytes)) return {};
  return std::unexpected(std::string("rg printed output that is not valid UTF-8"));
}

}  // namespace

std::string indent_block(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : support::text::split_lines(text)) {
    // The line feed goes before the later lines rather than after each one, so "a\nb" gives two
    // indented lines and no trailing feed.
    if (!first) out += '\n';
    first = false;
    out += "    ";
    out += line;
  }
  return out;
}

std::expected<std::string, std::string> render_teleport_report(std::string_view target) {
  return render_teleport_report_for(support::start_directory(), target);
}

std::expected<std::string, std::string> render_teleport_report_for(const std::filesystem::path& cwd,
                                                                   std::string_view target) {
  auto files = run_rg(cwd, {"--files"});
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> file_matches;
  // An unsuccessful listing leaves the matches empty and the report goes on to the content search
  // instead of failing.
  if (files->status.success()) {
    if (auto ok = require_utf8(files->stdout_bytes); !ok) return std::unexpected(ok.error());
    for (std::string_view line : support::text::split_lines(files->stdout_bytes)) {
      // Keeps the first ten paths in the order ripgrep printed them. The test is a case-sensitive
      // substring search, while the content search below uses ripgrep's smart case (-S).
      if (file_matches.size() == kMaxFileMatches) break;
      if (line.find(target) != std::string_view::npos) file_matches.emplace_back(line);
    }
  }

  // "--" keeps a target that starts with "-" a pattern, never an option.
  auto content = run_rg(cwd, {"-n", "-S", "--color", "never", "--", std::string(target), "."});
  if (!content) return std::unexpected(content.error());

  std::vector<std::string> lines{"Teleport", fmt::format("  Target           {}", admin_text::shown(target)),
                                 "  Action           search workspace files and content for the target"};
  bool found = false;
  if (!file_matches.empty()) {
    found = true;
    lines.emplace_back("");
    lines.emplace_back("File matches");
    for (const std::string& path : file_matches) lines.push_back("  " + admin_text::shown(path));
  }
  // ripgrep also reports an unsuccessful status when nothing matched, so such a status just adds
  // no section.
  if (content->status.success()) {
    if (auto ok = require_utf8(content->stdout_bytes); !ok) return std::unexpected(ok.error());
    if (!support::text::trim_unicode_ws(content->stdout_bytes).empty()) {
      found = true;
      lines.emplace_back("");
      lines.emplace_back("Content matches");
      // Truncation comes before neutralizing, and line feeds are kept so that the matches stay on
      // their own lines.
      lines.push_back(render::neutralize(export_::truncate_for_prompt(content->stdout_bytes, kMaxContentChars),
                                         render::LineBreaks::keep));
    }
  }
  if (!found) lines.emplace_back("  Result           no matches found");
  return support::text::join(lines, "\n");
}

std::expected<std::string, std::string> render_last_tool_debug_report(const runtime::session::Session& session) {
  using runtime::session::ToolResultBlock;
  using runtime::session::ToolUseBlock;
  const auto& messages = session.messages;

  // Walking messages and their blocks in reverse makes the first hit the newest call, and the
  // !call tests then end both loops. The pointer refers into the session, so nothing is copied.
  const ToolUseBlock* call = nullptr;
  for (auto m = messages.rbegin(); m != messages.rend() && !call; ++m) {
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend() && !call; ++b) call = std::get_if<ToolUseBlock>(&*b);
  }
  if (!call) return std::unexpected(std::string("no prior tool call found in session"));

  const ToolResultBlock* result = nullptr;
  for (auto m = messages.rbegin(); m != messages.rend() && !result; ++m) {
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend() && !result; ++b) {
      const auto* r = std::get_if<ToolResultBlock>(&*b);
      // Matched by id and not by position, so results of other calls are passed over; if an id was
      // recorded twice, the newer result is shown.
      if (r && r->tool_use_id == call->id) result = r;
    }
  }

  std::vector<std::string> lines{"Debug tool call",
                                 "  Action           inspect the last recorded tool call and its result",
                                 fmt::format("  Tool id          {}", admin_text::shown(call->id)),
                                 fmt::format("  Tool name        {}", admin_text::shown(call->name)),
                                 "  Input",
                                 indent_block(render::neutralize(call->input, render::LineBreaks::keep))};
  if (!result) {
    lines.emplace_back("  Result           missing tool result");
  } else {
    lines.emplace_back("  Result");
    lines.push_back(fmt::format("    name           {}", admin_text::shown(result->tool_name)));
    lines.push_back(fmt::format("    status         {}", result->is_error ? "error" : "ok"));
    lines.push_back(indent_block(render::neutralize(result->output, render::LineBreaks::keep)));
  }
  return support::text::join(lines, "\n");
}

}  // namespace velq::cli::help
