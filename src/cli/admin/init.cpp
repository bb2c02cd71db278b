/*
 * Prepares a directory for the agent in four steps that initialize_repo runs in a fixed order from
 * one table. A step looks at what is on disk, writes when something is missing and returns a
 * status, so a second run on an unchanged directory reports its artifacts as skipped. The statuses
 * collect in an InitReport, which is rendered as text or as JSON with that same text inside.
 * Errors travel upward as strings, and the first one ends the run without undoing earlier steps.
 * run_init_in ties this together and sends the result to a callback or to standard output.
 */
#include "cli/admin/init.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/render/neutralize.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/config/permission_mode.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::init {

namespace {

namespace fs = std::filesystem;

// This is just the name shown in the report; ensure_project_dir builds the real path from its own
// components, so a change here must be made there too.
constexpr std::string_view kProjectDir = ".orvane/velloq/";
constexpr std::string_view kSettingsFile = ".velq.json";
constexpr std::string_view kIgnoreFile = ".gitignore";
constexpr std::string_view kGuidanceFile = "CLAUDE.md";
constexpr std::string_view kIgnoreHeader = "# Velloq local artifacts";
// These are compared as whole lines in ensure_gitignore_entries, so an existing "/.tarnwick/" does
// not count as ".tarnwick/".
constexpr std::string_view kIgnoreEntries[] = {".orvane/velloq/settings.local.json", ".velq/sessions/", ".tarnwick/"};

constexpr std::string_view kProductUrl = "https://velloq.dev";
constexpr std::string_view kNextStep = "Review and tailor the generated guidance";

// The conversion is lossy, so the result belongs in messages and reports; file operations keep
// using the path itself.
std::string path_text(const fs::path& path) { return support::text::to_utf8_lossy(path.string()); }

std::string io_error(std::string_view operation, const fs::path& path, const std::error_code& ec) {
  return fmt::format("cannot {} {}: {}", operation, path_text(path), support::os_error_text(ec));
}

// Any entry at the path counts, a dangling link included: init never writes
// through a link to create a file somewhere else.
bool exists_entry(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself instead of its target. The error code is dropped, so a
  // status that cannot be read counts as no entry and the caller goes on to its write, which
  // reports its own error.
  return fs::exists(fs::symlink_status(path, ec));
}

// Mode "wb" creates the file or empties an existing one, so callers decide beforehand whether
// replacing is right. Failures come back as a finished message that names the path.
std::expected<void, std::string> write_text(const fs::path& path, std::string_view content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(io_error("write", path, std::error_code(errno, std::generic_category())));
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // errno is saved at once because the fclose below may overwrite it.
  int saved = errno;
  // fclose flushes buffered bytes, so a full disk may show up only here. It stands left of && so
  // that the file is closed even after a failed write, while the test of ok keeps the first error
  // from being replaced.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return std::unexpected(io_error("write", path, std::error_code(saved, std::generic_category())));
  return {};
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto read = support::read_small_file(path);
  if (!read) return std::unexpected(read.error().message());
  std::string text = std::move(*read);
  // The ignore file is split and written back as text, so content that is not UTF-8 ends the step
  // with an error before anything is changed.
  if (!support::text::is_valid_utf8(text)) {
    return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path_text(path)));
  }
  return text;
}

// Follows links, and answers false when the path is missing or cannot be examined, so an
// unreadable marker simply counts as absent.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// An existing directory, or a link to one, is left alone. Otherwise create_directories also makes
// the missing parent, and a parent that already exists is kept.
std::expected<InitStatus, std::string> ensure_project_dir(const fs::path& dir) {
  fs::path target = dir / ".orvane" / "velloq";
  if (is_dir(target)) return InitStatus::Skipped;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(io_error("create directory", target, ec));
  return InitStatus::Created;
}

