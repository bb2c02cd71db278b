// The permission policy: the session's mode, the mode each tool requires,
// and the allow / deny / ask rules of the settings.
//
// Rules have the form `tool` or `tool(subject)`, where the subject is
// matched exactly, or as a prefix when it ends with ":*". Matching is
// hardened against the usual ways round a rule:
//  - the subject is the input key the tool acts on ("command" for the shell
//    tools, "path" for the file tools, ...); for tools velq does not know,
//    every subject-like key counts: an allow rule must cover all of them, a
//    deny or ask rule any one;
//  - path subjects are compared after resolving ".", ".." and existing
//    symlinks, so "dir/../.." cannot climb out of an allowed prefix;
//  - shell commands are read the way sh runs them (permissions_shell.h):
//    an allow rule must cover every simple command, a deny or ask rule
//    matches when any one matches; a command word reduced to its base name
//    and looked through wrappers is what a rule names; a computed command
//    word matches no allow rule and every deny or ask rule; what cannot be
//    read with certainty is covered by no allow rule;
//  - a shell command's output redirections are writes: an allow rule covers
//    them only when the mode allows writing there, and the write tools'
//    deny rules apply to them;
//  - in workspace-write mode the write tools (and redirections) reach only
//    the workspace root and the temp directory, after ".." and symlinks;
//    anything else needs danger-full-access, and so do velq's control files
//    inside the workspace, which no allow rule covers below that mode.
// The subject comes from the tool's typed input record (`ToolInputReader`);
// an input the record cannot be read from is refused before any rule.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/config/permission_mode.h"
#include "support/workspace.h"

namespace runtime::config {
struct RuntimePermissionRuleConfig;
}

namespace runtime::permissions {

// "read-only", "workspace-write", "danger-full-access", "prompt", "allow".
std::string_view permission_mode_label(PermissionMode mode);

// The --permission-mode option and VELLOQ_PERMISSION_MODE: exactly
// "read-only", "workspace-write" or "danger-full-access".
std::optional<PermissionMode> parse_permission_mode_option(std::string_view text);

// Whether `mode` stands at the same place as `required` or later.
inline bool mode_at_least(PermissionMode mode, PermissionMode required) {
  return static_cast<int>(mode) >= static_cast<int>(required);
}

struct RuleAny {
  bool operator==(const RuleAny&) const = default;
};
struct RuleExact {
  std::string text;
  bool operator==(const RuleExact&) const = default;
};
struct RulePrefix {
  std::string text;
  bool operator==(const RulePrefix&) const = default;
};
using PermissionRuleMatcher = std::variant<RuleAny, RuleExact, RulePrefix>;

struct PermissionRule {
  std::string tool_name;
  PermissionRuleMatcher matcher;
  // The rule as written, trimmed; quoted in messages.
  std::string raw;

  // Never fails: a text that is not `name(subject)` is a whole-name rule.
  static PermissionRule parse(std::string_view text);

