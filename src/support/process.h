// Child processes: posix_spawn, pipes and poll.
//
// Two ways in:
//  - run(): start a command, feed it stdin bytes, collect stdout and stderr
//    concurrently (no deadlock on any amount of output), and stop it at a
//    deadline or on an abort signal.
//  - Child::spawn(): a long-lived child that the caller talks to over pipes
//    (line-oriented servers, hooks).
//
// By default the child leads a new process group and a kill reaches the
// whole group, so processes it starts die with it. With
// `new_process_group = false` only the child itself is signalled.
//
// Failures are values. Signal handling: a write to a child whose stdin is
// closed fails with kind `closed` (SIGPIPE is blocked on the writing thread
// for the call); children start with default signal dispositions and an
// empty signal mask.
//
// Children never inherit the provider credentials velq itself reads
// (kCredentialEnvVars, and every variable the provider file names for a key,
// once add_credential_env_var has been told); a command that needs one sets
// it through Command::env, which always wins.
//
// A Command may ask for a confinement (support/landlock.h): the kernel then
// keeps the child's writes, and those of everything it starts, beneath the
// trees it names, and the child inherits no address of a server of the
// user's session that would run commands for it (TMUX, TMUX_PANE,
// DBUS_SESSION_BUS_ADDRESS, DISPLAY, WAYLAND_DISPLAY, STY). Where the kernel offers none the child runs unconfined;
// RunResult::confinement and Child::confinement() say what it got.
//
// Every process group a child leads is tracked while it may still have
// members, and a child without a group of its own until it is reaped; an
// exit action (support/exit_actions.h) ends them all when velq itself ends:
// SIGTERM, then SIGKILL after 300 ms. A child left running on purpose
// (set_kill_on_drop(false)) is not tracked.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/abort_signal.h"
#include "support/landlock.h"

namespace support::process {

using Clock = std::chrono::steady_clock;

// The provider credentials velq reads from its own environment. The one list:
// a child's environment never holds them unless its Command sets them.
inline constexpr std::array<std::string_view, 8> kCredentialEnvVars = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY",
    "PROXY_AUTH_TOKEN",  "VELLOQ_TAVILY_API_KEY", "XAI_API_KEY",            "DASHSCOPE_API_KEY",
};
bool is_credential_env_var(std::string_view name);
// Adds a variable that holds a credential (a provider file's "apiKeyEnv",
// "tokenEnv" and the like) to those no child inherits, for the rest of the
// process. Safe from any thread.
void add_credential_env_var(std::string_view name);

enum class ProcessErrorKind {
  not_found,          // program or working directory missing (ENOENT)
  permission_denied,  // EACCES / EPERM
  os,                 // any other system call failure
  timed_out,          // a deadline passed
  aborted,            // the abort signal fired
  closed,             // end of stream, or the child closed its stdin
};

struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::os;
  int sys_errno = 0;  // 0 for timed_out / aborted / closed without errno
  // The system's text, e.g. "No such file or directory (os error 2)", or
  // "timed out", "aborted", "end of stream".
  std::string message{};
};

enum class Stdio {
  null,     // /dev/null
  inherit,  // the parent's descriptor
  pipe,     // a pipe to the parent
};

struct Command {
  // Looked up in PATH when it holds no "/" (the overlay's PATH when it sets
  // one, else the parent's).
  std::string program{};
  std::vector<std::string> args{};  // after argv[0], which is `program`
  std::optional<std::filesystem::path> cwd{};
  // Start from an empty environment instead of the parent's (minus
  // kCredentialEnvVars).
  bool clear_env = false;
  // Applied in order on top of the base environment: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // The child leads a new process group and stops / kills reach the whole
  // group. A child in its own group is not the terminal's foreground job:
  // use false for children that must read an inherited terminal.
  bool new_process_group = true;
  // The child starts a session of its own (setsid): it leads a new process
  // group whatever new_process_group says, and has no controlling terminal,
  // so a program that would ask on /dev/tty fails at once instead of
  // reading the keys meant for velq.
  bool new_session = false;
  // Where the child may write, when it is to be confined.
  std::optional<landlock::Confinement> confinement{};

  // argv[0] is the program; no shell is involved.
  static Command argv(std::vector<std::string> argv);
  // `sh -lc <command>`: a login shell parses the text.
  static Command shell(std::string command);

  Command& set_env(std::string key, std::string value);
  Command& unset_env(std::string key);
  Command& current_dir(std::filesystem::path dir);
  // A child of a tool or a hook: a session of its own,
  // GIT_TERMINAL_PROMPT=0 (git says it cannot ask instead of trying), and
  // as GIT_EDITOR, EDITOR and VISUAL a command that says no editor is
  // available and fails at once.
  Command& without_terminal();
};

struct ExitStatus {
  std::optional<int> code{};    // set when the child exited normally
  std::optional<int> signal{};  // set when a signal ended it
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit status: 2", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
};