// The mode the new settings file names: the user's own (VELLOQ_PERMISSION_MODE,
// else the user's settings, else the default), so that the file never
// widens what the user chose.
runtime::permissions::PermissionMode users_mode(const fs::path& dir) {
  if (const char* value = std::getenv("VELLOQ_PERMISSION_MODE")) {
    // A value that does not parse is no error: control falls through to the user's settings as if
    // the variable were unset.
    if (auto mode = runtime::config::parse_permission_mode_label(support::text::trim_unicode_ws(value))) return *mode;
  }
  auto own = runtime::config::ConfigLoader::default_for(dir).user_permission_mode();
  // The result is wrapped twice, and both layers must hold a value before the mode is used. If
  // either is empty the default below applies, so settings that yield no mode do not stop init.
  if (own && *own) return **own;
  return runtime::permissions::PermissionMode::WorkspaceWrite;
}

// The existence check comes first, so the user's mode is looked up only when a file is really
// going to be written.
std::expected<InitStatus, std::string> ensure_settings(const fs::path& dir) {
  fs::path target = dir / kSettingsFile;
  if (exists_entry(target)) return InitStatus::Skipped;
  // Doubled braces are fmt's escape for single ones. The mode label is inserted without JSON
  // escaping, so to_string must return text that needs none.
  const std::string content = fmt::format("{{\n  \"permissions\": {{\n    \"defaultMode\": \"{}\"\n  }}\n}}\n",
                                          runtime::permissions::to_string(users_mode(dir)));
  if (auto w = write_text(target, content); !w) return std::unexpected(w.error());
  return InitStatus::Created;
}

// Creates the ignore file with the header and all entries, or reads an existing one, splits it
// into lines and adds the missing ones at the end. If anything was added, the whole file is
// rebuilt from those lines, each ended by a plain line feed, so existing CRLF endings become LF.
std::expected<InitStatus, std::string> ensure_gitignore_entries(const fs::path& dir) {
  fs::path target = dir / kIgnoreFile;
  if (!exists_entry(target)) {
    std::string content = std::string(kIgnoreHeader) + "\n";
    for (std::string_view entry : kIgnoreEntries) content += std::string(entry) + "\n";
    if (auto w = write_text(target, content); !w) return std::unexpected(w.error());
    return InitStatus::Created;
  }
  auto text = read_text(target);
  if (!text) return std::unexpected(text.error());

  std::vector<std::string> lines;
  std::string_view rest = *text;
  // Splits without inventing a last empty line: "a\r\nb" gives "a" and "b", and "a\n" gives just
  // "a" because nothing remains after the line feed.
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The carriage return is dropped only when a line feed followed it; a last line without a line
    // feed keeps its bytes as they are.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // This must leave the loop before remove_prefix: npos + 1 wraps to 0, which would remove
    // nothing and repeat the same line forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Compares complete lines, with case and surrounding spaces counting. It captures the vector by
  // reference, so it also sees lines added further down.
  auto present = [&](std::string_view wanted) {
    for (const std::string& line : lines) {
      if (line == wanted) return true;
    }
    return false;
  };
  bool appended = false;
  if (!present(kIgnoreHeader)) {
    lines.emplace_back(kIgnoreHeader);
    appended = true;
  }
  // Entries are tested one by one. A file that holds the header and ".velq/sessions/" gets the
  // other two appended after its last line, in table order, even when unrelated lines stand in
  // between.
  for (std::string_view entry : kIgnoreEntries) {
    if (!present(entry)) {
      lines.emplace_back(entry);
      appended = true;
    }
  }
  // With nothing missing the file is not written at all, so its line endings and modification time
  // stay as they were.
  if (!appended) return InitStatus::Skipped;
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  if (auto w = write_text(target, content); !w) return std::unexpected(w.error());
  return InitStatus::Updated;
}

