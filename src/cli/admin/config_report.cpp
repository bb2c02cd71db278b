/*
 * Builds the config, memory and diff reports for one directory, as terminal text or as JSON. The
 * functions that take no directory fill in the start directory and call the ones that do. Each
 * report has one reader (load_config_facts, instruction_files or read_diffs) that both its forms
 * share, so text and JSON rest on the same facts, and a failed read ends the report with its
 * message. Paths go through admin_text::shown_path in the text forms and through path_text in the
 * JSON forms.
 */
#include "cli/admin/config_report.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/admin/git.h"
#include "cli/admin/shown_text.h"
#include "cli/render/neutralize.h"
#include "json/parse.h"
#include "runtime/config/config.h"
#include "runtime/prompt/local_date.h"
#include "runtime/prompt/project_context.h"
#include "runtime/session/fs_backend.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::help {

namespace {

namespace config = runtime::config;
using runtime::json::JsonValue;

// What the config reports read: the discovered candidates and the load.
struct ConfigFacts {
  std::filesystem::path cwd;
  std::vector<config::ConfigEntry> discovered;
  config::RuntimeConfig loaded;

  // Tells a candidate that was really read from one that was only looked for, by finding its path
  // among the loaded entries. The answer means something only after load_config_facts has filled
  // `loaded`.
  bool is_loaded(const config::ConfigEntry& entry) const {
    for (const config::ConfigEntry& l : loaded.loaded_entries()) {
      if (l.path == entry.path) return true;  // component by component
    }
    return false;
  }
};

std::expected<ConfigFacts, std::string> load_config_facts(const std::filesystem::path& directory) {
  const std::filesystem::path* cwd = &directory;
  config::ConfigLoader loader = config::ConfigLoader::default_for(*cwd);
  // The candidates are kept apart from the load's result so that the reports can also list those
  // that were not loaded. `loaded` stays empty until the load has succeeded.
  ConfigFacts facts{*cwd, loader.discover(), {}};
  auto loaded = loader.load();
  // A failed load gives no partial report: the caller gets the loader's message instead of the
  // facts.
  if (!loaded) return std::unexpected(loaded.error().display());
  facts.loaded = std::move(*loaded);
  return facts;
}

// The names accepted here are also spelled out in unsupported_section_message, so a new section
// has to be added in both places.
bool is_supported_section(std::string_view name) {
  return name == "env" || name == "hooks" || name == "model" || name == "plugins";
}

const JsonValue* section_value(const config::RuntimeConfig& loaded, std::string_view name) {
  const JsonValue* value = loaded.get(name);
  // The plugins section may also stand under "enabledPlugins", but that key is asked only when
  // "plugins" is absent; if both are set, "plugins" wins. Null means that the section is unset.
  if (!value && name == "plugins") value = loaded.get("enabledPlugins");
  return value;
}

std::string unsupported_section_message(std::string_view name) {
  return fmt::format("Unsupported config section '{}'. Use env, hooks, model, or plugins.", name);
}

nlohmann::json files_json(const ConfigFacts& facts) {
  nlohmann::json files = nlohmann::json::array();
  for (const config::ConfigEntry& entry : facts.discovered) {
    files.push_back({{"path", support::text::path_text(entry.path)},
                     {"source", config::report_label(entry.source)},
                     {"loaded", facts.is_loaded(entry)}});
  }
  return files;
}

// Lines of a text: "\n"-terminated ones plus a last unterminated one.
std::size_t count_lines(std::string_view text) {
  // "a\nb\n" has two line feeds and counts 2; "a\nb" has one and gets one more for its
  // unterminated end, also 2. An empty text has 0 lines.
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

std::string first_line_preview(std::string_view content) {
  // Without a line feed find() gives npos and the whole content is the line. Trimming also removes
  // the "\r" of a CRLF ending.
  std::string_view line = content.substr(0, content.find('\n'));
  return std::string(support::text::trim_unicode_ws(line));
}

std::expected<std::vector<runtime::prompt::ContextFile>, std::string> instruction_files(
    const std::filesystem::path& cwd) {
  runtime::fs_backend::StdFsBackend fs;
  // Discovery builds a whole project context, which is why it takes today's date; only its
  // instruction files are kept here.
  auto project = runtime::prompt::ProjectContext::discover_with_fs(cwd, runtime::time::today_local(), fs);
  if (!project) return std::unexpected(project.error().message());
  return std::move(project->instruction_files);
}

// The two diffs of a work tree, or none outside one.
struct DiffOutputs {
  std::string staged;
  std::string unstaged;
};

// Has three outcomes: an error when a diff fails, an empty optional when the directory is in no
// work tree, and otherwise both diffs, either of which may be empty.
std::expected<std::optional<DiffOutputs>, std::string> read_diffs(const std::filesystem::path& dir) {
  // Only the exit status counts: git that cannot start means no repository.
  if (!git::run_git_capture_in(dir, {"rev-parse", "--is-inside-work-tree"})) return std::nullopt;
  // The cached diff compares the index with the last commit, the plain one the work tree with the
  // index. A file that was staged and then edited again shows up in both.
  auto staged = run_git_diff_command_in(dir, {"diff", "--cached"});
  // Once the work tree check has passed, a failing diff is a real error and is not taken for a
  // missing repository.
  if (!staged) return std::unexpected(staged.error());
  auto unstaged = run_git_diff_command_in(dir, {"diff"});
  if (!unstaged) return std::unexpected(unstaged.error());
  return DiffOutputs{std::move(*staged), std::move(*unstaged)};
}

bool blank(std::string_view text) { return support::text::trim_unicode_ws(text).empty(); }

// The same sentence serves both forms; the flag only picks how the path is written.
std::string not_in_repo_detail(const std::filesystem::path& dir, bool for_terminal) {
  return fmt::format("{} is not inside a git project",
                     for_terminal ? admin_text::shown_path(dir) : support::text::path_text(dir));
}

}  // namespace

bool is_supported_config_section(std::string_view name) { return is_supported_section(name); }

std::expected<std::string, std::string> render_config_report(const std::optional<std::string>& section) {
  return render_config_report_for(support::start_directory(), section);
}

std::expected<std::string, std::string> render_config_report_for(const std::filesystem::path& directory,
                                                                 const std::optional<std::string>& section) {
  auto facts = load_config_facts(directory);
  if (!facts) return std::unexpected(facts.error());
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Config\n  Working directory {}\n  Loaded files      {}\n  Merged keys       {}",
                              admin_text::shown_path(facts->cwd), facts->loaded.loaded_entries().size(),
                              facts->loaded.merged().size()));
  lines.push_back("Discovered files");
  for (const config::ConfigEntry& entry : facts->discovered) {
    // Both columns are padded to 7, the length of "missing", so the paths line up below each
    // other.
    lines.push_back(fmt::format("  {:<7} {:<7} {}", config::report_label(entry.source),
                                facts->is_loaded(entry) ? "loaded" : "missing", admin_text::shown_path(entry.path)));
  }
  if (!section) {
    lines.push_back("Merged JSON");
    lines.push_back("  " + facts->loaded.as_json().render());
  } else {
    lines.push_back(fmt::format("Merged section: {}", admin_text::shown(*section)));
    // An unknown section does not fail the report: the message takes the place of the value and
    // the lines above it are still shown.
    if (!is_supported_section(*section)) {
      // The name comes from the caller, so it is passed through shown() before it goes into the
      // message, as in the heading above.
      lines.push_back("  " + unsupported_section_message(admin_text::shown(*section)));
    } else if (const JsonValue* value = section_value(facts->loaded, *section)) {
      lines.push_back("  " + value->render());
    } else {
      lines.push_back("  <unset>");
    }
  }
  return support::text::join(lines, "\n");
}

