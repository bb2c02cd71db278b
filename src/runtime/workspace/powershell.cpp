/*
 * Picks a PowerShell executable from PATH, runs one non-interactive command line and turns the
 * outcome into the shell tool's record. run_powershell drives the rest: command_exists chooses the
 * program name, then the call either leaves a child running and returns its pid, or waits for the
 * run and passes both captured streams through collected_text. A stopped run still yields a
 * record, with append_status_line adding the reason to standard error. An error string comes back
 * only when no executable is found or the process layer reports a failure.
 */
#include "runtime/workspace/powershell.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/process.h"
#include "support/text.h"

namespace runtime::powershell {

namespace process = support::process;
using runtime::bash::BashCommandOutput;

bool command_exists_in(std::string_view name, std::string_view path_value, const std::filesystem::path& base) {
  std::size_t start = 0;
  // The bound is `<=` so that a trailing colon still yields its empty last entry: for "/bin:" the
  // second round starts at 5, equal to the size, and reads an empty entry.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    // A relative entry (the empty one too) is a directory below `base`.
    const std::filesystem::path dir = std::filesystem::path(path_value.substr(start, end - start));
    std::error_code ec;
    // Joining an absolute `dir` to `base` discards `base`, so one expression serves both kinds of
    // entry. The error_code overload makes an unreadable or missing directory count as "not there"
    // instead of throwing.
    if ((dir.is_absolute() || !base.empty()) && std::filesystem::is_regular_file(base / dir / name, ec)) return true;
    start = end + 1;
  }
  return false;
}

bool command_exists(std::string_view name, const std::filesystem::path& base) {
  const char* path = std::getenv("PATH");
  return path != nullptr && command_exists_in(name, path, base);
}

std::string append_status_line(std::string_view text, std::string_view line) {
  if (support::text::trim_unicode_ws(text).empty()) return std::string(line);
  return fmt::format("{}\n{}", support::text::trim_end_unicode_ws(text), line);
}

std::uint64_t collection_window_ms(std::uint64_t timeout_ms) {
  const std::uint64_t quarter = timeout_ms / 4;
  // A time-out of 20000 ms gives 5000; 4000 gives 1000, raised to 2000; the default 120000 gives
  // 30000, lowered to 10000.
  return quarter < 2000 ? 2000 : quarter > 10000 ? 10000 : quarter;
}

std::string collected_text(std::string_view bytes, bool truncated) {
  // Decoding comes before the notice is added, and being lossy it copes with a multi-byte
  // character split by the capture limit.
  std::string text = support::text::to_utf8_lossy(bytes);
  if (truncated) text += fmt::format("\n\n[output truncated \xE2\x80\x94 exceeded {} bytes]", kMaxCollectedBytes);
  return text;
}

std::expected<BashCommandOutput, std::string> run_powershell(const PowerShellRequest& request,
                                                             const support::AbortSignal* abort) {
  std::string program;
  // The request's folder is the base because relative PATH entries depend on where the command
  // will run. `pwsh` wins when both names exist.
  if (command_exists("pwsh", request.cwd)) {
    program = "pwsh";
  } else if (command_exists("powershell", request.cwd)) {
    program = "powershell";
  } else {
    return std::unexpected(std::string(kNotFoundMessage));
  }
  process::Command command =
      process::Command::argv({program, "-NoProfile", "-NonInteractive", "-Command", request.command});
  if (!request.cwd.empty()) command.cwd = request.cwd;
  command.stdin_mode = process::Stdio::null;
  command.without_terminal();

  // Neither the time-out nor the abort signal is applied on this path, and both output streams are
  // discarded, so the pid is all the caller gets to follow the task.
  if (request.run_in_background) {
    command.stdout_mode = process::Stdio::null;
    command.stderr_mode = process::Stdio::null;
    auto child = process::Child::spawn(command);
    if (!child) return std::unexpected(child.error().message);
    BashCommandOutput out;
    out.background_task_id = std::to_string(child->pid());
    out.backgrounded_by_user = true;
    out.assistant_auto_backgrounded = false;
    out.no_output_expected = true;
    // It runs on; the process layer reaps it when it ends.
    child->set_kill_on_drop(false);
    return out;
  }

  const std::uint64_t timeout_ms = request.timeout.value_or(runtime::bash::kDefaultTimeoutMs);
  process::RunOptions options;
  options.max_capture_bytes = kMaxCollectedBytes;
  options.deadline = runtime::bash::deadline_after(timeout_ms);
  if (abort != nullptr) options.abort = *abort;
  options.kill_grace = std::chrono::milliseconds(0);
  options.output_grace_after_exit = std::chrono::milliseconds(collection_window_ms(timeout_ms));
  auto run = process::run(command, options);
  if (!run) return std::unexpected(run.error().message);

  BashCommandOutput out;
  out.stdout_text = collected_text(run->stdout_bytes, run->stdout_truncated);
  out.stderr_text = collected_text(run->stderr_bytes, run->stderr_truncated);
  // What was captured before the stop stays in the record, and the reason goes on a line of its
  // own after standard error. If both flags are set, the abort decides the text.
  if (run->aborted || run->timed_out) {
    const std::string line =
        run->aborted ? std::string(runtime::bash::kInterruptedMessage) : runtime::bash::timeout_message(timeout_ms);
    out.stderr_text = append_status_line(out.stderr_text, line);
    out.interrupted = true;
    out.return_code_interpretation = run->aborted ? "interrupted" : "timeout";
    out.no_output_expected = false;
    return out;
  }
  // Exit status 3 becomes "exit_code:3". A run without an exit code, like one that ended with 0,
  // leaves the interpretation unset.
  if (run->status.code && *run->status.code != 0) {
    out.return_code_interpretation = fmt::format("exit_code:{}", *run->status.code);
  }
  // Tested on the raw bytes, so output of nothing but white space still counts as output.
  out.no_output_expected = run->stdout_bytes.empty() && run->stderr_bytes.empty();
  return out;
}

}  // namespace runtime::powershell