// The text is rendered from the directory before the target is checked. None of the markers it
// looks for is created by the earlier steps, so their order does not affect what is detected.
std::expected<InitStatus, std::string> ensure_guidance(const fs::path& dir) {
  std::string guidance = render_init_guidance(dir);
  fs::path target = dir / kGuidanceFile;
  if (exists_entry(target)) return InitStatus::Skipped;
  if (auto w = write_text(target, guidance); !w) return std::unexpected(w.error());
  return InitStatus::Created;
}

// Puts the separator between items and none at the ends; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Adds a titled part followed by an empty line; nothing when it has no lines.
void add_part(std::vector<std::string>& out, std::string_view title, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out.emplace_back(title);
  out.insert(out.end(), lines.begin(), lines.end());
  out.emplace_back("");
}

}  // namespace

std::string_view text_label(InitStatus status) {
  // The switch has no default, so compilers that check enum switches can point out a new
  // enumerator; the return after it covers a value outside the enum.
  switch (status) {
    case InitStatus::Created:
      return "created";
    case InitStatus::Updated:
      return "updated";
    case InitStatus::Skipped:
      return "skipped (already exists)";
  }
  return "skipped (already exists)";
}

// Differs from text_label only for Skipped, which is a bare word here without the parenthesised
// reason.
std::string_view json_label(InitStatus status) {
  switch (status) {
    case InitStatus::Created:
      return "created";
    case InitStatus::Updated:
      return "updated";
    case InitStatus::Skipped:
      return "skipped";
  }
  return "skipped";
}

