// Kernel confinement of a child's writes, through Linux's Landlock.
//
// A Confinement names the trees a child may write beneath. Once it is
// applied, the child and everything it starts may still read and execute
// anything, but every write-type access the kernel's Landlock ABI knows
// (opening a file for writing, truncating, creating, removing, linking or
// renaming files and directories, ioctl on device files) fails elsewhere
// with EACCES (EXDEV for a rename or link between trees the ruleset treats
// apart). The device files a shell needs (/dev/null, /dev/tty, /dev/pts,
// ...) stay writable, /dev/shm does not; output through /dev/stdout or
// /dev/fd/N reaches the descriptor's pipe as before. Where the kernel's ABI
// has scoping (6 and later), the child can neither connect to an abstract
// unix socket nor signal a process outside its confinement. A pathname
// unix socket of a server the user runs stays reachable: confinement
// governs writes to files, not what such a server does when asked. Nothing
// the confined process does can undo it.
//
// The process layer applies a confinement to a child it starts
// (process::Command::confinement). Where the kernel has no Landlock, or
// refuses it (a seccomp policy, a container, the nesting limit), the child
// runs unconfined and the outcome says which: a confinement never keeps a
// command from running.
//
//   Command c = Command::shell("make");
//   c.confinement = landlock::workspace_write(workspace, {private_home, private_tmp});
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fd.h"

namespace support::landlock {

struct Confinement {
  // Directories (or single files) beneath which writes are allowed; one that
  // does not exist when the child starts is skipped.
  std::vector<std::filesystem::path> writable{};
  // Uses no Landlock ABI above this one (0: the kernel's own), so that tests
  // see the ruleset an older kernel gets.
  int abi_limit = 0;

  bool operator==(const Confinement&) const = default;
};

// Writes beneath `workspace`, the system temp directory (TMPDIR, else /tmp)
// and each of `also`.
Confinement workspace_write(const std::filesystem::path& workspace, std::vector<std::filesystem::path> also = {});
// Writes beneath each of `also` only.
Confinement read_only(std::vector<std::filesystem::path> also = {});

enum class Outcome {
  none,         // no confinement was asked for
  applied,      // the child runs confined
  unavailable,  // the kernel offers no Landlock: the child runs unconfined
  refused,      // the kernel would not apply it: the child runs unconfined
};
std::string_view to_string(Outcome outcome);

// The Landlock ABI the running kernel offers, 0 when none (asked once).
int kernel_abi();
// The write-type access rights ABI `abi` knows; 0 for ABI 0.
std::uint64_t write_access(int abi);

// Whether a confined child's error output shows a write the kernel refused:
// the EACCES text ("Permission denied") programs print.
bool shows_refused_write(std::string_view error_output);

// The rules of one confinement, made before the child starts.
class Ruleset {
 public:
  // Unavailable when the kernel offers no Landlock, refused when it will not
  // make the ruleset.
  static std::expected<Ruleset, Outcome> make(const Confinement& confinement);

  int abi() const { return abi_; }
  // The access rights the ruleset takes charge of (write_access(abi())).
  std::uint64_t handled_access() const { return handled_; }

  // Confines the calling thread for good: no_new_privs, then the ruleset.
  // Both hold for the thread and everything it starts afterwards, and for no
  // other thread, so call it only on a thread made for the purpose. False,
  // with errno set, when the kernel refuses.
  bool restrict_calling_thread() const;

 private:
  Ruleset(Fd fd, int abi, std::uint64_t handled) : fd_(std::move(fd)), abi_(abi), handled_(handled) {}
  Fd fd_;
  int abi_ = 0;
  std::uint64_t handled_ = 0;
};

}  // namespace support::landlock
