#include "runtime/workspace/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/string_text.h"
#include "runtime/session/fs_backend.h"
#include "support/beneath.h"
#include "support/path_text.h"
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

// A relative path is joined to the workspace.
fs::path absolute_in(const support::Workspace& workspace, std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_absolute()) return p;
  return workspace / p;
}

// A write refused for a link on its way is denied; every other failure is
// the system's.
std::unexpected<IoError> write_failure(std::error_code ec, const fs::path& abs) {
  if (auto refusal = support::beneath::link_refusal(ec, support::text::path_text(abs)))
    return io_failure(IoErrorKind::permission_denied, std::move(*refusal));
  return io_failure(ec);
}

// Where a write of `abs` is opened: beneath the workspace's real folder
// when it lies inside, through no link swapped in after this resolution.
IoResult<support::beneath::Anchor> anchor_of(const support::Workspace& workspace, const fs::path& abs) {
  auto at = support::beneath::anchor_for(abs, workspace);
  if (!at) return write_failure(at.error(), abs);
  return std::move(*at);
}

// The previous text of the file at `at`; none when it is missing, not
// UTF-8 or unreadable. Only a FIFO, device or socket in its place fails.
IoResult<std::optional<std::string>> previous_text(const FsBackend& fs, const support::beneath::Anchor& at) {
  auto bytes = fs.read_beneath(at.root.native(), at.rel.native(), std::numeric_limits<std::size_t>::max());
  if (!bytes) {
    if (bytes.error() == fs_backend::not_regular_file()) return io_failure(bytes.error());
    return std::optional<std::string>();
  }
  if (!support::text::is_valid_utf8(*bytes)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*bytes));
}