  bool operator==(const PermissionRule&) const = default;
};

// What a subject value means to the tool, which decides how it is compared.
enum class SubjectKind { Text, Path, ShellCommand };

struct PermissionSubject {
  std::string text;
  SubjectKind kind = SubjectKind::Text;
};

// The first subject-like string value of a JSON object input ("command",
// "path", "file_path", "filePath", "notebook_path", "notebookPath", "url",
// "pattern", "code", "message"), else the whole input when it is not blank.
std::optional<std::string> extract_permission_subject(std::string_view input);

// The subjects a rule is compared with for one call of `tool_name`, read
// without the tool's record: the one key the tool acts on for the built-in
// tools, every subject-like key for other tools, or the whole input text
// when no such key holds a string. A built-in tool's input that is not a
// JSON object is refused (the error is the refusal's text).
std::expected<std::vector<PermissionSubject>, std::string> permission_subjects(std::string_view tool_name,
                                                                               std::string_view input);

// Reads a call's input as the tool itself will and names what it acts on.
// Nothing: no record is known for the tool (MCP and plugin tools), and the
// keys of `permission_subjects` are used. An error: the record's refusal
// text, which the call is denied with before any rule is weighed.
using ToolInputReader = std::function<std::optional<std::expected<std::vector<PermissionSubject>, std::string>>(
    std::string_view tool_name, std::string_view input)>;

// The mode one call needs beyond its tool's recorded mode, read from its
// input (a Config write of permissions.defaultMode needs the mode it sets).
// Nothing: the recorded mode stands.
using ToolModeReader =
    std::function<std::optional<PermissionMode>(std::string_view tool_name, std::string_view input)>;

// The files one call writes that its subjects do not name (the Config
// tool's settings file in the workspace), weighed as the write tools'
// paths are. Empty: none.
using ToolWriteReader =
    std::function<std::vector<std::filesystem::path>(std::string_view tool_name, std::string_view input)>;

// The tools whose path subject is a file they write.
bool is_file_write_tool(std::string_view tool_name);

// A path text made comparable: "." and ".." resolved, symlinks of the part
// that exists resolved. A relative path that stays inside `base` stays
// relative to it; one that leaves it becomes absolute. A trailing "/" is
// kept. The empty text stays empty.
std::string normalize_permission_path(std::string_view path, const support::Workspace& base);

// `path` with "." and ".." resolved and every symlink on the way followed
// (the last component included, dangling or not), relative to `base`; the
// part that does not exist is taken as written. Nothing when a symlink
// cannot be read or the links loop.
std::optional<std::filesystem::path> resolve_write_target(const std::filesystem::path& path,
                                                          const std::filesystem::path& base);

// The simple commands of a shell command text as written, trimmed; the
// bodies of "$(...)", backticks and process substitutions are listed as
// commands of their own, before the command that holds them.
std::vector<std::string> split_shell_commands(std::string_view command);

enum class PermissionOverride { Allow, Deny, Ask };

struct PermissionContext {
  std::optional<PermissionOverride> override_decision;
  std::optional<std::string> override_reason;
};

struct PermissionOutcome {
  bool allowed = false;
  std::string reason;  // empty when allowed
  // Allowed by the user's answer to a prompt for a call that needs
  // danger-full-access: the call's shell and plugin children then run
  // without the kernel confinement of the session's mode.
  bool full_access_approved = false;

  static PermissionOutcome allow() { return {true, {}}; }
  static PermissionOutcome deny(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const PermissionOutcome&) const = default;
};

struct PermissionRequest {
  std::string tool_name;
  std::string input;
  PermissionMode current_mode = PermissionMode::ReadOnly;
  PermissionMode required_mode = PermissionMode::ReadOnly;
  std::optional<std::string> reason;
};

struct PermissionPromptDecision {
  bool allowed = false;
  std::string reason;  // the denial's text

  static PermissionPromptDecision allow() { return {true, {}}; }
  static PermissionPromptDecision deny(std::string reason) { return {false, std::move(reason)}; }
};

// Asks the user (or the editor) to approve one tool call; may block.
class PermissionPrompter {
 public:
  virtual ~PermissionPrompter() = default;
  virtual PermissionPromptDecision decide(const PermissionRequest& request) = 0;
};

// The refusal of a question nobody can answer (no terminal on standard
// input, a cron firing, `velq mcp serve`): the question's reason and the
// option or allow rule that would let the call run without one.
std::string unattended_refusal(const PermissionRequest& request);

// The refusal of a call the user denied when asked: "tool '{}' denied by
// user approval prompt", the same in every front end.
std::string user_denial(std::string_view tool_name);

// Refuses every question with unattended_refusal.
class UnattendedPermissionPrompter final : public PermissionPrompter {
 public:
  PermissionPromptDecision decide(const PermissionRequest& request) override {
    return PermissionPromptDecision::deny(unattended_refusal(request));
  }
};

// Plan mode entered in the running session (EnterPlanMode): the session's
// mode is read-only meanwhile, and ExitPlanMode, the way back, is weighed
// in the mode plan mode replaced rather than refused as a write. One per
// session, shared by every policy it builds (a settings reload keeps it)
// and by whoever switches it; the switches happen between tool calls.
class SessionPlanMode {
 public:
  // The mode plan mode replaced; none when plan mode is off.
  std::optional<PermissionMode> replaced() const;
  // Plan mode on, replacing `mode` (a second call keeps the first mode).
  void enter(PermissionMode mode);
  // Plan mode off: the mode it replaced, to go back to.
  std::optional<PermissionMode> exit();

