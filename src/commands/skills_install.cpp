/*
 * Copies a skill, given as a folder or a lone markdown file, into a folder of its own under the
 * install root. install_skill drives the rest: it picks the root, resolves and checks the source,
 * reads the front matter, derives the folder name and refuses a name already taken, and only then
 * writes. Because the writing comes last, a rejected source leaves the disk as it was, and a
 * failed copy has just the new folder to undo.
 */
#include "commands/skills_install.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "support/text.h"

namespace commands {

namespace fs = std::filesystem;
namespace text = support::text;

// The variables are read at each call, so a change takes effect at once. The first two name a
// configuration folder directly, while HOME gets the ".orvane/velloq" part added. The folder is
// neither checked nor created here; install_skill creates it together with the skill folder.
std::optional<fs::path> skill_install_root() {
  if (auto home = definition_env_unicode("VELLOQ_CONFIG_HOME")) return fs::path(*home) / "skills";
  if (auto home = definition_env_unicode("CODEX_HOME")) return fs::path(*home) / "skills";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".orvane" / "velloq" / "skills";
  return std::nullopt;
}

// The result serves as a single path component: slashes become "-" and the ends lose their dots,
// so "a/b" gives "a-b" and ".." gives none. "/$My Skill/v2" gives "my-skill-v2".
std::optional<std::string> sanitize_skill_invocation_name(std::string_view name) {
  std::string_view rest = text::trim_unicode_ws(name);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '$') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;

  std::string out;
  bool last_was_separator = false;
  while (!rest.empty()) {
    text::Utf8Decoded decoded = text::decode_utf8(rest);
    rest.remove_prefix(decoded.length);
    if (!decoded.scalar) continue;  // an invalid byte is no usable character
    char32_t c = *decoded.scalar;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(text::to_ascii_lower(static_cast<char>(c)));
      last_was_separator = false;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
      last_was_separator = false;
    } else if (text::is_unicode_whitespace(c) || c == '/' || c == '\\') {
      // Only separators written by this branch are merged. "R & D" gives "r-d", because the
      // dropped "&" leaves last_was_separator set, but "a - b" gives "a---b", because the typed
      // "-" clears it.
      if (!last_was_separator && !out.empty()) {
        out.push_back('-');
        last_was_separator = true;
      }
    }
  }
  // A result of nothing but "-", "." and "_" counts as no name. Past this check the second search
  // must succeed too, with end not before begin.
  std::size_t begin = out.find_first_not_of("-._");
  if (begin == std::string::npos) return std::nullopt;
  std::size_t end = out.find_last_not_of("-._");
  return out.substr(begin, end - begin + 1);
}

