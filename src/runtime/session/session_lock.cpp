#include "runtime/session/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace runtime::session {
namespace {

// The locks this process holds, by session file, so a second take shares
// the first instead of refusing it. The mutex also covers a lock's release,
// so a take never meets a lock that is half let go.
struct Held {
  std::mutex mu;
  std::map<std::filesystem::path, std::weak_ptr<const SessionFileLock>> by_file;
};

Held& held() {
  static Held* h = new Held();  // never destroyed: locks may go during exit
  return *h;
}

std::filesystem::path key_of(const std::filesystem::path& session_path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(session_path, ec);
  if (!ec) return canonical;
  auto absolute = std::filesystem::absolute(session_path, ec);
  return (ec ? session_path : absolute).lexically_normal();
}

std::error_code os_error(int err) { return {err, std::generic_category()}; }

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

std::optional<pid_t> pid_in(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  long long pid = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    pid = pid * 10 + (buf[i] - '0');
    if (pid > 0x7fffffff) return std::nullopt;
  }
  if (i == 0 || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

void write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  // The pid only makes a refusal readable; a failed write costs nothing else.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

std::filesystem::path session_lock_path(const std::filesystem::path& session_path) {
  std::filesystem::path out = session_path;
  out += ".lock";
  return out;
}

SessionFileLock::~SessionFileLock() {
  Held& h = held();
  std::lock_guard guard(h.mu);
  if (auto it = h.by_file.find(key_); it != h.by_file.end() && it->second.expired()) h.by_file.erase(it);
  // Removed while still locked and still ours: a process that opened the old
  // file meanwhile finds it gone once it holds it, and takes a fresh one.
  if (same_file(fd_.get(), lock_path_)) ::unlink(lock_path_.c_str());
  fd_.close();
}

std::expected<SessionLockRef, SessionLockError> lock_session_file(const std::filesystem::path& session_path) {
  const std::filesystem::path key = key_of(session_path);
  const std::filesystem::path lock_path = session_lock_path(key);
  Held& h = held();
  std::lock_guard guard(h.mu);
  if (auto it = h.by_file.find(key); it != h.by_file.end()) {
    if (auto mine = it->second.lock()) return mine;
  }
  // A few rounds at most: each lost round means another process let go of
  // the file between our open and our lock.
  for (int round = 0; round < 8; ++round) {
    support::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      const int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT) return SessionLockRef();
      return std::unexpected(SessionLockError{SessionLockError::Kind::Io, std::nullopt, os_error(err)});
    }
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) return std::unexpected(SessionLockError{SessionLockError::Kind::Held, pid_in(fd.get()), {}});
      return std::unexpected(SessionLockError{SessionLockError::Kind::Io, std::nullopt, os_error(err)});
    }
    if (!same_file(fd.get(), lock_path)) continue;
    write_pid(fd.get());
    auto lock = std::make_shared<const SessionFileLock>(key, lock_path, std::move(fd));
    h.by_file[key] = lock;
    return lock;
  }
  return std::unexpected(SessionLockError{SessionLockError::Kind::Io, std::nullopt, os_error(EAGAIN)});
}

}  // namespace runtime::session
