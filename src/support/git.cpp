#include "support/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "support/fd.h"
#include "support/small_file.h"

namespace support::git {

namespace {

// Settings given on every command line in a repository: none names a
// program.
const std::vector<std::string> kFixedOptions = {
    "-c", "core.fsmonitor=false",    "-c", "core.hooksPath=/dev/null",
    "-c", "core.pager=cat",          "-c", "core.askPass=",
    "-c", "credential.helper=",      "-c", "log.showSignature=false",
    "-c", "submodule.recurse=false", "-c", "status.submoduleSummary=false",
};

// Outside a repository only the user's own settings are read; they keep
// their credential helper, but no hook of a template runs.
// The ext transport runs a command the URL names.
const std::vector<std::string> kOutsideOptions = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
                                                  "protocol.ext.allow=never"};

// Subcommands that may run a diff driver or textconv.
bool runs_diffs(std::string_view subcommand) {
  return subcommand == "diff" || subcommand == "log" || subcommand == "show" || subcommand == "whatchanged";
}

// Subcommands that would look inside a submodule's work tree: git runs
// `git status` there, under the submodule's own config (its drivers and
// fsmonitor, which the overrides here do not reach).
bool looks_into_submodules(std::string_view subcommand) { return subcommand == "status" || runs_diffs(subcommand); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// GIT_CONFIG_COUNT the parent already sets (its own settings stay first).
std::size_t inherited_config_count() {
  const char* text = std::getenv("GIT_CONFIG_COUNT");
  if (text == nullptr) return 0;
  std::size_t n = 0;
  const std::string_view s(text);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return n;
}

void harden(process::Command& c, const Drivers& drivers) {
  c.stdin_mode = process::Stdio::null;
  c.without_terminal();
  c.set_env("GIT_EDITOR", "true");
  c.set_env("GIT_SEQUENCE_EDITOR", "true");
  c.unset_env("GIT_ASKPASS");
  c.unset_env("SSH_ASKPASS");
  c.unset_env("GIT_EXTERNAL_DIFF");
  if (drivers.overrides.empty()) return;
  const std::size_t first = inherited_config_count();
  for (std::size_t i = 0; i < drivers.overrides.size(); ++i) {
    c.set_env("GIT_CONFIG_KEY_" + std::to_string(first + i), drivers.overrides[i].first);
    c.set_env("GIT_CONFIG_VALUE_" + std::to_string(first + i), drivers.overrides[i].second);
  }
  c.set_env("GIT_CONFIG_COUNT", std::to_string(first + drivers.overrides.size()));
}

std::vector<std::string> git_argv(const std::vector<std::string>& args, std::optional<Access> access) {
  std::vector<std::string> argv{"git", "--no-pager"};
  if (access == Access::reads) argv.push_back("--no-optional-locks");
  const auto& fixed = access ? kFixedOptions : kOutsideOptions;
  argv.insert(argv.end(), fixed.begin(), fixed.end());
  bool subcommand_seen = false;
  for (const std::string& arg : args) {
    if (!subcommand_seen && arg == "--no-optional-locks") continue;
    argv.push_back(arg);
    if (!subcommand_seen && !arg.starts_with('-')) {
      subcommand_seen = true;
      if (runs_diffs(arg)) {
        argv.push_back("--no-ext-diff");
        argv.push_back("--no-textconv");
      }
      // A submodule counts by the commit it is at, never by its files.
      if (looks_into_submodules(arg)) argv.push_back("--ignore-submodules=dirty");
    }
  }
  return argv;
}

}  // namespace

Drivers drivers_from_config_names(std::string_view names) {
  // section -> the keys of its subsections that run something, and the value
  // that makes each inert.
  struct Section {
    std::string_view name;
    std::vector<Override> keys;
  };
  static const std::vector<Section> kSections = {
      {"filter", {{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}}},
      {"diff", {{"command", ""}, {"textconv", ""}}},
      {"merge", {{"driver", ""}}},
      {"credential", {{"helper", ""}}},
  };
  std::set<std::pair<std::string, std::string>> seen;
  Drivers out;
  std::size_t start = 0;
  auto next = [&]() {
    std::size_t end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view field = names.substr(start, end - start);
    start = end + 1;
    return field;
  };
  while (start < names.size()) {
    const std::string_view scope = next();
    const std::string_view name = next();
    // The user's own files (and the command line) are theirs to trust; a
    // driver the repository defines, or redefines, is switched off whole.
    if (scope == "global" || scope == "system" || scope == "command") continue;
    const std::size_t first_dot = name.find('.');
    const std::size_t last_dot = name.rfind('.');
    if (first_dot == std::string_view::npos || last_dot == first_dot) continue;  // no subsection
    const std::string section = ascii_lower(name.substr(0, first_dot));
    const std::string subsection(name.substr(first_dot + 1, last_dot - first_dot - 1));
    for (const Section& s : kSections) {
      if (s.name != section || !seen.emplace(section, subsection).second) continue;
      for (const auto& [key, value] : s.keys) {
        out.overrides.emplace_back(section + "." + subsection + "." + key, value);
      }
    }
  }
  return out;
}

namespace {

bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  // The whole name: "[diffx]" is another section.
  const std::size_t end = at + word.size();
  return end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-');
}

// Whether config text may define a driver or pull in another file: a "["
// followed by one of these section names, wherever it stands (a header may
// follow another on one line; one inside a value only costs the git run).
bool may_define_drivers(std::string_view text) {
  static constexpr std::string_view kSections[] = {"filter", "diff", "merge", "credential", "include", "includeif"};
  for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    std::size_t name = at + 1;
    while (name < text.size() && (text[name] == ' ' || text[name] == '\t')) ++name;
    for (std::string_view section : kSections) {
      if (word_at(text, name, section)) return true;
    }
  }
  return false;
}

