// The shell tool's command runner: one command line under `bash -lc` (`sh
// -lc` where no bash is installed) in the working directory, with a
// time-out, the turn's abort signal, a per-stream output cap, the sandbox's
// HOME/TMPDIR redirection into velq's own directories outside the workspace
// (so no startup file a checkout ships is ever read), the kernel's confinement of its writes (under
// workspace-write and read-only) and background runs. Every record the
// runner returns carries the resolved sandbox status of its request under
// "sandboxStatus", whose file-system facts say what confined the command.
//
//   auto out = runtime::bash::execute_bash_with(input, &abort, nullptr, {.cwd = workspace});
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
#include "runtime/config/sandbox_status.h"
#include "runtime/workspace/bash_input.h"
#include "runtime/workspace/control_paths.h"
#include "support/abort_signal.h"
#include "support/landlock.h"
#include "support/process.h"
#include "support/workspace.h"

namespace runtime::bash {

// Bytes of UTF-8 text kept per stream; stdout and stderr are capped apart.
inline constexpr std::size_t kOutputCapBytes = 16384;
// Appended to a capped stream (45 bytes; the dash is U+2014).
inline constexpr std::string_view kTruncationNotice = "\n\n[output truncated \xE2\x80\x94 exceeded 16384 bytes]";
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

// The status a shell command ran under: file-system isolation is active
// when the kernel confined the command (`confinement`), else the fallback
// reason says why not; namespace and network isolation are not provided and
// only fall back with a reason.
runtime::sandbox::SandboxStatus resolve_shell_sandbox_status(
    const runtime::sandbox::SandboxRequest& request, const std::filesystem::path& cwd,
    const runtime::sandbox::ContainerEnvironment& container, support::landlock::Outcome confinement);

// Whether the request moves HOME and TMPDIR into the private directories:
// enabled and a file-system mode other than "off".
bool uses_private_home(const runtime::sandbox::SandboxRequest& request);

// ---- confinement ---------------------------------------------------------

// How the kernel is to confine a command's writes (support/landlock.h):
// workspace-write keeps them beneath the workspace root, the system temp
// directory and the private temp directory; read-only beneath the private
// temp directory. The private home is writable in neither, so no command
// plants a startup file there for the next one (a config home beneath the
// workspace or the system temp directory leaves it as writable as velq's
// own settings there). Device files a shell needs stay writable in both.
enum class Confine { none, workspace_write, read_only };

// The shell's private home and temp directories for a workspace: velq's
// own, outside it, at <config home>/shell/<name>-<hex>/{home,tmp}, where
// <name> is the workspace folder's name (characters other than letters,
// digits, ".", "-" and "_" as "_") and <hex> the first 16 hex digits of the
// SHA-256 of its path. A config home that is relative or lies in the
// workspace is not used: the base is then $XDG_RUNTIME_DIR/velq, else
// /tmp/velq-<uid>.
struct PrivateDirs {
  std::filesystem::path home;
  std::filesystem::path tmp;
  bool operator==(const PrivateDirs&) const = default;
};
PrivateDirs private_dirs(const std::filesystem::path& workspace, const std::filesystem::path& config_home);

// Creates the private directories (and their parents) readable by their
// owner only. Fails, naming the folder, when one of velq's folders on the
// way is a symbolic link, not a directory or not owned by this user: a
// home someone else can write is not used.
std::expected<void, support::process::ProcessError> ensure_private_dirs(const PrivateDirs& dirs);

// Gives the private home the user's git identity: user.name and
// user.email of the user's own global git config (read once per process
// through the hardened git) written as the home's .gitconfig, so that a
// commit in the shell carries the user's name while a repository's own
// setting still wins. Nothing is written when the user has none.
void give_git_identity(const PrivateDirs& dirs);

// The rules `confine` asks of the kernel; none for Confine::none.
std::optional<support::landlock::Confinement> shell_confinement(Confine confine, const std::filesystem::path& workspace,
                                                                const PrivateDirs& dirs);

// The line a confined command's record gets when the kernel refused it a
// write: what the mode allows and how the user can widen it.
std::string_view blocked_write_note(Confine confine);
// Says once per process on standard error that the kernel did not confine
// a command that asked for it ("velq: the kernel offers no Landlock; ...",
// or "refused" where it has Landlock but would not apply it).
void note_unconfined_once(support::landlock::Outcome outcome);

// "bash" where one is on PATH, else "sh": the program that runs a command.
std::string shell_program();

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
  // The directory the command runs in (the session's workspace).
  support::Workspace cwd;
  // The kernel confinement the call asks for, and the workspace root it
  // keeps writes beneath (empty: `cwd`).
  Confine confine = Confine::none;
  std::filesystem::path workspace_root{};
  // The config home the private directories live under (empty:
  // runtime::config::default_config_home()).
  std::filesystem::path config_home{};
  // The "sandbox" settings. Absent: loaded from the settings files of the
  // working directory (a load failure counts as no sandbox settings).
  std::optional<runtime::sandbox::SandboxConfig> sandbox_settings{};
  // Absent: detected from the running system on every call.
  std::optional<runtime::sandbox::ContainerEnvironment> container{};
};