std::expected<nlohmann::json, std::string> render_config_json(const std::optional<std::string>& section) {
  return render_config_json_for(support::start_directory(), section);
}

std::expected<nlohmann::json, std::string> render_config_json_for(const std::filesystem::path& directory,
                                                                  const std::optional<std::string>& section) {
  auto facts = load_config_facts(directory);
  if (!facts) return std::unexpected(facts.error());
  // This too is returned as a value and not as an error, so a caller has to look at "ok". That
  // field appears only in this reply, which in turn leaves out "merged_keys".
  if (section && !is_supported_section(*section)) {
    return nlohmann::json{{"kind", "config"},
                          {"section", *section},
                          {"ok", false},
                          {"error", unsupported_section_message(*section)},
                          {"cwd", support::text::path_text(facts->cwd)},
                          {"loaded_files", facts->loaded.loaded_entries().size()},
                          {"files", files_json(*facts)}};
  }
  nlohmann::json out{{"kind", "config"},
                     {"cwd", support::text::path_text(facts->cwd)},
                     {"loaded_files", facts->loaded.loaded_entries().size()},
                     {"merged_keys", facts->loaded.merged().size()},
                     {"files", files_json(*facts)}};
  if (section) {
    // Stays null when the section is unset, so a reader finds "section_value" present whenever a
    // section was asked for.
    nlohmann::json value = nullptr;
    if (const JsonValue* v = section_value(facts->loaded, *section)) {
      // The configuration has its own JSON type; its value gets into this document by being
      // rendered to text and parsed again.
      if (auto parsed = json::parse(v->render())) value = std::move(*parsed);
    }
    out["section"] = *section;
    out["section_value"] = std::move(value);
  }
  return out;
}

