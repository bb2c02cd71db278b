/*
 * Reads and changes single settings in the JSON settings files. A table gives each known setting
 * its file scope, type and permitted values; run_config looks the name up there, loads that
 * scope's file, and either returns the nested value or converts the new one, puts it into the
 * document and writes the whole document back. Keys it does not touch are thus carried over from
 * the loaded file. The path and file helpers are shared with other callers, and those that write
 * or remove take the workspace that anchors the path.
 */
#include "tools/config_tool.h"

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/session/fs_backend.h"
#include "support/beneath.h"
#include "support/env_text.h"
#include "support/file_error.h"
#include "support/text.h"
#include "tools/dispatch.h"

namespace tools {

namespace {

enum class Kind { String, Boolean };

// The scope decides which file holds the setting. An empty options list accepts any text.
struct SettingSpec {
  std::string_view name;
  ConfigScope scope;
  Kind kind;
  std::vector<std::string_view> options;
};

// Names must match exactly, case included. A dot in a name means nesting in the file, as key_path
// splits it.
const std::vector<SettingSpec>& settings_table() {
  using enum ConfigScope;
  static const std::vector<SettingSpec> table = {
      {"theme", User, Kind::String, {}},
      {"editorMode", User, Kind::String, {"default", "vim", "emacs"}},
      {"verbose", User, Kind::Boolean, {}},
      {"preferredNotifChannel", User, Kind::String, {}},
      {"autoCompactEnabled", User, Kind::Boolean, {}},
      {"autoMemoryEnabled", Local, Kind::Boolean, {}},
      {"autoDreamEnabled", Local, Kind::Boolean, {}},
      {"fileCheckpointingEnabled", User, Kind::Boolean, {}},
      {"showTurnDuration", User, Kind::Boolean, {}},
      {"terminalProgressBarEnabled", User, Kind::Boolean, {}},
      {"todoFeatureEnabled", User, Kind::Boolean, {}},
      {"model", Local, Kind::String, {}},
      {"alwaysThinkingEnabled", Local, Kind::Boolean, {}},
      {"permissions.defaultMode", Local, Kind::String, {"default", "plan", "acceptEdits", "dontAsk", "auto"}},
      {"language", Local, Kind::String, {}},
      {"teammateMode", User, Kind::String, {"tmux", "in-process", "auto"}},
  };
  return table;
}

// Splits at each dot: "permissions.defaultMode" gives {"permissions", "defaultMode"}. The result
// has at least one key, which set_nested_value relies on.
KeyPath key_path(std::string_view name) {
  KeyPath out;
  while (true) {
    std::size_t dot = name.find('.');
    out.emplace_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    name.remove_prefix(dot + 1);
  }
}

using Value = std::variant<std::string, bool, double>;

// Turns the given value into the JSON type the setting is stored as, or explains why it does not
// fit.
std::expected<nlohmann::json, std::string> convert(const SettingSpec& spec, const Value& value) {
  if (spec.kind == Kind::Boolean) {
    // A boolean setting takes a real boolean or its text in any ASCII case, so " TRUE " is stored
    // as true; a number is refused.
    if (const bool* b = std::get_if<bool>(&value)) return *b;
    if (const auto* s = std::get_if<std::string>(&value)) {
      const std::string lowered = support::text::to_ascii_lower(support::text::trim_unicode_ws(*s));
      if (lowered == "true") return true;
      if (lowered == "false") return false;
    }
    return std::unexpected(std::string("setting requires true or false"));
  }
  // A number is refused: the settings loader takes these keys as texts only,
  // and a file it cannot load would stop the next start.
  if (std::holds_alternative<double>(value)) return std::unexpected(std::string("setting requires a string value"));
  // Numbers have returned above, so a value that is not a bool must be a string here. A bool
  // becomes text and must still pass the options: true is stored as "true" for theme but refused
  // for editorMode.
  const std::string text =
      std::holds_alternative<bool>(value) ? (std::get<bool>(value) ? "true" : "false") : std::get<std::string>(value);
  nlohmann::json converted = text;
  if (spec.options.empty()) return converted;
  for (std::string_view option : spec.options)
    if (option == text) return converted;
  return std::unexpected(fmt::format("Invalid value \"{}\". Options: {}", text, fmt::join(spec.options, ", ")));
}

// Absent parts are written as null and not left out, so each result has the same keys in the same
// order.
nlohmann::ordered_json config_output(bool success, std::optional<std::string> operation,
                                     std::optional<std::string> setting, nlohmann::json value, nlohmann::json previous,
                                     nlohmann::json next, std::optional<std::string> error) {
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
  nlohmann::ordered_json out;
  out["success"] = success;
  out["operation"] = text_or_null(operation);
  out["setting"] = text_or_null(setting);
  out["value"] = nlohmann::ordered_json(value);
  out["previousValue"] = nlohmann::ordered_json(previous);
  out["newValue"] = nlohmann::ordered_json(next);
  out["error"] = text_or_null(error);
  return out;
}

// Removes the key at the end of the path, then, on the way back up, each parent the removal left
// empty. Taking permissions.defaultMode out of {"permissions":{"defaultMode":"plan"}} leaves {};
// with a second key inside, permissions stays. When nothing was removed, no parent is touched,
// even an empty one.
bool remove_at(nlohmann::json& object, const KeyPath& path, std::size_t at) {
  if (!object.is_object()) return false;
  auto it = object.find(path[at]);
  if (it == object.end()) return false;
  if (at + 1 == path.size()) {
    object.erase(it);
    return true;
  }
  if (!it->is_object()) return false;
  const bool removed = remove_at(*it, path, at + 1);
  if (removed && it->empty()) object.erase(it);
  return removed;
}

}  // namespace

// Gives nothing for a name the table does not hold.
std::optional<ConfigScope> config_setting_scope(std::string_view setting) {
  const std::string_view name = support::text::trim_unicode_ws(setting);
  for (const SettingSpec& s : settings_table())
    if (s.name == name) return s.scope;
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> config_file_for_scope(ConfigScope scope,
                                                                      const std::filesystem::path& workspace) {
  if (scope == ConfigScope::Local) return workspace / ".orvane" / "velloq" / "settings.local.json";
  // This variable names the configuration directory itself, so only the file name is added; under
  // a home directory the two subdirectories are added as well.
  if (auto home = support::env_text("VELLOQ_CONFIG_HOME")) return std::filesystem::path(*home) / "settings.json";
  for (const char* name : {"HOME", "USERPROFILE"})
    if (auto home = support::env_text(name))
      return std::filesystem::path(*home) / ".orvane" / "velloq" / "settings.json";
  return std::unexpected(std::string(
      "HOME is not set (on Windows, set USERPROFILE or HOME, or use VELLOQ_CONFIG_HOME to point directly at the "
      "config directory)"));
}

// Undoes the three components config_file_for_scope appends for the local scope, so the two must
// change together.
std::filesystem::path workspace_of_local_settings(const std::filesystem::path& local_settings) {
  // <workspace>/.orvane/velloq/settings.local.json
  return local_settings.parent_path().parent_path().parent_path();
}

std::expected<nlohmann::json, std::string> read_json_object(const std::filesystem::path& path) {
  const runtime::fs_backend::StdFsBackend fs;
  auto text = runtime::fs_backend::read_small_text(fs, path.string());
  if (!text) {
    // A file that does not exist yet, like a blank one below, reads as an empty object, so a first
    // set can create it. Other read errors are returned, which keeps run_config from replacing a
    // file it could not read.
    if (text.error() == std::errc::no_such_file_or_directory) return nlohmann::json::object();
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  }
  if (support::text::trim_unicode_ws(*text).empty()) return nlohmann::json::object();
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected(std::string("config file must contain a JSON object"));
  return std::move(*parsed);
}

namespace {

// A refusal because of a link gets its own text; other errors are worded as a failed file
// operation.
std::string write_error(std::error_code ec, const std::filesystem::path& path, const char* operation = "write") {
  return support::beneath::link_refusal(ec, path.string())
      .value_or(support::FileError::os(operation, path, ec).message());
}

}  // namespace

// The write goes through the anchor computed from path and workspace, not through the path itself;
// the path serves only for the error text from there on.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view text,
                                                       const std::filesystem::path& workspace) {
  auto at = support::beneath::anchor_for(path, workspace);
  if (!at) return std::unexpected(write_error(at.error(), path));
  if (auto written = support::beneath::write_file_at(*at, text); !written)
    return std::unexpected(write_error(written.error(), path));
  return {};
}

std::expected<void, std::string> remove_file_beneath(const std::filesystem::path& path,
                                                     const std::filesystem::path& workspace) {
  auto at = support::beneath::anchor_for(path, workspace);
  if (!at) return std::unexpected(write_error(at.error(), path));
  if (auto removed = support::beneath::remove_file_at(*at); !removed)
    return std::unexpected(write_error(removed.error(), path, "remove"));
  return {};
}

std::expected<void, std::string> write_json_object(const std::filesystem::path& path, const nlohmann::json& object,
                                                   const std::filesystem::path& workspace) {
  // The text is complete before the file is touched, so a document that cannot be serialized
  // leaves the file as it was.
  auto text = to_pretty_json(object);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_file_contents(path, *text, workspace);
}

// Returns a copy. A key stored as null gives a JSON null, while a missing key or a parent that is
// not an object gives nothing.
std::optional<nlohmann::json> get_nested_value(const nlohmann::json& object, const KeyPath& path) {
  const nlohmann::json* at = &object;
  for (const std::string& key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return *at;
}

// The path must not be empty, since its last key is taken unconditionally. Missing parents are
// created.
void set_nested_value(nlohmann::json& object, const KeyPath& path, nlohmann::json value) {
  nlohmann::json* at = &object;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    nlohmann::json& next = (*at)[path[i]];
    // A parent of another type is replaced: setting permissions.defaultMode to "plan" in
    // {"permissions":3} gives {"permissions":{"defaultMode":"plan"}}, and the 3 is lost.
    if (!next.is_object()) next = nlohmann::json::object();
    at = &next;
  }
  (*at)[path.back()] = std::move(value);
}

void remove_nested_value(nlohmann::json& object, const KeyPath& path) {
  // remove_at reads the first key without a check, so an empty path must stop here.
  if (!path.empty()) remove_at(object, path, 0);
}

ToolResult run_config(const std::filesystem::path& workspace, ConfigInput input) {
  const std::string setting(support::text::trim_unicode_ws(input.setting));
  if (setting.empty()) return std::unexpected(std::string("setting must not be empty"));
  const SettingSpec* spec = nullptr;
  for (const SettingSpec& s : settings_table())
    if (s.name == setting) spec = &s;
  // An unknown name is an ordinary result with success false, whereas a bad value or a file
  // failure is returned as the tool's error.
  if (spec == nullptr)
    return to_pretty_json(
        config_output(false, {}, {}, nullptr, nullptr, nullptr, fmt::format("Unknown setting: \"{}\"", setting)));

  auto file = config_file_for_scope(spec->scope, workspace);
  if (!file) return std::unexpected(std::move(file.error()));
  auto document = read_json_object(*file);
  if (!document) return std::unexpected(std::move(document.error()));
  const KeyPath path = key_path(setting);
  if (!input.value) {
    // Only the file of the setting's own scope is consulted, and a setting absent from it is shown
    // as null.
    return to_pretty_json(
        config_output(true, "get", setting, get_nested_value(*document, path).value_or(nullptr), nullptr, nullptr, {}));
  }
  auto converted = convert(*spec, *input.value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // Must be read before the document is changed, or it would report the new value as the previous
  // one.
  nlohmann::json previous = get_nested_value(*document, path).value_or(nullptr);
  set_nested_value(*document, path, *converted);
  // Local settings are anchored at their workspace; for user settings the path stays empty, which
  // also selects the plain write below.
  const auto confine = spec->scope == ConfigScope::Local ? workspace_of_local_settings(*file) : std::filesystem::path();
  auto write = [&] { return write_json_object(*file, *document, confine); };
  // The local write is handed to the configuration loader as a callback, so the loader can do its
  // trust handling around it. The callback refers to locals of this function and must not outlive
  // the call.
  if (auto written = confine.empty() ? write() : runtime::config::ConfigLoader::default_for(confine).write_keeping_trust(write); !written)
    return std::unexpected(std::move(written.error()));
  return to_pretty_json(config_output(true, "set", setting, *converted, std::move(previous), *converted, {}));
}

}  // namespace tools
