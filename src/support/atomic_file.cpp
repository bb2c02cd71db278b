#include "support/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "support/fd.h"

namespace support {

namespace fs = std::filesystem;

namespace {

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

std::optional<pid_t> to_pid(std::string_view digits) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool is_live_other_process(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Whether `name` is one of velq's temporaries for `target_name`; `pid` gets
// the writer's pid when the name carries one.
bool is_temporary_of(std::string_view name, std::string_view target_name, std::optional<pid_t>& pid) {
  pid.reset();
  if (!name.starts_with(target_name)) return false;
  std::string_view rest = name.substr(target_name.size());
  if (!rest.starts_with(".tmp")) return false;
  rest.remove_prefix(4);
  if (rest.empty()) return true;  // "<name>.tmp"
  const char sep = rest.front();
  rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (sep == '.') {  // "<name>.tmp.<pid>"
    if (!all_of(rest, is_digit)) return false;
    pid = to_pid(rest);
    return true;
  }
  if (sep != '-') return false;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {  // "<name>.tmp-<pid>-<n>"
    const std::string_view first = rest.substr(0, dash);
    const std::string_view second = rest.substr(dash + 1);
    if (first.empty() || second.empty() || !all_of(first, is_digit) || !all_of(second, is_digit)) return false;
    pid = to_pid(first);
    return true;
  }
  return all_of(rest, is_hex);  // "<name>.tmp-<hex>"
}

std::atomic<unsigned> g_counter{0};

// The targets swept in this process: one sweep each is enough, since this
// process's own failed writes remove their temporaries themselves.
bool first_write_of(const fs::path& target) {
  static std::mutex mu;
  static std::set<std::string> swept;
  std::lock_guard lock(mu);
  return swept.insert(target.string()).second;
}

std::expected<void, FileError> fail(std::string op, const fs::path& path, int err) {
  return std::unexpected(FileError::os(std::move(op), path, err));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> process_start_time() {
  static const std::optional<std::chrono::system_clock::time_point> start =
      []() -> std::optional<std::chrono::system_clock::time_point> {
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the command name come the fields from the third on; the start
    // time (clock ticks after boot) is the 22nd.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ticks == 0) return std::nullopt;
    // The time since boot now, to the hundredth of a second, against the
    // clock now: the start lies that far back less the start time.
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    if (!(uptime_file >> uptime) || uptime <= 0) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    const double running = uptime - static_cast<double>(ticks) / static_cast<double>(hz);
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::duration<double>(running > 0 ? running : 0));
  }();
  return start;
}

bool changed_before_process_start(const fs::path& path) {
  const auto start = process_start_time();
  if (!start) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return changed < *start;
}

void sweep_stale_temporaries(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string target_name = target.filename().string();
  if (target_name.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& entry = it->path();
    std::optional<pid_t> pid;
    if (!is_temporary_of(entry.filename().string(), target_name, pid)) continue;
    if (pid && is_live_other_process(*pid)) continue;
    // Only plain files: a directory of that name is nobody's temporary.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!changed_before_process_start(entry)) continue;
    ::unlink(entry.c_str());
  }
}

namespace {

struct OwnerOnlyRoot {
  std::mutex mu;
  fs::path root;
};
OwnerOnlyRoot& owner_only_root() {
  static OwnerOnlyRoot* r = new OwnerOnlyRoot;  // never destroyed: writes may run while velq exits
  return *r;
}

// Whether `path` lies beneath the owner-only root; the folders from its
// parent up to the root are made 0700 on the way (ours only).
bool keep_owner_only(const fs::path& path) {
  fs::path root;
  {
    OwnerOnlyRoot& r = owner_only_root();
    std::lock_guard lock(r.mu);
    root = r.root;
  }
  if (root.empty()) return false;
  std::error_code ec;
  const fs::path absolute = (path.is_absolute() ? path : fs::absolute(path, ec)).lexically_normal();
  auto r = root.begin();
  auto p = absolute.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == absolute.end() || *p != *r) return false;
  }
  for (fs::path dir = absolute.parent_path(); dir.string().size() >= root.string().size(); dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
      (void)::chmod(dir.c_str(), st.st_mode & 0700);
    if (dir == dir.parent_path()) break;
  }
  return true;
}

}  // namespace

void set_owner_only_root(fs::path root) {
  std::error_code ec;
  if (!root.empty() && !root.is_absolute()) root = fs::absolute(root, ec);
  OwnerOnlyRoot& r = owner_only_root();
  std::lock_guard lock(r.mu);
  r.root = root.lexically_normal();
}

std::expected<void, FileError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                     const AtomicWriteOptions& options) {
  fs::path target = path;
  std::error_code ec;
  if (options.through_link && fs::is_symlink(fs::symlink_status(path, ec))) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (ec) return std::unexpected(FileError::os("resolve", path, ec));
    target = resolved;
  }
  if (first_write_of(target)) sweep_stale_temporaries(target);

  std::optional<mode_t> mode = options.mode;
  if (!mode && keep_owner_only(target)) mode = 0600;
  if (struct stat st {}; !mode && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  fs::path temporary = target;
  temporary += fmt::format(".tmp-{}-{}", ::getpid(), g_counter++);
  // Private while it is written; given its final bits before it is renamed.
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666));
  if (!fd.valid()) return fail("write", target, errno);
  auto drop = [&](std::string op, int err) {
    fd.close();
    ::unlink(temporary.c_str());
    return fail(std::move(op), target, err);
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return drop("write", errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return drop("write", errno);
    }
    if (n == 0) return drop("write", EIO);
    written += static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd.get()) != 0) return drop("write", errno);
  // A close can report a delayed write error.
  if (const int err = fd.close(); err != 0) return drop("write", err);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return drop("replace", errno);
  if (options.sync) {
    // The rename itself lasts only once the directory is synced.
    const fs::path parent = target.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
  }
  return {};
}

}  // namespace support