// What execute_bash_with works out for one call, for the bodies.
struct ShellCall {
  std::filesystem::path cwd;
  runtime::sandbox::SandboxRequest sandbox;
  runtime::sandbox::ContainerEnvironment container;
  Confine confine = Confine::none;
  std::filesystem::path workspace_root;  // the workspace a confinement keeps writes beneath
  PrivateDirs dirs;                      // the workspace's private home and temp directory

  // The shell command of the call (prepare_shell_command).
  support::process::Command command(std::string text) const;
  // The call's "sandboxStatus" once its child has started: what confined it.
  // Says once on standard error when a confinement asked for was not had.
  nlohmann::ordered_json status(support::landlock::Outcome confinement) const;
};

// Around a confined command: the control files it changed
// (control_paths.h), if any, are recorded for the trust question
// (runtime/config/trust.h), said on standard error to the user and added to
// `stderr_text` for the model. A freshly made `.git` (git init) is
// reported, not held against the workspace. True when it changed any.
class ControlWatch {
 public:
  explicit ControlWatch(std::filesystem::path workspace, std::filesystem::path config_home = {});
  bool report(std::string& stderr_text) const;

 private:
  std::filesystem::path workspace_;
  std::filesystem::path config_home_;
  runtime::workspace::ControlSnapshot before_;
};

// Runs in `environment.cwd` with the given callback (none: the output is
// collected at the end).
BashResult execute_bash_with(BashCommandInput input, const support::AbortSignal* abort,
                             BashProgressCallback progress, const BashEnvironment& environment);

// ---- pieces shared by the bodies -----------------------------------------

// `bash -lc <command>` (shell_program()) in `cwd`, stdin from /dev/null, in
// a session of its own (no controlling terminal) with GIT_TERMINAL_PROMPT=0,
// confined by `confinement` when given. With `private_home`, HOME and
// TMPDIR point at `dirs` (made by ensure_private_dirs). The login profile may reset PATH (Debian's
// /etc/profile does), so the caller's PATH, and HOME and TMPDIR when set
// here, are put back after it, ahead of the command on its first line.
//
// `login_shell_text` is the text given to `sh -lc` for `command` with the
// caller's PATH `path` (nullopt: none to restore) and the variables set.
std::string login_shell_text(std::string_view command, const std::optional<std::string>& path,
                             const std::vector<std::pair<std::string, std::string>>& set);
support::process::Command prepare_shell_command(std::string command, const std::filesystem::path& cwd,
                                                bool private_home, const PrivateDirs& dirs,
                                                std::optional<support::landlock::Confinement> confinement = {});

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

// The record of a run that ended by itself. A run confined by `confine`
// whose error output shows a refused write gets blocked_write_note as a
// last line of "stderr".
BashCommandOutput completed_bash_output(const support::process::RunResult& run,
                                        std::optional<bool> dangerously_disable_sandbox,
                                        std::optional<nlohmann::ordered_json> sandbox_status,
                                        Confine confine = Confine::none);

// "Command exceeded timeout of {} ms".
std::string timeout_message(std::uint64_t timeout_ms);

// The run's deadline; none when the time-out lies beyond any real wait.
std::optional<support::process::Clock::time_point> deadline_after(std::uint64_t timeout_ms);

}  // namespace runtime::bash
