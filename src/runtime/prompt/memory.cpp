/*
 * Finds a project's memory directory, reads the Markdown files in it and renders them as one
 * section of the system prompt. append_to_builder_with drives the path: it picks the directory,
 * creates it, loads a MemoryIndex and pushes the rendered text onto the builder. The index file
 * MEMORY.md and the entry files are read separately; a missing index or directory counts as empty,
 * and an entry that cannot be parsed is left out. Default directory names come from sanitize_path,
 * so changing its output would cut projects off from memories already stored. Nothing is cached
 * between calls.
 */
#include "runtime/prompt/memory.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "runtime/prompt/prompt.h"
#include "runtime/prompt/prompt_sections.h"
#include "runtime/session/fs_backend.h"
#include "runtime/workspace/git_context.h"
#include "support/path_text.h"
#include "support/text.h"

namespace runtime::memory {

namespace fs = std::filesystem;
using support::text::CarriageReturn;
using support::text::trim_end_unicode_ws;
using support::text::trim_start_unicode_ws;
using support::text::trim_unicode_ws;

namespace {

bool starts_with_space(std::string_view line) {
  return !line.empty() && trim_start_unicode_ws(line).size() != line.size();
}

// Removes one matching pair of quotes and leaves escapes inside alone. The size check keeps a lone
// quote character from counting as both ends of a pair.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// The line must already start with key, since the key's length is cut off unchecked.
std::string value_after(std::string_view line, std::string_view key) {
  return unquote(trim_unicode_ws(line.substr(key.size())));
}

MemoryIoError io_error(std::error_code code) { return MemoryIoError{code, code.message()}; }

// Keyed by the git root, so sessions started in different subdirectories of a repository share one
// memory. Outside a repository the working directory itself is the key.
std::string project_key(const fs::path& cwd) {
  fs::path root = loader::find_git_root(cwd).value_or(cwd);
  return loader::sanitize_path(support::text::path_text(root));
}

// Without HOME the result is a relative path, resolved against the process's current directory.
fs::path project_base(const fs::path& cwd, const runtime::config::EnvLookup& env) {
  fs::path rel = fs::path(".velq") / "projects" / project_key(cwd);
  if (auto home = env("HOME")) return fs::path(*home) / rel;
  return rel;
}

}  // namespace

namespace entry {

std::string_view to_string(MemoryType type) {
  switch (type) {
    case MemoryType::User:
      return "user";
    case MemoryType::Feedback:
      return "feedback";
    case MemoryType::Project:
      return "project";
    case MemoryType::Reference:
      return "reference";
  }
  return "user";
}

// The match is case-sensitive: " user " is accepted after trimming, "User" is not.
std::optional<MemoryType> parse_memory_type(std::string_view text) {
  text = trim_unicode_ws(text);
  if (text == "user") return MemoryType::User;
  if (text == "feedback") return MemoryType::Feedback;
  if (text == "project") return MemoryType::Project;
  if (text == "reference") return MemoryType::Reference;
  return std::nullopt;
}

std::string MemoryParseError::message() const {
  switch (kind) {
    case Kind::MissingFrontmatter:
      return "memory file is missing `---` frontmatter";
    case Kind::UnterminatedFrontmatter:
      return "memory file frontmatter has no closing `---`";
    case Kind::MissingField:
      return fmt::format("memory frontmatter missing field `{}`", value);
    case Kind::UnknownType:
      return fmt::format("unknown memory type `{}`", value);
  }
  return {};
}

// Splits the text at the first two `---` lines: the part between them is read as simple key lines,
// not full YAML, and the rest is the body. Unknown keys are ignored, and a repeated key keeps its
// last value. A bad type is reported as soon as it is met, before any missing field.
std::expected<MemoryEntry, MemoryParseError> MemoryEntry::parse(std::string_view text, fs::path path) {
  using Kind = MemoryParseError::Kind;
  std::vector<std::string_view> lines = support::text::split_lines(text, CarriageReturn::drop_in_crlf);
  if (lines.empty() || trim_unicode_ws(lines[0]) != "---") return std::unexpected(MemoryParseError{Kind::MissingFrontmatter, ""});
  std::size_t close = 1;
  while (close < lines.size() && trim_unicode_ws(lines[close]) != "---") ++close;
  if (close == lines.size()) return std::unexpected(MemoryParseError{Kind::UnterminatedFrontmatter, ""});

  std::string body;
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) body += '\n';
    body.append(lines[i]);
  }
  // b is a view into body, so body must stay unchanged until b is copied into the entry. Only
  // newlines are stripped in front, which keeps the indentation of the first text line.
  std::string_view b = body;
  while (!b.empty() && b.front() == '\n') b.remove_prefix(1);
  b = trim_end_unicode_ws(b);

