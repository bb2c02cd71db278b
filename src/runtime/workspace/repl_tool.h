// The REPL tool's runner: one snippet in a fresh Python, JavaScript or shell
// interpreter found on PATH, with a time-out and the turn's abort signal.
//
//   language (trimmed, ASCII lower case)  interpreters        flag
//   "python", "py"                         python3, python     -c
//   "javascript", "js", "node"             node                -e
//   "shell", "bash", "sh"                  bash, sh            -lc
//
// Both output streams are read while the interpreter runs (each keeps at
// most kMaxCollectedBytes of the PowerShell runner). The interpreter leads
// a process group of its own, so a time-out or an abort also ends what it
// started; after a normal end, the collection window bounds the wait for
// output that such processes hold open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/workspace/bash.h"
#include "support/abort_signal.h"

namespace runtime::repl {

struct ReplRequest {
  std::string code;
  std::string language;
  std::optional<std::uint64_t> timeout_ms;  // absent: 120000
  std::filesystem::path cwd{};               // the session's workspace; empty: the start directory
  // The kernel confinement the call gets, as the bash tool's: under it the
  // interpreter's HOME and TMPDIR are the workspace's private folders.
  runtime::bash::Confine confine = runtime::bash::Confine::none;
  std::filesystem::path workspace_root{};  // empty: `cwd`
};

// Written as JSON with exactly these keys in this order: "language" (the
// request's text unchanged), "stdout", "stderr", "exitCode", "durationMs".
struct ReplOutput {
  std::string language;
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;  // 1 when a signal ended the interpreter
  std::uint64_t duration_ms = 0;
  bool operator==(const ReplOutput&) const = default;
};

std::string render_pretty(const ReplOutput& output);

// The interpreter and its flag for a language, or the error text
// ("unsupported REPL language: {}", "python runtime not found", ...).
struct Interpreter {
  std::string program;
  std::string flag;
};
std::expected<Interpreter, std::string> resolve_interpreter(std::string_view language);

// The record, or the model's error text: "code must not be empty", the
// texts of resolve_interpreter, "REPL execution interrupted by user",
// "REPL execution exceeded timeout of {} ms", or the system's message when
// the interpreter cannot be started.
std::expected<ReplOutput, std::string> execute_repl(const ReplRequest& request, const support::AbortSignal* abort);

}  // namespace runtime::repl