struct RunOptions {
  // When set, stdin is a pipe that receives these bytes and is then closed
  // (whatever Command::stdin_mode says). A child that exits without reading
  // them is not an error.
  std::optional<std::string> stdin_data{};
  // Bytes kept per stream; the rest is read and dropped (the callbacks still
  // see every chunk) and the stream's truncated flag is set.
  std::size_t max_capture_bytes = std::numeric_limits<std::size_t>::max();
  std::function<void(std::string_view)> on_stdout{};
  std::function<void(std::string_view)> on_stderr{};
  std::optional<Clock::time_point> deadline{};
  std::optional<AbortSignal> abort{};
  // Stopping sends SIGTERM, waits up to this long for the child to exit,
  // then sends SIGKILL (always, to the group, so stragglers that ignore
  // SIGTERM die too). Zero sends SIGKILL at once.
  std::chrono::milliseconds kill_grace{50};
  // When set, once the child has exited its output streams get this long to
  // reach end of file, in place of the deadline; after that run() returns
  // with what was read and sets RunResult::output_abandoned (processes it
  // started may hold the pipes open for ever; they are not signalled).
  // Unset: wait for end of file, up to the deadline.
  std::optional<std::chrono::milliseconds> output_grace_after_exit{};
};

struct RunResult {
  ExitStatus status{};
  bool timed_out = false;
  bool aborted = false;
  std::string stdout_bytes{};
  std::string stderr_bytes{};
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // The child exited but a stream was still open when the output grace ran out.
  bool output_abandoned = false;
  Clock::duration duration{};
  // What came of Command::confinement.
  landlock::Outcome confinement = landlock::Outcome::none;
};

// Runs `command` to its end: the child has exited (and been reaped) and
// both output streams have reached end of file, or the deadline / abort
// stopped it. After a stop, output already written is kept but pipes held
// open by surviving grandchildren are not waited for.
std::expected<RunResult, ProcessError> run(const Command& command, const RunOptions& options = {});

enum class Stream { out, err };

// A running child. Movable, not copyable. Each stream may be used by one
// thread at a time (one thread writing stdin while another reads stdout is
// fine); try_wait, wait, kill and terminate may be called from any thread.
class Child {
 public:
  static std::expected<Child, ProcessError> spawn(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes. With kill-on-drop (the default) a child that has not
  // been reaped is sent SIGKILL (its group, when it leads one) and reaped;
  // without it the child runs on and a background thread reaps it when it
  // ends.
  ~Child();

  pid_t pid() const;
  // What came of Command::confinement.
  landlock::Outcome confinement() const;
  void set_kill_on_drop(bool kill);

  // Writes all of `bytes`. Kind closed when the child has closed its stdin
  // (or close_stdin() was called), timed_out / aborted when stopped first.
  std::expected<void, ProcessError> write_stdin(std::string_view bytes,
                                                std::optional<Clock::time_point> deadline = std::nullopt,
                                                const AbortSignal* abort = nullptr);
  void close_stdin();

  // The next line including its "\n"; at end of file the last unterminated
  // piece, then kind closed. Bytes read before a time-out stay buffered for
  // the next call.
  std::expected<std::string, ProcessError> read_line(Stream stream,
                                                     std::optional<Clock::time_point> deadline = std::nullopt,
                                                     const AbortSignal* abort = nullptr);
  // Whatever is available (at least one byte), waiting for it; kind closed
  // at end of file.
  std::expected<std::string, ProcessError> read_some(Stream stream,
                                                     std::optional<Clock::time_point> deadline = std::nullopt,
                                                     const AbortSignal* abort = nullptr);

  // The exit status once the child has exited (reaping it), else nullopt.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  bool has_exited();
  // Whether the child exits before the deadline (none: check once, without
  // waiting). It is not reaped, so its process group id stays its own and a
  // later kill() or terminate() still reaches what is left of the group.
  std::expected<bool, ProcessError> wait_for_exit(std::optional<Clock::time_point> deadline);
  // Blocks until the child exits; timed_out / aborted leave it running.
  std::expected<ExitStatus, ProcessError> wait(std::optional<Clock::time_point> deadline = std::nullopt,
                                               const AbortSignal* abort = nullptr);
  // Sends `sig` to the group (or the child alone). A child already reaped
  // is not signalled (its pid may belong to someone else by now).
  std::expected<void, ProcessError> kill(int sig);
  // SIGTERM, up to `grace` for the child to exit, SIGKILL, then reap.
  std::expected<ExitStatus, ProcessError> terminate(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  static std::expected<std::unique_ptr<Impl>, ProcessError> spawn_impl(const Command& command, bool stdin_pipe);
  std::unique_ptr<Impl> impl_;
  friend std::expected<RunResult, ProcessError> run(const Command&, const RunOptions&);
};

// Sends SIGTERM to every tracked process group and tracked lone child, gives
// them up to `grace` to end, then sends SIGKILL to every one. Async-signal-safe: it only reads a
// lock-free table and makes plain system calls, so a signal handler may call
// it. Reaps nothing; Child objects still alive reap their own leaders.
// Must not throw: it runs as an exit action.
void terminate_tracked_groups(std::chrono::milliseconds grace) noexcept;
// The process-group ids tracked now (tests, reports).
std::vector<pid_t> tracked_groups();

// How many children the process layer has reaped so far. Whoever owns the
// terminal compares it with an earlier value to notice that a child has
// ended: a child that had the terminal may have changed its mode on the
// way out (node puts back the mode it saw when it started).
std::uint64_t children_reaped();

}  // namespace support::process