  std::optional<std::string> name, description;
  std::optional<MemoryType> type;
  bool in_metadata = false;
  // Shared by the top-level and the nested form of the key. It returns the error, or nothing once
  // type is set.
  auto set_type = [&](std::string_view raw) -> std::optional<MemoryParseError> {
    std::string v = unquote(trim_unicode_ws(raw));
    auto t = parse_memory_type(v);
    if (!t) return MemoryParseError{Kind::UnknownType, v};
    type = t;
    return std::nullopt;
  };
  for (std::size_t i = 1; i < close; ++i) {
    std::string_view line = trim_end_unicode_ws(lines[i]);
    // A blank line is skipped before in_metadata is touched, so it does not end a metadata block.
    if (line.empty()) continue;
    if (starts_with_space(line)) {
      std::string_view inner = trim_start_unicode_ws(line);
      // An indented line counts only as `type:` under `metadata:`. With "metadata:" followed by "
      // type: user", the second line reaches set_type as " user".
      if (in_metadata && inner.starts_with("type:")) {
        if (auto e = set_type(inner.substr(5))) return std::unexpected(*e);
      }
      continue;
    }
    bool opens_metadata = false;
    if (support::text::char_count(line) < 5) {
      // too short to hold a key
    } else if (line.starts_with("name:")) {
      name = value_after(line, "name:");
    } else if (line.starts_with("description:")) {
      description = value_after(line, "description:");
    } else if (line.starts_with("type:")) {
      if (auto e = set_type(line.substr(5))) return std::unexpected(*e);
    } else if (line.starts_with("metadata:")) {
      opens_metadata = true;
    }
    // Any unindented line ends the metadata block unless it is itself `metadata:`, so indented
    // lines under another key are not taken for the type.
    in_metadata = opens_metadata;
  }
  if (!name) return std::unexpected(MemoryParseError{Kind::MissingField, "name"});
  if (!description) return std::unexpected(MemoryParseError{Kind::MissingField, "description"});
  if (!type) return std::unexpected(MemoryParseError{Kind::MissingField, "metadata.type"});
  return MemoryEntry{std::move(*name), std::move(*description), std::string(b), std::move(path), *type};
}

std::expected<MemoryEntry, MemoryIoError> MemoryEntry::from_file(const fs::path& path,
                                                                 const runtime::fs_backend::FsBackend& fs) {
  auto text = runtime::fs_backend::read_small_text(fs, support::text::path_text(path));
  if (!text) return std::unexpected(io_error(text.error()));
  auto parsed = parse(*text, path);
  if (!parsed) {
    // A parse failure has no system error of its own, so it travels as invalid_argument with the
    // parser's message.
    return std::unexpected(MemoryIoError{std::make_error_code(std::errc::invalid_argument), parsed.error().message()});
  }
  return std::move(*parsed);
}

}  // namespace entry

