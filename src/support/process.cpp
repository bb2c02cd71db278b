#include "support/process.h"

#include "support/exit_actions.h"
#include "support/fd.h"
#include "support/os_error.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace support::process {

namespace {

std::atomic<std::uint64_t> g_children_reaped{0};

constexpr std::size_t kReadChunk = 64 * 1024;
// Without a pidfd, how often a child's exit is checked while waiting.
constexpr std::chrono::milliseconds kExitPollTick{10};

ProcessError os_error(int err) {
  ProcessErrorKind kind = ProcessErrorKind::os;
  if (err == ENOENT) kind = ProcessErrorKind::not_found;
  if (err == EACCES || err == EPERM) kind = ProcessErrorKind::permission_denied;
  if (err == EPIPE) kind = ProcessErrorKind::closed;
  return ProcessError{kind, err, support::os_error_text(err)};
}

ProcessError timed_out_error() { return ProcessError{ProcessErrorKind::timed_out, 0, "timed out"}; }
ProcessError aborted_error() { return ProcessError{ProcessErrorKind::aborted, 0, "aborted"}; }
ProcessError end_of_stream_error() { return ProcessError{ProcessErrorKind::closed, 0, "end of stream"}; }

// Poll timeout in milliseconds until `deadline` (rounded up so we never
// spin), capped by `cap` when given; -1 means wait indefinitely.
int poll_timeout(std::optional<Clock::time_point> deadline, std::optional<std::chrono::milliseconds> cap) {
  long long ms = -1;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    ms = left <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
  }
  if (cap && (ms < 0 || ms > cap->count())) ms = cap->count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// Turns an abort signal into a readable descriptor for poll. An abort seen
// through the descriptor counts even if the flag was reset meanwhile.
class AbortWaker {
 public:
  explicit AbortWaker(const AbortSignal* abort) : abort_(abort) {}
  AbortWaker(const AbortWaker&) = delete;
  AbortWaker& operator=(const AbortWaker&) = delete;
  ~AbortWaker() {
    reg_.reset();  // before the descriptor goes away
  }

  std::expected<void, ProcessError> arm() {
    if (abort_ == nullptr) return {};
    fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.valid()) return std::unexpected(os_error(errno));
    reg_ = abort_->on_abort([fd = fd_.get()] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    });
    return {};
  }

  int fd() const { return fd_.get(); }

  bool fired() {
    if (abort_ == nullptr) return false;
    if (fired_ || abort_->is_aborted()) return fired_ = true;
    std::uint64_t n = 0;
    if (fd_.valid() && ::read(fd_.get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0) fired_ = true;
    return fired_;
  }

 private:
  const AbortSignal* abort_;
  Fd fd_;
  AbortRegistration reg_;
  bool fired_ = false;
};

// Blocks SIGPIPE on this thread so a write to a closed pipe fails with
// EPIPE instead of killing the process; a SIGPIPE raised meanwhile is
// consumed on the way out.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!was_pending_ && sigismember(&old_, SIGPIPE) != 1) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

// Moves a fresh descriptor above 0..2, so that dup2 onto a standard
// descriptor in the child never meets itself (which would keep CLOEXEC).
int above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, ProcessError> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd r(above_stdio(fds[0]));
  Fd w(above_stdio(fds[1]));
  if (!r.valid() || !w.valid()) return std::unexpected(os_error(errno));
  return Pipe{std::move(r), std::move(w)};
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The addresses of servers of the user's session that run commands on
// request (a terminal multiplexer, the session bus, a display): a confined
// child that could reach one would have it run what the confinement keeps
// from it, so a child with a confinement inherits none of them. An ssh
// agent only signs and stays.
constexpr std::array<std::string_view, 6> kServerAddressEnvVars = {
    "TMUX", "TMUX_PANE", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "STY",
};

