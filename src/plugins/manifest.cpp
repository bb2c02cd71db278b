/*
 * Turns a plugin's JSON manifest on disk into a checked PluginManifest, or into an error that says
 * why it can't. The caller finds the file with plugin_manifest_path and hands it to
 * load_manifest_from_path, which parses the text, looks for unsupported forms in the plain JSON,
 * reads it into the Raw records and then checks their contents. The content checks add to one
 * error list, so a single load reports all the problems they find. is_literal_command decides for
 * both validation and resolve_hook_entry whether an entry is a shell command or a path under the
 * plugin root, so the two agree.
 */
#include "plugins/manifest.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "plugins/file_io.h"
#include "support/os_error.h"
#include "support/text.h"

namespace plugins {

namespace fs = std::filesystem;
using VE = PluginManifestValidationError;

std::string_view tool_permission_label(PluginToolPermission permission) {
  switch (permission) {
    case PluginToolPermission::ReadOnly: return "read-only";
    case PluginToolPermission::WorkspaceWrite: return "workspace-write";
    case PluginToolPermission::DangerFullAccess: return "danger-full-access";
  }
  // Reached only by a value outside the enumerators; it gets the same label as DangerFullAccess.
  return "danger-full-access";
}

// The match is exact, with no trimming or case folding, so the loader trims first. The labels must
// stay the same as those tool_permission_label gives, or a label would not read back to its own
// value.
std::optional<PluginToolPermission> tool_permission_from_label(std::string_view label) {
  if (label == "read-only") return PluginToolPermission::ReadOnly;
  if (label == "workspace-write") return PluginToolPermission::WorkspaceWrite;
  if (label == "danger-full-access") return PluginToolPermission::DangerFullAccess;
  return std::nullopt;
}

// Fills in a missing requiredPermission as text, so an omitted label takes the same route as a
// written one. It must be a label tool_permission_from_label accepts, or each tool that leaves the
// field out would be refused.
std::string default_tool_permission_label() { return "danger-full-access"; }

namespace {

// The records as the typed reader sees them: names and shapes of the file.
struct RawHooks {
  // Filled from PreToolUse, PostToolUse and PostToolUseFailure. Other hook names never get this
  // far, because contract_check has already refused them.
  std::vector<std::string> pre, post, failure;
  static const json::Table<RawHooks>& json_table() {
    // Built once, on the first call, and shared by later reads; the other Raw records do the same.
    static const json::Table<RawHooks> table{"PluginHooks",
                                             json::field("PreToolUse", &RawHooks::pre, json::texts).defaulted(),
                                             json::field("PostToolUse", &RawHooks::post, json::texts).defaulted(),
                                             json::field("PostToolUseFailure", &RawHooks::failure, json::texts)
                                                 .defaulted()};
    return table;
  }
};

struct RawLifecycle {
  std::vector<std::string> init, shutdown;
  static const json::Table<RawLifecycle>& json_table() {
    static const json::Table<RawLifecycle> table{
        "PluginLifecycle", json::field("Init", &RawLifecycle::init, json::texts).defaulted(),
        json::field("Shutdown", &RawLifecycle::shutdown, json::texts).defaulted()};
    return table;
  }
};

struct RawInterface {
  std::optional<std::string> display_name, short_description;
  std::vector<std::string> keywords;
  static const json::Table<RawInterface>& json_table() {
    static const json::Table<RawInterface> table{
        "PluginInterface", json::field("display_name", &RawInterface::display_name, json::text),
        json::field("short_description", &RawInterface::short_description, json::text),
        json::field("keywords", &RawInterface::keywords, json::texts).defaulted()};
    return table;
  }
};

struct RawTool {
  std::string name, description;
  // Taken as JSON of any shape, so that the loader can report a schema that is not an object
  // together with the tool's name and carry on checking.
  nlohmann::json input_schema;
  std::string command;
  std::vector<std::string> args;
  // Kept as text rather than an enum, so an unknown label becomes one entry in the error list
  // instead of ending the read.
  std::string required_permission;
  static const json::Table<RawTool>& json_table() {
    static const json::Table<RawTool> table{
        "RawPluginToolManifest",
        json::field("name", &RawTool::name, json::text),
        json::field("description", &RawTool::description, json::text),
        json::field("inputSchema", &RawTool::input_schema, json::any),
        json::field("command", &RawTool::command, json::text),
        json::field("args", &RawTool::args, json::texts).defaulted(),
        json::field("requiredPermission", &RawTool::required_permission, json::text)
            .defaulted(default_tool_permission_label())};
    return table;
  }
};

struct RawCommand {
  std::string name, description, command;
  static const json::Table<RawCommand>& json_table() {
    static const json::Table<RawCommand> table{"PluginCommandManifest",
                                               json::field("name", &RawCommand::name, json::text),
                                               json::field("description", &RawCommand::description, json::text),
                                               json::field("command", &RawCommand::command, json::text)};
    return table;
  }
};

struct RawManifest {
  std::string name, version, description;
  // Plain text for now; the loader trims the values, refuses duplicates and maps them to
  // PluginPermission.
  std::vector<std::string> permissions;
  bool default_enabled = false;
  RawHooks hooks;
  RawLifecycle lifecycle;
  std::vector<RawTool> tools;
  std::vector<RawCommand> commands;
  std::optional<RawInterface> interface;
  std::optional<std::string> skills, mcp_servers, apps;
  static const json::Table<RawManifest>& json_table() {
    static const json::Table<RawManifest> table{
        "RawPluginManifest",
        json::field("name", &RawManifest::name, json::text),
        json::field("version", &RawManifest::version, json::text),
        json::field("description", &RawManifest::description, json::text),
        json::field("permissions", &RawManifest::permissions, json::texts).defaulted(),
        json::field("defaultEnabled", &RawManifest::default_enabled, json::boolean).defaulted(false),
        json::field("hooks", &RawManifest::hooks, json::record<RawHooks>).defaulted(),
        json::field("lifecycle", &RawManifest::lifecycle, json::record<RawLifecycle>).defaulted(),
        json::field("tools", &RawManifest::tools, json::records<RawTool>).defaulted(),
        json::field("commands", &RawManifest::commands, json::records<RawCommand>).defaulted(),
        json::field("interface", &RawManifest::interface, json::record<RawInterface>),
        json::field("skills", &RawManifest::skills, json::text),
        json::field("mcpServers", &RawManifest::mcp_servers, json::text),
        json::field("apps", &RawManifest::apps, json::text)};
    return table;
  }
};

// Text made up only of Unicode whitespace counts as blank, as does empty text.
bool blank(std::string_view text) { return support::text::trim_unicode_ws(text).empty(); }

std::string trimmed(std::string_view text) { return std::string(support::text::trim_unicode_ws(text)); }

// Forms of a wider plugin contract velq does not implement.
std::vector<VE> contract_check(const nlohmann::json& value) {
  std::vector<VE> errors;
  // A manifest that is not an object adds no contract errors and is left to the typed read.
  if (!value.is_object()) return errors;
  // The key's presence is enough, whatever its value, even null.
  if (value.contains("agents")) {
    errors.push_back(VE::unsupported_contract(
        "plugin manifest field `agents` uses the Velloq plugin contract; `velq` does not load plugin-managed agent "
        "markdown catalogs from plugin manifests."));
  }
  if (auto it = value.find("commands"); it != value.end() && it->is_array()) {
    for (const auto& element : *it) {
      // Objects in this array are the supported form of a command; only strings mark the glob
      // form.
      if (!element.is_string()) continue;
      errors.push_back(VE::unsupported_contract(
          "plugin manifest field `commands` uses Velloq-style directory globs; `velq` slash dispatch is still "
          "built-in and does not load plugin slash command markdown files."));
      // One string is enough: an array with five globs still gives one error.
      break;
    }
  }
  if (auto it = value.find("hooks"); it != value.end() && it->is_object()) {
    // nlohmann::json keeps keys in ascending byte order already.
    for (const auto& [key, ignored] : it->items()) {
      (void)ignored;
      // Each remaining key gets an error of its own. With PreToolUse and Foo under `hooks`, only
      // Foo is reported.
      if (key == "PreToolUse" || key == "PostToolUse" || key == "PostToolUseFailure") continue;
      errors.push_back(VE::unsupported_contract(
          fmt::format("plugin hook `{}` uses the Velloq lifecycle contract; `velq` plugins currently support only "
                      "PreToolUse, PostToolUse, and PostToolUseFailure.",
                      key)));
    }
  }
  return errors;
}

// Splits on Unicode whitespace. `start` is npos between words and otherwise holds the offset where
// the current word began. For "git  status" it pushes offset 0, length 3 at the first space, skips
// the second, and starts again at 5. The results are views into `text` and must not outlive it.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto d = support::text::decode_utf8(text.substr(pos));
    // Bytes that decode to no scalar count as part of a word, not as a break.
    bool space = d.scalar && support::text::is_unicode_whitespace(*d.scalar);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    // Always moves on by at least one byte, or a decode of length 0 would loop forever.
    pos += d.length == 0 ? 1 : d.length;
  }
  // The last word has no whitespace after it to close it, so it is added here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace

// The order of kManifestLocations is the priority: the first location that exists wins. A location
// whose status can't be read is passed over like a missing one, so it does not stop the search.
std::expected<fs::path, PluginError> plugin_manifest_path(const fs::path& root) {
  for (std::string_view location : kManifestLocations) {
    fs::path candidate = root / location;
    std::error_code ec;
    auto status = fs::status(candidate, ec);
    if (!ec && fs::exists(status)) return candidate;
  }
  // The message names entries 0 to 3 by index, so a change in the number of locations needs a
  // change here too.
  return std::unexpected(PluginError::not_found(fmt::format("plugin manifest not found in `{}` (checked {}, {}, {}, and {})",
                                                            root.string(), kManifestLocations[0], kManifestLocations[1],
                                                            kManifestLocations[2], kManifestLocations[3])));
}

// Tells a shell command from a path. A leading "./", "../" or "/" makes the whole entry a path,
// spaces included. Otherwise a single word is a path only if it holds a slash or backslash:
// "hooks/run.sh" is a path, "python3" is a command, and "hooks/run.sh --fast" is a command because
// it has two words. Blank text has no words and counts as a command.
bool is_literal_command(std::string_view entry) {
  if (entry.starts_with("./") || entry.starts_with("../") || entry.starts_with("/")) return false;
  auto parts = words(entry);
  if (parts.size() == 1) return parts[0].find_first_of("/\\") == std::string_view::npos;
  return true;
}

// Gives a command back unchanged and joins a path to the root. Parts that are "." are dropped but
// ".." is kept, so root "/p" with "./a/../run.sh" gives "/p/a/../run.sh". An absolute entry
// replaces the root, as the path operator does.
std::string resolve_hook_entry(const fs::path& root, std::string_view entry) {
  if (is_literal_command(entry)) return std::string(entry);
  fs::path joined = root / fs::path(entry);
  fs::path rebuilt;
  for (const fs::path& part : joined) {
    const auto& text = part.native();
    // A trailing slash shows up as an empty last part; appending it would put the slash back.
    if (text.empty() || text == ".") continue;
    rebuilt /= part;
  }
  // Happens when there were only "." or empty parts, as with an empty root and "./".
  if (rebuilt.empty()) return ".";
  return support::text::to_utf8_lossy(rebuilt.native());
}

// Adds to the caller's list instead of returning an error, so one bad entry does not hide the
// next. A path must lead to an existing regular file; a shell command is accepted without looking
// for its program.
void validate_command_entry(const fs::path& root, std::string_view entry, std::string_view kind,
                            std::vector<VE>& errors) {
  // Must come before the is_literal_command test, which answers true for blank text and would let
  // it through.
  if (blank(entry)) {
    errors.push_back(VE::empty_entry_field(std::string(kind), "command", std::nullopt));
    return;
  }
  if (is_literal_command(entry)) return;
  fs::path path = fs::path(entry).is_absolute() ? fs::path(entry) : root / fs::path(entry);
  std::error_code ec;
  // Follows links, so a link to a regular file passes and a dangling one counts as missing.
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    errors.push_back(VE::missing_path(std::string(kind), std::move(path)));
  } else if (!fs::is_regular_file(status)) {
    errors.push_back(VE::path_is_directory(std::string(kind), std::move(path)));
  }
}