namespace index {

// Reads list lines of the form `- [title](file) hook` and skips the others. For example, "-
// [Tabs](tabs.md): use tabs" gives title "Tabs", file "tabs.md" and hook "use tabs". Each search
// starts after the previous bracket, so the four must appear in order, though text may stand
// between "]" and "(".
std::vector<IndexPointer> collect_pointers(std::string_view text) {
  std::vector<IndexPointer> out;
  for (std::string_view raw : support::text::split_lines(text, CarriageReturn::drop_in_crlf)) {
    std::string_view line = trim_start_unicode_ws(raw);
    if (line.size() < 2 || !(line.starts_with("- ") || line.starts_with("* "))) continue;
    std::size_t open = line.find('[', 2);
    if (open == std::string_view::npos) continue;
    std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) continue;
    std::size_t lp = line.find('(', close + 1);
    if (lp == std::string_view::npos) continue;
    std::size_t rp = line.find(')', lp + 1);
    if (rp == std::string_view::npos) continue;
    IndexPointer p;
    p.title = std::string(trim_unicode_ws(line.substr(open + 1, close - open - 1)));
    p.file = std::string(trim_unicode_ws(line.substr(lp + 1, rp - lp - 1)));
    std::string_view hook = line.substr(rp + 1);
    constexpr std::string_view kEmDash = "\u2014";
    // Strips any mix of spaces, hyphens, colons and em dashes before the hook. Every pass either
    // shortens the view or breaks, so the loop ends. The dash is several bytes long and has to be
    // removed as a unit.
    while (!hook.empty()) {
      std::string_view t = trim_start_unicode_ws(hook);
      if (t.size() != hook.size()) {
        hook = t;
      } else if (hook.front() == '-' || hook.front() == ':') {
        hook.remove_prefix(1);
      } else if (hook.starts_with(kEmDash)) {
        hook.remove_prefix(kEmDash.size());
      } else {
        break;
      }
    }
    hook = trim_unicode_ws(hook);
    // A pointer with nothing after the separators keeps its hook unset.
    if (!hook.empty()) p.hook = std::string(hook);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace index

namespace loader {

fs::path default_memory_dir_for(const fs::path& cwd) {
  return default_memory_dir_for_with(cwd, &runtime::config::process_env);
}

fs::path default_memory_dir_for_with(const fs::path& cwd, const runtime::config::EnvLookup& env) {
  // The override is used as it stands, with no project key added, so projects run under the same
  // value share one directory.
  if (auto dir = env("VELLOQ_MEMORY_DIR")) return fs::path(*dir);
  return project_base(cwd, env) / "memory";
}

fs::path agent_memory_dir_for_with(const fs::path& cwd, std::string_view agent_name,
                                   const runtime::config::EnvLookup& env) {
  fs::path base;
  if (auto dir = env("VELLOQ_MEMORY_DIR")) {
    base = *dir;
  } else {
    base = project_base(cwd, env);
  }
  // Sanitizing the name keeps it a single path component: "a/b" becomes "a-b" and ".." becomes
  // "--". Without the override this directory sits beside the project's "memory", not inside it.
  return base / "agent-memory" / sanitize_path(trim_unicode_ws(agent_name));
}

std::optional<fs::path> find_git_root(const fs::path& cwd) { return runtime::git_context::show_toplevel(cwd); }

// Turns any text into a name of ASCII letters, digits and hyphens: "/home/a" becomes "-home-a".
// Each decoded character yields exactly one output byte, so chars is also the length of replaced.
// Text over 200 characters is cut there and gets a hash of the whole text, which tells apart long
// paths that share a beginning.
std::string sanitize_path(std::string_view text) {
  std::string replaced;
  std::uint32_t hash = 0;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = support::text::decode_utf8(text.substr(i));
    char32_t c = d.scalar.value_or(support::text::kReplacementChar);
    i += d.length;
    ++chars;
    // Unsigned arithmetic wraps on overflow, which is well defined. The hash runs over the
    // original characters, not the hyphens: "ab" gives 97 * 31 + 98 = 3105.
    hash = hash * 31u + static_cast<std::uint32_t>(c);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    replaced += keep ? static_cast<char>(c) : '-';
  }
  if (chars <= 200) return replaced;
  // The absolute value of the hash read as a signed 32-bit number.
  std::int32_t signed_hash = static_cast<std::int32_t>(hash);
  // Negating as unsigned also works for the smallest signed value, whose absolute value does not
  // fit in 32 signed bits.
  std::uint32_t magnitude = signed_hash < 0 ? 0u - hash : hash;
  std::string digits;
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Digits come out lowest first, so each goes in front: 3105 becomes "2e9". The do loop makes
  // zero yield "0" rather than an empty suffix.
  do {
    digits.insert(digits.begin(), kDigits[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  return replaced.substr(0, 200) + "-" + digits;
}

std::expected<std::optional<index::ParsedIndex>, MemoryIoError> load_index(const fs::path& dir,
                                                                         const runtime::fs_backend::FsBackend& fs) {
  fs::path path = dir / "MEMORY.md";
  auto text = runtime::fs_backend::read_small_text(fs, support::text::path_text(path));
  if (!text) {
    // A project without an index is normal and gives an empty optional; other read errors are
    // passed on.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<index::ParsedIndex>{};
    return std::unexpected(io_error(text.error()));
  }
  // The pointers hold their own strings, and they must be collected before the text is moved into
  // the result.
  auto pointers = index::collect_pointers(*text);
  return std::optional<index::ParsedIndex>(index::ParsedIndex{std::move(*text), std::move(pointers), path});
}

// Fails only when the directory exists but cannot be listed. A file that cannot be examined, read
// or parsed is skipped, so one bad entry does not hide the others.
std::expected<std::vector<entry::MemoryEntry>, MemoryIoError> load_entries(const fs::path& dir,
                                                                          const runtime::fs_backend::FsBackend& fs) {
  auto listing = fs.readdir(support::text::path_text(dir));
  if (!listing) {
    if (listing.error() == std::errc::no_such_file_or_directory) return std::vector<entry::MemoryEntry>{};
    return std::unexpected(io_error(listing.error()));
  }
  std::vector<entry::MemoryEntry> entries;
  for (const auto& e : *listing) {
    const std::string& name = e.name;
    if (name.starts_with(".") || support::text::eq_ignore_ascii_case(name, "MEMORY.md")) continue;
    // The length test comes first because size() - 3 would wrap around for shorter names.
    if (name.size() < 3 || !support::text::eq_ignore_ascii_case(std::string_view(name).substr(name.size() - 3), ".md")) {
      continue;
    }
    fs::path path = dir / name;
    auto meta = fs.stat(support::text::path_text(path));
    if (!meta || !meta->is_file) continue;
    if (auto parsed = entry::MemoryEntry::from_file(path, fs)) entries.push_back(std::move(*parsed));
  }
  // Order follows the name in the frontmatter, not the file name, and compares bytes, so capitals
  // sort before lowercase. Entries with equal names keep their listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry::MemoryEntry& a, const entry::MemoryEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace loader

std::expected<MemoryIndex, MemoryIoError> MemoryIndex::load(const fs::path& dir,
                                                            const runtime::fs_backend::FsBackend& fs) {
  auto idx = loader::load_index(dir, fs);
  if (!idx) return std::unexpected(std::move(idx.error()));
  auto entries = loader::load_entries(dir, fs);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return MemoryIndex{dir, std::move(*entries), std::move(*idx)};
}

// Puts together the instructions, the raw index text and then the entries that fit. dir is used
// only in the instructions; the entries come from the earlier load.
std::string MemoryIndex::render_for_prompt(const fs::path& dir) const {
  std::string text = runtime::prompt::memory_instructions(support::text::path_text(dir));
  text += "\n\n";
  if (index) {
    std::string_view raw = trim_end_unicode_ws(index->raw);
    if (!raw.empty()) {
      text.append(raw);
      text += "\n\n";
    }
  }
  text += "## Loaded memory files\n";
  if (entries.empty()) {
    text += "\n(no memory entries loaded)\n";
    return text;
  }
  std::size_t dropped = 0;
  for (const entry::MemoryEntry& e : entries) {
    std::string body = e.body;
    // The limit counts characters, not bytes, so a cut does not split a multi-byte character.
    if (support::text::char_count(body) > kMemoryBodyChars) {
      body = support::text::truncate_chars(body, kMemoryBodyChars) + " [truncated]";
    }
    std::string indented;
    for (char c : body) {
      indented += c;
      // Later body lines are indented so that they stay visibly under their entry and cannot pass
      // for a new list item.
      if (c == '\n') indented += "        ";
    }
    std::string formatted = fmt::format("- name: {}  type: {}  description: {}\n  body: {}\n", e.name,
                                        entry::to_string(e.memory_type), e.description, indented);
    // The 80 spare bytes cover the blank line and the closing note about dropped entries. The loop
    // goes on after an entry that does not fit, so a shorter one further down may still be
    // included.
    if (text.size() + formatted.size() + 80 <= kMemorySectionBudget) {
      text += '\n';
      text += formatted;
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    text += fmt::format("\n[memory] {} additional entr{} dropped to fit the 16000-char budget.\n", dropped,
                        dropped == 1 ? "y" : "ies");
  }
  return text;
}

// An explicit memory_dir wins over the environment and the project default.
runtime::prompt::SystemPromptBuilder& append_to_builder_with(runtime::prompt::SystemPromptBuilder& builder,
                                                             const std::optional<fs::path>& memory_dir,
                                                             const fs::path& cwd,
                                                             const runtime::fs_backend::FsBackend& fs,
                                                             const runtime::config::EnvLookup& env) {
  fs::path dir;
  if (memory_dir) {
    dir = *memory_dir;
  } else {
    dir = loader::default_memory_dir_for_with(cwd, env);
  }
  // What the model keeps about the user is theirs alone.
  (void)fs.create_private_dir_all(support::text::path_text(dir));
  auto loaded = MemoryIndex::load(dir, fs);
  // A failed load is treated as an empty memory, so the prompt still gets the instructions and the
  // directory path.
  MemoryIndex index = loaded ? std::move(*loaded) : MemoryIndex{dir, {}, std::nullopt};
  builder.append_sections.push_back(index.render_for_prompt(dir));
  return builder;
}

}  // namespace runtime::memory
