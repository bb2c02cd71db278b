#include "support/process_lifeline.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace support::process_lifeline {
namespace {

// Reads "+ ID" and "- ID" lines (ID a pid, or minus a process group's id)
// until velq's end of the socket closes, then kills what is still listed.
// The terminal's signals are ignored: a Ctrl-C meant for velq must not end
// the one process that cleans up after it.
constexpr const char* kWatcherScript =
    "trap '' INT TERM HUP QUIT PIPE TSTP TTIN TTOU\n"
    "ids=' '\n"
    "while read -r op id; do\n"
    "  case $op in\n"
    "    +) ids=\"$ids$id \" ;;\n"
    "    -) case $ids in *\" $id \"*) ids=\"${ids%% \"$id\" *} ${ids#* \"$id\" }\" ;; esac ;;\n"
    "  esac\n"
    "done\n"
    "for id in $ids; do kill -s KILL -- \"$id\" 2>/dev/null; done\n";

// velq's end of the socket; -1 until the watcher runs (or when it could
// not start).
std::atomic<int> g_socket{-1};

void start_watcher() noexcept {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // A session of its own: no signal meant for velq's group or terminal
  // reaches it. The script sets every disposition it needs itself.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  char sh[] = "/bin/sh";
  char flag[] = "-c";
  std::string script = kWatcherScript;
  char name[] = "velq-lifeline";
  char* argv[] = {sh, flag, script.data(), name, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, sh, &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return;
  }
  // A watcher that is slow to read must never hold velq up.
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  g_socket.store(pair[0]);
}

// One line, sent whole (shorter than any socket buffer), without SIGPIPE
// should the watcher be gone. Formatted by hand: no call here may take a
// lock or allocate.
void send_line(int fd, char op, long id) noexcept {
  if (fd < 0) return;
  char line[32];
  char digits[24];
  std::size_t d = 0;
  unsigned long v = id < 0 ? 0UL - static_cast<unsigned long>(id) : static_cast<unsigned long>(id);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < sizeof digits);
  std::size_t n = 0;
  line[n++] = op;
  line[n++] = ' ';
  if (id < 0) line[n++] = '-';
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  while (::send(fd, line, n, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Once, by whichever of the first child and start() comes first.
void start_once() noexcept {
  static std::once_flag started;
  std::call_once(started, start_watcher);
}

// The watcher starts with the first child velq runs.
void send_starting(char op, long id) noexcept {
  start_once();
  send_line(g_socket.load(), op, id);
}

}  // namespace

void add_group(pid_t pgid) noexcept { send_starting('+', -static_cast<long>(pgid)); }
void remove_group(pid_t pgid) noexcept { send_line(g_socket.load(), '-', -static_cast<long>(pgid)); }
void add_pid(pid_t pid) noexcept { send_starting('+', static_cast<long>(pid)); }
void remove_pid(pid_t pid) noexcept { send_line(g_socket.load(), '-', static_cast<long>(pid)); }
void start() noexcept { start_once(); }

}  // namespace support::process_lifeline
