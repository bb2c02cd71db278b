#include "support/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

namespace support::beneath {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
std::unexpected<std::error_code> fail(std::errc e) { return std::unexpected(std::make_error_code(e)); }

// A single component that names something inside the folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether only its owner may enter the folder (memory, schedules, caches):
// what is made in it is then made for the owner alone too.
bool owner_only(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && (st.st_mode & 077) == 0;
}

// Whether openat2 is known to be missing (old kernel, or a seccomp filter
// that refuses it); asked once, then remembered.
std::atomic<bool> openat2_missing{false};

// One openat2 below `dir`: folders only, never a link, never above `dir`.
// Nothing when the kernel has no openat2.
std::optional<std::expected<Fd, std::error_code>> openat2_dir(int dir, const std::string& rel) {
  if (openat2_missing.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    if (errno == EAGAIN && attempt < 8) continue;
    if (errno == ENOSYS || errno == EPERM) {
      openat2_missing.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    return std::unexpected(last_error());
  }
}

// One component below `dir` with O_NOFOLLOW. O_PATH opens a link itself
// rather than failing, so a link is told apart and refused.
std::expected<Fd, std::error_code> step_nofollow(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  const std::error_code err = last_error();
  if (err.value() == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(std::errc::too_many_symbolic_link_levels);
  }
  return std::unexpected(err);
}

std::expected<Fd, std::error_code> step(int dir, const std::string& name, Resolver resolver) {
  if (resolver == Resolver::automatic)
    if (auto opened = openat2_dir(dir, name)) return std::move(*opened);
  return step_nofollow(dir, name);
}

}  // namespace

std::expected<Fd, std::error_code> open_dir(const fs::path& root, const fs::path& rel, DirOptions options) {
  if (rel.is_absolute()) return fail(std::errc::cross_device_link);
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    const std::string text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") return fail(std::errc::cross_device_link);
    parts.push_back(text);
  }
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(last_error());
  if (parts.empty()) return dir;
  // The whole path in one call where the kernel can; the walk below makes
  // what is missing, or does all of it without openat2.
  if (options.resolver == Resolver::automatic) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : "/") + part;
    if (auto opened = openat2_dir(dir.get(), joined)) {
      if (*opened || opened->error().value() != ENOENT || !options.create) return std::move(*opened);
    }
  }
  for (const std::string& part : parts) {
    auto next = step(dir.get(), part, options.resolver);
    if (!next && next.error().value() == ENOENT && options.create) {
      const mode_t mode = owner_only(dir.get()) ? 0700 : 0777;
      if (::mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
      next = step(dir.get(), part, options.resolver);
    }
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return dir;
}

std::expected<std::string, std::error_code> read_file(int dir, const std::string& name, std::size_t max_bytes) {
  if (!plain_name(name)) return fail(std::errc::invalid_argument);
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return fail(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return fail(std::errc::invalid_argument);
  return read_up_to(fd.get(), max_bytes, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
}

std::expected<std::optional<struct ::stat>, std::error_code> status(int dir, const std::string& name) {
  if (!plain_name(name)) return fail(std::errc::invalid_argument);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(last_error());
}

std::expected<void, std::error_code> replace_file(int dir, const std::string& name, std::string_view bytes) {
  if (!plain_name(name)) return fail(std::errc::invalid_argument);
  std::optional<mode_t> mode;
  if (auto st = status(dir, name); st && *st && S_ISREG((*st)->st_mode)) mode = (*st)->st_mode & 07777;
  if (!mode && owner_only(dir)) mode = 0600;
  // A sibling of our own: O_EXCL, so neither a leftover nor a planted link
  // is ever written through.
  Fd fd;
  std::string tmp;
  // A name near the length limit gets a short sibling name of its own.
  const std::string stem = name.size() > NAME_MAX - 32 ? std::string(".velq-write") : name;
  for (int n = 0; n < 16 && !fd.valid(); ++n) {
    tmp = n == 0 ? fmt::format("{}.tmp.{}", stem, ::getpid()) : fmt::format("{}.tmp.{}.{}", stem, ::getpid(), n);
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return std::unexpected(last_error());
  }
  if (!fd.valid()) return fail(std::errc::file_exists);
  auto written = [&]() -> std::expected<void, std::error_code> {
    if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(last_error());
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    // Synced before the rename, so a crash cannot leave an empty file in
    // place of the old content.
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (const int err = fd.close(); err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }();
  if (!written) ::unlinkat(dir, tmp.c_str(), 0);
  return written;
}

std::expected<void, std::error_code> rewrite_in_place(int dir, const std::string& name, std::string_view bytes) {
  if (!plain_name(name)) return fail(std::errc::invalid_argument);
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return fail(std::errc::invalid_argument);
  // Another name of the file may lie anywhere; writing through it would
  // change that file too.
  if (st.st_nlink > 1) return fail(std::errc::too_many_links);
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_error());
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  if (const int err = fd.close(); err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> remove_file(int dir, const std::string& name) {
  if (!plain_name(name)) return fail(std::errc::invalid_argument);
  if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

bool within(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return false;
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

namespace {

struct Opened {
  Fd dir;
  std::string name;
};

std::expected<Opened, std::error_code> open_parent(const Anchor& at, bool create) {
  const std::string name = at.rel.filename().native();
  if (!plain_name(name)) return fail(std::errc::invalid_argument);
  auto dir = open_dir(at.root, at.rel.parent_path(), DirOptions{create, Resolver::automatic});
  if (!dir) return std::unexpected(dir.error());
  return Opened{std::move(*dir), name};
}

}  // namespace

std::expected<Anchor, std::error_code> anchor_for(const fs::path& given_path, const fs::path& workspace) {
  const fs::path path = given_path.is_relative() && !workspace.empty() ? workspace / given_path : given_path;
  // Resolved as written, ".." taking away the name before it; where the
  // system's reading differs (a ".." after a link), it is refused, so that
  // where the write lands never depends on where a link points.
  const fs::path lexical = path.lexically_normal();
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(lexical, ec);
  if (ec) return std::unexpected(ec);
  if (std::find(path.begin(), path.end(), fs::path("..")) != path.end()) {
    const fs::path system = fs::weakly_canonical(path, ec);
    if (ec) return std::unexpected(ec);
    if (system != real) return fail(std::errc::cross_device_link);
  }
  if (!workspace.empty()) {
    fs::path root = fs::weakly_canonical(workspace, ec);
    if (ec) root = workspace.lexically_normal();
    if (within(real, root)) return Anchor{root, real.lexically_relative(root)};
    // Outside now; refused when it passed through the workspace on the way,
    // whichever way it reached it.
    fs::path prefix;
    for (const auto& part : lexical) {
      prefix /= part;
      const fs::path resolved = fs::weakly_canonical(prefix, ec);
      if (!ec && within(resolved, root)) return fail(std::errc::cross_device_link);
    }
  }
  return Anchor{"/", real.relative_path()};
}

std::optional<std::string> link_refusal(std::error_code error, std::string_view shown) {
  if (error == std::errc::cross_device_link)
    return fmt::format(
        "{} leads out of the workspace through a symbolic link (or \"..\" after one); name the file by its own "
        "path instead",
        shown);
  if (error == std::errc::too_many_symbolic_link_levels)
    return fmt::format("{} changed while it was written (a symbolic link appeared on its way); nothing was written",
                       shown);
  return std::nullopt;
}

std::expected<std::string, std::error_code> read_file_at(const Anchor& at, std::size_t max_bytes) {
  auto opened = open_parent(at, false);
  if (!opened) return std::unexpected(opened.error());
  return read_file(opened->dir.get(), opened->name, max_bytes);
}

std::expected<void, std::error_code> write_file_at(const Anchor& at, std::string_view bytes) {
  auto opened = open_parent(at, true);
  if (!opened) return std::unexpected(opened.error());
  auto replaced = replace_file(opened->dir.get(), opened->name, bytes);
  if (!replaced && replaced.error().value() == EACCES) {
    if (auto in_place = rewrite_in_place(opened->dir.get(), opened->name, bytes)) return in_place;
  }
  return replaced;
}

std::expected<void, std::error_code> remove_file_at(const Anchor& at) {
  auto opened = open_parent(at, false);
  if (!opened) {
    if (opened.error().value() == ENOENT) return {};
    return std::unexpected(opened.error());
  }
  auto removed = remove_file(opened->dir.get(), opened->name);
  if (!removed && removed.error().value() == ENOENT) return {};
  return removed;
}

}  // namespace support::beneath
