#include "runtime/workspace/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/session/fs_backend.h"
#include "support/text.h"

namespace runtime::file_ops {

namespace fs = std::filesystem;
using fs_backend::FsBackend;

IoError io_error_from(std::error_code ec) {
  if (ec == std::errc::illegal_byte_sequence) {
    return IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8"};
  }
  if (ec == fs_backend::not_regular_file()) return IoError{IoErrorKind::invalid_input, ec.message()};
  IoErrorKind kind = IoErrorKind::other;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case ENOENT:
        kind = IoErrorKind::not_found;
        break;
      case EACCES:
      case EPERM:
        kind = IoErrorKind::permission_denied;
        break;
      case EEXIST:
        kind = IoErrorKind::already_exists;
        break;
      default:
        break;
    }
    return IoError{kind, fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value())};
  }
  return IoError{kind, ec.message()};
}

namespace {

std::unexpected<IoError> fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

std::unexpected<IoError> fail(std::error_code ec) { return std::unexpected(io_error_from(ec)); }

std::string path_text(const fs::path& p) { return support::text::to_utf8_lossy(p.native()); }

IoResult<fs::path> absolute_from_cwd(std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(ec);
  return cwd / p;
}

// The file's permission bits, when it exists.
std::optional<mode_t> file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

bool has_other_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

// Replaces the file through a temporary sibling and a rename, then gives it
// back its old permission bits. When the folder does not let us create the
// sibling but the file itself is writable, the file is written in place. A
// file with more than one hard link is always written in place: a rename
// would leave the other names holding the old content.
IoResult<void> replace_file(const FsBackend& fs, const std::string& path, std::string_view bytes) {
  if (has_other_links(path)) {
    if (auto in_place = fs.write(path, bytes); !in_place) return fail(in_place.error());
    return {};
  }
  const auto mode = file_mode(path);
  auto written = fs.write_atomic(path, bytes);
  if (!written) {
    // The backend names its sibling "<path>.tmp.<pid>"; do not leave it behind.
    (void)fs.delete_file(fmt::format("{}.tmp.{}", path, ::getpid()));
    const IoError err = io_error_from(written.error());
    if (err.kind == IoErrorKind::permission_denied && mode && ::access(path.c_str(), W_OK) == 0) {
      if (auto in_place = fs.write(path, bytes); !in_place) return fail(in_place.error());
      return {};
    }
    return std::unexpected(err);
  }
  if (mode) (void)::chmod(path.c_str(), *mode);
  return {};
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

nlohmann::ordered_json patch_json(const std::vector<StructuredPatchHunk>& hunks) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& h : hunks) arr.push_back(to_json(h));
  return arr;
}

std::string too_large(std::uint64_t bytes) {
  return fmt::format("file is too large ({} bytes, max {} bytes)", bytes, kMaxFileBytes);
}

}  // namespace

// ---- JSON -------------------------------------------------------------------

nlohmann::ordered_json to_json(const StructuredPatchHunk& hunk) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["oldStart"] = hunk.old_start;
  j["oldLines"] = hunk.old_lines;
  j["newStart"] = hunk.new_start;
  j["newLines"] = hunk.new_lines;
  j["lines"] = hunk.lines;
  return j;
}

nlohmann::ordered_json to_json(const ReadFileOutput& output) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["filePath"] = output.file_path;
  file["content"] = output.content;
  file["numLines"] = output.num_lines;
  file["startLine"] = output.start_line;
  file["totalLines"] = output.total_lines;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "text";
  j["file"] = std::move(file);
  return j;
}

nlohmann::ordered_json to_json(const WriteFileOutput& output) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = output.kind == WriteKind::create ? "create" : "update";
  j["filePath"] = output.file_path;
  j["content"] = output.content;
  j["structuredPatch"] = patch_json(output.structured_patch);
  j["originalFile"] = output.original_file ? nlohmann::ordered_json(*output.original_file) : nullptr;
  j["gitDiff"] = nullptr;
  return j;
}

nlohmann::ordered_json to_json(const EditFileOutput& output) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["filePath"] = output.file_path;
  j["oldString"] = output.old_string;
  j["newString"] = output.new_string;
  j["originalFile"] = output.original_file;
  j["structuredPatch"] = patch_json(output.structured_patch);
  j["userModified"] = false;
  j["replaceAll"] = output.replace_all;
  j["gitDiff"] = nullptr;
  return j;
}

// ---- operations ------------------------------------------------------------------

IoResult<std::string> normalize_path(std::string_view path) {
  auto abs = absolute_from_cwd(path);
  if (!abs) return std::unexpected(abs.error());
  std::error_code ec;
  fs::path canonical = fs::canonical(*abs, ec);
  if (ec) return fail(ec);
  return canonical.native();
}

