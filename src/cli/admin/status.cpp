/*
 * Turns the state of a directory (settings, git, session lifecycle, sandbox) into the status,
 * sandbox and version reports, each as text or as JSON. For status, status_context_for gathers
 * everything into one StatusContext, and format_status_report and status_json_value then only
 * render it, so both forms describe the same snapshot. The print functions tie the two steps
 * together and write the result to standard output. Paths, model names and error text pass through
 * admin_text::shown for the text report, while the JSON form carries them without that step.
 */
#include "cli/admin/status.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/admin/shown_text.h"
#include "cli/render/neutralize.h"
#include "cli/render/reports.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/prompt/local_date.h"
#include "runtime/prompt/project_context.h"
#include "runtime/session/fs_backend.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::status {

namespace {

// Equals the length of "Cumulative output", the longest label used below. That label gets one
// extra space from row, so its value starts one column further right than the others.
constexpr std::size_t kLabelWidth = 17;

// A value from outside velq, shown inside one row.

// Two spaces, the label padded to the column width (one space after a label
// that fills it), the value.
class Block {
 public:
  explicit Block(std::string_view title) : text_(title) {}
  Block& row(std::string_view label, std::string_view value) {
    // The line feed comes before the row, so a block ends without one and the caller decides what
    // follows. "Cwd" is padded to 17 characters and its value follows directly; a label of 17 or
    // more gets no padding, hence the separate space.
    text_ += fmt::format("\n  {:<{}}{}{}", label, kLabelWidth, label.size() >= kLabelWidth ? " " : "", value);
    return *this;
  }
  // Takes numbers, and also std::string and string literals, because the template matches those
  // types exactly while the other overload needs a conversion.
  template <class T>
  Block& row(std::string_view label, const T& value) {
    // The explicit string_view selects the non-template overload; passing the formatted
    // std::string itself would choose this template again and recurse without end. The temporary
    // string lives until the call returns, by which time its text has been copied into text_.
    return row(label, std::string_view(fmt::format("{}", value)));
  }
  // Moves the text out, so it has to be the last call on a block.
  std::string take() { return std::move(text_); }

 private:
  // The title followed by the rows added so far, with no line feed at the end.
  std::string text_;
};

// Cache tokens count too, so a total can exceed the input and output rows together: 100 input, 20
// output, 5 cache creation and 300 cache read give 425. Widening the first operand makes each
// addition 64-bit, since the sum is evaluated from left to right.
std::uint64_t total(const runtime::session::MessageUsage& u) {
  return std::uint64_t{u.input_tokens} + u.output_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
}

// The raw text is added only when it differs from the resolved model. With model "b", raw "a" and
// source Flag the value is "flag (raw: a)"; with raw "b" or no raw text it is just "flag". The
// comparison uses the raw text before it is neutralized for display.
std::string model_source_value(std::string_view model, const ModelProvenance& provenance) {
  std::string_view source = label(provenance.source);
  if (!provenance.raw || *provenance.raw == model) return std::string(source);
  return fmt::format("{} (raw: {})", source, admin_text::shown(*provenance.raw));
}

// Adds the final line feed that the renderers leave out. The flush is checked as well as the
// write, because buffered output can be accepted by fwrite and fail only when it reaches the
// descriptor.
std::expected<void, std::string> print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return std::unexpected(std::string("failed to write to standard output"));
  }
  return {};
}

std::expected<void, std::string> print_json(const nlohmann::json& value) {
  return print_line(json::dump(value, json::Layout::pretty));
}

}  // namespace

// These words appear in the text report and as "model_source" in the JSON, so changing one changes
// both outputs. The return after the switch covers a value outside the enumerators.
std::string_view label(ModelSource source) {
  switch (source) {
    case ModelSource::Flag:
      return "flag";
    case ModelSource::Env:
      return "env";
    case ModelSource::Config:
      return "config";
    case ModelSource::Default:
      return "default";
  }
  return "default";
}

std::expected<StatusContext, std::string> status_context(const std::optional<std::filesystem::path>& session_path) {
  return status_context_for(support::start_directory(), session_path);
}