// The drivers when they can be told without running git: the repository
// `dir` is in has a ".git" folder whose config (the whole local scope: no
// worktree config, no include, no commondir) defines none. None when git
// is to say: the repository is found another way (a ".git" file, a bare
// repository, the environment), or its config may define one.
std::optional<Drivers> drivers_from_local_config(const std::filesystem::path& dir) {
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_CEILING_DIRECTORIES"}) {
    if (std::getenv(name) != nullptr) return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::path level = std::filesystem::absolute(dir.empty() ? "." : dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  for (;;) {
    // A folder that may itself be a repository (bare, or a ".git" or
    // worktree folder: each has a HEAD) is where git may stop looking.
    if (std::filesystem::exists(std::filesystem::symlink_status(level / "HEAD", ec))) return std::nullopt;
    const std::filesystem::path dot_git = level / ".git";
    const auto status = std::filesystem::symlink_status(dot_git, ec);
    if (std::filesystem::is_directory(status)) {
      // A `commondir` sends git to another folder's config, which may be
      // anywhere in the work tree: git is to say what it defines.
      for (const char* other : {"config.worktree", "commondir"}) {
        if (std::filesystem::symlink_status(dot_git / other, ec).type() != std::filesystem::file_type::not_found) {
          return std::nullopt;
        }
      }
      auto text = read_small_file(dot_git / "config");
      if (!text || may_define_drivers(*text)) return std::nullopt;
      return Drivers{};
    }
    if (std::filesystem::exists(status)) return std::nullopt;  // a ".git" file or link
    std::filesystem::path parent = level.parent_path();
    if (parent == level || parent.empty()) return std::nullopt;  // no repository: git's to say
    level = std::move(parent);
  }
}

}  // namespace

Drivers configured_drivers(const std::filesystem::path& dir, process::Clock::time_point deadline) {
  if (auto known = drivers_from_local_config(dir)) return std::move(*known);
  process::Command c = process::Command::argv(
      git_argv({"config", "--null", "--name-only", "--show-scope", "--list"}, Access::reads));
  harden(c, {});
  if (!dir.empty()) c.current_dir(dir);
  c.stderr_mode = process::Stdio::null;
  process::RunOptions options;
  options.deadline = deadline;
  options.max_capture_bytes = 4u << 20;
  auto run = process::run(c, options);
  if (!run || run->timed_out || run->stdout_truncated || !run->status.success()) return {};
  return drivers_from_config_names(run->stdout_bytes);
}

process::Command command_with(const std::filesystem::path& dir, const std::vector<std::string>& args, Access access,
                              const Drivers& drivers) {
  process::Command c = process::Command::argv(git_argv(args, access));
  harden(c, drivers);
  if (!dir.empty()) c.current_dir(dir);
  return c;
}

process::Command command(const std::filesystem::path& dir, const std::vector<std::string>& args, Access access) {
  constexpr std::chrono::seconds kConfigDeadline{5};
  return command_with(dir, args, access, configured_drivers(dir, process::Clock::now() + kConfigDeadline));
}

process::Command command_outside_repository(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  process::Command c = process::Command::argv(git_argv(args, std::nullopt));
  harden(c, {});
  if (!dir.empty()) c.current_dir(dir);
  return c;
}

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> stale_index_fresh_from(const std::filesystem::path& index_path) {
  Fd fd(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  constexpr off_t kMaxIndexBytes = off_t{256} << 20;
  if (st.st_size < 12 || st.st_size > kMaxIndexBytes) return std::nullopt;
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  if (data.compare(0, 4, "DIRC") != 0) return std::nullopt;
  const std::uint32_t version = be32(p + 4);
  const std::uint32_t entries = be32(p + 8);
  if (version < 2 || version > 4) return std::nullopt;
  // git compares seconds: an entry whose file was changed in the second the
  // index was written, or later, is "racily clean" and read back each time.
  const auto index_seconds = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
  bool stale = false;
  std::uint32_t newest = 0;
  // The object id is 20 bytes (SHA-1); an index of a SHA-256 repository
  // does not parse as one and counts as not stale.
  constexpr std::size_t kFixed = 40 + 20 + 2;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (at + kFixed > size) return std::nullopt;
    const std::uint32_t mtime = be32(p + at + 8);
    stale = stale || mtime >= index_seconds;
    newest = std::max(newest, mtime);
    const unsigned flags = (unsigned{p[at + 60]} << 8) | p[at + 61];
    std::size_t header = kFixed;
    if (version >= 3 && (flags & 0x4000) != 0) header += 2;
    const std::size_t name_at = at + header;
    if (name_at > size) return std::nullopt;
    if (version == 4) {
      // A varint (bytes dropped from the previous name), then the rest of
      // the name up to its NUL; no padding.
      std::size_t q = name_at;
      while (q < size && (p[q] & 0x80) != 0) ++q;
      ++q;
      const void* nul = q < size ? std::memchr(p + q, 0, size - q) : nullptr;
      if (nul == nullptr) return std::nullopt;
      at = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    } else {
      const void* nul = std::memchr(p + name_at, 0, size - name_at);
      if (nul == nullptr) return std::nullopt;
      const std::size_t name_len = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (p + name_at));
      // Entries are padded with 1 to 8 NULs to a multiple of 8 bytes.
      at += (header + name_len + 8) & ~std::size_t{7};
    }
  }
  if (!stale) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(std::int64_t{newest} + 1));
}

bool index_is_stale(const std::filesystem::path& index_path) { return stale_index_fresh_from(index_path).has_value(); }

}  // namespace support::git