std::vector<std::string> build_env(const Command& c) {
  std::vector<std::string> env;
  if (!c.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (is_credential_env_var(name)) continue;
      if (c.confinement && std::find(kServerAddressEnvVars.begin(), kServerAddressEnvVars.end(), name) !=
                               kServerAddressEnvVars.end())
        continue;
      env.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : c.env) {
    const std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to execute, searched as execvp would, in the child's PATH
// when the overlay sets one, else in the parent's.
std::expected<std::string, ProcessError> resolve_program(const Command& c) {
  if (c.program.empty()) return std::unexpected(os_error(ENOENT));
  if (c.program.find('/') != std::string::npos) return c.program;
  std::optional<std::string> path;
  for (const auto& [key, value] : c.env) {
    if (key == "PATH") path = value;
  }
  if (!path) {
    if (const char* p = std::getenv("PATH")) path = p;
  }
  const std::string dirs = path.value_or("/usr/local/bin:/usr/bin:/bin");
  int err = ENOENT;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry is the current directory.
    std::string candidate = end == start ? std::string(".") : dirs.substr(start, end - start);
    candidate.push_back('/');
    candidate.append(c.program);
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
    start = end + 1;
  }
  return std::unexpected(os_error(err));
}

// ---- tracked process groups ----
//
// A fixed table of atomics, so that a signal handler can walk it. A slot is 0
// (free), +pgid (the leader is not reaped yet: while it stays a zombie the id
// cannot be reused, so signalling the group is always safe), or -pgid (the
// leader was reaped while other members remained; they keep the id in use,
// and the slot is freed once none is left).
constexpr std::size_t kTrackedSlots = 512;
std::atomic<pid_t> g_tracked[kTrackedSlots];

bool group_is_empty(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// How long children get between SIGTERM and SIGKILL when velq ends.
constexpr std::chrono::milliseconds kExitGrace{300};

void end_tracked_groups_at_exit() noexcept { terminate_tracked_groups(kExitGrace); }

// The first tracked child registers the exit action that ends them all.
void register_exit_action() {
  static const bool registered = support::exit_actions::add(end_tracked_groups_at_exit);
  (void)registered;
}

void track_group(pid_t pgid) {
  register_exit_action();
  for (auto& slot : g_tracked) {
    pid_t v = slot.load();
    if (v < 0 && group_is_empty(-v) && slot.compare_exchange_strong(v, 0)) v = 0;
    if (v == 0 && slot.compare_exchange_strong(v, pgid)) return;
  }
  // A full table leaves the group untracked; its Child still ends it.
}

// Children without a group of their own (the pager, $EDITOR: they stay in
// the terminal's foreground group) are tracked by pid until reaped; while
// unreaped the pid cannot be reused, so signalling it is always safe.
constexpr std::size_t kTrackedPidSlots = 64;
std::atomic<pid_t> g_tracked_pids[kTrackedPidSlots];

void track_pid(pid_t pid) {
  register_exit_action();
  for (auto& slot : g_tracked_pids) {
    pid_t v = 0;
    if (slot.compare_exchange_strong(v, pid)) return;
  }
}

void untrack_pid(pid_t pid) {
  for (auto& slot : g_tracked_pids) {
    pid_t v = pid;
    if (slot.compare_exchange_strong(v, 0)) return;
  }
}

// Replaces the slot of `pgid` (either sign) with `value`.
void retrack_group(pid_t pgid, pid_t value) {
  for (auto& slot : g_tracked) {
    pid_t v = slot.load();
    if ((v == pgid || v == -pgid) && slot.compare_exchange_strong(v, value)) return;
  }
}

// Starts the child from a thread of its own that first confines itself:
// Landlock and no_new_privs hold for a thread and what it starts, so the
// child inherits both while velq's other threads stay as they are, and the
// usual spawn path needs no code of its own between fork and exec. The
// thread ends once the child has started. Anything but `applied` means the
// child has not been started and runs unconfined.
landlock::Outcome spawn_confined(const landlock::Confinement& confinement, const std::function<int()>& start,
                                 int& rc) {
  auto ruleset = landlock::Ruleset::make(confinement);
  if (!ruleset) return ruleset.error();
  landlock::Outcome outcome = landlock::Outcome::refused;
  try {
    std::thread([&] {
      if (!ruleset->restrict_calling_thread()) return;
      outcome = landlock::Outcome::applied;
      rc = start();
    }).join();
  } catch (const std::system_error&) {
    // No thread to confine: the child starts unconfined on this one.
  }
  return outcome;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// The names the provider file adds to kCredentialEnvVars; they only grow.
struct NamedCredentials {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};

NamedCredentials& named_credentials() {
  static NamedCredentials* n = new NamedCredentials;  // never destroyed: children may start while velq exits
  return *n;
}

}  // namespace

bool is_credential_env_var(std::string_view name) {
  if (std::find(kCredentialEnvVars.begin(), kCredentialEnvVars.end(), name) != kCredentialEnvVars.end()) return true;
  NamedCredentials& n = named_credentials();
  std::lock_guard lock(n.mu);
  return n.names.contains(name);
}

void add_credential_env_var(std::string_view name) {
  if (name.empty()) return;
  NamedCredentials& n = named_credentials();
  std::lock_guard lock(n.mu);
  n.names.emplace(name);
}

void terminate_tracked_groups(std::chrono::milliseconds grace) noexcept {
  const int saved_errno = errno;
  pid_t groups[kTrackedSlots];
  std::size_t n = 0;
  for (auto& slot : g_tracked) {
    if (const pid_t v = slot.load(); v != 0) groups[n++] = v;
  }
  pid_t pids[kTrackedPidSlots];
  std::size_t m = 0;
  for (auto& slot : g_tracked_pids) {
    if (const pid_t v = slot.load(); v != 0) pids[m++] = v;
  }
  for (std::size_t i = 0; i < n; ++i) ::kill(-(groups[i] < 0 ? -groups[i] : groups[i]), SIGTERM);
  for (std::size_t i = 0; i < m; ++i) ::kill(pids[i], SIGTERM);
  const auto exited = [](pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
  };
  // Wait until every leader and lone child has exited and every lingering
  // group is empty, or the grace is over; stragglers that ignore SIGTERM get
  // SIGKILL either way.
  const timespec tick{0, 10 * 1000 * 1000};
  for (long waited = 0; n + m > 0 && waited < grace.count(); waited += 10) {
    bool settled = true;
    for (std::size_t i = 0; i < n && settled; ++i) settled = groups[i] < 0 ? group_is_empty(-groups[i]) : exited(groups[i]);
    for (std::size_t i = 0; i < m && settled; ++i) settled = exited(pids[i]);
    if (settled) break;
    nanosleep(&tick, nullptr);
  }
  for (std::size_t i = 0; i < n; ++i) ::kill(-(groups[i] < 0 ? -groups[i] : groups[i]), SIGKILL);
  for (std::size_t i = 0; i < m; ++i) ::kill(pids[i], SIGKILL);
  errno = saved_errno;
}

std::uint64_t children_reaped() { return g_children_reaped.load(std::memory_order_relaxed); }

std::vector<pid_t> tracked_groups() {
  std::vector<pid_t> out;
  for (auto& slot : g_tracked) {
    if (const pid_t v = slot.load(); v != 0) out.push_back(v < 0 ? -v : v);
  }
  return out;
}

Command Command::argv(std::vector<std::string> argv) {
  Command c;
  if (!argv.empty()) {
    c.program = std::move(argv.front());
    c.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  }
  return c;
}

Command Command::shell(std::string command) {
  Command c;
  c.program = "sh";
  c.args = {"-lc", std::move(command)};
  return c;
}

Command& Command::set_env(std::string key, std::string value) {
  env.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::unset_env(std::string key) {
  env.emplace_back(std::move(key), std::nullopt);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  cwd = std::move(dir);
  return *this;
}

namespace {

// The editor every child without a terminal gets as GIT_EDITOR, EDITOR and
// VISUAL: it says no editor is available and fails at once, so `git commit`
// without -m ends with git's own message instead of waiting on an editor
// nobody sees. A shell command line: git and most programs run the editor
// through `sh -c`.
constexpr std::string_view kNoEditorCommand =
    "printf '%s\\n' 'velq: no editor is available to this command; give the text on the command line (e.g. "
    "git commit -m)' >&2; false";

}  // namespace

Command& Command::without_terminal() {
  new_session = true;
  for (const char* name : {"GIT_EDITOR", "EDITOR", "VISUAL"}) set_env(name, std::string(kNoEditorCommand));
  return set_env("GIT_TERMINAL_PROMPT", "0");
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    std::string out = fmt::format("signal: {}", *signal);
    if (const char* abbrev = sigabbrev_np(*signal)) out += fmt::format(" (SIG{})", abbrev);
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  return "exit status: unknown";
}

// ---------------------------------------------------------------------------

struct Child::Impl {
  pid_t pid = -1;
  bool group = false;
  bool kill_on_drop = true;
  bool tracked = false;  // its group (or, without one, its pid) is in a table of tracked children
  landlock::Outcome confinement = landlock::Outcome::none;
  Fd stdin_fd;
  Fd pidfd;

  struct Reader {
    Fd fd;
    std::string buf;
    bool eof = false;
  };
  Reader out;
  Reader err;

  std::mutex mu;  // guards status and every waitpid / kill on pid
  std::optional<ExitStatus> status;
  bool exited_unreaped = false;

  Reader& reader(Stream s) { return s == Stream::out ? out : err; }

  // Whether the child has exited, without reaping it: while it stays a
  // zombie its pid, and so its process-group id, cannot be reused.
  std::expected<bool, ProcessError> peek_exited() {
    std::lock_guard lock(mu);
    if (status || exited_unreaped) return true;
    siginfo_t info{};
    for (;;) {
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
      if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    exited_unreaped = info.si_pid == pid;
    return exited_unreaped;
  }

  // Reaps the child; blocks only when `block` and it is still running.
  std::expected<std::optional<ExitStatus>, ProcessError> reap(bool block) {
    std::lock_guard lock(mu);
    if (status) return status;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0) return std::optional<ExitStatus>();
    status = decode_status(st);
    g_children_reaped.fetch_add(1, std::memory_order_relaxed);
    if (tracked && !group) {
      untrack_pid(pid);
      tracked = false;
    } else if (tracked) {
      // Members it started may live on in its group (a background job that
      // closed its pipes, or one the output grace gave up on): they stay
      // tracked until they are gone.
      retrack_group(pid, group_is_empty(pid) ? 0 : -pid);
      tracked = false;
    }
    return status;
  }

  // Sends `sig` unless the child has been reaped.
  std::expected<void, ProcessError> signal(int sig) {
    std::lock_guard lock(mu);
    if (status) return {};
    const int r = group ? ::killpg(pid, sig) : ::kill(pid, sig);
    if (r != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
    return {};
  }

  // Waits, without reaping, until the child exits, the deadline passes or
  // the abort fires. Returns true when it exited.
  std::expected<bool, ProcessError> wait_exited(std::optional<Clock::time_point> deadline, AbortWaker* waker) {
    for (;;) {
      auto exited = peek_exited();
      if (!exited) return std::unexpected(exited.error());
      if (*exited) return true;
      if (waker != nullptr && waker->fired()) return std::unexpected(aborted_error());
      if (passed(deadline)) return false;
      pollfd fds[2];
      nfds_t n = 0;
      int pfd;
      {
        std::lock_guard lock(mu);
        pfd = pidfd.get();
      }
      if (pfd >= 0) fds[n++] = {pfd, POLLIN, 0};
      if (waker != nullptr && waker->fd() >= 0) fds[n++] = {waker->fd(), POLLIN, 0};
      const auto tick = pfd >= 0 ? std::nullopt : std::optional(kExitPollTick);
      if (::poll(fds, n, poll_timeout(deadline, tick)) < 0 && errno != EINTR) {
        return std::unexpected(os_error(errno));
      }
    }
  }

  // SIGTERM, up to `grace`, then SIGKILL to everyone, then reap.
  std::expected<ExitStatus, ProcessError> stop(std::chrono::milliseconds grace) {
    auto exited = peek_exited();
    if (!exited) return std::unexpected(exited.error());
    if (!*exited && grace.count() > 0) {
      if (auto s = signal(SIGTERM); !s) return std::unexpected(s.error());
      if (auto w = wait_exited(Clock::now() + grace, nullptr); !w) return std::unexpected(w.error());
    }
    // Even after a clean exit of the leader, members of its group that
    // ignore SIGTERM must not survive; the unreaped leader keeps the group
    // id ours until the reap below.
    if (auto s = signal(SIGKILL); !s) return std::unexpected(s.error());
    auto st = reap(true);
    if (!st) return std::unexpected(st.error());
    return **st;
  }

  // Reads what is available into the reader's buffer. Returns false when
  // nothing could be read now (EAGAIN); sets eof at end of file.
  std::expected<bool, ProcessError> fill(Reader& r) {
    char tmp[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(r.fd.get(), tmp, sizeof tmp);
      if (n > 0) {
        r.buf.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        r.eof = true;
        r.fd.close();
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return std::unexpected(os_error(errno));
    }
  }

  // Fills the reader, waiting for readability as needed.
  std::expected<void, ProcessError> fill_blocking(Reader& r, std::optional<Clock::time_point> deadline,
                                                  const AbortSignal* abort) {
    AbortWaker waker(abort);
    if (auto a = waker.arm(); !a) return a;
    for (;;) {
      if (waker.fired()) return std::unexpected(aborted_error());
      auto got = fill(r);
      if (!got) return std::unexpected(got.error());
      if (*got) return {};
      if (passed(deadline)) return std::unexpected(timed_out_error());
      pollfd fds[2] = {{r.fd.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      if (::poll(fds, waker.fd() >= 0 ? 2 : 1, poll_timeout(deadline, std::nullopt)) < 0 && errno != EINTR) {
        return std::unexpected(os_error(errno));
      }
    }
  }

  ~Impl() {
    stdin_fd.close();
    out.fd.close();
    err.fd.close();
    if (pid <= 0) return;
    bool reaped;
    {
      std::lock_guard lock(mu);
      reaped = status.has_value();
    }
    if (reaped) return;
    if (kill_on_drop) {
      (void)stop(std::chrono::milliseconds(0));
    } else {
      // Left running: reap it whenever it ends, so it never lingers as a
      // zombie.
      std::thread([p = pid] {
        int st = 0;
        while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
        g_children_reaped.fetch_add(1, std::memory_order_relaxed);
      }).detach();
    }
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<std::unique_ptr<Child::Impl>, ProcessError> Child::spawn_impl(const Command& c, bool stdin_pipe) {
  auto program = resolve_program(c);
  if (!program) return std::unexpected(program.error());

  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  const Stdio in_mode = stdin_pipe ? Stdio::pipe : c.stdin_mode;
  auto open_pipe = [](std::optional<Pipe>& slot) -> std::expected<void, ProcessError> {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    slot = std::move(*p);
    return {};
  };
  if (in_mode == Stdio::pipe) {
    if (auto r = open_pipe(in_pipe); !r) return std::unexpected(r.error());
  }
  if (c.stdout_mode == Stdio::pipe) {
    if (auto r = open_pipe(out_pipe); !r) return std::unexpected(r.error());
  }
  if (c.stderr_mode == Stdio::pipe) {
    if (auto r = open_pipe(err_pipe); !r) return std::unexpected(r.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  auto route = [&](int target, Stdio mode, const std::optional<Pipe>& pipe, bool child_reads) {
    switch (mode) {
      case Stdio::pipe:
        posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe->read.get() : pipe->write.get(), target);
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::inherit:
        break;
    }
  };
  route(STDIN_FILENO, in_mode, in_pipe, true);
  route(STDOUT_FILENO, c.stdout_mode, out_pipe, false);
  route(STDERR_FILENO, c.stderr_mode, err_pipe, false);
  // Descriptors the rest of the program forgot to mark close-on-exec must
  // not leak into the child (a stray pipe end would hide end of file).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd;
  if (c.cwd) {
    cwd = c.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.new_session) {
    // setsid makes the child its group's leader too (setpgid would fail on
    // a session leader).
    flags |= POSIX_SPAWN_SETSID;
  } else if (c.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_store;
  argv_store.reserve(c.args.size() + 1);
  argv_store.push_back(c.program);
  argv_store.insert(argv_store.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = build_env(c);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  auto start = [&] { return posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data()); };
  int rc = 0;
  landlock::Outcome confinement = landlock::Outcome::none;
  if (c.confinement) confinement = spawn_confined(*c.confinement, start, rc);
  if (confinement != landlock::Outcome::applied) rc = start();
  if (rc != 0) return std::unexpected(os_error(rc));

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->confinement = confinement;
  impl->group = c.new_process_group || c.new_session;
  if (impl->group) {
    track_group(pid);
  } else {
    track_pid(pid);
  }
  impl->tracked = true;
  impl->pidfd = Fd(open_pidfd(pid));
  if (in_pipe) {
    impl->stdin_fd = std::move(in_pipe->write);
    set_nonblocking(impl->stdin_fd.get());
  }
  if (out_pipe) {
    impl->out.fd = std::move(out_pipe->read);
    set_nonblocking(impl->out.fd.get());
  } else {
    impl->out.eof = true;
  }
  if (err_pipe) {
    impl->err.fd = std::move(err_pipe->read);
    set_nonblocking(impl->err.fd.get());
  } else {
    impl->err.eof = true;
  }
  return impl;  // the child's pipe ends close here, as the Pipe objects die
}

std::expected<Child, ProcessError> Child::spawn(const Command& command) {
  auto impl = spawn_impl(command, false);
  if (!impl) return std::unexpected(impl.error());
  return Child(std::move(*impl));
}

pid_t Child::pid() const { return impl_->pid; }
landlock::Outcome Child::confinement() const { return impl_->confinement; }
void Child::set_kill_on_drop(bool kill) {
  Impl& im = *impl_;
  std::lock_guard lock(im.mu);
  im.kill_on_drop = kill;
  // A child left running on purpose outlives velq too.
  if (!kill && im.tracked) {
    if (im.group) {
      retrack_group(im.pid, 0);
    } else {
      untrack_pid(im.pid);
    }
    im.tracked = false;
  } else if (kill && !im.tracked && !im.status) {
    if (im.group) {
      track_group(im.pid);
    } else {
      track_pid(im.pid);
    }
    im.tracked = true;
  }
}

std::expected<void, ProcessError> Child::write_stdin(std::string_view bytes, std::optional<Clock::time_point> deadline,
                                                     const AbortSignal* abort) {
  Impl& im = *impl_;
  if (!im.stdin_fd.valid()) return std::unexpected(os_error(EPIPE));
  AbortWaker waker(abort);
  if (auto a = waker.arm(); !a) return a;
  SigpipeGuard guard;
  while (!bytes.empty()) {
    if (waker.fired()) return std::unexpected(aborted_error());
    const ssize_t n = ::write(im.stdin_fd.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(os_error(errno));
    if (passed(deadline)) return std::unexpected(timed_out_error());
    pollfd fds[2] = {{im.stdin_fd.get(), POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
    if (::poll(fds, waker.fd() >= 0 ? 2 : 1, poll_timeout(deadline, std::nullopt)) < 0 && errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
  return {};
}

void Child::close_stdin() { impl_->stdin_fd.close(); }

std::expected<std::string, ProcessError> Child::read_line(Stream stream, std::optional<Clock::time_point> deadline,
                                                          const AbortSignal* abort) {
  Impl::Reader& r = impl_->reader(stream);
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t nl = r.buf.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = r.buf.substr(0, nl + 1);
      r.buf.erase(0, nl + 1);
      return line;
    }
    scanned = r.buf.size();
    if (r.eof) {
      if (r.buf.empty()) return std::unexpected(end_of_stream_error());
      return std::exchange(r.buf, {});
    }
    if (auto f = impl_->fill_blocking(r, deadline, abort); !f) return std::unexpected(f.error());
  }
}

std::expected<std::string, ProcessError> Child::read_some(Stream stream, std::optional<Clock::time_point> deadline,
                                                          const AbortSignal* abort) {
  Impl::Reader& r = impl_->reader(stream);
  if (r.buf.empty() && !r.eof) {
    if (auto f = impl_->fill_blocking(r, deadline, abort); !f) return std::unexpected(f.error());
  }
  if (r.buf.empty()) return std::unexpected(end_of_stream_error());
  return std::exchange(r.buf, {});
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() { return impl_->reap(false); }

bool Child::has_exited() {
  auto st = try_wait();
  return st && st->has_value();
}

std::expected<ExitStatus, ProcessError> Child::wait(std::optional<Clock::time_point> deadline,
                                                    const AbortSignal* abort) {
  AbortWaker waker(abort);
  if (auto a = waker.arm(); !a) return std::unexpected(a.error());
  auto exited = impl_->wait_exited(deadline, &waker);
  if (!exited) return std::unexpected(exited.error());
  if (!*exited) return std::unexpected(timed_out_error());
  auto st = impl_->reap(true);
  if (!st) return std::unexpected(st.error());
  return **st;
}

std::expected<bool, ProcessError> Child::wait_for_exit(std::optional<Clock::time_point> deadline) {
  return impl_->wait_exited(deadline ? deadline : std::optional(Clock::now()), nullptr);
}

std::expected<void, ProcessError> Child::kill(int sig) { return impl_->signal(sig); }

std::expected<ExitStatus, ProcessError> Child::terminate(std::chrono::milliseconds grace) {
  return impl_->stop(grace);
}

// ---------------------------------------------------------------------------

std::expected<RunResult, ProcessError> run(const Command& command, const RunOptions& options) {
  const Clock::time_point start = Clock::now();
  const bool stdin_pipe = options.stdin_data.has_value() || command.stdin_mode == Stdio::pipe;
  auto spawned = Child::spawn_impl(command, stdin_pipe);
  if (!spawned) return std::unexpected(spawned.error());
  Child child(std::move(*spawned));
  Child::Impl& im = *child.impl_;

  AbortWaker waker(options.abort ? &*options.abort : nullptr);
  if (auto a = waker.arm(); !a) return std::unexpected(a.error());
  SigpipeGuard guard;

  RunResult result;
  result.confinement = im.confinement;
  std::string_view pending = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (pending.empty()) im.stdin_fd.close();

  auto take = [&](Child::Impl::Reader& r, std::string& sink, bool& truncated,
                  const std::function<void(std::string_view)>& cb) {
    if (r.buf.empty()) return;
    if (cb) cb(r.buf);
    const std::size_t room = options.max_capture_bytes - std::min(options.max_capture_bytes, sink.size());
    if (r.buf.size() > room) truncated = true;
    sink.append(r.buf, 0, std::min(room, r.buf.size()));
    r.buf.clear();
  };
  // Reads a bounded amount per turn so one busy stream cannot starve the other.
  auto drain = [&](Child::Impl::Reader& r, std::string& sink, bool& truncated,
                   const std::function<void(std::string_view)>& cb) -> std::expected<void, ProcessError> {
    for (int i = 0; i < 16 && !r.eof; ++i) {
      auto got = im.fill(r);
      if (!got) return std::unexpected(got.error());
      take(r, sink, truncated, cb);
      if (!*got) break;
    }
    return {};
  };
  auto drain_out = [&] { return drain(im.out, result.stdout_bytes, result.stdout_truncated, options.on_stdout); };
  auto drain_err = [&] { return drain(im.err, result.stderr_bytes, result.stderr_truncated, options.on_stderr); };

  bool exited = false;
  std::optional<Clock::time_point> output_deadline;
  for (;;) {
    // Fixed order: an abort wins over the deadline, the deadline over output
    // that completes at the same moment.
    if (waker.fired()) {
      result.aborted = true;
      break;
    }
    // After the exit, the output grace replaces the deadline.
    if (!output_deadline && passed(options.deadline)) {
      result.timed_out = true;
      break;
    }
    if (!exited) {
      auto e = im.peek_exited();
      if (!e) return std::unexpected(e.error());
      exited = *e;
      if (exited && options.output_grace_after_exit) output_deadline = Clock::now() + *options.output_grace_after_exit;
    }
    if (exited && im.out.eof && im.err.eof) break;
    if (passed(output_deadline)) {
      result.output_abandoned = true;
      break;
    }

    pollfd fds[5];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (im.stdin_fd.valid()) {
      in_slot = static_cast<int>(n);
      fds[n++] = {im.stdin_fd.get(), POLLOUT, 0};
    }
    if (!im.out.eof) {
      out_slot = static_cast<int>(n);
      fds[n++] = {im.out.fd.get(), POLLIN, 0};
    }
    if (!im.err.eof) {
      err_slot = static_cast<int>(n);
      fds[n++] = {im.err.fd.get(), POLLIN, 0};
    }
    const bool watch_pidfd = !exited && im.pidfd.valid();
    if (watch_pidfd) fds[n++] = {im.pidfd.get(), POLLIN, 0};
    if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
    const auto tick = !exited && !watch_pidfd ? std::optional(kExitPollTick) : std::nullopt;
    const std::optional<Clock::time_point> wake = output_deadline ? output_deadline : options.deadline;
    if (::poll(fds, n, poll_timeout(wake, tick)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t w = ::write(im.stdin_fd.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) im.stdin_fd.close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE) or the pipe broke: its business.
        im.stdin_fd.close();
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      if (auto d = drain_out(); !d) return std::unexpected(d.error());
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) {
      if (auto d = drain_err(); !d) return std::unexpected(d.error());
    }
  }

  im.stdin_fd.close();
  if (result.aborted || result.timed_out) {
    auto st = im.stop(options.kill_grace);
    if (!st) return std::unexpected(st.error());
    result.status = *st;
    // Keep what was already written; do not wait for pipes that surviving
    // grandchildren (outside our group) may hold open.
    (void)drain_out();
    (void)drain_err();
  } else {
    auto st = im.reap(true);
    if (!st) return std::unexpected(st.error());
    result.status = **st;
  }
  result.duration = Clock::now() - start;
  return result;
}

}  // namespace support::process
