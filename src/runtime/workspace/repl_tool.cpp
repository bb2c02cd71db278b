/*
 * Maps a language name to an installed interpreter and runs one snippet through it, passing the
 * code as a single argument after the interpreter's flag. execute_repl checks the code, asks
 * resolve_interpreter for the program, prepares the confinement if one is requested, and then
 * waits for the process. It shares its output limit, collection window and decoding with the
 * PowerShell runner, so changing those there changes them here. An interpreter that ran to its end
 * gives a record whatever its exit code; a stopped one gives only an error text. render_pretty is
 * a separate step that turns a record into JSON.
 */
#include "runtime/workspace/repl_tool.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/workspace/bash.h"
#include "runtime/workspace/powershell.h"
#include "support/process.h"
#include "support/text.h"

namespace runtime::repl {

namespace process = support::process;

namespace {

// One table row: the accepted names, the programs to try in order of preference, the flag that
// precedes the code, and the error when no listed program is found. The arrays have fixed sizes,
// and resolve_interpreter skips their empty slots, so a new row may leave slots unused. Names must
// be lower case, because the lookup compares them with lower-cased input.
struct LanguageRow {
  std::array<std::string_view, 3> names;
  std::array<std::string_view, 2> interpreters;
  std::string_view flag;
  std::string_view not_found;
};

constexpr LanguageRow kLanguages[] = {
    {{"python", "py", ""}, {"python3", "python"}, "-c", "python runtime not found"},
    {{"javascript", "js", "node"}, {"node", ""}, "-e", "node runtime not found"},
    {{"shell", "bash", "sh"}, {"bash", "sh"}, "-lc", "shell runtime not found"},
};

}  // namespace

// The JSON keys are spelled out here and differ from the field names (exit_code becomes
// "exitCode"), so renaming a field need not change the output.
std::string render_pretty(const ReplOutput& o) {
  return ::json::dump(::json::object()
                          .add("language", o.language)
                          .add("stdout", o.stdout_text)
                          .add("stderr", o.stderr_text)
                          .add("exitCode", o.exit_code)
                          .add("durationMs", o.duration_ms)
                          .take(),
                      ::json::Layout::pretty);
}

// The first row with a matching name settles the result: " JS " is normalized to "js", matches the
// second row and gives `node` with "-e". If that row has no program on PATH its own error is
// returned, and later rows are not tried.
std::expected<Interpreter, std::string> resolve_interpreter(std::string_view language) {
  const std::string normalized = support::text::to_ascii_lower(support::text::trim_unicode_ws(language));
  for (const LanguageRow& row : kLanguages) {
    bool named = false;
    for (std::string_view name : row.names) named = named || (!name.empty() && name == normalized);
    if (!named) continue;
    for (std::string_view program : row.interpreters) {
      // No base folder is passed, so relative PATH entries do not count in this search.
      if (!program.empty() && runtime::powershell::command_exists(program)) {
        return Interpreter{std::string(program), std::string(row.flag)};
      }
    }
    return std::unexpected(std::string(row.not_found));
  }
  return std::unexpected(fmt::format("unsupported REPL language: {}", normalized));
}

std::expected<ReplOutput, std::string> execute_repl(const ReplRequest& request, const support::AbortSignal* abort) {
  if (support::text::trim_unicode_ws(request.code).empty()) return std::unexpected(std::string("code must not be empty"));
  auto interpreter = resolve_interpreter(request.language);
  if (!interpreter) return std::unexpected(interpreter.error());

  // Taken before the private folders are prepared, so the reported duration covers that work and
  // the start of the process as well as the run.
  const auto started = std::chrono::steady_clock::now();
  process::Command command = process::Command::argv({interpreter->program, interpreter->flag, request.code});
  if (!request.cwd.empty()) command.cwd = request.cwd;
  // With no input attached, a snippet that reads standard input meets its end at once instead of
  // waiting for the time-out.
  command.stdin_mode = process::Stdio::null;
  command.without_terminal();
  if (request.confine != runtime::bash::Confine::none) {
    // The same rules as the bash tool's: an allow rule for this tool must
    // not let an interpreter write where a shell command may not.
    const std::filesystem::path root = request.workspace_root.empty() ? request.cwd : request.workspace_root;
    const runtime::bash::PrivateDirs dirs = runtime::bash::private_dirs(root, runtime::config::default_config_home());
    // The folders have to exist before HOME and TMPDIR point the interpreter at them; if they
    // cannot be made, the call ends before anything is started.
    if (auto made = runtime::bash::ensure_private_dirs(dirs); !made) return std::unexpected(made.error().message);
    runtime::bash::give_git_identity(dirs);
    command.set_env("HOME", dirs.home.string());
    command.set_env("TMPDIR", dirs.tmp.string());
    command.set_env("TMUX_TMPDIR", dirs.tmp.string());
    // Built from the same `root` and `dirs` that the environment above uses, so the two must be
    // changed together.
    command.confinement = runtime::bash::shell_confinement(request.confine, root, dirs);
  }

  const std::uint64_t timeout_ms = request.timeout_ms.value_or(runtime::bash::kDefaultTimeoutMs);
  process::RunOptions options;
  options.max_capture_bytes = runtime::powershell::kMaxCollectedBytes;
  options.deadline = runtime::bash::deadline_after(timeout_ms);
  if (abort != nullptr) options.abort = *abort;
  options.kill_grace = std::chrono::milliseconds(0);
  options.output_grace_after_exit = std::chrono::milliseconds(runtime::powershell::collection_window_ms(timeout_ms));
  // Created before the process starts and asked to report after it ends, so it has to live across
  // the run. It stays empty for an unconfined call.
  std::optional<runtime::bash::ControlWatch> watch;
  if (request.confine != runtime::bash::Confine::none)
    watch.emplace(request.workspace_root.empty() ? request.cwd : request.workspace_root);
  auto run = process::run(command, options);
  if (!run) return std::unexpected(run.error().message);
  // Unlike run_powershell, a stopped run drops the output captured so far and returns just the
  // message.
  if (run->aborted) return std::unexpected(std::string("REPL execution interrupted by user"));
  if (run->timed_out) return std::unexpected(fmt::format("REPL execution exceeded timeout of {} ms", timeout_ms));

  ReplOutput out;
  out.language = request.language;
  out.stdout_text = runtime::powershell::collected_text(run->stdout_bytes, run->stdout_truncated);
  out.stderr_text = runtime::powershell::collected_text(run->stderr_bytes, run->stderr_truncated);
  // Comes after the assignment of stderr_text, which would otherwise overwrite the string handed
  // to the report.
  if (watch) watch->report(out.stderr_text);
  // A failing snippet is still a normal result: exit status 3 gives exit_code 3 along with
  // whatever it printed.
  out.exit_code = run->status.code.value_or(1);
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

}  // namespace runtime::repl