// A settings file that fails to load does not fail the call: the error text is kept in the context
// and the remaining fields are still filled. A failure to discover the project context does end
// it, and the partly filled context is dropped.
std::expected<StatusContext, std::string> status_context_for(const std::filesystem::path& directory,
                                                             const std::optional<std::filesystem::path>& session_path) {
  const std::filesystem::path* cwd = &directory;
  StatusContext context;
  context.cwd = *cwd;

  runtime::config::ConfigLoader loader = runtime::config::ConfigLoader::default_for(*cwd);
  // Counted before load and apart from it, so the number of files found is known even when loading
  // them fails.
  context.discovered_config_files = loader.discover().size();
  if (auto config = loader.load()) {
    context.loaded_config_files = config->loaded_entries().size();
    context.sandbox_status = runtime::sandbox::resolve_sandbox_status(config->sandbox(), *cwd);
  } else {
    // The sandbox is still resolved, but from default settings, so in a degraded report the
    // sandbox section does not reflect the user's own configuration.
    context.sandbox_status = runtime::sandbox::resolve_sandbox_status(runtime::sandbox::SandboxConfig{}, *cwd);
    context.config_load_error = config.error().display();
  }

  runtime::fs_backend::StdFsBackend fs;
  auto project = runtime::prompt::ProjectContext::discover_with_git_fs(*cwd, runtime::time::today_local(), fs);
  if (!project) return std::unexpected(project.error().message());
  context.memory_file_count = project->instruction_files.size();

  // Root, branch and the change counts below are all parsed from the one git status text held by
  // project, so they belong to the same moment.
  git::GitMetadata metadata = git::parse_git_status_metadata(*cwd, project->git_status);
  context.project_root = std::move(metadata.project_root);
  context.git_branch = std::move(metadata.branch);
  context.git_summary = git::parse_git_workspace_summary(project->git_status);

  // Stored as given, without checking that the file exists. None is rendered as "live-repl" in
  // both output forms.
  context.session_path = session_path;
  context.session_lifecycle = lifecycle::classify_session_lifecycle_for(*cwd);
  return context;
}

