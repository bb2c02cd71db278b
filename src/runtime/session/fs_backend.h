// The replaceable file-system interface through which session files, the
// session store and the workspace's file tools touch the disk.
//
// Code that takes a backend holds it as a SharedFsBackend so a test or an
// embedding can substitute its own. Every failure is the operating system's
// error, passed through unchanged as a std::error_code (its message() is the
// OS text); the interface adds one error of its own, not_regular_file().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace runtime::fs_backend {

struct FsMetadata {
  std::uint64_t len = 0;
  // Absent when the platform cannot supply it.
  std::optional<std::chrono::system_clock::time_point> modified;
  bool is_dir = false;
  bool is_file = false;
  // Only symlink_metadata can set it.
  bool is_symlink = false;
};

struct FsDirEntry {
  std::string name;  // the entry's own name, lossily converted to UTF-8
  bool is_dir = false;  // from the entry's own metadata: a link to a directory is false
};

template <typename T>
using FsResult = std::expected<T, std::error_code>;

// Reading a FIFO, a device or a socket: "not a regular file".
std::error_code not_regular_file();
// A small file over support::kSmallFileMaxBytes: "larger than 4 MiB, the
// limit for this file".
std::error_code small_file_too_large();

// Paths are UTF-8 text. Implementations are shareable across threads; every
// operation leaves the backend itself unchanged.
class FsBackend {
 public:
  virtual ~FsBackend() = default;

  // Regular files only: a directory fails with EISDIR, any other kind with
  // not_regular_file(), without blocking on a FIFO that has no writer.
  virtual FsResult<std::string> read(const std::string& path) const = 0;
  // Like read, but stops after `max_bytes`: the first bytes of the file.
  virtual FsResult<std::string> read_prefix(const std::string& path, std::size_t max_bytes) const;
  // Creates or truncates, then writes all bytes.
  virtual FsResult<void> write(const std::string& path, std::string_view bytes) const = 0;
  // Creates the file when missing (0666 before umask); writes all bytes at its end.
  virtual FsResult<void> append(const std::string& path, std::string_view bytes) const = 0;
  // Removes a file; a directory is an error.
  virtual FsResult<void> delete_file(const std::string& path) const = 0;
  // Follows symbolic links; is_symlink is always false.
  virtual FsResult<FsMetadata> stat(const std::string& path) const = 0;
  // Entries in the order the system returns them, without "." and "..".
  virtual FsResult<std::vector<FsDirEntry>> readdir(const std::string& path) const = 0;
  // True when stat would succeed; never fails.
  virtual bool exists(const std::string& path) const = 0;
  // Creates the directory and every missing parent; an existing one is fine.
  virtual FsResult<void> create_dir_all(const std::string& path) const = 0;
  // Replaces an existing target file.
  virtual FsResult<void> rename(const std::string& from, const std::string& to) const = 0;
  // Absolute, with links and "."/".." resolved; fails when the path is missing.
  virtual FsResult<std::string> canonicalize(const std::string& path) const = 0;
  // Metadata of the path itself, not of a final symbolic link's target.
  virtual FsResult<FsMetadata> symlink_metadata(const std::string& path) const = 0;
  // Like read, but invalid UTF-8 fails with std::errc::illegal_byte_sequence.
  virtual FsResult<std::string> read_to_string(const std::string& path) const = 0;
  // Writes a temporary sibling and renames it over the path, so readers see
  // the old content or the new, never a mix. An existing file keeps its
  // permission bits. Creates no parent directories; a failed write or rename
  // removes the temporary sibling again (support/atomic_file.h on disk).
  virtual FsResult<void> write_atomic(const std::string& path, std::string_view bytes) const = 0;

  // A file below the folder `root`, reached through no symbolic link on the
  // relative path `rel` (which holds no ".."): a link swapped in after the
  // caller resolved the path fails the call (ELOOP) instead of sending it
  // elsewhere. The defaults, for a backend without links, join the two.
  //
  // read_prefix of the file; a link in its place fails too.
  virtual FsResult<std::string> read_beneath(const std::string& root, const std::string& rel,
                                             std::size_t max_bytes) const;
  // write_atomic of the file, its missing folders made first. Where the
  // folder refuses the temporary sibling but the file itself is writable
  // and has no other names, it is rewritten in place. A file with other
  // names gets one of its own: they keep their content.
  virtual FsResult<void> write_beneath(const std::string& root, const std::string& rel,
                                       std::string_view bytes) const;

