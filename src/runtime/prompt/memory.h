// File-based memory: Markdown files with a small front matter and an index
// MEMORY.md in a per-project memory directory (found through the git root),
// read into the last section of the system prompt. The model writes the
// files itself with the ordinary file tools. Nothing here fails the prompt:
// unreadable directories and files leave entries out.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/config/config.h"

namespace runtime::fs_backend {
class FsBackend;
}
namespace runtime::prompt {
class SystemPromptBuilder;
}

namespace runtime::memory {

// An I/O error of the memory files: the operating system's, or invalid data
// (a file that does not parse) with the parser's text.
struct MemoryIoError {
  std::error_code code;
  std::string message;
};

namespace entry {

enum class MemoryType { User, Feedback, Project, Reference };

// "user", "feedback", "project", "reference".
std::string_view to_string(MemoryType type);
// Trimmed, then exactly one of the four words.
std::optional<MemoryType> parse_memory_type(std::string_view text);

struct MemoryParseError {
  enum class Kind { MissingFrontmatter, UnterminatedFrontmatter, MissingField, UnknownType };
  Kind kind = Kind::MissingFrontmatter;
  std::string value;  // the field name or the unknown type

  std::string message() const;
  bool operator==(const MemoryParseError&) const = default;
};

struct MemoryEntry {
  std::string name;
  std::string description;
  std::string body;
  std::filesystem::path path;
  MemoryType memory_type = MemoryType::User;

  static std::expected<MemoryEntry, MemoryParseError> parse(std::string_view text, std::filesystem::path path);
  static std::expected<MemoryEntry, MemoryIoError> from_file(const std::filesystem::path& path,
                                                             const runtime::fs_backend::FsBackend& fs);

  bool operator==(const MemoryEntry&) const = default;
};

}  // namespace entry

namespace index {

struct IndexPointer {
  std::string title;
  std::string file;
  std::optional<std::string> hook;

  bool operator==(const IndexPointer&) const = default;
};

struct ParsedIndex {
  std::string raw;
  std::vector<IndexPointer> pointers;
  std::filesystem::path path;
};

// The "- [Title](file.md) — hook" lines of an index, in line order.
std::vector<IndexPointer> collect_pointers(std::string_view text);

}  // namespace index

namespace loader {

// VELLOQ_MEMORY_DIR when set; else HOME/.velq/projects/<key>/memory, the key
// being sanitize_path of the git root (or of `cwd` outside a work tree).
std::filesystem::path default_memory_dir_for(const std::filesystem::path& cwd);
std::filesystem::path default_memory_dir_for_with(const std::filesystem::path& cwd,
                                                  const runtime::config::EnvLookup& env);
// <VELLOQ_MEMORY_DIR or HOME/.velq/projects/<key>>/agent-memory/<agent name>.
std::filesystem::path agent_memory_dir_for_with(const std::filesystem::path& cwd, std::string_view agent_name,
                                                const runtime::config::EnvLookup& env);
// `git rev-parse --show-toplevel` in `cwd`, asked once per directory in a process.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& cwd);
// Every character but ASCII letters and digits becomes "-"; past 200
// characters, the first 200 and "-" and a base-36 hash of the whole text.
std::string sanitize_path(std::string_view text);

std::expected<std::optional<index::ParsedIndex>, MemoryIoError> load_index(const std::filesystem::path& dir,
                                                                         const runtime::fs_backend::FsBackend& fs);
// The parseable *.md files of `dir` (not MEMORY.md, not hidden), by name.
std::expected<std::vector<entry::MemoryEntry>, MemoryIoError> load_entries(
    const std::filesystem::path& dir, const runtime::fs_backend::FsBackend& fs);

}  // namespace loader

inline constexpr std::size_t kMemorySectionBudget = 16000;
inline constexpr std::size_t kMemoryBodyChars = 2000;

struct MemoryIndex {
  std::filesystem::path dir;
  std::vector<entry::MemoryEntry> entries;
  std::optional<index::ParsedIndex> index;

  static std::expected<MemoryIndex, MemoryIoError> load(const std::filesystem::path& dir,
                                                        const runtime::fs_backend::FsBackend& fs);
  // The memory section: instructions, the index text, then as many entries
  // as fit in 16,000 bytes.
  std::string render_for_prompt(const std::filesystem::path& dir) const;
};

// Creates the directory (default: default_memory_dir_for(cwd)), loads it and
// adds the memory section to the builder's extra sections.
runtime::prompt::SystemPromptBuilder& append_to_builder_with(runtime::prompt::SystemPromptBuilder& builder,
                                                             const std::optional<std::filesystem::path>& memory_dir,
                                                             const std::filesystem::path& cwd,
                                                             const runtime::fs_backend::FsBackend& fs,
                                                             const runtime::config::EnvLookup& env);

}  // namespace runtime::memory
