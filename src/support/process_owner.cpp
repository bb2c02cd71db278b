#include "support/process_owner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "support/fd.h"

namespace support::process_owner {

namespace {

// The fields after the command name, which may itself hold ") " and blanks:
// the name ends at the last ')'.
std::optional<ProcessInfo> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);  // field 3 (state) onwards
  ProcessInfo info;
  info.zombie = !rest.empty() && (rest.front() == 'Z' || rest.front() == 'X');
  // Field 22 is the 20th after the name.
  for (int field = 3; field < 22; ++field) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  info.start_time = value;
  return info;
}

}  // namespace

std::optional<ProcessInfo> read_process(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ESRCH) return std::nullopt;
    // /proc hidden from us: the pid's existence is all we can learn.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return std::nullopt;
    return ProcessInfo{0, false};
  }
  char buf[1024];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return ProcessInfo{0, false};
  auto info = parse_stat(std::string_view(buf, static_cast<std::size_t>(n)));
  return info ? info : std::optional<ProcessInfo>(ProcessInfo{0, false});
}

Owner current() {
  static const Owner self = [] {
    Owner o;
    o.pid = ::getpid();
    if (auto info = read_process(o.pid)) o.start_time = info->start_time;
    return o;
  }();
  return self;
}

State state_with(const Owner& owner, const ProcessReader& read) {
  if (owner.pid <= 0) return State::gone;
  auto info = read(owner.pid);
  if (!info) return State::gone;
  if (info->zombie) return State::gone;
  if (info->start_time == 0 || owner.start_time == 0) return State::unknown;
  return info->start_time == owner.start_time ? State::alive : State::gone;
}

State state(const Owner& owner) { return state_with(owner, read_process); }

bool die_with_parent(pid_t expected_parent, int signal) {
  if (::prctl(PR_SET_PDEATHSIG, signal) != 0) return ::getppid() == expected_parent;
  // A parent that ended before the prctl left us to another one already.
  return ::getppid() == expected_parent;
}

}  // namespace support::process_owner