  // Private files and folders (session files). The defaults suit a backend
  // without permission bits.
  //
  // Creates an empty file that only its owner may read and write (0600);
  // fails with file_exists when the path exists (O_CREAT | O_EXCL), so two
  // writers can never claim the same name.
  virtual FsResult<void> create_new_private(const std::string& path) const;
  // create_dir_all, but the directories it creates and the leaf itself are
  // open to their owner only (0700).
  virtual FsResult<void> create_private_dir_all(const std::string& path) const;
};

using SharedFsBackend = std::shared_ptr<const FsBackend>;

// A small file velq loads whole (a store, a definition, a memory file), read
// through `fs` as UTF-8 text: over the cap of support/small_file.h it fails
// with small_file_too_large() before the rest is read; invalid UTF-8 fails
// with std::errc::illegal_byte_sequence.
FsResult<std::string> read_small_text(const FsBackend& fs, const std::string& path);

// The operating system's file calls, one for one. Stateless.
class StdFsBackend final : public FsBackend {
 public:
  FsResult<std::string> read(const std::string& path) const override;
  FsResult<std::string> read_prefix(const std::string& path, std::size_t max_bytes) const override;
  FsResult<void> write(const std::string& path, std::string_view bytes) const override;
  FsResult<void> append(const std::string& path, std::string_view bytes) const override;
  FsResult<void> delete_file(const std::string& path) const override;
  FsResult<FsMetadata> stat(const std::string& path) const override;
  FsResult<std::vector<FsDirEntry>> readdir(const std::string& path) const override;
  bool exists(const std::string& path) const override;
  FsResult<void> create_dir_all(const std::string& path) const override;
  FsResult<void> rename(const std::string& from, const std::string& to) const override;
  FsResult<std::string> canonicalize(const std::string& path) const override;
  FsResult<FsMetadata> symlink_metadata(const std::string& path) const override;
  FsResult<std::string> read_to_string(const std::string& path) const override;
  FsResult<void> write_atomic(const std::string& path, std::string_view bytes) const override;
  FsResult<std::string> read_beneath(const std::string& root, const std::string& rel,
                                     std::size_t max_bytes) const override;
  FsResult<void> write_beneath(const std::string& root, const std::string& rel,
                               std::string_view bytes) const override;
  FsResult<void> create_new_private(const std::string& path) const override;
  FsResult<void> create_private_dir_all(const std::string& path) const override;
};

// A whole file system in memory, for tests. Paths are normalised lexically
// ("a/./b/../c" is "a/c"); there are no symbolic links. Parent directories
// must exist, as on disk ("/" and the relative root "" always do). Each
// write stamps the file with a logical clock that advances by one second, so
// modification order is observable. Thread-safe. Subclass and override an
// operation to inject a failure.
class MemoryFsBackend : public FsBackend {
 public:
  FsResult<std::string> read(const std::string& path) const override;
  FsResult<void> write(const std::string& path, std::string_view bytes) const override;
  FsResult<void> append(const std::string& path, std::string_view bytes) const override;
  FsResult<void> delete_file(const std::string& path) const override;
  FsResult<FsMetadata> stat(const std::string& path) const override;
  FsResult<std::vector<FsDirEntry>> readdir(const std::string& path) const override;
  bool exists(const std::string& path) const override;
  FsResult<void> create_dir_all(const std::string& path) const override;
  FsResult<void> rename(const std::string& from, const std::string& to) const override;
  FsResult<std::string> canonicalize(const std::string& path) const override;
  FsResult<FsMetadata> symlink_metadata(const std::string& path) const override;
  FsResult<std::string> read_to_string(const std::string& path) const override;
  FsResult<void> write_atomic(const std::string& path, std::string_view bytes) const override;
  FsResult<void> create_new_private(const std::string& path) const override;

  // Sets a file's modification time (for ordering tests).
  void set_modified(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  struct Node {
    bool is_dir = false;
    std::string data;
    std::chrono::system_clock::time_point modified;
  };
  FsResult<void> check_parent_locked(const std::string& key) const;
  FsResult<void> put_file_locked(const std::string& key, std::string data, bool append) const;

  mutable std::mutex mu_;
  mutable std::map<std::string, Node> nodes_;
  mutable std::chrono::system_clock::time_point clock_ = std::chrono::system_clock::time_point{} +
                                                         std::chrono::hours(24 * 365 * 50);
};

}  // namespace runtime::fs_backend
