#include "support/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

// Rights of later ABIs than the installed kernel headers describe; the
// values are the kernel's and never change.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace support::landlock {

namespace {

constexpr std::uint64_t kAbi1Writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
// The rights a rule on a file (not a directory) may carry.
constexpr std::uint64_t kFileRights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// The ruleset attributes as ABI 6 has them; older headers stop after the
// first field. An older kernel is given only the fields it knows.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// The device files a shell and the programs it runs write to or set up.
// Writing through /dev/stdout, /dev/stderr or /dev/fd/N reopens what the
// descriptor holds, which needs no rule for a pipe (the kernel does not
// confine pipes) and finds the rule of the file otherwise.
struct DeviceRule {
  const char* path;
  bool files_only;  // writes to the files beneath, but nothing made or removed there
};
constexpr DeviceRule kDevices[] = {
    {"/dev/null", true},    {"/dev/zero", true}, {"/dev/full", true}, {"/dev/random", true},
    {"/dev/urandom", true}, {"/dev/tty", true},  {"/dev/ptmx", true}, {"/dev/pts", true},
    // Not /dev/shm: a file left there outlives the command and is shared
    // with every process of the user.
};

int probe_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Allows `rights` beneath `path` (fewer on a file, which takes no directory
// rights); a path that cannot be opened gets no rule.
void allow(int ruleset, const std::filesystem::path& path, std::uint64_t rights, bool files_only) {
  Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at.valid()) return;
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) || files_only) rights &= kFileRights;
  if (rights == 0) return;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = at.get();
  // A refused rule leaves the tree unwritable, never the ruleset wider.
  (void)::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
}

}  // namespace

Confinement workspace_write(const std::filesystem::path& workspace, std::vector<std::filesystem::path> also) {
  Confinement c;
  c.writable.push_back(workspace);
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (!ec) c.writable.push_back(std::move(temp));
  for (auto& dir : also) c.writable.push_back(std::move(dir));
  return c;
}

Confinement read_only(std::vector<std::filesystem::path> also) {
  Confinement c;
  c.writable = std::move(also);
  return c;
}

std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::none:
      return "none";
    case Outcome::applied:
      return "applied";
    case Outcome::unavailable:
      return "unavailable";
    case Outcome::refused:
      return "refused";
  }
  return "none";
}

int kernel_abi() {
  static const int abi = probe_abi();
  return abi;
}

std::uint64_t write_access(int abi) {
  if (abi < 1) return 0;
  std::uint64_t rights = kAbi1Writes;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

namespace {

// The scopes a ruleset of ABI `abi` sets: from ABI 6 a confined command may
// neither reach an abstract unix socket of a process outside its
// confinement (a server that would run commands for it) nor signal one.
std::uint64_t scopes(int abi) { return abi >= 6 ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL : 0; }

}  // namespace

std::expected<Ruleset, Outcome> Ruleset::make(const Confinement& confinement) {
  int abi = kernel_abi();
  if (abi == 0) return std::unexpected(Outcome::unavailable);
  if (confinement.abi_limit > 0) abi = std::min(abi, confinement.abi_limit);
  const std::uint64_t handled = write_access(abi);
  RulesetAttr attr;
  attr.handled_access_fs = handled;
  attr.scoped = scopes(abi);
  const std::size_t size = attr.scoped != 0 ? sizeof attr : sizeof attr.handled_access_fs;
  // The kernel makes the descriptor close-on-exec.
  Fd fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!fd.valid()) return std::unexpected(errno == ENOSYS || errno == EOPNOTSUPP ? Outcome::unavailable : Outcome::refused);
  for (const auto& dir : confinement.writable) allow(fd.get(), dir, handled, false);
  for (const DeviceRule& device : kDevices) allow(fd.get(), device.path, handled, device.files_only);
  return Ruleset(std::move(fd), abi, handled);
}

bool shows_refused_write(std::string_view error_output) {
  // The kernel refuses with EACCES, or with EXDEV for a move between trees,
  // after which `mv` falls back to a copy that is refused with EACCES.
  return error_output.find("Permission denied") != std::string_view::npos;
}

bool Ruleset::restrict_calling_thread() const {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_landlock_restrict_self, fd_.get(), 0) == 0;
}

}  // namespace support::landlock
