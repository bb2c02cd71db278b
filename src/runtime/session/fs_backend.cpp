/*
 * Implements one file interface twice: StdFsBackend on the disk through POSIX calls,
 * MemoryFsBackend on a table of nodes keyed by normalised path. Failures come back as error codes
 * in the result instead of exceptions; two refusals that have no errno value get a category of
 * their own. The FsBackend defaults build the bounded, joined-path and private operations from the
 * basic ones, and a backend overrides them where it can do better. In the memory backend a public
 * call takes mu_ once and then uses helpers ending in _locked, which expect it to be held already.
 */
#include "runtime/session/fs_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "support/atomic_file.h"
#include "support/beneath.h"
#include "support/fd.h"
#include "support/small_file.h"
#include "support/text.h"

namespace runtime::fs_backend {
namespace {

using support::Fd;

// Must be called straight after the failing call, since another system or library call may
// overwrite errno. The generic category lets callers compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::unexpected<std::error_code> fail(std::errc e) { return std::unexpected(std::make_error_code(e)); }

using support::write_all;

// `mode`, when given, is set on the file exactly (the umask does not apply).
FsResult<void> write_file(const std::string& path, std::string_view bytes, bool sync,
                          std::optional<mode_t> mode = std::nullopt) {
  // The old content is gone as soon as the open succeeds, so a failure later on leaves a partial
  // file. write_atomic is the operation that avoids this.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  // Done before the first byte is written, so the content never sits in the file under another
  // mode.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(last_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (sync && ::fsync(fd.get()) != 0) return std::unexpected(last_error());
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (const int err = fd.close(); err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

// Works for both stat and lstat results; is_symlink can only come out true for lstat, since stat
// describes the link's target.
FsMetadata to_metadata(const struct stat& st) {
  FsMetadata m;
  m.len = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are added first and then converted to the clock's own unit, which may
  // be coarser than a nanosecond.
  m.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_file = S_ISREG(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  return m;
}

// Category for refusals the system has no errno for: value 1 is a file that is not regular, value
// 2 one above the small-file limit.
class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velq.fs"; }
  std::string message(int value) const override {
    // The wording is taken from support::FileError, so this error reads the same whichever way it
    // is reported.
    if (value == 2) {
      support::FileError e;
      e.kind = support::FileError::Kind::too_large;
      e.limit = support::kSmallFileMaxBytes;
      return e.reason();
    }
    return "not a regular file";
  }
};

// Error categories are compared by address, so there must be exactly one object; the
// function-local static gives that, with thread-safe first use.
const FileKindCategory& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

// Gives the two special kinds their own codes and passes a system error on with the code it came
// with.
std::error_code to_error_code(const support::FileError& e) {
  switch (e.kind) {
    case support::FileError::Kind::not_regular: return not_regular_file();
    case support::FileError::Kind::too_large: return small_file_too_large();
    case support::FileError::Kind::os: break;
  }
  return e.code;
}

}  // namespace

std::error_code not_regular_file() { return {1, file_kind_category()}; }
std::error_code small_file_too_large() { return {2, file_kind_category()}; }

// Reads a whole text file, but only up to the small-file limit and only if it is valid UTF-8. It
// asks for one byte more than the limit: a file of exactly the limit passes, while a longer one
// returns that extra byte and is refused. The size is checked first, so a long file is not
// reported as bad UTF-8 merely because the read cut a character in half.
FsResult<std::string> read_small_text(const FsBackend& fs, const std::string& path) {
  auto bytes = fs.read_prefix(path, support::kSmallFileMaxBytes + 1);
  if (!bytes) return bytes;
  if (bytes->size() > support::kSmallFileMaxBytes) return std::unexpected(small_file_too_large());
  if (!support::text::is_valid_utf8(*bytes)) return fail(std::errc::illegal_byte_sequence);
  return bytes;
}

// Default that reads everything and cuts afterwards, so it limits the result but not the work.
// StdFsBackend overrides it and passes the limit down to the read.
FsResult<std::string> FsBackend::read_prefix(const std::string& path, std::size_t max_bytes) const {
  auto bytes = read(path);
  if (bytes && bytes->size() > max_bytes) bytes->resize(max_bytes);
  return bytes;
}

// Default that joins the two paths and reads the result like any other path; StdFsBackend instead
// hands root and rel on separately.
FsResult<std::string> FsBackend::read_beneath(const std::string& root, const std::string& rel,
                                              std::size_t max_bytes) const {
  return read_prefix((std::filesystem::path(root) / rel).string(), max_bytes);
}

FsResult<void> FsBackend::write_beneath(const std::string& root, const std::string& rel, std::string_view bytes) const {
  const std::filesystem::path path = std::filesystem::path(root) / rel;
  // The result is dropped on purpose: if the directory could not be made, write_atomic fails and
  // its error is the one returned.
  if (path.has_parent_path()) (void)create_dir_all(path.parent_path().string());
  return write_atomic(path.string(), bytes);
}

// ---- StdFsBackend ----

FsResult<std::string> StdFsBackend::read(const std::string& path) const {
  // A read without a limit, routed through read_prefix so that both report errors in the same way.
  return read_prefix(path, std::numeric_limits<std::size_t>::max());
}

FsResult<std::string> StdFsBackend::read_prefix(const std::string& path, std::size_t max_bytes) const {
  auto bytes = support::read_file_prefix(path, max_bytes);
  if (!bytes) return std::unexpected(to_error_code(bytes.error()));
  return std::move(*bytes);
}

// Overwrites in place and does not sync, so a crash can lose or shorten the content; write_atomic
// is the sturdier choice.
FsResult<void> StdFsBackend::write(const std::string& path, std::string_view bytes) const {
  return write_file(path, bytes, false);
}

FsResult<void> StdFsBackend::append(const std::string& path, std::string_view bytes) const {
  // With O_APPEND the system moves to the end of the file for each write, so data appended
  // meanwhile by others is not overwritten.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (const int err = fd.close(); err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

// unlink removes a symlink itself and leaves its target alone.
FsResult<void> StdFsBackend::delete_file(const std::string& path) const {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// Follows symlinks, so a link whose target is gone is an error here, while symlink_metadata still
// describes it.
FsResult<FsMetadata> StdFsBackend::stat(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  FsMetadata m = to_metadata(st);
  m.is_symlink = false;
  return m;
}

// Lists a directory without "." and "..", in whatever order the system yields the entries. An
// entry that cannot be examined fails the whole listing; the entries gathered so far are then
// discarded.
FsResult<std::vector<FsDirEntry>> StdFsBackend::readdir(const std::string& path) const {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(last_error());
  std::vector<FsDirEntry> entries;
  // The error is stored here and returned only after closedir, which has to run on every path and
  // may change errno.
  std::error_code error;
  for (;;) {
    // ::readdir returns null both at the end and on failure; only errno tells them apart, and
    // calls made for the previous entry may have left it set.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) error = last_error();
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looked up relative to the open directory and without following links, so a symlink to a
    // directory is listed with is_dir false.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      error = last_error();
      break;
    }
    entries.push_back(FsDirEntry{support::text::to_utf8_lossy(name), S_ISDIR(st.st_mode)});
  }
  ::closedir(dir);
  if (error) return std::unexpected(error);
  return entries;
}

// Any failure of stat counts as absent: a dangling link or a directory that may not be searched
// gives false as well.
bool StdFsBackend::exists(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FsResult<void> StdFsBackend::create_dir_all(const std::string& path) const {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  // create_directories reports success for an existing non-directory leaf
  // only by returning false; make that an error as mkdir would.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return fail(std::errc::file_exists);
  return {};
}

// An existing target file is replaced in one step. Both paths must lie on the same file system,
// otherwise rename fails.
FsResult<void> StdFsBackend::rename(const std::string& from, const std::string& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// realpath needs the whole path to exist. Given a null buffer it allocates one with malloc, so the
// result is copied out and then freed.
FsResult<std::string> StdFsBackend::canonicalize(const std::string& path) const {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(last_error());
  std::string out = support::text::to_utf8_lossy(resolved);
  std::free(resolved);
  return out;
}

FsResult<FsMetadata> StdFsBackend::symlink_metadata(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return to_metadata(st);
}

// Content that is not valid UTF-8 is an error, not something to repair; errors of the read itself
// pass through unchanged.
FsResult<std::string> StdFsBackend::read_to_string(const std::string& path) const {
  auto bytes = read(path);
  if (bytes && !support::text::is_valid_utf8(*bytes)) return fail(std::errc::illegal_byte_sequence);
  return bytes;
}

FsResult<void> StdFsBackend::write_atomic(const std::string& path, std::string_view bytes) const {
  // Synced before the rename so a crash cannot leave an empty file in place
  // of the old content; the replacement keeps the permission bits of the
  // file it replaces (a private session file stays private).
  if (auto written = support::write_file_atomically(path, bytes); !written) return std::unexpected(written.error().code);
  return {};
}

FsResult<std::string> StdFsBackend::read_beneath(const std::string& root, const std::string& rel,
                                                 std::size_t max_bytes) const {
  auto bytes = support::beneath::read_file_at({root, rel}, max_bytes);
  // Translated so that callers see the same not-a-regular-file code as from read_prefix.
  if (!bytes && bytes.error() == std::errc::invalid_argument) return std::unexpected(not_regular_file());
  return bytes;
}

FsResult<void> StdFsBackend::write_beneath(const std::string& root, const std::string& rel,
                                           std::string_view bytes) const {
  return support::beneath::write_file_at({root, rel}, bytes);
}

// O_EXCL makes the check and the creation one step: of two callers racing for a name one succeeds
// and the other gets file_exists. The file is left empty and closed, with mode 0600 from the
// start.
FsResult<void> StdFsBackend::create_new_private(const std::string& path) const {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (const int err = fd.close(); err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

// Creates the missing directories with mode 0700. The first loop collects them from the leaf
// upwards and the second creates them from the top down: for /a/b/c with only /a present, first
// /a/b, then /a/b/c. Parents that already exist keep their mode.
FsResult<void> StdFsBackend::create_private_dir_all(const std::string& path) const {
  std::filesystem::path target(path);
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = target; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this the loop would not end; a relative path ends at
    // the empty parent instead.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the directory since the check; the
    // stat below makes sure that the leaf really is a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return fail(std::errc::file_exists);
  // An existing leaf (left by an older velq, say) is narrowed too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

// ---- defaults of the private operations ----

FsResult<void> FsBackend::create_new_private(const std::string& path) const {
  // Default in two steps, a check and then a write. Both backends in this file override it with a
  // create that cannot be interleaved.
  if (exists(path)) return fail(std::errc::file_exists);
  return write(path, {});
}

// Default for a backend that keeps no permission bits: private directories are then plain ones.
FsResult<void> FsBackend::create_private_dir_all(const std::string& path) const { return create_dir_all(path); }

// ---- MemoryFsBackend ----

namespace {

// Gives the different spellings of a path one key: "a/./b/../c/" becomes "a/c". "." becomes the
// empty key, and "/" stays. Relative and absolute paths are not unified, so "a" and "/a" are
// different keys.
std::string normalize(const std::string& path) {
  std::string key = std::filesystem::path(path).lexically_normal().generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key == ".") key.clear();
  return key;
}

// "a/b" gives "a", "a" gives the empty key and "/a" gives "/", so walking up always ends at
// something is_root accepts.
std::string parent_of(const std::string& key) {
  const auto slash = key.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return key.substr(0, slash);
}

// Both roots exist without having a node, which is why operations test for them before looking
// into nodes_.
bool is_root(const std::string& key) { return key.empty() || key == "/"; }

}  // namespace

// Expects mu_ to be held. A parent must already be present as a directory, as on disk; files do
// not create their directories implicitly.
FsResult<void> MemoryFsBackend::check_parent_locked(const std::string& key) const {
  const std::string parent = parent_of(key);
  if (is_root(parent)) return {};
  auto it = nodes_.find(parent);
  if (it == nodes_.end()) return fail(std::errc::no_such_file_or_directory);
  if (!it->second.is_dir) return fail(std::errc::not_a_directory);
  return {};
}

// Common path of all writes; expects mu_ to be held. The checks come before any change, so a
// refused write leaves both the table and the clock alone.
FsResult<void> MemoryFsBackend::put_file_locked(const std::string& key, std::string data, bool append) const {
  if (is_root(key)) return fail(std::errc::is_a_directory);
  if (auto r = check_parent_locked(key); !r) return r;
  auto it = nodes_.find(key);
  if (it != nodes_.end() && it->second.is_dir) return fail(std::errc::is_a_directory);
  // An artificial clock that moves one second per change, so two writes in quick succession still
  // get different times.
  clock_ += std::chrono::seconds(1);
  // Creates the node if it is missing, so appending to a new file works just like writing it.
  Node& node = nodes_[key];
  if (append) {
    node.data += data;
  } else {
    node.data = std::move(data);
  }
  node.modified = clock_;
  return {};
}

FsResult<std::string> MemoryFsBackend::read(const std::string& path) const {
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  if (is_root(key)) return fail(std::errc::is_a_directory);
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return fail(std::errc::no_such_file_or_directory);
  if (it->second.is_dir) return fail(std::errc::is_a_directory);
  return it->second.data;
}

FsResult<void> MemoryFsBackend::write(const std::string& path, std::string_view bytes) const {
  std::lock_guard lock(mu_);
  return put_file_locked(normalize(path), std::string(bytes), false);
}

FsResult<void> MemoryFsBackend::append(const std::string& path, std::string_view bytes) const {
  std::lock_guard lock(mu_);
  return put_file_locked(normalize(path), std::string(bytes), true);
}

FsResult<void> MemoryFsBackend::delete_file(const std::string& path) const {
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  if (is_root(key)) return fail(std::errc::is_a_directory);
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return fail(std::errc::no_such_file_or_directory);
  if (it->second.is_dir) return fail(std::errc::is_a_directory);
  nodes_.erase(it);
  return {};
}

FsResult<FsMetadata> MemoryFsBackend::stat(const std::string& path) const {
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  // A root has no node and hence no modification time, so that field stays empty.
  if (is_root(key)) return FsMetadata{0, std::nullopt, true, false, false};
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return fail(std::errc::no_such_file_or_directory);
  const Node& n = it->second;
  return FsMetadata{n.is_dir ? 0 : n.data.size(), n.modified, n.is_dir, !n.is_dir, false};
}

// Goes through all nodes and keeps those whose parent is this key: for "a" it lists "a/b" as "b"
// but not "a/b/c". The cost grows with the size of the whole table, not of the directory.
FsResult<std::vector<FsDirEntry>> MemoryFsBackend::readdir(const std::string& path) const {
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  if (!is_root(key)) {
    auto it = nodes_.find(key);
    if (it == nodes_.end()) return fail(std::errc::no_such_file_or_directory);
    if (!it->second.is_dir) return fail(std::errc::not_a_directory);
  }
  std::vector<FsDirEntry> entries;
  for (const auto& [name, node] : nodes_) {
    if (!is_root(name) && parent_of(name) == key) {
      const auto slash = name.rfind('/');
      entries.push_back({slash == std::string::npos ? name : name.substr(slash + 1), node.is_dir});
    }
  }
  return entries;
}

bool MemoryFsBackend::exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  return is_root(key) || nodes_.contains(key);
}

FsResult<void> MemoryFsBackend::create_dir_all(const std::string& path) const {
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  std::vector<std::string> chain;
  // Collects the path and its ancestors from the leaf up; the loop below goes through them
  // backwards, so a parent is in place before its child. Stopping at a root is essential, since
  // the parent of "/" is "/" again.
  for (std::string k = key; !is_root(k); k = parent_of(k)) chain.push_back(k);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto found = nodes_.find(*it);
    if (found == nodes_.end()) {
      clock_ += std::chrono::seconds(1);
      nodes_[*it] = Node{true, {}, clock_};
    } else if (!found->second.is_dir) {
      return fail(std::errc::not_a_directory);
    }
  }
  return {};
}

// Moves files only. All checks come before the first change, so a failed rename leaves both paths
// as they were; an existing file at the target is replaced, and the modification time travels with
// the node.
FsResult<void> MemoryFsBackend::rename(const std::string& from, const std::string& to) const {
  std::lock_guard lock(mu_);
  const std::string src = normalize(from);
  const std::string dst = normalize(to);
  auto it = nodes_.find(src);
  if (it == nodes_.end()) return fail(std::errc::no_such_file_or_directory);
  if (it->second.is_dir) return fail(std::errc::operation_not_supported);  // files only here
  if (auto r = check_parent_locked(dst); !r) return r;
  auto target = nodes_.find(dst);
  if (target != nodes_.end() && target->second.is_dir) return fail(std::errc::is_a_directory);
  if (src == dst) return {};
  // Taken out before the erase, which makes the iterator invalid.
  Node node = std::move(it->second);
  nodes_.erase(it);
  nodes_[dst] = std::move(node);
  return {};
}

// There are no links to resolve here, so normalising and a leading slash are enough; as on disk, a
// path that does not exist is an error.
FsResult<std::string> MemoryFsBackend::canonicalize(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::string key = normalize(path);
  if (!is_root(key) && !nodes_.contains(key)) return fail(std::errc::no_such_file_or_directory);
  if (key.empty() || key.front() != '/') key = "/" + key;
  return key;
}

FsResult<FsMetadata> MemoryFsBackend::symlink_metadata(const std::string& path) const { return stat(path); }

FsResult<std::string> MemoryFsBackend::read_to_string(const std::string& path) const {
  auto bytes = read(path);
  if (bytes && !support::text::is_valid_utf8(*bytes)) return fail(std::errc::illegal_byte_sequence);
  return bytes;
}

FsResult<void> MemoryFsBackend::create_new_private(const std::string& path) const {
  // One step under the lock, as O_EXCL is on disk.
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  // A directory of that name counts as taken too. The helper is called directly below because
  // write would try to lock mu_ a second time.
  if (is_root(key) || nodes_.contains(key)) return fail(std::errc::file_exists);
  return put_file_locked(key, {}, false);
}

FsResult<void> MemoryFsBackend::write_atomic(const std::string& path, std::string_view bytes) const {
  // One step under the lock: no reader can see a partial file.
  std::lock_guard lock(mu_);
  const std::string key = normalize(path);
  // A sibling name, so the parent checks and their errors are those of the real path: "a/b" in
  // process 42 goes through "a/b.tmp.42".
  const std::string tmp = normalize(fmt::format("{}.tmp.{}", path, ::getpid()));
  if (auto r = put_file_locked(tmp, std::string(bytes), false); !r) return r;
  if (auto it = nodes_.find(key); is_root(key) || (it != nodes_.end() && it->second.is_dir)) {
    nodes_.erase(tmp);  // as on disk, a failed rename leaves no sibling behind
    return fail(std::errc::is_a_directory);
  }
  Node node = std::move(nodes_[tmp]);
  nodes_.erase(tmp);
  // Replaces the old node as a whole, including its time, which comes from the write to the
  // temporary name.
  nodes_[key] = std::move(node);
  return {};
}

// Overrides the time of an existing node and does nothing for a missing path. clock_ is not moved,
// so the next write stamps the file from the artificial clock again, whatever was set here.
void MemoryFsBackend::set_modified(const std::string& path, std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(normalize(path));
  if (it != nodes_.end()) it->second.modified = t;
}

}  // namespace runtime::fs_backend