// Blocks appear in a fixed order: the load error if there is one, then status, usage, workspace
// and sandbox. The model source row is left out when provenance is none.
std::string format_status_report(std::string_view model, const StatusUsage& usage, std::string_view permission_mode,
                                 const StatusContext& context, const std::optional<ModelProvenance>& provenance) {
  std::vector<std::string> blocks;
  // The Details row dereferences config_load_error, so degraded() may be true only when that error
  // text is set.
  if (context.degraded()) {
    blocks.push_back(Block("Config load error")
                         .row("Status", "fail")
                         .row("Summary", "runtime config failed to load; reporting partial status")
                         .row("Details", admin_text::shown(*context.config_load_error))
                         .row("Hint", "`velq doctor` classifies config parse errors; fix the listed field and rerun")
                         .take());
  }

  Block head(context.degraded() ? "Status (degraded)" : "Status");
  head.row("Model", admin_text::shown(model));
  if (provenance) head.row("Model source", model_source_value(model, *provenance));
  head.row("Permission mode", admin_text::shown(permission_mode))
      .row("Messages", usage.message_count)
      .row("Turns", usage.turns)
      .row("Estimated tokens", usage.estimated_tokens);
  blocks.push_back(head.take());

  blocks.push_back(Block("Usage")
                       .row("Latest total", total(usage.latest))
                       .row("Cumulative input", usage.cumulative.input_tokens)
                       .row("Cumulative output", usage.cumulative.output_tokens)
                       .row("Cumulative total", total(usage.cumulative))
                       .take());

  const git::GitWorkspaceSummary& g = context.git_summary;
  blocks.push_back(
      Block("Workspace")
          .row("Cwd", admin_text::shown_path(context.cwd))
          .row("Project root",
               context.project_root ? admin_text::shown_path(*context.project_root) : std::string("unknown"))
          .row("Git branch", context.git_branch ? admin_text::shown(*context.git_branch) : std::string("unknown"))
          .row("Git state", g.headline())
          .row("Changed files", g.changed_files)
          .row("Staged", g.staged_files)
          .row("Unstaged", g.unstaged_files)
          .row("Untracked", g.untracked_files)
          .row("Session",
               context.session_path ? admin_text::shown_path(*context.session_path) : std::string("live-repl"))
          .row("Lifecycle", admin_text::shown(context.session_lifecycle.signal()))
          .row("Config files",
               fmt::format("loaded {}/{}", context.loaded_config_files, context.discovered_config_files))
          .row("Memory files", context.memory_file_count)
          .row("Suggested flow", "/status \u2192 /diff \u2192 /commit")
          .take());

  blocks.push_back(format::format_sandbox_report(context.sandbox_status));

  std::string out;
  // Separators go between blocks only, giving one blank line between neighbours and none after the
  // last; print_line supplies the closing line feed.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

// Keys stay present when a value is missing and hold null, where the text report says "unknown" or
// drops the row. The exception is "session", which falls back to "live-repl" as the text does.
nlohmann::json status_json_value(const std::optional<std::string>& model, const StatusUsage& usage,
                                 std::string_view permission_mode, const StatusContext& context,
                                 const std::optional<ModelProvenance>& provenance) {
  auto optional_text = [](const std::optional<std::string>& text) -> nlohmann::json {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  const git::GitWorkspaceSummary& g = context.git_summary;

  // The id is the file name without its last extension, so "sessions/abc.jsonl" gives "abc". File
  // names may hold arbitrary bytes while JSON text must be UTF-8, hence the lossy conversion. A
  // missing path or an empty stem leaves null.
  nlohmann::json session_id = nullptr;
  if (context.session_path) {
    std::string stem = support::text::to_utf8_lossy(context.session_path->stem().string());
    if (!stem.empty()) session_id = stem;
  }

  nlohmann::json workspace = {
      {"cwd", support::text::path_text(context.cwd)},
      {"project_root",
       context.project_root ? nlohmann::json(support::text::path_text(*context.project_root)) : nullptr},
      {"git_branch", optional_text(context.git_branch)},
      {"git_state", g.headline()},
      {"changed_files", g.changed_files},
      {"staged_files", g.staged_files},
      {"unstaged_files", g.unstaged_files},
      {"untracked_files", g.untracked_files},
      {"session", context.session_path ? support::text::path_text(*context.session_path) : std::string("live-repl")},
      {"session_id", session_id},
      {"session_lifecycle", context.session_lifecycle.json_value()},
      {"loaded_config_files", context.loaded_config_files},
      {"discovered_config_files", context.discovered_config_files},
      {"memory_file_count", context.memory_file_count},
  };
  nlohmann::json usage_json = {
      {"messages", usage.message_count},
      {"turns", usage.turns},
      {"latest_total", total(usage.latest)},
      {"cumulative_input", usage.cumulative.input_tokens},
      {"cumulative_output", usage.cumulative.output_tokens},
      {"cumulative_total", total(usage.cumulative)},
      {"estimated_tokens", usage.estimated_tokens},
  };
  // sandbox_json_value builds a document that also stands alone, with its own "kind". That key is
  // removed here because the object is nested in a document whose kind is "status".
  nlohmann::json sandbox = sandbox_json_value(context.sandbox_status);
  sandbox.erase("kind");

  return nlohmann::json{
      {"kind", "status"},
      {"status", context.degraded() ? "degraded" : "ok"},
      {"config_load_error", optional_text(context.config_load_error)},
      {"model", optional_text(model)},
      {"model_source", provenance ? nlohmann::json(label(provenance->source)) : nullptr},
      {"model_raw", provenance ? optional_text(provenance->raw) : nullptr},
      {"permission_mode", permission_mode},
      {"usage", std::move(usage_json)},
      {"workspace", std::move(workspace)},
      {"sandbox", std::move(sandbox)},
  };
}

// Requested and active values are reported side by side, so a reader can see a restriction that
// was asked for but is not in effect, for example "requested_network" true with "active_network"
// false.
nlohmann::json sandbox_json_value(const runtime::sandbox::SandboxStatus& s) {
  return nlohmann::json{
      {"kind", "sandbox"},
      {"enabled", s.enabled},
      {"active", s.active},
      {"supported", s.supported},
      {"in_container", s.in_container},
      {"requested_namespace", s.requested.namespace_restrictions},
      {"active_namespace", s.namespace_active},
      {"requested_network", s.requested.network_isolation},
      {"active_network", s.network_active},
      {"filesystem_mode", runtime::sandbox::to_string(s.filesystem_mode)},
      {"filesystem_active", s.filesystem_active},
      {"allowed_mounts", s.allowed_mounts},
      {"markers", s.container_markers},
      {"fallback_reason", s.fallback_reason ? nlohmann::json(*s.fallback_reason) : nullptr},
  };
}

std::string render_version_text() { return format::render_version_report(); }

// "message" is the text report made from the same build values as the separate fields, so the two
// cannot disagree.
nlohmann::json version_json_value() {
  const format::BuildValues build = format::BuildValues::of_this_build();
  std::error_code ec;
  // On Linux this link names the running executable. The error_code overload keeps an unreadable
  // link from throwing; the path then becomes null in the JSON.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return nlohmann::json{
      {"kind", "version"},
      {"message", format::render_version_report_with(build)},
      {"version", build.version},
      {"git_sha", build.git_sha},
      {"target", build.target},
      {"build_date", build.build_date},
      {"executable_path", ec || exe.empty() ? nlohmann::json(nullptr) : nlohmann::json(support::text::path_text(exe))},
  };
}

std::expected<void, std::string> print_status_snapshot(std::string_view model,
                                                       const std::optional<std::string>& model_flag,
                                                       runtime::permissions::PermissionMode permission_mode,
                                                       bool json_output,
                                                       const DefaultModelLookup& lookup_default_model) {
  return print_status_snapshot_for(support::start_directory(), model, model_flag, permission_mode, json_output,
                                   lookup_default_model);
}

// The model argument counts only when model_flag is set; otherwise the model comes from the lookup
// or the built-in default. No session path is passed on, so the session always shows as
// "live-repl".
std::expected<void, std::string> print_status_snapshot_for(const std::filesystem::path& directory,
                                                           std::string_view model,
                                                           const std::optional<std::string>& model_flag,
                                                           runtime::permissions::PermissionMode permission_mode,
                                                           bool json_output,
                                                           const DefaultModelLookup& lookup_default_model) {
  auto context = status_context_for(directory, std::nullopt);
  if (!context) return std::unexpected(context.error());

  ModelProvenance provenance;
  // The order is flag, then lookup, then kDefaultModel. The flag text is kept as the raw value
  // beside the resolved model, which lets the report show both when they differ. An unset lookup
  // is tested before the call and counts as finding nothing.
  if (model_flag) {
    provenance = ModelProvenance{std::string(model), model_flag, ModelSource::Flag};
  } else if (auto found = lookup_default_model ? lookup_default_model() : std::nullopt) {
    provenance = std::move(*found);
  } else {
    provenance = ModelProvenance{std::string(kDefaultModel), std::nullopt, ModelSource::Default};
  }

  // No conversation is loaded for this snapshot, so the message, turn and token counts keep their
  // initial values.
  const StatusUsage usage{};
  const std::string_view mode = runtime::permissions::to_string(permission_mode);
  if (json_output) return print_json(status_json_value(provenance.resolved, usage, mode, *context, provenance));
  return print_line(format_status_report(provenance.resolved, usage, mode, *context, provenance));
}

std::expected<void, std::string> print_sandbox_status_snapshot(bool json_output) {
  return print_sandbox_status_snapshot_for(support::start_directory(), json_output);
}

// Falls back to default settings just as status_context_for does, but the output has no field for
// the load error, so only the status report tells that the settings failed to load.
std::expected<void, std::string> print_sandbox_status_snapshot_for(const std::filesystem::path& directory,
                                                                   bool json_output) {
  const std::filesystem::path* cwd = &directory;
  // A settings file that does not load leaves the default sandbox settings.
  auto config = runtime::config::ConfigLoader::default_for(*cwd).load();
  // One branch is a temporary, so the conditional yields a value of its own and sandbox does not
  // refer into config.
  const runtime::sandbox::SandboxConfig sandbox = config ? config->sandbox() : runtime::sandbox::SandboxConfig{};
  runtime::sandbox::SandboxStatus status = runtime::sandbox::resolve_sandbox_status(sandbox, *cwd);
  if (json_output) return print_json(sandbox_json_value(status));
  return print_line(format::format_sandbox_report(status));
}

std::expected<void, std::string> print_version(bool json_output) {
  if (json_output) return print_json(version_json_value());
  return print_line(render_version_text());
}

}  // namespace velq::cli::status