std::expected<std::string, std::string> render_memory_report() {
  return render_memory_report_for(support::start_directory());
}

std::expected<std::string, std::string> render_memory_report_for(const std::filesystem::path& directory) {
  const std::filesystem::path* cwd = &directory;
  auto files = instruction_files(*cwd);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Memory\n  Working directory {}\n  Instruction files {}", admin_text::shown_path(*cwd),
                              files->size()));
  lines.push_back("Discovered files");
  // Finding no files is a normal result: the report says so and the loop below adds nothing.
  if (files->empty()) {
    lines.push_back("  No CLAUDE instruction files discovered in the current directory ancestry.");
  }
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& file = (*files)[i];
    std::string preview = first_line_preview(file.content);
    lines.push_back(fmt::format("  {}. {}", i + 1, admin_text::shown_path(file.path)));
    // The count covers the whole file but the preview only its first line: "\n\nText" gives
    // lines=3 preview=<empty>. The preview is file content, so it goes through shown() before it
    // is printed.
    lines.push_back(fmt::format("     lines={} preview={}", count_lines(file.content),
                                preview.empty() ? std::string("<empty>") : admin_text::shown(preview)));
  }
  return support::text::join(lines, "\n");
}

std::expected<nlohmann::json, std::string> render_memory_json() {
  return render_memory_json_for(support::start_directory());
}

std::expected<nlohmann::json, std::string> render_memory_json_for(const std::filesystem::path& directory) {
  const std::filesystem::path* cwd = &directory;
  auto files = instruction_files(*cwd);
  if (!files) return std::unexpected(files.error());
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& file : *files) {
    // The preview comes from a file that may hold any bytes, and nlohmann throws when it writes
    // out invalid UTF-8, so the preview is converted first.
    listed.push_back({{"path", support::text::path_text(file.path)},
                      {"lines", count_lines(file.content)},
                      {"preview", support::text::to_utf8_lossy(first_line_preview(file.content))}});
  }
  return nlohmann::json{{"kind", "memory"},
                        {"cwd", support::text::path_text(*cwd)},
                        {"instruction_files", files->size()},
                        {"files", listed}};
}

std::expected<std::string, std::string> render_diff_report() { return render_diff_report_for(support::start_directory()); }

