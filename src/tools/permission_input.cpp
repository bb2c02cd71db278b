/*
 * Turns a tool call's name and JSON text into the facts a permission policy weighs: the paths,
 * commands or texts it is about, the permission mode it would set or require, and the files it
 * would write. Each public function returns a callable that looks at the tool name before it
 * parses anything, so calls it does not cover cost no parsing. The input is decoded into typed
 * records with json::from_value. The callables share no state; those that need the workspace hold
 * their own copy.
 */
#include "tools/permission_input.h"

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "runtime/config/permission_mode.h"
#include "support/text.h"
#include "tools/config_tool.h"
#include "tools/interaction_inputs.h"
#include "tools/plan_mode_tool.h"
#include "tools/shell_permission.h"
#include "tools/state_inputs.h"
#include "tools/workspace_inputs.h"

namespace tools {

namespace {

using runtime::permissions::PermissionSubject;
using runtime::permissions::SubjectKind;
using Subjects = std::vector<PermissionSubject>;
using Read = std::expected<Subjects, std::string>;
constexpr auto Path = SubjectKind::Path;
constexpr auto Command = SubjectKind::ShellCommand;
constexpr auto Text = SubjectKind::Text;

// Decodes the input as record type R and lets pick append the subjects. A failed decode returns
// the decoder's error, and pick does not run.
template <class R, class Pick>
Read read(const nlohmann::json& input, Pick pick) {
  auto record = ::json::from_value<R>(input);
  if (!record) return std::unexpected(std::move(record.error()));
  Subjects out;
  pick(*record, out);
  return out;
}

// For optional fields: an absent one adds no subject, instead of one with empty text.
void add(Subjects& out, const std::optional<std::string>& text, SubjectKind kind) {
  if (text) out.push_back({*text, kind});
}

// There are three outcomes: no value for a tool not listed here, an error inside the optional when
// a listed tool's input cannot be parsed or decoded, and otherwise the subjects.
std::optional<Read> read_subjects(std::string_view tool, std::string_view text) {
  // Parsing is put off until a tool name has matched, so an unlisted tool gets no value even when
  // its text is not valid JSON.
  auto value = [&]() -> std::expected<nlohmann::json, std::string> {
    auto parsed = ::json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return std::move(*parsed);
  };
  auto with = [&](auto reader) -> std::optional<Read> {
    auto input = value();
    // Wrapped as a Read so that the error fills the optional; a caller can then tell bad input
    // from an unlisted tool.
    if (!input) return Read(std::unexpected(std::move(input.error())));
    return reader(*input);
  };
  if (tool == "bash")
    return with([](const nlohmann::json& v) {
      return read<BashCommandInput>(v, [](auto& r, Subjects& out) { out.push_back({r.command, Command}); });
    });
  if (tool == "PowerShell")
    return with([](const nlohmann::json& v) {
      return read<PowerShellInput>(v, [](auto& r, Subjects& out) { out.push_back({r.command, Command}); });
    });
  if (tool == "read_file")
    return with([](const nlohmann::json& v) {
      return read<ReadFileInput>(v, [](auto& r, Subjects& out) { out.push_back({r.path, Path}); });
    });
  if (tool == "write_file")
    return with([](const nlohmann::json& v) {
      return read<WriteFileInput>(v, [](auto& r, Subjects& out) { out.push_back({r.path, Path}); });
    });
  if (tool == "edit_file")
    return with([](const nlohmann::json& v) {
      return read<EditFileInput>(v, [](auto& r, Subjects& out) { out.push_back({r.path, Path}); });
    });
  if (tool == "glob_search")
    return with([](const nlohmann::json& v) {
      return read<GlobSearchInputValue>(v, [](auto& r, Subjects& out) {
        // The path comes first when given, and the pattern is added either way: pattern "*.cpp"
        // with path "src" gives a Path subject "src" and then a Text subject "*.cpp"; without the
        // path only the Text subject is left.
        add(out, r.path, Path);
        out.push_back({r.pattern, Text});
      });
    });
  if (tool == "grep_search")
    return with([](const nlohmann::json& v) {
      return read<GrepSearchInput>(v, [](auto& r, Subjects& out) {
        add(out, r.path, Path);
        out.push_back({r.pattern, Text});
      });
    });
  if (tool == "NotebookEdit")
    return with([](const nlohmann::json& v) {
      return read<NotebookEditInput>(v, [](auto& r, Subjects& out) { out.push_back({r.notebook_path, Path}); });
    });
  if (tool == "WebFetch")
    return with([](const nlohmann::json& v) {
      return read<WebFetchInput>(v, [](auto& r, Subjects& out) { out.push_back({r.url, Text}); });
    });
  if (tool == "REPL")
    return with([](const nlohmann::json& v) {
      return read<ReplInput>(v, [](auto& r, Subjects& out) { out.push_back({r.code, Text}); });
    });
  // Both names take the same input record, so they yield the same subject.
  if (tool == "SendUserMessage" || tool == "Brief")
    return with([](const nlohmann::json& v) {
      return read<BriefInput>(v, [](auto& r, Subjects& out) { out.push_back({r.message, Text}); });
    });
  return std::nullopt;
}

}  // namespace

// A plain function pointer is enough, since reading subjects depends on nothing but the two
// arguments.
runtime::permissions::ToolInputReader permission_input_reader() { return &read_subjects; }

// Reports the permission mode a call would switch the session to, or no value when it sets none
// that can be read. The workspace is moved into the callable, which can therefore outlive this
// call.
runtime::permissions::ToolModeReader permission_mode_reader(std::filesystem::path workspace) {
  return [workspace = std::move(workspace)](
             std::string_view tool, std::string_view text) -> std::optional<runtime::permissions::PermissionMode> {
    if (tool == "ExitPlanMode") {
      // The mode comes from what is recorded for the workspace, not from the call's input, so text
      // is not looked at here.
      auto label = exit_plan_mode_restored_label(workspace);
      return label ? runtime::config::parse_permission_mode_label(*label) : std::nullopt;
    }
    if (tool != "Config") return std::nullopt;
    auto parsed = ::json::parse(text);
    if (!parsed) return std::nullopt;
    auto input = ::json::from_value<ConfigInput>(*parsed);
    // The name is trimmed before the comparison, so " permissions.defaultMode " counts as well. A
    // call without a value only reads the setting and changes no mode.
    if (!input || support::text::trim_unicode_ws(input->setting) != "permissions.defaultMode" || !input->value)
      return std::nullopt;
    // The value can hold types other than a string, and only a string can be a mode label.
    const auto* label = std::get_if<std::string>(&*input->value);
    if (label == nullptr) return std::nullopt;
    return runtime::config::parse_permission_mode_label(*label);
  };
}

// Works out a mode from the command itself for the two shell tools. Other tools, and input that
// does not parse or decode, get no value, which leaves the decision to the caller.
runtime::permissions::ToolModeReader permission_command_classifier(support::Workspace workspace) {
  return [workspace = std::move(workspace)](
             std::string_view tool, std::string_view text) -> std::optional<runtime::permissions::PermissionMode> {
    if (tool != "bash" && tool != "PowerShell") return std::nullopt;
    auto parsed = ::json::parse(text);
    if (!parsed) return std::nullopt;
    // Each shell has its own input record and its own classifier, so the branches must not be
    // merged.
    if (tool == "bash") {
      auto input = ::json::from_value<BashCommandInput>(*parsed);
      if (!input) return std::nullopt;
      return classify_bash_permission(input->command, workspace);
    }
    auto input = ::json::from_value<PowerShellInput>(*parsed);
    if (!input) return std::nullopt;
    return classify_powershell_permission(input->command, workspace);
  };
}

// Lists the files a call would write beyond what its subjects show. Only a Config call that sets a
// local setting yields one, and the list then holds a single path; in all other cases it is empty.
runtime::permissions::ToolWriteReader permission_write_reader(std::filesystem::path workspace) {
  return [workspace = std::move(workspace)](std::string_view tool,
                                            std::string_view text) -> std::vector<std::filesystem::path> {
    if (tool != "Config") return {};
    auto parsed = ::json::parse(text);
    if (!parsed) return {};
    auto input = ::json::from_value<ConfigInput>(*parsed);
    // A read writes nothing; a user setting goes to the config home; the
    // local permissions.defaultMode is weighed by the mode it sets (the mode
    // reader), so that a write that only narrows (plan mode) goes on.
    if (!input || !input->value || config_setting_scope(input->setting) != ConfigScope::Local ||
        support::text::trim_unicode_ws(input->setting) == "permissions.defaultMode")
      return {};
    // The file follows from the scope and the workspace, not from the setting's name, so local
    // settings share one path.
    auto file = config_file_for_scope(ConfigScope::Local, workspace);
    if (!file) return {};
    return {std::move(*file)};
  };
}

}  // namespace tools
