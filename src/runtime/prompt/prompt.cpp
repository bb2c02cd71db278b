/*
 * Assembles the system prompt from fixed texts and from facts about the session. The load
 * functions narrow down to load_system_prompt_for_context_with, which loads the configuration,
 * fills a SystemPromptBuilder and has the memory section appended before build() uses the builder
 * up. The outcome is two lists of sections, static and dynamic, which are joined with blank lines
 * when rendered. A failed project discovery or configuration load ends in a PromptBuildError,
 * while a git problem only changes what the project section says.
 */
#include "runtime/prompt/prompt.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "runtime/prompt/memory.h"
#include "runtime/prompt/prompt_sections.h"
#include "runtime/session/fs_backend.h"
#include "support/path_text.h"
#include "support/text.h"

namespace runtime::prompt {

namespace fs = std::filesystem;

namespace {

using support::text::join;

// With no items the result is the heading alone, so callers that want a line in that case must
// supply one.
std::string heading_with_bullets(std::string_view heading, const std::vector<std::string>& items) {
  std::vector<std::string> lines{std::string(heading)};
  for (std::string& b : prepend_bullets(items)) lines.push_back(std::move(b));
  return join(lines, "\n");
}

// True when every component of `prefix` starts `path`.
bool is_component_prefix(const fs::path& prefix, const fs::path& path) {
  // Whole components are compared, not characters: "/a/b" is a prefix of "/a/b/c" but not of
  // "/a/bc".
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // The end test must come first, as a prefix longer than the path would otherwise dereference
    // the end iterator.
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Returns the directory of the first listed file that encloses `file`. With the list in root-first
// order that is the outermost one: /p/AGENTS.md and /p/q/AGENTS.md both show "/p". For a file that
// is itself in the list, "workspace" comes out only when no directory matches, as with a bare file
// name.
std::string instruction_scope(const std::vector<ContextFile>& files, const ContextFile& file) {
  for (const ContextFile& outer : files) {
    fs::path parent = outer.path.parent_path();
    if (!parent.empty() && is_component_prefix(parent, file.path)) return support::text::path_text(parent);
  }
  return "workspace";
}

std::string render_instruction_files(const std::vector<ContextFile>& files) {
  std::vector<std::string> parts{"# Project instructions"};
  // Shared by the files in list order, so the outer directories spend it first. Only the file
  // texts count against it, not the headings.
  std::size_t budget = kMaxTotalInstructionChars;
  for (const ContextFile& file : files) {
    // Tested before each file, so the note appears only when a file is really left out, and only
    // once.
    if (budget == 0) {
      parts.emplace_back("_Additional instruction content omitted after reaching the prompt budget._");
      break;
    }
    std::string text = truncate_instruction_content(file.content, std::min(budget, kMaxInstructionFileChars));
    std::size_t used = support::text::char_count(text);
    // `used` can exceed `budget`, because the truncation marker is added after the cut: with 100
    // characters left, a long file comes back as 113. Plain subtraction would wrap the unsigned
    // value round to a huge budget.
    budget = used >= budget ? 0 : budget - used;
    std::string name =
        file.path.has_filename() ? support::text::path_text(file.path.filename()) : support::text::path_text(file.path);
    parts.push_back(fmt::format("## {} (scope: {})", name, instruction_scope(files, file)));
    parts.push_back(std::move(text));
  }
  return join(parts, "\n\n");
}

}  // namespace

std::string SystemPrompt::static_text() const { return join(static_sections, "\n\n"); }
std::string SystemPrompt::dynamic_text() const { return join(dynamic_sections, "\n\n"); }

// Static sections come first, so a change in the dynamic ones leaves the start of the text as it
// was.
std::string SystemPrompt::render() const {
  std::vector<std::string> all = static_sections;
  all.insert(all.end(), dynamic_sections.begin(), dynamic_sections.end());
  return join(all, "\n\n");
}

// The && overloads let a temporary builder be chained straight into build(), which accepts only an
// rvalue; the & overloads below serve a named builder.
SystemPromptBuilder&& SystemPromptBuilder::with_project_context(ProjectContext context) && {
  project_context = std::move(context);
  return std::move(*this);
}
SystemPromptBuilder&& SystemPromptBuilder::with_runtime_config(runtime::config::RuntimeConfig c) && {
  config = std::move(c);
  return std::move(*this);
}
SystemPromptBuilder& SystemPromptBuilder::with_project_context(ProjectContext context) & {
  project_context = std::move(context);
  return *this;
}
SystemPromptBuilder& SystemPromptBuilder::with_runtime_config(runtime::config::RuntimeConfig c) & {
  config = std::move(c);
  return *this;
}

// Uses the builder up: the extra sections are moved out, so a second call would lack them. The
// order is fixed as environment, project, instruction files, configuration, then the extra
// sections as they were added.
SystemPrompt SystemPromptBuilder::build() && {
  SystemPrompt prompt;
  for (std::string_view s : static_section_texts()) prompt.static_sections.emplace_back(s);

  // Null when no project context was set. The environment section is still written then, with
  // "unknown" for directory and date, and the project sections are left out.
  const ProjectContext* ctx = project_context ? &*project_context : nullptr;
  prompt.dynamic_sections.push_back(heading_with_bullets(
      "# Environment context",
      {fmt::format("Model family: {}", generic_model_identity ? "an AI assistant" : "Claude Opus 4.6"),
       fmt::format("Working directory: {}", ctx ? support::text::path_text(ctx->cwd) : "unknown"),
       fmt::format("Date: {}", ctx ? ctx->current_date : "unknown"),
       fmt::format("Platform: {} {}", os_name.value_or("unknown"), os_version.value_or("unknown"))}));

  if (ctx) {
    std::vector<std::string> items{fmt::format("Today's date is {}.", ctx->current_date),
                                   fmt::format("Working directory: {}", support::text::path_text(ctx->cwd)),
                                   fmt::format("Is a git repository: {}", ctx->git_context ? "yes" : "no")};
    if (!ctx->instruction_files.empty()) {
      items.push_back(fmt::format("Project instruction files discovered: {}.", ctx->instruction_files.size()));
    }
    // A probe stopped at its deadline: the facts above may be short of it.
    for (const std::string& probe : ctx->unfinished_git_probes) {
      items.push_back(fmt::format("`{}` did not finish in time; its facts are left out.", probe));
    }
    prompt.dynamic_sections.push_back(heading_with_bullets("# Project context", items));
    if (!ctx->instruction_files.empty()) {
      prompt.dynamic_sections.push_back(render_instruction_files(ctx->instruction_files));
    }
  }

  if (config) {
    std::vector<std::string> lines = render_config_section(*config);
    // A configuration that was set but loaded no files still gets its section with this line; one
    // that was never set gets no section.
    if (lines.empty()) lines.emplace_back("No Velloq settings files loaded.");
    prompt.dynamic_sections.push_back(heading_with_bullets("# Runtime config", lines));
  }

  for (std::string& s : append_sections) prompt.dynamic_sections.push_back(std::move(s));
  append_sections.clear();
  return prompt;
}

// `kind` says which member carries the error, and the other is left default-constructed by the
// load functions. debug() chooses in the same way.
std::string PromptBuildError::display() const {
  return kind == Kind::Io ? io.message() : config.display();
}

std::string PromptBuildError::debug() const {
  return kind == Kind::Io ? fmt::format("Io({})", io.message()) : fmt::format("Config({})", config.debug());
}

HostPlatform host_platform() {
  struct utsname u {};
  // A failed uname leaves nothing usable in `u`, so both fields fall back together. On success
  // only the system name is lowercased, "Linux" to "linux"; the release stays as reported.
  if (::uname(&u) != 0) return {"unknown", "unknown"};
  return {support::text::to_ascii_lower(u.sysname), u.release};
}

std::vector<std::string> prepend_bullets(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) out.push_back(" - " + item);
  return out;
}

std::vector<std::string> render_config_section(const runtime::config::RuntimeConfig& config) {
  std::vector<std::string> lines;
  for (const runtime::config::ConfigEntry& e : config.loaded_entries()) {
    lines.push_back(
        fmt::format("Loaded {}: {}", runtime::config::debug_name(e.source), support::text::path_text(e.path)));
  }
  return lines;
}

// Counts characters, not bytes, and trims first so that surrounding white space does not use up
// the limit. The marker comes on top of it: with limit 5, "  abcdefgh" gives
// "abcde\n\n[truncated]", 18 characters. A text exactly at the limit is returned whole.
std::string truncate_instruction_content(std::string_view text, std::size_t limit) {
  std::string_view trimmed = support::text::trim_unicode_ws(text);
  // Callers can lower the per-file maximum but not raise it.
  limit = std::min(limit, kMaxInstructionFileChars);
  if (support::text::char_count(trimmed) > limit) return support::text::truncate_chars(trimmed, limit) + "\n\n[truncated]";
  return std::string(trimmed);
}

std::expected<SystemPrompt, PromptBuildError> load_system_prompt_impl(fs::path cwd, std::string current_date,
                                                                      std::string os_name, std::string os_version,
                                                                      bool generic_model_identity,
                                                                      const runtime::fs_backend::FsBackend& fs,
                                                                      std::optional<std::string> agent_name) {
  // Supplies the real process environment; the _with form takes any lookup, and the one lookup
  // serves both the configuration loader and the memory directory.
  return load_system_prompt_with(std::move(cwd), std::move(current_date), std::move(os_name), std::move(os_version),
                                 generic_model_identity, fs, std::move(agent_name), &runtime::config::process_env);
}

std::expected<SystemPrompt, PromptBuildError> load_system_prompt_with(
    fs::path cwd, std::string current_date, std::string os_name, std::string os_version, bool generic_model_identity,
    const runtime::fs_backend::FsBackend& fs, std::optional<std::string> agent_name,
    const runtime::config::EnvLookup& env) {
  // Of git the prompt shows only whether cwd is in a work tree: the status,
  // diff and log probes of a full discovery are not run for it.
  GitFacts git = probe_prompt_git_facts(cwd);
  // `cwd` is moved from here, so the git probe above has to come first.
  auto context =
      ProjectContext::discover_with_known_git_fs(std::move(cwd), std::move(current_date), fs, std::move(git));
  if (!context) return std::unexpected(PromptBuildError{PromptBuildError::Kind::Io, context.error(), {}});
  return load_system_prompt_for_context_with(std::move(*context), std::move(os_name), std::move(os_version),
                                             generic_model_identity, fs, std::move(agent_name), env);
}

// For callers that already hold a context: instruction files and git facts are taken from it as
// they are and not gathered again.
std::expected<SystemPrompt, PromptBuildError> load_system_prompt_for_context(ProjectContext context,
                                                                             std::string os_name,
                                                                             std::string os_version,
                                                                             bool generic_model_identity,
                                                                             const runtime::fs_backend::FsBackend& fs,
                                                                             std::optional<std::string> agent_name) {
  return load_system_prompt_for_context_with(std::move(context), std::move(os_name), std::move(os_version),
                                             generic_model_identity, fs, std::move(agent_name),
                                             &runtime::config::process_env);
}

std::expected<SystemPrompt, PromptBuildError> load_system_prompt_for_context_with(
    ProjectContext context, std::string os_name, std::string os_version, bool generic_model_identity,
    const runtime::fs_backend::FsBackend& fs, std::optional<std::string> agent_name,
    const runtime::config::EnvLookup& env) {
  // A copy, because the context is moved into the builder below while the memory lookup still
  // needs the directory after that.
  const fs::path cwd = context.cwd;
  auto config = runtime::config::ConfigLoader::default_for_with(cwd, env).load();
  if (!config) return std::unexpected(PromptBuildError{PromptBuildError::Kind::Config, {}, std::move(config.error())});

  SystemPromptBuilder builder;
  builder.os_name = std::move(os_name);
  builder.os_version = std::move(os_version);
  builder.generic_model_identity = generic_model_identity;
  builder.with_project_context(std::move(context)).with_runtime_config(std::move(*config));
  // Left empty when there is no agent name, which makes append_to_builder_with fall back to the
  // default directory for `cwd`. A named agent gets a directory of its own.
  std::optional<fs::path> memory_dir;
  if (agent_name) memory_dir = runtime::memory::loader::agent_memory_dir_for_with(cwd, *agent_name, env);
  // Has to run before build(), which is what moves the builder's extra sections into the prompt.
  runtime::memory::append_to_builder_with(builder, memory_dir, cwd, fs, env);
  return std::move(builder).build();
}

}  // namespace runtime::prompt
