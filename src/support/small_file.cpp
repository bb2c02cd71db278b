#include "support/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "support/fd.h"

namespace support {

namespace {

const char* type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "";
}

}  // namespace

std::expected<Fd, FileError> open_regular_file(const std::filesystem::path& path, bool no_follow) {
  // Non-blocking, so a FIFO without a writer cannot hold the open; the type
  // is then checked on the descriptor itself, so nothing can be swapped in
  // between.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0)));
  if (!fd.valid()) return std::unexpected(FileError::os("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::os("read", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError::os("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    FileError e;
    e.kind = FileError::Kind::not_regular;
    e.operation = "read";
    e.path = path;
    e.file_type = type_name(st.st_mode);
    return std::unexpected(std::move(e));
  }
  return fd;
}

namespace {

// Reads at most `max_bytes` bytes; with `refuse_longer`, a file holding
// more is a too_large error instead of a prefix.
std::expected<std::string, FileError> read_regular(const std::filesystem::path& path, std::size_t max_bytes,
                                                   bool refuse_longer) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::os("read", path, errno));
  auto too_large = [&] {
    FileError e;
    e.kind = FileError::Kind::too_large;
    e.operation = "read";
    e.path = path;
    e.limit = max_bytes;
    return std::unexpected(std::move(e));
  };
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (refuse_longer && size > max_bytes) return too_large();
  // One byte past the cap tells a file that grew since the fstat.
  const std::size_t want =
      refuse_longer && max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
  auto out = read_up_to(fd.get(), want, static_cast<std::size_t>(std::min<std::uint64_t>(size, want)));
  if (!out) return std::unexpected(FileError::os("read", path, out.error()));
  if (refuse_longer && out->size() > max_bytes) return too_large();
  return std::move(*out);
}

}  // namespace

std::expected<std::string, FileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_regular(path, max_bytes, true);
}

std::expected<std::string, FileError> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_regular(path, max_bytes, false);
}

}  // namespace support
