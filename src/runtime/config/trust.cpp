/*
 * Decides whether the allow rules, hooks and MCP servers that a workspace's files ask for may
 * apply. The collect functions add each file's grants and a digest text to one WorkspaceGrants;
 * WorkspaceTrust hashes that text with the workspace path and compares the result with the stored
 * answer. The store also records, per workspace, files changed by commands and background commands
 * not yet finished, and either record blocks trust until it is cleared. Changes to the store read,
 * alter and rewrite it whole under one mutex. The strip functions remove what was not granted, and
 * the last two functions word the question and the notice.
 */
#include "runtime/config/trust.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "runtime/config/permission_mode.h"
#include "runtime/config/settings_file.h"
#include "support/atomic_file.h"
#include "support/crypto.h"

namespace runtime::config {

namespace fs = std::filesystem;
using runtime::json::JsonValue;

namespace {

// Only these events are listed to the user; the digest covers the whole "hooks" value, whatever
// events it names.
constexpr std::string_view kHookEvents[] = {"PreToolUse", "PostToolUse", "PostToolUseFailure"};

// The pointer leads into `object` and holds only while that entry stays in place.
const JsonValue* member(const JsonValue::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// A null value or one that is no array adds nothing, and items that are not strings are skipped.
// With the prefix "PreToolUse: " the item "lint.sh" becomes "PreToolUse: lint.sh".
void add_strings(const JsonValue* value, std::vector<std::string>& out, std::string_view prefix = {}) {
  if (value == nullptr || value->as_array() == nullptr) return;
  for (const JsonValue& item : *value->as_array()) {
    if (const std::string* text = item.as_string()) out.push_back(std::string(prefix) + *text);
  }
}

// Resolves links in the part of the path that exists, so that two routes to one directory compare
// equal. On an error it only tidies the path as text.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// Compares whole components, not characters: "/a/bc" is not within "/a/b", though its text begins
// with it. A directory is within itself. Both paths must already be resolved.
bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// Adds one file's grants to those of the files before it. It must see the object before
// strip_settings_grants does, since that removes the keys read here.
void collect_settings_grants(const fs::path& path, const JsonValue::Object& object, WorkspaceGrants& grants) {
  JsonValue::Object granted;
  // The lists grow across files, so only a comparison with the earlier total shows whether this
  // file added something.
  const std::size_t before = grants.allow_rules.size() + grants.hook_commands.size() + grants.mcp_servers.size();
  if (const JsonValue* permissions = member(object, "permissions"); permissions && permissions->as_object()) {
    if (const JsonValue* allow = member(*permissions->as_object(), "allow")) {
      add_strings(allow, grants.allow_rules);
      granted.emplace("permissions.allow", *allow);
    }
  }
  if (const JsonValue* hooks = member(object, "hooks")) {
    if (const JsonValue::Object* events = hooks->as_object()) {
      for (std::string_view event : kHookEvents) add_strings(member(*events, event), grants.hook_commands, fmt::format("{}: ", event));
    }
    // Added even when it is no object or names other events, so a change that the lists do not
    // show still changes the digest.
    granted.emplace("hooks", *hooks);
  }
  if (const JsonValue* servers = member(object, "mcpServers")) {
    if (const JsonValue::Object* names = servers->as_object()) {
      for (const auto& [name, _] : *names) grants.mcp_servers.push_back(name);
    }
    granted.emplace("mcpServers", *servers);
  }
  if (granted.empty()) return;
  // An empty list or object grants nothing, but is kept in the digest so
  // that filling it in later asks again.
  const std::size_t after = grants.allow_rules.size() + grants.hook_commands.size() + grants.mcp_servers.size();
  // The parsed values are rendered, not the file's text, so edits to white space or other settings
  // do not ask again. The path is part of the text, and the order of the calls matters: the same
  // files collected in another order give another digest.
  grants.digest_text += path.string() + "\n" + JsonValue(std::move(granted)).render() + "\n";
  if (after > before) grants.files.push_back(path);
}

// Only the key's presence counts; its value may be of any type or no valid mode.
bool names_permission_mode(const JsonValue::Object& object) {
  if (member(object, "permissionMode") != nullptr) return true;
  const JsonValue* permissions = member(object, "permissions");
  return permissions != nullptr && permissions->as_object() != nullptr &&
         member(*permissions->as_object(), "defaultMode") != nullptr;
}

// Has three outcomes: nothing when no mode is named, an empty text when the value is not a string,
// and otherwise the label. "permissionMode" wins over "permissions.defaultMode" even when its own
// value is unusable.
std::optional<std::string> mode_label(const JsonValue::Object& merged) {
  const JsonValue* value = member(merged, "permissionMode");
  if (value == nullptr) {
    const JsonValue* permissions = member(merged, "permissions");
    if (permissions == nullptr || permissions->as_object() == nullptr) return std::nullopt;
    value = member(*permissions->as_object(), "defaultMode");
    if (value == nullptr) return std::nullopt;
  }
  const std::string* text = value->as_string();
  return text != nullptr ? *text : std::string();
}

// Tells whether the merged settings give a wider mode than the user's own, and names both. If the
// user says "plan" and the merged label is "auto", WorkspaceWrite is above ReadOnly and the result
// is "workspace-write" over "read-only". Without a mode of the user's, "auto" only equals the
// default and gives nothing.
std::optional<WidenedMode> widened_mode(const JsonValue::Object& user, const JsonValue::Object& merged,
                                        const std::vector<fs::path>& mode_files) {
  using runtime::permissions::PermissionMode;
  if (mode_files.empty()) return std::nullopt;
  const std::optional<std::string> label = mode_label(merged);
  if (!label) return std::nullopt;
  const auto mode = parse_permission_mode_label(*label);
  // The user's mode, or the default a session gets without one. A label
  // that is no mode fails the load where it applies; until then it is
  // weighed as the narrowest.
  PermissionMode users = PermissionMode::WorkspaceWrite;
  if (auto own = mode_label(user)) users = parse_permission_mode_label(*own).value_or(PermissionMode::ReadOnly);
  // Relies on the enumerators running from narrowest to widest, so reordering them would change
  // the outcome. A merged label that is no mode passes this test and is reported under its own
  // text.
  if (mode && static_cast<int>(*mode) <= static_cast<int>(users)) return std::nullopt;
  return WidenedMode{mode ? std::string(runtime::permissions::to_string(*mode)) : *label,
                     std::string(runtime::permissions::to_string(users))};
}

// Hashes the raw text, so here any edit to the file, even to white space, changes the digest. A
// file without servers still enters the digest, so adding one later asks again, but it is not
// listed among the files.
void collect_mcp_file_grants(const fs::path& path, std::string_view text, const std::vector<std::string>& server_names,
                             WorkspaceGrants& grants) {
  grants.digest_text += path.string() + "\n" + support::crypto::sha256_hex(text) + "\n";
  if (server_names.empty()) return;
  grants.mcp_servers.insert(grants.mcp_servers.end(), server_names.begin(), server_names.end());
  grants.files.push_back(path);
}

// Removes the mode from both places where mode_label looks, and leaves the other permissions
// alone.
void strip_permission_mode(JsonValue::Object& object) {
  object.erase("permissionMode");
  auto it = object.find("permissions");
  if (it == object.end()) return;
  if (JsonValue::Object* permissions = it->second.as_object()) permissions->erase("defaultMode");
}

// Has to match collect_settings_grants: a new kind of grant collected there but not erased here
// would stay in force after stripping.
void strip_settings_grants(JsonValue::Object& object) {
  object.erase("hooks");
  object.erase("mcpServers");
  auto it = object.find("permissions");
  if (it != object.end()) {
    if (JsonValue::Object* permissions = it->second.as_object()) permissions->erase("allow");
  }
}

// The workspace is resolved once, because its path is the key for every entry in the store;
// reaching it through a link must find the same entries.
WorkspaceTrust::WorkspaceTrust(fs::path workspace, fs::path config_home)
    : workspace_(resolved(workspace)), config_home_(std::move(config_home)) {}

fs::path WorkspaceTrust::store_path() const { return config_home_ / "trusted-workspaces.json"; }

std::string WorkspaceTrust::answer_key(const WorkspaceGrants& grants) const {
  // The NUL cannot occur in a path, so it marks clearly where the path ends and the digest text
  // begins. A change to either gives another key, and the old answer no longer matches.
  return support::crypto::sha256_hex(workspace_.string() + '\0' + grants.digest_text);
}

// The order of the tests matters: no grants need no trust, changes by commands come before
// everything that could confirm it, then the trusted roots, and last the stored answer.
TrustDecision WorkspaceTrust::decide(const std::vector<std::string>& trusted_roots,
                                     const WorkspaceGrants& grants) const {
  if (grants.empty()) return {TrustSource::NothingGranted};
  // What a command wrote into the control files waits for the user.
  if (!changed_by_commands().empty()) return {TrustSource::Untrusted};
  for (const std::string& root : trusted_roots) {
    std::string text = root;
    // With HOME "/home/me", "~/src" becomes "/home/me/src". A form such as "~other" is not
    // expanded and drops out below as a relative path.
    if (text == "~" || text.starts_with("~/")) {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') continue;
      text = std::string(home) + text.substr(1);
    }
    const fs::path dir(text);
    // A relative root would depend on the directory the process happens to run in, so it is
    // skipped.
    if (!dir.is_absolute()) continue;
    if (within(workspace_, resolved(dir))) return {TrustSource::TrustedRoot};
  }
  auto stored = read_settings_file(store_path());
  if (stored && *stored) {
    if (const JsonValue* workspaces = member((*stored)->object, "workspaces"); workspaces && workspaces->as_object()) {
      const JsonValue* answer = member(*workspaces->as_object(), workspace_.string());
      // An answer counts only for the grants it was given for, so the key is computed anew from
      // the present ones.
      if (answer && answer->as_string() && *answer->as_string() == answer_key(grants))
        return {TrustSource::StoredAnswer};
    }
  }
  return {TrustSource::Untrusted};
}

namespace {

// Under the first key each workspace path holds an array of files; under the second, an object
// from token to command text.
constexpr std::string_view kChangedKey = "changedByCommands";
constexpr std::string_view kRunningKey = "runningCommands";

// The store is read, changed and written whole; a background command's
// watcher thread and the turn's own calls must not lose each other's
// entries.
std::mutex& store_mutex() {
  // One mutex serves all WorkspaceTrust objects; C++ makes the first initialisation of a local
  // static thread-safe.
  static std::mutex mu;
  return mu;
}

// Moves the object out of `root` and leaves an emptied entry behind, so the caller must put the
// changed section back before writing. An absent key or a value that is no object gives an empty
// section.
JsonValue::Object section(JsonValue::Object& root, std::string_view key) {
  if (auto it = root.find(key); it != root.end() && it->second.as_object()) return std::move(*it->second.as_object());
  return {};
}

}  // namespace

// Joins two records: the files noted as changed, and each background command that still has an
// entry. A command whose end was never recorded therefore keeps the workspace waiting until
// remember() clears it.
std::vector<std::string> WorkspaceTrust::changed_by_commands() const {
  std::vector<std::string> out;
  auto stored = read_settings_file(store_path());
  if (!stored || !*stored) return out;
  if (const JsonValue* changed = member((*stored)->object, kChangedKey); changed && changed->as_object())
    add_strings(member(*changed->as_object(), workspace_.string()), out);
  if (const JsonValue* running = member((*stored)->object, kRunningKey); running && running->as_object()) {
    const JsonValue* mine = member(*running->as_object(), workspace_.string());
    if (mine && mine->as_object())
      for (const auto& [token, command] : *mine->as_object())
        if (command.as_string()) out.push_back("a background command not seen to end: " + *command.as_string());
  }
  return out;
}

// Adds the command under its token, within the workspace, within the running section. The levels
// go back from the inside out, because section() moved each one out of its parent. A token used
// again replaces the earlier command.
std::expected<void, std::string> WorkspaceTrust::record_background_command(const std::string& token,
                                                                           const std::string& command) const {
  const std::lock_guard lock(store_mutex());
  JsonValue::Object root;
  if (auto stored = read_settings_file(store_path()); stored && *stored) root = std::move((*stored)->object);
  JsonValue::Object running = section(root, kRunningKey);
  JsonValue::Object mine = section(running, workspace_.string());
  mine.insert_or_assign(token, JsonValue(command));
  running.insert_or_assign(workspace_.string(), JsonValue(std::move(mine)));
  root.insert_or_assign(std::string(kRunningKey), JsonValue(std::move(running)));
  return write_store(std::move(root));
}

std::expected<void, std::string> WorkspaceTrust::finish_background_command(const std::string& token) const {
  const std::lock_guard lock(store_mutex());
  JsonValue::Object root;
  if (auto stored = read_settings_file(store_path()); stored && *stored) root = std::move((*stored)->object);
  // With no running section there is nothing to finish, and the store is not rewritten.
  if (!root.contains(kRunningKey)) return {};
  JsonValue::Object running = section(root, kRunningKey);
  JsonValue::Object mine = section(running, workspace_.string());
  mine.erase(token);
  // The last command to finish takes the workspace's entry with it, so empty entries do not pile
  // up.
  if (mine.empty()) running.erase(workspace_.string());
  else running.insert_or_assign(workspace_.string(), JsonValue(std::move(mine)));
  root.insert_or_assign(std::string(kRunningKey), JsonValue(std::move(running)));
  return write_store(std::move(root));
}

// Adds to the files already noted and never replaces them: with "a" stored, recording "a" and "b"
// leaves "a", "b".
std::expected<void, std::string> WorkspaceTrust::record_changed_by_command(
    const std::vector<std::string>& files) const {
  const std::lock_guard lock(store_mutex());
  if (files.empty()) return {};
  JsonValue::Object root;
  if (auto stored = read_settings_file(store_path()); stored && *stored) root = std::move((*stored)->object);
  JsonValue::Object changed = section(root, kChangedKey);
  std::vector<std::string> all;
  add_strings(member(changed, workspace_.string()), all);
  for (const std::string& file : files)
    if (std::find(all.begin(), all.end(), file) == all.end()) all.push_back(file);
  JsonValue::Array list;
  for (std::string& file : all) list.emplace_back(std::move(file));
  changed.insert_or_assign(workspace_.string(), JsonValue(std::move(list)));
  root.insert_or_assign(std::string(kChangedKey), JsonValue(std::move(changed)));
  return write_store(std::move(root));
}

// Stores the user's yes as the key of these grants, replacing any earlier answer for the
// workspace. It also clears both records about commands; otherwise decide() would stop at them and
// never reach the stored answer.
std::expected<void, std::string> WorkspaceTrust::remember(const WorkspaceGrants& grants) const {
  const std::lock_guard lock(store_mutex());
  const fs::path path = store_path();
  JsonValue::Object root;
  if (auto stored = read_settings_file(path); stored && *stored) root = std::move((*stored)->object);
  JsonValue::Object workspaces = section(root, "workspaces");
  workspaces.insert_or_assign(workspace_.string(), JsonValue(answer_key(grants)));
  root.insert_or_assign("workspaces", JsonValue(std::move(workspaces)));
  // The check keeps an absent section absent, where a plain write back would add an empty one.
  // Other workspaces' entries are kept.
  if (root.contains(kChangedKey)) {
    JsonValue::Object changed = section(root, kChangedKey);
    changed.erase(workspace_.string());
    root.insert_or_assign(std::string(kChangedKey), JsonValue(std::move(changed)));
  }
  if (root.contains(kRunningKey)) {
    JsonValue::Object running = section(root, kRunningKey);
    running.erase(workspace_.string());
    root.insert_or_assign(std::string(kRunningKey), JsonValue(std::move(running)));
  }
  return write_store(std::move(root));
}

// Callers hold store_mutex from their read to this write; this function does not lock, and
// std::mutex cannot be locked twice by one thread.
std::expected<void, std::string> WorkspaceTrust::write_store(JsonValue::Object root) const {
  const fs::path path = store_path();
  std::error_code ec;
  // An existing directory is no error here, so this also serves the first write into a new home.
  fs::create_directories(config_home_, ec);
  if (ec) return std::unexpected(support::FileError::os("create directory", config_home_, ec).message());
  support::AtomicWriteOptions owner_only;
  // Read and write for the owner alone, as the store holds command lines and the answers that
  // grant trust.
  owner_only.mode = 0600;
  if (auto written = support::write_file_atomically(path, JsonValue(std::move(root)).render() + "\n", owner_only);
      !written)
    return std::unexpected(written.error().message());
  return {};
}

// Lists each kind of grant only when it has entries. The changed files are read from `grants`, but
// the collect functions do not fill them in, so the caller must do so first.
std::string trust_question(const fs::path& workspace, const WorkspaceGrants& grants) {
  std::string out = fmt::format("The settings files of {} ask for more than velq gives a workspace it does not trust:",
                                workspace.string());
  for (const auto& file : grants.files) out += "\n  " + file.string();
  if (!grants.allow_rules.empty()) out += "\nAllow rules: " + joined(grants.allow_rules);
  if (!grants.hook_commands.empty()) {
    out += "\nHook commands (run by the shell on tool calls):";
    for (const auto& hook : grants.hook_commands) out += "\n  " + hook;
  }
  if (!grants.mcp_servers.empty()) out += "\nMCP servers: " + joined(grants.mcp_servers);
  if (!grants.changed_by_commands.empty()) {
    out += "\nChanged by a command velq ran (confirm only if you meant it):";
    for (const auto& file : grants.changed_by_commands) out += "\n  " + file;
  }
  out += "\nTrust this workspace and apply them?";
  return out;
}

// At least one of the three kinds must be present, since the last entry of `what` is taken without
// a check.
std::string untrusted_notice(const WorkspaceGrants& grants, const fs::path& config_home) {
  std::vector<std::string> what;
  if (!grants.allow_rules.empty()) what.emplace_back("allow rules");
  if (!grants.hook_commands.empty()) what.emplace_back("hooks");
  if (!grants.mcp_servers.empty()) what.emplace_back("MCP servers");
  std::vector<std::string> files;
  // Only the file names are shown, so files of one name in different directories look alike.
  for (const auto& file : grants.files) files.push_back(file.filename().string());
  std::string listed = what.back();
  // The last kind is joined with "and", the others with commas: "allow rules, hooks and MCP
  // servers". A single kind stands alone.
  if (what.size() > 1) {
    what.pop_back();
    listed = joined(what) + " and " + listed;
  }
  return fmt::format(
      "velq: workspace not trusted: ignored the {} of {}; to trust it, add it to \"trustedRoots\" in {} or "
      "start velq interactively there and answer yes",
      listed, joined(files), (config_home / "settings.json").string());
}

}  // namespace runtime::config
