// Workspace trust: the one gate between a checkout's own settings files and
// what they would let velq do.
//
// The project and local settings files of a workspace (.velq.json,
// .orvane/velloq/settings*.json) and its .mcp.json may grant things: allow
// rules, hook commands, MCP servers, a permission mode wider than the one
// the user's own settings give. Cloning a repository must not hand it code
// execution, so these grants take effect only in a trusted workspace: one
// that lies under a "trustedRoots" entry of the user's own settings (the
// key in a project file never counts), or one whose grants the user
// accepted once in an interactive session. The accepted answer is stored
// under the config home, keyed by the canonical workspace path and a hash
// of the grants alone, so a change of what is granted asks again while
// other edits (a deny rule, plan mode, the model) do not. Everything that
// only restricts applies in any workspace: deny and ask rules, and a
// permission mode no wider than the user's (plan mode included).
//
// ConfigLoader::load applies the gate for every caller; the interactive
// front end asks the question (`trust_question`) and stores a yes with
// `WorkspaceTrust::remember`; velq's own writes of the workspace's settings
// on the user's command keep a stored yes valid through
// `ConfigLoader::write_keeping_trust`. The MCP start-up of project servers
// reads the same decision from the loaded RuntimeConfig.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/session/json_value.h"

namespace runtime::config {

// What a workspace's own settings files would grant.
struct WorkspaceGrants {
  std::vector<std::filesystem::path> files;  // the files that grant anything, in load order
  std::vector<std::string> allow_rules;
  std::vector<std::string> hook_commands;  // "PreToolUse: <command>"
  std::vector<std::string> mcp_servers;    // server names
  // The granted entries in one canonical text; what a stored answer hashes.
  std::string digest_text;
  // The control files a shell command changed since the user last answered
  // (WorkspaceTrust::changed_by_commands), shown with the question.
  std::vector<std::string> changed_by_commands;

  bool empty() const { return files.empty(); }
};

// Adds what a project or local settings object grants (`permissions.allow`,
// `hooks`, `mcpServers`); its permission mode is weighed by
// `collect_mode_grant` over all the files.
void collect_settings_grants(const std::filesystem::path& path, const runtime::json::JsonValue::Object& object,
                             WorkspaceGrants& grants);
// Whether a settings object names a permission mode ("permissionMode" or
// "permissions.defaultMode").
bool names_permission_mode(const runtime::json::JsonValue::Object& object);
// The mode label a merged settings object gives, read as the settings
// reader does: "permissionMode" first, else "permissions.defaultMode".
// Nothing when neither is there; a value that is not a text reads as "".
std::optional<std::string> mode_label(const runtime::json::JsonValue::Object& merged);

// A mode the workspace's files would widen the user's to: its label as
// shown, and the label of the user's own mode.
struct WidenedMode {
  std::string label;
  std::string users;
};
// The mode of `merged` (every settings file merged) when it is wider than
// the mode of `user` (the user's files merged; none gives workspace-write,
// the default) or is no mode at all; `mode_files` are the workspace files
// that name a mode (none: nothing). A workspace's files may narrow the
// user's mode, never widen it, trusted or not: such a mode never applies.
std::optional<WidenedMode> widened_mode(const runtime::json::JsonValue::Object& user,
                                        const runtime::json::JsonValue::Object& merged,
                                        const std::vector<std::filesystem::path>& mode_files);
// Adds a workspace .mcp.json: its servers, hashed by its whole text.
void collect_mcp_file_grants(const std::filesystem::path& path, std::string_view text,
                             const std::vector<std::string>& server_names, WorkspaceGrants& grants);
// Removes from a settings object everything `collect_settings_grants`
// counts; deny and ask rules stay.
void strip_settings_grants(runtime::json::JsonValue::Object& object);
// Removes a settings object's permission mode.
void strip_permission_mode(runtime::json::JsonValue::Object& object);

enum class TrustSource {
  NothingGranted,  // the workspace's files grant nothing
  TrustedRoot,     // under a user "trustedRoots" entry
  StoredAnswer,    // the user said yes to these very grants
  Untrusted,
};

struct TrustDecision {
  TrustSource source = TrustSource::NothingGranted;
  bool trusted() const { return source != TrustSource::Untrusted; }
  bool operator==(const TrustDecision&) const = default;
};

class WorkspaceTrust {
 public:
  WorkspaceTrust(std::filesystem::path workspace, std::filesystem::path config_home);

  // `trusted_roots`: the "trustedRoots" of the user-scope settings files
  // ("~/" is the home directory; relative entries count for nothing).
  TrustDecision decide(const std::vector<std::string>& trusted_roots, const WorkspaceGrants& grants) const;

  // Stores the user's yes for these grants (0600, replaced atomically); the
  // changes recorded by record_changed_by_command are then confirmed.
  std::expected<void, std::string> remember(const WorkspaceGrants& grants) const;

  // A command velq ran changed these control files (paths relative to the
  // workspace): until the user answers the trust question again, the
  // workspace's grants are withheld whatever "trustedRoots" or a stored
  // answer says. Recorded in the trust store, added to what was there.
  std::expected<void, std::string> record_changed_by_command(const std::vector<std::string>& files) const;
  // The files recorded so, not yet confirmed, then one line for each
  // background command still marked running.
  std::vector<std::string> changed_by_commands() const;

  // A confined background command velq started (`command`, under `token`)
  // may change control files while nobody watches, even after velq itself
  // has ended: until finish_background_command says it ended and was
  // looked at, it counts as a change the user must confirm.
  std::expected<void, std::string> record_background_command(const std::string& token,
                                                             const std::string& command) const;
  std::expected<void, std::string> finish_background_command(const std::string& token) const;

  // <config home>/trusted-workspaces.json
  std::filesystem::path store_path() const;
  // The workspace with every link resolved (as given when it cannot be).
  const std::filesystem::path& workspace() const { return workspace_; }
  // The stored value for these grants: a SHA-256 over the workspace path
  // and the grants' digest text, in hex.
  std::string answer_key(const WorkspaceGrants& grants) const;

 private:
  std::expected<void, std::string> write_store(runtime::json::JsonValue::Object root) const;

  std::filesystem::path workspace_;
  std::filesystem::path config_home_;
};

// The interactive question: the files, what they grant, the hooks'
// commands in full. Several lines, without the final line feed.
std::string trust_question(const std::filesystem::path& workspace, const WorkspaceGrants& grants);

// The one line an untrusted workspace gets on standard error (no line feed).
std::string untrusted_notice(const WorkspaceGrants& grants, const std::filesystem::path& config_home);

}  // namespace runtime::config