std::expected<std::string, std::string> render_diff_report_for(const std::filesystem::path& dir) {
  auto diffs = read_diffs(dir);
  if (!diffs) return std::unexpected(diffs.error());
  // Being outside a work tree is an answer, not an error; only a failed diff takes the error path
  // above.
  if (!*diffs) {
    return fmt::format("Diff\n  Result           no git repository\n  Detail           {}",
                       not_in_repo_detail(dir, true));
  }
  const DiffOutputs& d = **diffs;
  // git diff leaves out untracked files, so a tree whose only change is a new file not yet added
  // counts as clean here.
  if (blank(d.staged) && blank(d.unstaged)) {
    return std::string("Diff\n  Result           clean working tree\n  Detail           no current changes");
  }
  // File content reaches the terminal: control characters are shown, not obeyed.
  auto section = [](std::string_view title, std::string_view output) {
    // Neutralizing has to come before colouring, or the colour codes added below would be
    // neutralized as well. Line breaks are kept because the colouring goes line by line, and the
    // trimmed end leaves the spacing between sections to the joining loop.
    std::string body = render::neutralize(support::text::trim_end_unicode_ws(output), render::LineBreaks::keep);
    return fmt::format("\x1b[1m{}\x1b[0m\n{}", title, colorize_unified_diff(body));
  };
  std::vector<std::string> sections;
  // A blank side gets no heading. At least one section is added, since the case of two blank sides
  // has returned already.
  if (!blank(d.staged)) sections.push_back(section("Staged changes:", d.staged));
  if (!blank(d.unstaged)) sections.push_back(section("Unstaged changes:", d.unstaged));
  std::string out = "\x1b[1mDiff\x1b[0m\n\n";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

std::expected<nlohmann::json, std::string> render_diff_json_for(const std::filesystem::path& dir) {
  auto diffs = read_diffs(dir);
  if (!diffs) return std::unexpected(diffs.error());
  if (!*diffs) {
    return nlohmann::json{{"kind", "diff"}, {"result", "no_git_repo"}, {"detail", not_in_repo_detail(dir, false)}};
  }
  const DiffOutputs& d = **diffs;
  // The diffs go out without colour codes and without surrounding whitespace. Both fields are
  // present even for a clean tree, as empty strings.
  return nlohmann::json{{"kind", "diff"},
                        {"result", blank(d.staged) && blank(d.unstaged) ? "clean" : "changes"},
                        {"staged", std::string(support::text::trim_unicode_ws(d.staged))},
                        {"unstaged", std::string(support::text::trim_unicode_ws(d.unstaged))}};
}

std::expected<std::string, std::string> run_git_diff_command_in(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& args) {
  return git::git_output_in(dir, args);
}

std::string colorize_unified_diff(std::string_view diff) {
  std::string out;
  // The extra quarter is room for the colour codes. It only saves reallocations, as the string
  // grows further when needed.
  out.reserve(diff.size() + diff.size() / 4);
  while (!diff.empty()) {
    std::size_t end = diff.find('\n');
    const bool ended = end != std::string_view::npos;
    std::string_view line = diff.substr(0, end);
    // The last line may have no line feed. `end` is then npos, and npos + 1 would wrap to 0,
    // remove nothing and loop forever, so the rest of the text is dropped by its size instead.
    diff.remove_prefix(ended ? end + 1 : diff.size());
    const char* style = nullptr;
    // The file headers must be tested before the single "+" and "-", which they also start with;
    // otherwise "+++ b/x" would be coloured as an added line.
    if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("diff --git ") ||
        line.starts_with("index ")) {
      style = "\x1b[1m";
    } else if (line.starts_with("@@")) {
      style = "\x1b[36m";
    } else if (line.starts_with("+")) {
      style = "\x1b[32m";
    } else if (line.starts_with("-")) {
      style = "\x1b[31m";
    }
    // The reset is written before the line feed, so no style runs into the next line: "+a\n"
    // becomes the green code, "+a", the reset and then the line feed. Context lines are copied as
    // they are.
    if (style) {
      out += style;
      out += line;
      out += "\x1b[0m";
    } else {
      out += line;
    }
    // A line feed is written only where the input had one, so the output has the same lines and
    // the same ending as the diff.
    if (ended) out += '\n';
  }
  return out;
}

}  // namespace velq::cli::help
