#include "plugins/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "support/fd.h"

namespace plugins::file_io {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path) {
  support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string invalid_utf8_text() { return "stream did not contain valid UTF-8"; }

std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path target = path;
  // Write through a link to the file it names, so the link stays a link.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::unexpected(ec);
    target = resolved;
  }
  static std::atomic<unsigned> counter{0};
  auto temporary = target;
  temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  mode_t mode = 0666;
  struct stat existing{};
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  support::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(last_error());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    fd.close();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  // An existing file keeps its bits; the creation mask only applies to new ones.
  if (existing.st_mode != 0 && ::fchmod(fd.get(), mode) != 0) return fail(last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (int err = fd.close(); err != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    auto error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  // The rename itself lasts only once the directory is synced.
  auto parent = target.parent_path();
  support::Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

}  // namespace plugins::file_io