// First turns the files and directories present into flags, then builds the text as a list of
// lines, section by section, and joins them. The stack and working agreement sections are always
// there; the other three go through add_part and vanish with their title when no marker applies.
std::string render_init_guidance(const fs::path& dir) {
  const bool nested_cargo = is_file(dir / "rust" / "Cargo.toml");
  const bool root_cargo = is_file(dir / "Cargo.toml");
  const bool pyproject = is_file(dir / "pyproject.toml");
  // pyproject is kept as its own flag because it later picks between two Python verification
  // lines.
  const bool python = pyproject || is_file(dir / "requirements.txt") || is_file(dir / "setup.py");
  const bool package_json = is_file(dir / "package.json");
  std::string manifest;
  if (package_json) {
    // An unreadable or non-UTF-8 manifest becomes empty text: no framework is found in it, but
    // package_json stays true, so the JavaScript lines still appear.
    manifest = support::read_small_file(dir / "package.json").value_or(std::string());
    manifest = support::text::is_valid_utf8(manifest) ? support::text::to_ascii_lower(manifest) : std::string();
  }
  // A plain text search, not a JSON parse. The manifest was lowercased, so needles must be
  // lowercase. Needles with quotes match a whole JSON string: "\"react\"" does not hit
  // "react-dom", while the unquoted "@nestjs" does hit "@nestjs/core".
  auto mentions = [&](std::string_view needle) { return manifest.find(needle) != std::string::npos; };
  const bool typescript = is_file(dir / "tsconfig.json") || mentions("typescript");
  const bool nextjs = mentions("\"next\"");
  const bool react = mentions("\"react\"");
  const bool vite = mentions("\"vite\"");
  const bool nestjs = mentions("@nestjs");
  const bool src_dir = is_dir(dir / "src");
  const bool tests_dir = is_dir(dir / "tests");
  const bool rust_dir = is_dir(dir / "rust");

  std::vector<std::string> out{
      "# CLAUDE.md", "",
      fmt::format("This file provides guidance to Velloq ({}) when working with code in this repository.",
                  kProductUrl),
      ""};

  std::vector<std::string> languages;
  if (nested_cargo || root_cargo) languages.emplace_back("Rust");
  if (python) languages.emplace_back("Python");
  // TypeScript takes the place of JavaScript, so a project is listed under one of the two. A root
  // Cargo.toml plus a package.json that mentions just "vite" gives "Languages: Rust,
  // JavaScript/Node.js." and "Vite" as the framework marker.
  if (typescript) {
    languages.emplace_back("TypeScript");
  } else if (package_json) {
    languages.emplace_back("JavaScript/Node.js");
  }
  std::vector<std::string> frameworks;
  if (nextjs) frameworks.emplace_back("Next.js");
  if (react) frameworks.emplace_back("React");
  if (vite) frameworks.emplace_back("Vite");
  if (nestjs) frameworks.emplace_back("NestJS");
  out.emplace_back("## Detected stack");
  out.push_back(languages.empty()
                    ? std::string("- No specific language markers were detected yet; document the primary language "
                                  "and verification commands once the project structure settles.")
                    : "- Languages: " + joined(languages, ", ") + ".");
  out.push_back(frameworks.empty() ? std::string("- Frameworks: none detected from the supported starter markers.")
                                   : "- Frameworks/tooling markers: " + joined(frameworks, ", ") + ".");
  out.emplace_back("");

  std::vector<std::string> verification;
  // When both manifests exist the nested one wins, so the text names a single directory for the
  // cargo commands.
  if (nested_cargo) {
    verification.emplace_back(
        "- Run Rust verification from `rust/`: `cargo fmt`, `cargo clippy --workspace --all-targets -- -D "
        "warnings`, `cargo test --workspace`");
  } else if (root_cargo) {
    verification.emplace_back(
        "- Run Rust verification from the repo root: `cargo fmt`, `cargo clippy --workspace --all-targets -- -D "
        "warnings`, `cargo test --workspace`");
  }
  if (python) {
    verification.emplace_back(pyproject ? "- Run the Python project checks declared in `pyproject.toml` (for example: "
                                          "`pytest`, `ruff check`, and `mypy` when configured)."
                                        : "- Run the repo's Python test/lint commands before shipping changes.");
  }
  if (package_json) {
    verification.emplace_back(
        "- Run the JavaScript/TypeScript checks from `package.json` before shipping changes (`npm test`, `npm run "
        "lint`, `npm run build`, or the repo equivalent).");
  }
  if (src_dir && tests_dir) {
    verification.emplace_back(
        "- `src/` and `tests/` are both present; update both surfaces together when behavior changes.");
  }
  add_part(out, "## Verification", verification);

  std::vector<std::string> shape;
  if (rust_dir) shape.emplace_back("- `rust/` contains the Rust workspace and active CLI/runtime implementation.");
  if (src_dir) {
    shape.emplace_back("- `src/` contains source files that should stay consistent with generated guidance and tests.");
  }
  if (tests_dir) {
    shape.emplace_back("- `tests/` contains validation surfaces that should be reviewed alongside code changes.");
  }
  add_part(out, "## Repository shape", shape);

  std::vector<std::string> notes;
  // A project with both markers gets only the Next.js note, although the stack section above lists
  // both frameworks.
  if (nextjs) {
    notes.emplace_back(
        "- Next.js detected: preserve routing/data-fetching conventions and verify production builds after changing "
        "app structure.");
  } else if (react) {
    notes.emplace_back(
        "- React detected: keep component behavior covered with focused tests and avoid unnecessary prop/API "
        "churn.");
  }
  if (vite) {
    notes.emplace_back(
        "- Vite detected: validate the production bundle after changing build-sensitive configuration or imports.");
  }
  if (nestjs) {
    notes.emplace_back(
        "- NestJS detected: keep module/provider boundaries explicit and verify controller/service wiring after "
        "refactors.");
  }
  add_part(out, "## Framework notes", notes);

  out.emplace_back("## Working agreement");
  out.emplace_back(
      "- Prefer small, reviewable changes and keep generated bootstrap files aligned with actual repo workflows.");
  out.emplace_back(
      "- Keep shared defaults in `.velq.json`; reserve `.orvane/velloq/settings.local.json` for machine-local "
      "overrides.");
  out.emplace_back(
      "- Do not overwrite existing `CLAUDE.md` content automatically; update it intentionally when repo workflows "
      "change.");
  // The empty last item makes the joined text end with a line feed.
  out.emplace_back("");
  return joined(out, "\n");
}