IoResult<ReadFileOutput> read_file(const FsBackend& fs, std::string_view path, std::optional<std::uint64_t> offset,
                                   std::optional<std::uint64_t> limit) {
  auto resolved = normalize_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto meta = fs.stat(*resolved); meta && meta->len > kMaxFileBytes) {
    return fail(IoErrorKind::invalid_data, too_large(meta->len));
  }
  // Bounded while reading: a file can grow after the stat, and some (in
  // /proc, say) report no size at all.
  auto bytes = fs.read_prefix(*resolved, kMaxFileBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxFileBytes) return fail(IoErrorKind::invalid_data, too_large(bytes->size()));
  if (bytes->find('\0') != std::string::npos) return fail(IoErrorKind::invalid_data, "file appears to be binary");
  if (!support::text::is_valid_utf8(*bytes)) return fail(IoErrorKind::invalid_data, "file is not valid UTF-8");

  const auto lines = support::text::split_lines(*bytes, support::text::CarriageReturn::drop_in_crlf);
  const std::uint64_t total = lines.size();
  const std::uint64_t start = offset ? std::min(*offset, total) : 0;
  std::uint64_t end = total;
  if (limit) {
    const std::uint64_t sum =
        *limit > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                   : start + *limit;
    end = std::min(sum, total);
  }
  ReadFileOutput out;
  out.file_path = path_text(*resolved);
  out.content = join_lines(lines, start, end);
  out.num_lines = end - start;
  out.start_line = start + 1;
  out.total_lines = total;
  return out;
}

namespace {

// The write target: canonical when it exists, else its canonical parent
// joined with the file name.
IoResult<fs::path> resolve_write_target(std::string_view path) {
  auto abs = absolute_from_cwd(path);
  if (!abs) return std::unexpected(abs.error());
  std::error_code ec;
  if (fs::path canonical = fs::canonical(*abs, ec); !ec) return canonical;
  const fs::path parent = abs->parent_path();
  const fs::path name = abs->filename();
  if (parent.empty() || name.empty()) return *abs;
  fs::path canonical_parent = fs::canonical(parent, ec);
  return (ec ? parent : canonical_parent) / name;
}

}  // namespace

IoResult<WriteFileOutput> write_file(const FsBackend& fs, std::string_view path, std::string_view content) {
  if (content.size() > kMaxFileBytes) {
    return fail(IoErrorKind::invalid_data,
                fmt::format("content is too large ({} bytes, max {} bytes)", content.size(), kMaxFileBytes));
  }
  auto target = resolve_write_target(path);
  if (!target) return std::unexpected(target.error());
  const std::string target_text = target->native();
  // Only regular files are replaced: never a FIFO, a device or a socket.
  if (struct stat st {}; ::stat(target_text.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(io_error_from(fs_backend::not_regular_file()));
  }

  std::optional<std::string> previous;
  if (auto text = fs.read_to_string(target_text)) previous = std::move(*text);
  if (fs::path parent = target->parent_path(); !parent.empty()) (void)fs.create_dir_all(parent.native());
  if (auto w = replace_file(fs, target_text, content); !w) return std::unexpected(w.error());

  WriteFileOutput out;
  out.kind = previous ? WriteKind::update : WriteKind::create;
  out.file_path = path_text(*target);
  out.content = std::string(content);
  out.structured_patch = make_patch(previous ? std::string_view(*previous) : std::string_view(), content);
  out.original_file = std::move(previous);
  return out;
}

IoResult<EditFileOutput> edit_file(const FsBackend& fs, std::string_view path, std::string_view old_string,
                                   std::string_view new_string, bool replace_all) {
  auto resolved = normalize_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto text = fs.read_to_string(*resolved);
  if (!text) return fail(text.error());
  if (old_string == new_string) return fail(IoErrorKind::invalid_input, "old_string and new_string must differ");
  if (old_string.empty()) return fail(IoErrorKind::invalid_input, "old_string must not be empty");

  std::size_t at = text->find(old_string);
  if (at == std::string::npos) return fail(IoErrorKind::not_found, "old_string not found in file");
  std::string updated;
  updated.reserve(text->size());
  std::size_t pos = 0;
  while (at != std::string::npos) {
    updated.append(*text, pos, at - pos);
    updated.append(new_string);
    pos = at + old_string.size();
    if (!replace_all) break;
    at = text->find(old_string, pos);
  }
  updated.append(*text, pos, std::string::npos);

  if (auto w = replace_file(fs, *resolved, updated); !w) return std::unexpected(w.error());

  EditFileOutput out;
  out.file_path = path_text(*resolved);
  out.old_string = std::string(old_string);
  out.new_string = std::string(new_string);
  out.structured_patch = make_patch(*text, updated);
  out.original_file = std::move(*text);
  out.replace_all = replace_all;
  return out;
}

std::vector<StructuredPatchHunk> make_patch(std::string_view before, std::string_view after) {
  const auto old_lines = support::text::split_lines(before, support::text::CarriageReturn::drop_in_crlf);
  const auto new_lines = support::text::split_lines(after, support::text::CarriageReturn::drop_in_crlf);
  StructuredPatchHunk hunk;
  hunk.old_start = 1;
  hunk.old_lines = old_lines.size();
  hunk.new_start = 1;
  hunk.new_lines = new_lines.size();
  hunk.lines.reserve(old_lines.size() + new_lines.size());
  for (auto line : old_lines) hunk.lines.push_back(fmt::format("-{}", line));
  for (auto line : new_lines) hunk.lines.push_back(fmt::format("+{}", line));
  return {std::move(hunk)};
}

}  // namespace runtime::file_ops