SkillIoResult<void> copy_directory_contents(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(SkillIoError::from_os(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(SkillIoError::from_os(ec));
    const fs::path target = to / it->path().filename();
    // symlink_status looks at the entry itself, so a link to a folder is not taken for a folder
    // and the recursion cannot follow links out of the source or round in a loop.
    fs::file_status own = it->symlink_status(ec);
    if (ec) return std::unexpected(SkillIoError::from_os(ec));
    if (fs::is_directory(own)) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(SkillIoError::from_os(ec));
      if (auto copied = copy_directory_contents(it->path(), target); !copied) return copied;
    } else {
      // copy_file follows a link and refuses anything but a regular file.
      fs::copy_file(it->path(), target, ec);
      if (ec) return std::unexpected(SkillIoError::from_os(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, which stops the loop before the
  // check at its top can run. Without this line a listing cut short would pass as a full copy.
  if (ec) return std::unexpected(SkillIoError::from_os(ec));
  return {};
}

SkillIoResult<InstalledSkill> install_skill(std::string_view source, const fs::path& cwd) {
  std::optional<fs::path> registry_root = skill_install_root();
  if (!registry_root) {
    return std::unexpected(SkillIoError{SkillIoErrorKind::NotFound,
                                        "unable to resolve a skills install root; set VELLOQ_CONFIG_HOME or HOME",
                                        {}});
  }
  fs::path given(source);
  if (!given.is_absolute()) given = cwd / given;
  std::error_code ec;
  // canonical needs an existing path and resolves links, so a missing source fails here, and the
  // fallback name comes from a link's target, not from the link.
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return std::unexpected(SkillIoError::from_os(ec));
  const std::string shown = detail::path_display(canonical);

  SkillInstallSource install_source;
  fs::path skill_file;
  std::string fallback_name;
  if (fs::is_directory(canonical, ec)) {
    fs::path prompt = canonical / "SKILL.md";
    std::error_code file_ec;
    if (!fs::is_regular_file(prompt, file_ec)) {
      return std::unexpected(SkillIoError{SkillIoErrorKind::InvalidInput,
                                          fmt::format("skill directory '{}' must contain SKILL.md", shown), {}});
    }
    skill_file = prompt;
    fallback_name = text::to_utf8_lossy(canonical.filename().native());
    install_source = SkillInstallDirectory{canonical, std::move(prompt)};
  } else {
    // The extension includes its dot: ".MD" is compared as "MD" and passes, while "" and "." are
    // too short to hold a suffix.
    std::string ext = text::to_utf8_lossy(canonical.extension().native());
    if (ext.size() < 2 || !text::eq_ignore_ascii_case(std::string_view(ext).substr(1), "md")) {
      return std::unexpected(SkillIoError{
          SkillIoErrorKind::InvalidInput,
          fmt::format("skill source '{}' must be a directory with SKILL.md or a markdown file", shown), {}});
    }
    skill_file = canonical;
    fallback_name = text::to_utf8_lossy(canonical.stem().native());
    install_source = SkillInstallMarkdownFile{canonical};
  }

  auto content = detail::read_utf8_file(skill_file);
  if (!content) return std::unexpected(std::move(content.error()));
  std::optional<std::string> display_name = parse_skill_frontmatter(*content).name;

  std::optional<std::string> invocation_name;
  if (display_name) invocation_name = sanitize_skill_invocation_name(*display_name);
  // A front-matter name that sanitises to nothing, such as "***", counts like a missing one and
  // gives way to the folder name or file stem.
  if (!invocation_name) invocation_name = sanitize_skill_invocation_name(fallback_name);
  if (!invocation_name) {
    return std::unexpected(SkillIoError{
        SkillIoErrorKind::InvalidInput,
        fmt::format("unable to derive an installable invocation name from '{}'", shown), {}});
  }

  const fs::path installed_path = *registry_root / *invocation_name;
  std::error_code exists_ec;
  [[maybe_unused]] fs::file_status existing = fs::status(installed_path, exists_ec);
  // status reports a path that does not exist through the error code, so a clear code means the
  // name is taken, by a file or a folder.
  if (!exists_ec) {
    return std::unexpected(SkillIoError{SkillIoErrorKind::AlreadyExists,
                                        fmt::format("skill '{}' is already installed at {}", *invocation_name,
                                                    detail::path_display(installed_path)),
                                        {}});
  }
  fs::create_directories(installed_path, ec);
  if (ec) return std::unexpected(SkillIoError::from_os(ec));

  SkillIoResult<void> copied;
  if (const auto* file = std::get_if<SkillInstallMarkdownFile>(&install_source)) {
    // The file is stored as SKILL.md whatever it was called, which gives it the same layout as an
    // installed folder.
    fs::copy_file(file->path, installed_path / "SKILL.md", ec);
    if (ec) copied = std::unexpected(SkillIoError::from_os(ec));
  } else {
    copied = copy_directory_contents(std::get<SkillInstallDirectory>(install_source).root, installed_path);
  }
  if (!copied) {
    std::error_code ignored;
    // The check above found nothing at this path, so removing it whole takes away only the partial
    // copy. A failure of the removal is dropped so that the copy's own error reaches the caller.
    fs::remove_all(installed_path, ignored);
    return std::unexpected(std::move(copied.error()));
  }
  return InstalledSkill{std::move(*invocation_name), canonical, *registry_root, installed_path,
                        std::move(display_name)};
}

}  // namespace commands