// Entries are resolved against `root`, not against the folder of `manifest_path`. Reading,
// parsing, the contract check and the typed read each stop at the first stage that fails; the
// content checks after them run to the end. An unreadable file gives not_found, bad JSON or a
// wrong shape invalid_manifest, and bad contents manifest_validation.
std::expected<PluginManifest, PluginError> load_manifest_from_path(const fs::path& root,
                                                                   const fs::path& manifest_path) {
  auto bytes = file_io::read_bytes(manifest_path);
  if (!bytes) {
    return std::unexpected(PluginError::not_found(fmt::format("plugin manifest not found at {}: {}",
                                                              manifest_path.string(),
                                                              bytes.error().reason())));
  }
  // Checked before parsing, so bad bytes are reported like an unreadable file and not as a JSON
  // syntax error.
  if (!support::text::is_valid_utf8(*bytes)) {
    return std::unexpected(PluginError::not_found(
        fmt::format("plugin manifest not found at {}: {}", manifest_path.string(), file_io::invalid_utf8_text())));
  }
  auto value = json::parse(*bytes);
  if (!value) {
    return std::unexpected(PluginError::invalid_manifest(
        fmt::format("failed to parse plugin manifest at `{}`: {}", manifest_path.string(), value.error().text())));
  }

  // Comes before the typed read so that glob strings in `commands`, for example, get their own
  // message instead of a general shape error.
  if (auto contract = contract_check(*value); !contract.empty())
    return std::unexpected(PluginError::manifest_validation(std::move(contract)));

  auto raw = json::from_value<RawManifest>(*value);
  if (!raw) {
    return std::unexpected(PluginError::invalid_manifest(
        fmt::format("invalid plugin manifest at `{}`: {}", manifest_path.string(), raw.error())));
  }

  std::vector<VE> errors;
  if (blank(raw->name)) errors.push_back(VE::empty_field("name"));
  if (blank(raw->version)) errors.push_back(VE::empty_field("version"));
  if (blank(raw->description)) errors.push_back(VE::empty_field("description"));

  PluginManifest manifest;
  // Holds trimmed text, so "read" and " read " are duplicates. A value goes in before it is
  // recognised: an unknown one listed twice gives one invalid_permission and one
  // duplicate_permission.
  std::set<std::string> seen_permissions;
  for (const std::string& value_text : raw->permissions) {
    std::string permission = trimmed(value_text);
    if (permission.empty()) {
      errors.push_back(VE::empty_entry_field("permission", "value", std::nullopt));
      continue;
    }
    if (!seen_permissions.insert(permission).second) {
      errors.push_back(VE::duplicate_permission(permission));
    } else if (permission == "read") {
      manifest.permissions.push_back(PluginPermission::Read);
    } else if (permission == "write") {
      manifest.permissions.push_back(PluginPermission::Write);
    } else if (permission == "execute") {
      manifest.permissions.push_back(PluginPermission::Execute);
    } else {
      errors.push_back(VE::invalid_permission(permission));
    }
  }

  // Only checks the entries; the text is stored as written, and resolve_hook_entry does its own
  // joining to the root.
  for (const auto* list : {&raw->hooks.pre, &raw->hooks.post, &raw->hooks.failure})
    for (const std::string& entry : *list) validate_command_entry(root, entry, "hook", errors);
  for (const auto* list : {&raw->lifecycle.init, &raw->lifecycle.shutdown})
    for (const std::string& entry : *list) validate_command_entry(root, entry, "lifecycle command", errors);

  std::set<std::string> tool_names;
  for (RawTool& tool : raw->tools) {
    std::string name = trimmed(tool.name);
    if (name.empty()) {
      errors.push_back(VE::empty_entry_field("tool", "name", std::nullopt));
      // A tool without a name is skipped whole, since the errors below would have no name to give;
      // a repeated name is skipped in the same way.
      continue;
    }
    if (!tool_names.insert(name).second) {
      errors.push_back(VE::duplicate_entry("tool", name));
      continue;
    }
    if (blank(tool.description)) errors.push_back(VE::empty_entry_field("tool", "description", name));
    // Reported here because validate_command_entry knows only the kind of entry and would leave
    // out the tool's name.
    if (blank(tool.command)) {
      errors.push_back(VE::empty_entry_field("tool", "command", name));
    } else {
      validate_command_entry(root, tool.command, "tool", errors);
    }
    if (!tool.input_schema.is_object()) errors.push_back(VE::invalid_tool_input_schema(name));
    std::string permission = trimmed(tool.required_permission);
    if (auto parsed = tool_permission_from_label(permission)) {
      // A tool may be added even when an error was noted for it above; the check of `errors`
      // further down then discards the whole manifest.
      manifest.tools.push_back(PluginToolManifest{name, tool.description, api::types::JsonValue(tool.input_schema),
                                                  tool.command, tool.args, *parsed});
    } else {
      errors.push_back(VE::invalid_tool_required_permission(name, permission));
    }
  }

  // Separate from the tool names, so a tool and a command may share a name.
  std::set<std::string> command_names;
  for (const RawCommand& command : raw->commands) {
    std::string name = trimmed(command.name);
    if (name.empty()) {
      errors.push_back(VE::empty_entry_field("command", "name", std::nullopt));
      continue;
    }
    if (!command_names.insert(name).second) {
      errors.push_back(VE::duplicate_entry("command", name));
      continue;
    }
    if (blank(command.description)) errors.push_back(VE::empty_entry_field("command", "description", name));
    if (blank(command.command)) {
      errors.push_back(VE::empty_entry_field("command", "command", name));
    } else {
      validate_command_entry(root, command.command, "command", errors);
    }
    manifest.commands.push_back(PluginCommandManifest{command.name, command.description, command.command});
  }

  // The one gate for all content checks: a partly filled manifest never leaves this function. Past
  // this point nothing else reads `raw`, so its fields can be moved out.
  if (!errors.empty()) return std::unexpected(PluginError::manifest_validation(std::move(errors)));

  manifest.name = std::move(raw->name);
  manifest.version = std::move(raw->version);
  manifest.description = std::move(raw->description);
  manifest.default_enabled = raw->default_enabled;
  manifest.hooks = PluginHooks{std::move(raw->hooks.pre), std::move(raw->hooks.post), std::move(raw->hooks.failure)};
  manifest.lifecycle = PluginLifecycle{std::move(raw->lifecycle.init), std::move(raw->lifecycle.shutdown)};
  // Without an `interface` in the file the capability stays unset, not filled with empty values.
  if (raw->interface) {
    manifest.capabilities.interface = PluginInterface{std::move(raw->interface->display_name),
                                                      std::move(raw->interface->short_description),
                                                      std::move(raw->interface->keywords)};
  }
  manifest.capabilities.skills = std::move(raw->skills);
  manifest.capabilities.mcp_servers = std::move(raw->mcp_servers);
  manifest.capabilities.apps = std::move(raw->apps);
  return manifest;
}

}  // namespace plugins