std::expected<InitReport, std::string> initialize_repo(const fs::path& dir) {
  InitReport report;
  using Step = std::expected<InitStatus, std::string> (*)(const fs::path&);
  // The table order is both the order of execution and the order of artifacts in the report. The
  // names are display labels; the steps build their own paths.
  const std::pair<std::string_view, Step> steps[] = {
      {kProjectDir, ensure_project_dir},
      {kSettingsFile, ensure_settings},
      {kIgnoreFile, ensure_gitignore_entries},
      {kGuidanceFile, ensure_guidance},
  };
  for (const auto& [name, step] : steps) {
    auto status = step(dir);
    // The statuses gathered so far are dropped with the report. After the cause is removed, a new
    // run finds the finished artifacts and skips them.
    if (!status) return std::unexpected(status.error());
    report.artifacts.push_back(InitArtifact{std::string(name), *status});
  }
  report.project_root = dir;
  return report;
}

// Values start in the same column on each line: two spaces, a 16-wide name field and one space
// make 19 characters, the width of the fixed "Project" and "Next step" prefixes. The longest name,
// ".orvane/velloq/", has 15 characters and fits.
std::string InitReport::render() const {
  std::vector<std::string> lines{
      "Init", fmt::format("  Project          {}", render::neutralize(path_text(project_root),
                                                                    render::LineBreaks::visible))};
  for (const InitArtifact& a : artifacts) lines.push_back(fmt::format("  {:<16} {}", a.name, text_label(a.status)));
  lines.push_back(fmt::format("  Next step        {}", kNextStep));
  return joined(lines, "\n");
}

std::vector<std::string> InitReport::artifacts_with_status(InitStatus status) const {
  std::vector<std::string> names;
  for (const InitArtifact& a : artifacts) {
    if (a.status == status) names.push_back(a.name);
  }
  return names;
}

// Each artifact shows up twice: by name in the list for its status, and with that status in
// "artifacts". The project path is given here without the neutralizing that the text report
// applies.
nlohmann::json init_json_value(const InitReport& report, std::string_view message) {
  nlohmann::json artifacts = nlohmann::json::array();
  for (const InitArtifact& a : report.artifacts) artifacts.push_back({{"name", a.name}, {"status", json_label(a.status)}});
  return nlohmann::json{{"kind", "init"},
                        {"project_path", path_text(report.project_root)},
                        {"created", report.artifacts_with_status(InitStatus::Created)},
                        {"updated", report.artifacts_with_status(InitStatus::Updated)},
                        {"skipped", report.artifacts_with_status(InitStatus::Skipped)},
                        {"artifacts", std::move(artifacts)},
                        {"next_step", kNextStep},
                        {"message", message}};
}

}  // namespace velq::init

namespace velq {

std::expected<void, std::string> run_init(bool json_output, const std::function<void(std::string_view)>& write) {
  return run_init_in(support::start_directory(), json_output, write);
}

std::expected<void, std::string> run_init_in(const std::filesystem::path& cwd, bool json_output,
                                             const std::function<void(std::string_view)>& write) {
  auto report = init::initialize_repo(cwd);
  if (!report) return std::unexpected(report.error());
  // The text is rendered in both modes because the JSON object carries it as its message.
  std::string text = report->render();
  std::string out =
      json_output ? json::dump(init::init_json_value(*report, text), json::Layout::pretty) : std::move(text);
  out += '\n';
  // An empty std::function tests false and selects standard output. With a callback the function
  // reports success once the callback returns.
  if (write) {
    write(out);
    return {};
  }
  // The flush is part of the check because fwrite may merely fill the buffer; a closed pipe or
  // full disk can appear only when it is emptied.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return std::unexpected(std::string("failed to write to standard output"));
  }
  return {};
}

}  // namespace velq
