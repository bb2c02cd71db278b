// The shell tool's command runner: one command line under `sh -lc` in the
// working directory, with a time-out, the turn's abort signal, a per-stream
// output cap, the sandbox's HOME/TMPDIR redirection and background runs.
// Every record the runner returns carries the resolved sandbox status of
// its request under "sandboxStatus".
//
//   auto out = runtime::bash::execute_bash_with_abort(input, &abort);
//   if (out) text = runtime::bash::render_pretty(*out);
//
// Memory stays bounded whatever the command prints: each stream keeps only
// the bytes the cap can use while the rest is read and counted. A time-out
// or an abort sends SIGKILL to the command's whole process group, so
// processes the shell started die with it (one that leaves the group, e.g.
// through setsid, is not reached). Background children are reaped when they
// end. A progress callback registered on the calling thread
// (shell_runner.h) switches a foreground run to line-by-line progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/config/sandbox.h"
#include "runtime/workspace/bash_input.h"
#include "runtime/config/sandbox_status.h"
#include "support/abort_signal.h"
#include "support/process.h"

namespace runtime::bash {

// Bytes of UTF-8 text kept per stream; stdout and stderr are capped apart.
inline constexpr std::size_t kOutputCapBytes = 16384;
// Appended to a capped stream (45 bytes; the dash is U+2014).
inline constexpr std::string_view kTruncationNotice = "\n\n[output truncated \xE2\x80\x94 exceeded 16384 bytes]";
inline constexpr std::string_view kSandboxHomeDir = ".sandbox-home";
inline constexpr std::string_view kSandboxTmpDir = ".sandbox-tmp";
inline constexpr std::string_view kInterruptedMessage = "Command interrupted by user";
// Once the shell has exited, how long its output may take to reach end of
// file: a background job it started can hold the pipes open for ever. The
// job keeps running, detached from the call (velq ends it when velq ends).
inline constexpr std::chrono::milliseconds kShellOutputGrace{500};


// The result of one run; also the PowerShell tool's and the test-branch
// preflight's record. to_json writes all 15 keys in this order, an absent
// value as null.
struct BashCommandOutput {
  std::string stdout_text;                                  // "stdout"
  std::string stderr_text;                                  // "stderr"
  std::optional<std::string> raw_output_path;               // "rawOutputPath"
  bool interrupted = false;                                 // "interrupted"
  std::optional<bool> is_image;                             // "isImage"
  std::optional<std::string> background_task_id;            // "backgroundTaskId"
  std::optional<bool> backgrounded_by_user;                 // "backgroundedByUser"
  std::optional<bool> assistant_auto_backgrounded;          // "assistantAutoBackgrounded"
  std::optional<bool> dangerously_disable_sandbox;          // "dangerouslyDisableSandbox"
  std::optional<std::string> return_code_interpretation;    // "returnCodeInterpretation"
  std::optional<bool> no_output_expected;                   // "noOutputExpected"
  std::optional<std::vector<nlohmann::ordered_json>> structured_content;  // "structuredContent"
  std::optional<std::string> persisted_output_path;         // "persistedOutputPath"
  std::optional<std::uint64_t> persisted_output_size;       // "persistedOutputSize"
  // The sandbox status's own JSON form ("sandboxStatus").
  std::optional<nlohmann::ordered_json> sandbox_status;