 private:
  mutable std::mutex mutex_;
  std::optional<PermissionMode> replaced_;
};

// How a rule list is read: an allow rule must cover every subject of a
// call; a deny or ask rule needs to catch only one.
enum class RuleRole { Allow, Restrict };

class PermissionPolicy {
 public:
  // `workspace_root`: the directory workspace-write confines writes to
  // (with the temp directory) and relative paths are read against.
  PermissionPolicy(PermissionMode active_mode, support::Workspace workspace_root)
      : active_mode_(active_mode), workspace_root_(std::move(workspace_root)) {}

  PermissionPolicy& with_tool_requirement(std::string tool_name, PermissionMode mode) &;
  PermissionPolicy&& with_tool_requirement(std::string tool_name, PermissionMode mode) && {
    return std::move(with_tool_requirement(std::move(tool_name), mode));
  }
  // Replaces the three rule lists with the parsed settings rules.
  PermissionPolicy& with_permission_rules(const runtime::config::RuntimePermissionRuleConfig& rules) &;
  PermissionPolicy&& with_permission_rules(const runtime::config::RuntimePermissionRuleConfig& rules) && {
    return std::move(with_permission_rules(rules));
  }
  // Appends write_file and edit_file prefix rules for the memory directory.
  PermissionPolicy& with_memory_allow_rules(const std::filesystem::path& memory_dir) &;
  PermissionPolicy&& with_memory_allow_rules(const std::filesystem::path& memory_dir) && {
    return std::move(with_memory_allow_rules(memory_dir));
  }
  PermissionPolicy& with_input_reader(ToolInputReader reader) &;
  PermissionPolicy&& with_input_reader(ToolInputReader reader) && {
    return std::move(with_input_reader(std::move(reader)));
  }

  PermissionPolicy& with_mode_reader(ToolModeReader reader) &;
  PermissionPolicy&& with_mode_reader(ToolModeReader reader) && {
    return std::move(with_mode_reader(std::move(reader)));
  }

  // The mode a shell call needs, classified from its command: it stands
  // for the tool's recorded mode (danger-full-access for the shells), so
  // that a known read runs in the modes it fits.
  PermissionPolicy& with_command_classifier(ToolModeReader classifier) &;
  PermissionPolicy&& with_command_classifier(ToolModeReader classifier) && {
    return std::move(with_command_classifier(std::move(classifier)));
  }

  PermissionPolicy& with_write_reader(ToolWriteReader reader) &;
  PermissionPolicy&& with_write_reader(ToolWriteReader reader) && {
    return std::move(with_write_reader(std::move(reader)));
  }

  // The session's plan mode, read at every authorization.
  PermissionPolicy& with_plan_mode(std::shared_ptr<const SessionPlanMode> plan) &;
  PermissionPolicy&& with_plan_mode(std::shared_ptr<const SessionPlanMode> plan) && {
    return std::move(with_plan_mode(std::move(plan)));
  }

  PermissionMode active_mode() const { return active_mode_; }
  // The directory workspace-write confines writes to.
  const support::Workspace& workspace_root() const { return workspace_root_; }
  // Switches the mode in place; requirements and rules stay.
  void set_active_mode(PermissionMode mode) { active_mode_ = mode; }
  // The tool's recorded mode, danger-full-access when it has none.
  PermissionMode required_mode_for(std::string_view tool_name) const;
  // The mode one call needs: the tool's recorded mode (a shell command's
  // classified mode), raised to danger-full-access for a file write outside
  // the workspace root and the temp directory. The input's refusal text
  // when it cannot be read.
  std::expected<PermissionMode, std::string> required_mode_for_call(std::string_view tool_name,
                                                                    std::string_view input) const;
  // The mode writing `path` needs: read-only for the terminal and null
  // devices, workspace-write inside the workspace root or the temp
  // directory, danger-full-access elsewhere, for velq's control files in
  // the workspace (runtime/workspace/control_paths.h) or when it cannot be
  // resolved.
  PermissionMode write_mode_for(const std::filesystem::path& path) const;