// `text` with each carriage return that comes right before a line feed left out.
// Drops each CR that stands before an LF, in place: the runs between them
// move at memmove speed, so a large CR LF file costs about one more copy.
void drop_cr_before_lf(std::string& text) {
  std::size_t write = text.find("\r\n");
  if (write == std::string::npos) return;
  std::size_t read = write + 1;  // the LF after the dropped CR
  while (read < text.size()) {
    std::size_t next = text.find("\r\n", read);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    std::memmove(text.data() + write, text.data() + read, end - read);
    write += end - read;
    if (next == std::string::npos) break;
    read = next + 1;
  }
  text.resize(write);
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

std::string to_json_text(const ReadFileOutput& output) {
  std::string out;
  out.reserve(output.content.size() + output.file_path.size() + 160);
  out += "{\n  \"type\": \"text\",\n  \"file\": {\n    \"filePath\": ";
  ::json::append_string(out, output.file_path);
  out += ",\n    \"content\": ";
  ::json::append_string(out, output.content);
  out += fmt::format(",\n    \"numLines\": {},\n    \"startLine\": {},\n    \"totalLines\": {}\n  }}\n}}",
                     output.num_lines, output.start_line, output.total_lines);
  return out;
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

IoResult<std::string> normalize_path(const support::Workspace& workspace, std::string_view path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(absolute_in(workspace, path), ec);
  if (ec) return io_failure(ec);
  return canonical.native();
}

IoResult<ReadFileOutput> read_file(const FsBackend& fs, const support::Workspace& workspace, std::string_view path,
                                   std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  auto resolved = normalize_path(workspace, path);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto meta = fs.stat(*resolved); meta && meta->len > kMaxFileBytes) {
    return io_failure(IoErrorKind::invalid_data, too_large(meta->len));
  }
  // Bounded while reading: a file can grow after the stat, and some (in
  // /proc, say) report no size at all.
  auto bytes = fs.read_prefix(*resolved, kMaxFileBytes + 1);
  if (!bytes) return io_failure(bytes.error());
  if (bytes->size() > kMaxFileBytes) return io_failure(IoErrorKind::invalid_data, too_large(bytes->size()));
  if (bytes->find('\0') != std::string::npos) return io_failure(IoErrorKind::invalid_data, "file appears to be binary");
  if (!support::text::is_valid_utf8(*bytes)) return io_failure(IoErrorKind::invalid_data, "file is not valid UTF-8");

  // Lines as split_lines counts them: a final line feed starts no line.
  const std::uint64_t total = static_cast<std::uint64_t>(std::count(bytes->begin(), bytes->end(), '\n')) +
                              (!bytes->empty() && bytes->back() != '\n' ? 1 : 0);
  const std::uint64_t start = offset ? std::min(*offset, total) : 0;
  std::uint64_t end = total;
  if (limit) {
    const std::uint64_t sum =
        *limit > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                   : start + *limit;
    end = std::min(sum, total);
  }
  ReadFileOutput out;
  out.file_path = support::text::path_text(*resolved);
  if (start == 0 && end == total) {
    // The whole file: its bytes are the content, without the final line
    // feed and with CR LF line ends as LF, so a large file is not split up.
    out.content = std::move(*bytes);
    drop_cr_before_lf(out.content);
    if (!out.content.empty() && out.content.back() == '\n') out.content.pop_back();
  } else {
    const auto lines = support::text::split_lines(*bytes, support::text::CarriageReturn::drop_in_crlf);
    out.content = join_lines(lines, start, end);
  }
  out.num_lines = end - start;
  out.start_line = start + 1;
  out.total_lines = total;
  return out;
}

IoResult<WriteFileOutput> write_file(const FsBackend& fs, const support::Workspace& workspace, std::string_view path,
                                     std::string_view content) {
  if (content.size() > kMaxFileBytes) {
    return io_failure(IoErrorKind::invalid_data,
                      fmt::format("content is too large ({} bytes, max {} bytes)", content.size(), kMaxFileBytes));
  }
  // Anchored from the path as given: its links decide whether it leads out.
  auto at = anchor_of(workspace, absolute_in(workspace, path));
  if (!at) return std::unexpected(at.error());
  // The file is named where it is written, by the one resolution the write
  // goes by: one made apart could see a link that was swapped out since.
  const fs::path target = at->root / at->rel;
  // Only regular files are replaced: never a FIFO, a device or a socket.
  auto previous = previous_text(fs, *at);
  if (!previous) return std::unexpected(previous.error());
  if (auto w = fs.write_beneath(at->root.native(), at->rel.native(), content); !w)
    return write_failure(w.error(), target);

  WriteFileOutput out;
  out.kind = *previous ? WriteKind::update : WriteKind::create;
  out.file_path = support::text::path_text(target);
  out.content = std::string(content);
  out.structured_patch = make_patch(*previous ? std::string_view(**previous) : std::string_view(), content);
  out.original_file = std::move(*previous);
  return out;
}

IoResult<EditFileOutput> edit_file(const FsBackend& fs, const support::Workspace& workspace, std::string_view path,
                                   std::string_view old_string, std::string_view new_string, bool replace_all) {
  auto anchor = anchor_of(workspace, absolute_in(workspace, path));
  if (!anchor) return std::unexpected(anchor.error());
  const fs::path resolved = anchor->root / anchor->rel;  // named where it is written, as write_file does
  // Read and written beneath the same folder: a link swapped in between
  // fails the write instead of moving it.
  auto text = fs.read_beneath(anchor->root.native(), anchor->rel.native(), std::numeric_limits<std::size_t>::max());
  if (!text) return write_failure(text.error(), resolved);
  if (!support::text::is_valid_utf8(*text)) return io_failure(std::make_error_code(std::errc::illegal_byte_sequence));
  if (old_string == new_string) return io_failure(IoErrorKind::invalid_input, "old_string and new_string must differ");
  if (old_string.empty()) return io_failure(IoErrorKind::invalid_input, "old_string must not be empty");

  std::size_t at = text->find(old_string);
  if (at == std::string::npos) return io_failure(IoErrorKind::not_found, "old_string not found in file");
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

  if (auto w = fs.write_beneath(anchor->root.native(), anchor->rel.native(), updated); !w)
    return write_failure(w.error(), resolved);

  EditFileOutput out;
  out.file_path = support::text::path_text(resolved);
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
