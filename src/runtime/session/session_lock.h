// One writer per session file. The live velq that works on a session holds
// an exclusive flock on "<session file>.lock" for as long as it does; the
// kernel drops the lock with the process, at exit or crash, so a lock file a
// crashed run left behind never blocks anyone. The lock file holds the
// holder's pid for the refusal message. The lock sits beside the session
// file, not on it, because a snapshot replaces the session file by rename
// and a lock on the old file would guard nothing.
//
// Within one process a session is shared, not refused: taking the lock of a
// file this process already holds returns the lock it holds.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "support/fd.h"

namespace runtime::session {

class SessionFileLock {
 public:
  SessionFileLock(std::filesystem::path key, std::filesystem::path lock_path, support::Fd fd)
      : key_(std::move(key)), lock_path_(std::move(lock_path)), fd_(std::move(fd)) {}
  SessionFileLock(const SessionFileLock&) = delete;
  SessionFileLock& operator=(const SessionFileLock&) = delete;
  // Removes the lock file (while it is still ours), then lets the lock go.
  ~SessionFileLock();

  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  std::filesystem::path key_;
  std::filesystem::path lock_path_;
  support::Fd fd_;
};

// Shared by every copy of a session that writes the file; the lock goes
// with the last one.
using SessionLockRef = std::shared_ptr<const SessionFileLock>;

struct SessionLockError {
  enum class Kind { Held, Io };
  Kind kind = Kind::Io;
  std::optional<pid_t> holder_pid;  // Held: the pid the lock file names, when it names one
  std::error_code io;               // Io
};

// "<session file>.lock" beside the session file.
std::filesystem::path session_lock_path(const std::filesystem::path& session_path);

// Takes the writer lock of a session file without waiting. Another live
// process holding it is Held. A directory this process may not write to
// (so it could not write the session either) gives no lock, not an error:
// a null reference.
std::expected<SessionLockRef, SessionLockError> lock_session_file(const std::filesystem::path& session_path);

}  // namespace runtime::session