  const std::vector<PermissionRule>& allow_rules() const { return allow_rules_; }
  const std::vector<PermissionRule>& deny_rules() const { return deny_rules_; }
  const std::vector<PermissionRule>& ask_rules() const { return ask_rules_; }
  const std::map<std::string, PermissionMode, std::less<>>& tool_requirements() const { return requirements_; }

  // The first rule of `rules` that matches the call, read in `role`.
  // Relative paths in rules and inputs are read against the workspace root.
  const PermissionRule* find_matching_rule(const std::vector<PermissionRule>& rules, std::string_view tool_name,
                                           const std::vector<PermissionSubject>& subjects, RuleRole role) const;
  // The first deny rule that matches the call (a write tool's deny rule for
  // a shell command's redirection included). An input that cannot be read
  // matches the first deny rule of the tool, or none when it has none.
  const PermissionRule* matching_deny_rule(std::string_view tool_name, std::string_view input) const;

  PermissionOutcome authorize_with_context(std::string_view tool_name, std::string_view input,
                                           const PermissionContext& context,
                                           PermissionPrompter* prompter) const;
  PermissionOutcome authorize(std::string_view tool_name, std::string_view input,
                              PermissionPrompter* prompter) const {
    return authorize_with_context(tool_name, input, PermissionContext{}, prompter);
  }

 private:
  std::expected<std::vector<PermissionSubject>, std::string> subjects_of(std::string_view tool_name,
                                                                        std::string_view input) const;
  const PermissionRule* deny_rule_for(std::string_view tool_name, const std::vector<PermissionSubject>& subjects) const;
  PermissionMode required_mode_with(std::string_view tool_name, const std::vector<PermissionSubject>& subjects) const;
  // required_mode_with, raised to what the mode reader says of the input.
  PermissionMode required_mode_of_call(std::string_view tool_name, std::string_view input,
                                       const std::vector<PermissionSubject>& subjects) const;
  // The mode the output redirections of a shell subject need.
  PermissionMode redirect_mode(const std::vector<PermissionSubject>& subjects) const;
  // The bash tool's private home for the workspace, its commands' "~".
  std::filesystem::path shell_home() const;
  // Whether the resolved `target` is a private home of the bash tool.
  bool in_shell_home(const std::filesystem::path& target) const;
  // `path` resolved, when it is one of the workspace's control files or in
  // a private home of the bash tool.
  std::optional<std::filesystem::path> control_file_of(const std::filesystem::path& path) const;
  // The first control file the call writes: a write tool's path, a
  // redirection's target or a file the write reader names.
  std::optional<std::filesystem::path> control_file_written(std::string_view tool_name, std::string_view input,
                                                            const std::vector<PermissionSubject>& subjects) const;

  PermissionOutcome prompt_or_deny(std::string_view tool_name, std::string_view input, PermissionMode current,
                                   PermissionMode required, std::string reason, PermissionPrompter* prompter,
                                   const std::optional<std::string>& note = std::nullopt) const;

  PermissionMode active_mode_;
  std::map<std::string, PermissionMode, std::less<>> requirements_;
  std::vector<PermissionRule> allow_rules_;
  std::vector<PermissionRule> deny_rules_;
  std::vector<PermissionRule> ask_rules_;
  support::Workspace workspace_root_;
  ToolInputReader reader_;
  ToolModeReader mode_reader_;
  ToolModeReader command_classifier_;
  ToolWriteReader write_reader_;
  std::shared_ptr<const SessionPlanMode> plan_mode_;
};

}  // namespace runtime::permissions