  bool operator==(const BashCommandOutput&) const = default;
};

nlohmann::ordered_json to_json(const BashCommandOutput& output);
// Two spaces per level, keys in record order: the tool result text.
std::string render_pretty(const BashCommandOutput& output);

// A failure to run at all (working directory unreadable, spawn or wait
// failure); `message` is the system's text, e.g. "No such file or directory
// (os error 2)". Time-outs and aborts are not failures.
using BashError = support::process::ProcessError;
using BashResult = std::expected<BashCommandOutput, BashError>;

// ---- sandbox -------------------------------------------------------------

// The per-call request: each field from the input, else the settings, else
// the default (enabled true, namespace restrictions true, network isolation
// false, workspace-only, no mounts). "dangerouslyDisableSandbox" true stands
// for enabled false.
runtime::sandbox::SandboxRequest sandbox_request(const BashCommandInput& input,
                                                 const runtime::sandbox::SandboxConfig& settings);

// The status a shell command runs under. The runner enforces file-system
// isolation itself (HOME and TMPDIR inside the workspace), so it is active
// whenever the request is enabled and its mode is not "off"; namespace and
// network isolation are not provided and only fall back with a reason.
runtime::sandbox::SandboxStatus resolve_shell_sandbox_status(
    const runtime::sandbox::SandboxRequest& request, const std::filesystem::path& cwd,
    const runtime::sandbox::ContainerEnvironment& container);

// ---- running -------------------------------------------------------------

// Progress of a streaming run (see shell_runner.h); `chunk` is valid only
// during the call.
struct BashProgress {
  std::string_view chunk;  // standard-output lines since the previous report
  std::uint64_t total_lines = 0;
  std::uint64_t total_bytes = 0;  // both streams, newlines included
};
using BashProgressCallback = std::function<void(const BashProgress&)>;

// What a run reads from its surroundings; tests and embedders replace it.
struct BashEnvironment {
  // Empty: the process's current directory.
  std::filesystem::path cwd{};
  // The "sandbox" settings. Absent: loaded from the settings files of the
  // working directory (a load failure counts as no sandbox settings).
  std::optional<runtime::sandbox::SandboxConfig> sandbox_settings{};
  // Absent: detected from the running system on every call.
  std::optional<runtime::sandbox::ContainerEnvironment> container{};
};

// Runs the command; its output is collected at the end.
BashResult execute_bash_with_abort(BashCommandInput input, const support::AbortSignal* abort);
// Runs with the given callback (none: the output is collected at the end).
BashResult execute_bash_with_progress(BashCommandInput input, const support::AbortSignal* abort,
                                      BashProgressCallback progress);
BashResult execute_bash_with(BashCommandInput input, const support::AbortSignal* abort,
                             BashProgressCallback progress, const BashEnvironment& environment);

// ---- pieces shared by the bodies -----------------------------------------

// `sh -lc <command>` in `cwd`, stdin from /dev/null, in its own process
// group. With `create_sandbox_dirs`, .sandbox-home and .sandbox-tmp are
// created under `cwd` (errors ignored; see ensure_sandbox_dir); with
// `filesystem_active`, HOME and TMPDIR point at them. The login profile may reset PATH (Debian's
// /etc/profile does), so the caller's PATH, and HOME and TMPDIR when set
// here, are put back after it, ahead of the command on its first line.
//
// `login_shell_text` is the text given to `sh -lc` for `command` with the
// caller's PATH `path` (nullopt: none to restore) and the variables set.
std::string login_shell_text(std::string_view command, const std::optional<std::string>& path,
                             const std::vector<std::pair<std::string, std::string>>& set);
support::process::Command prepare_shell_command(std::string command, const std::filesystem::path& cwd,
                                                bool filesystem_active, bool create_sandbox_dirs);

// Creates `dir` (and missing parents) readable by its owner only, and puts a
// `.gitignore` holding "*" in it, so that what tools leave there (tokens,
// dotfiles) neither shows to other users nor in `git status`. An existing
// directory is narrowed to 0700 too. Errors are ignored.
void ensure_sandbox_dir(const std::filesystem::path& dir);

// At most kOutputCapBytes bytes, cut before a character that straddles the
// cap, then kTruncationNotice.
std::string truncate_output(std::string_view text);

// Decodes captured bytes lossily and caps them. `capture` must hold at least
// the first kCaptureBytes bytes of the stream (more is fine).
std::string capped_text(std::string_view capture);
// Raw bytes worth keeping per stream: lossy decoding never shortens text, so
// this many bytes decide the first kOutputCapBytes + 1 decoded bytes.
inline constexpr std::size_t kCaptureBytes = kOutputCapBytes + 8;

// The record of a run ended by time-out or abort: the output is discarded
// and `message` stands in "stderr".
BashCommandOutput interrupted_bash_output(std::string message, std::string interpretation,
                                          std::optional<bool> dangerously_disable_sandbox,
                                          std::optional<nlohmann::ordered_json> sandbox_status);

// The record of a run that ended by itself.
BashCommandOutput completed_bash_output(const support::process::RunResult& run,
                                        std::optional<bool> dangerously_disable_sandbox,
                                        std::optional<nlohmann::ordered_json> sandbox_status);

// "Command exceeded timeout of {} ms".
std::string timeout_message(std::uint64_t timeout_ms);

// The run's deadline; none when the time-out lies beyond any real wait.
std::optional<support::process::Clock::time_point> deadline_after(std::uint64_t timeout_ms);

}  // namespace runtime::bash
