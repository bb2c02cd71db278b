/*
 * Turns a working directory and a config home into one settings object by reading layered JSON
 * files, with the user's files first and the workspace's files after them, so that a later file
 * overrides an earlier one. read_layers does the file reading, the validation and the trust
 * decision. load_with then filters what the workspace's files may contribute, merges the rest and
 * reads the typed features from the result, and load adds once-per-process warnings on standard
 * error. The mode and trust queries stop after read_layers, so they answer from the same reading
 * of the files as a full load. No settings are kept between calls; the one lasting piece of state
 * is the set of warning lines already shown.
 */
#include "runtime/config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include "runtime/config/config_validate.h"
#include "runtime/config/settings_file.h"
#include "runtime/session/fs_backend.h"
#include "support/start_directory.h"

namespace runtime::config {

using runtime::json::JsonValue;

// An unset variable gives nothing, while one set to the empty string gives an empty string, and
// default_config_home_with depends on that difference. The name is copied because getenv needs a
// terminated string, which a string_view does not promise.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The first variable that is set wins, even when its value is empty. With HOME=/home/u and no
// VELLOQ_CONFIG_HOME the result is /home/u/.orvane/velloq; with HOME set but empty it is the
// relative .orvane/velloq, and USERPROFILE is not consulted.
std::filesystem::path default_config_home_with(const EnvLookup& env) {
  if (auto home = env("VELLOQ_CONFIG_HOME")) return std::filesystem::path(*home);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".orvane" / "velloq";
  if (auto home = env("USERPROFILE")) return std::filesystem::path(*home) / ".orvane" / "velloq";
  return std::filesystem::path(".orvane") / "velloq";
}

std::filesystem::path default_config_home() { return default_config_home_with(process_env); }

// Recurses only where both sides hold an object. Merging {"a":{"y":3},"b":[9]} into
// {"a":{"x":1,"y":2},"b":[1,2]} gives {"a":{"x":1,"y":3},"b":[9]}: arrays are replaced whole, not
// joined.
void deep_merge_objects(JsonValue::Object& target, const JsonValue::Object& source) {
  for (const auto& [key, value] : source) {
    auto it = target.find(key);
    if (it != target.end() && it->second.as_object() != nullptr && value.as_object() != nullptr) {
      deep_merge_objects(*it->second.as_object(), *value.as_object());
    } else {
      target.insert_or_assign(key, value);
    }
  }
}

RuntimeConfig::RuntimeConfig(JsonValue::Object merged, std::vector<ConfigEntry> loaded_entries,
                             RuntimeFeatureConfig feature_config, WorkspaceTrustState trust,
                             McpServerMap withheld_mcp_servers)
    : merged_(std::move(merged)),
      loaded_entries_(std::move(loaded_entries)),
      feature_config_(std::move(feature_config)),
      trust_(std::move(trust)),
      withheld_mcp_servers_(std::move(withheld_mcp_servers)) {}

// The pointer leads into this object's own map, so it must not outlive the RuntimeConfig it came
// from.
const JsonValue* RuntimeConfig::get(std::string_view key) const {
  auto it = merged_.find(key);
  return it == merged_.end() ? nullptr : &it->second;
}

JsonValue RuntimeConfig::as_json() const { return JsonValue(merged_); }

ConfigLoader::ConfigLoader(std::filesystem::path cwd, std::filesystem::path config_home)
    : cwd_(std::move(cwd)), config_home_(std::move(config_home)) {}

// The project's files are read at its root, wherever in it velq started.
ConfigLoader ConfigLoader::default_for(std::filesystem::path cwd) {
  return ConfigLoader(support::project_root_of(cwd), default_config_home());
}

ConfigLoader ConfigLoader::default_for_with(std::filesystem::path cwd, const EnvLookup& env) {
  return ConfigLoader(support::project_root_of(cwd), default_config_home_with(env));
}

// The order is the precedence: callers merge front to back, so settings.local.json has the last
// word. Moving an entry changes which file wins.
std::vector<ConfigEntry> ConfigLoader::discover() const {
  const std::filesystem::path project = cwd_ / ".orvane" / "velloq";
  return {
      {ConfigSource::User, config_home_ / "velq.json"},
      {ConfigSource::User, config_home_ / "settings.json"},
      {ConfigSource::Project, cwd_ / ".velq.json"},
      {ConfigSource::Project, project / "settings.json"},
      {ConfigSource::Local, project / "settings.local.json"},
  };
}

// load_with writes into a buffer first so that its output can be split into lines and each
// compared with those already shown. A failed load still passes on whatever warnings it wrote
// before failing.
std::expected<RuntimeConfig, ConfigError> ConfigLoader::load() const {
  std::ostringstream warnings;
  auto loaded = load_with(warnings);
  // One run loads the settings many times (runtime, reports, section
  // readers); each warning line reaches standard error once per process.
  static std::mutex mutex;
  // Shared by every loader in the process and guarded by the mutex, which also keeps the lines of
  // two concurrent loads from mixing on standard error.
  static std::set<std::string, std::less<>> shown;
  std::istringstream lines(warnings.str());
  std::lock_guard lock(mutex);
  for (std::string line; std::getline(lines, line);) {
    if (shown.insert(line).second) std::cerr << line << '\n';
  }
  return loaded;
}

// What read_layers hands to its callers: the files still separate, so that load_with can treat
// each by its source, next to the decisions that need a view across all of them.
struct ConfigLoader::Layers {
  struct File {
    ConfigEntry entry;
    // For project and local files "trustedRoots" is already gone from here; every other key is as
    // it was read.
    JsonValue::Object object;
  };
  std::vector<File> files;  // the files that exist, in precedence order
  McpServerMap mcp_servers;  // of the workspace's .mcp.json
  WorkspaceTrustState trust;
  // The workspace's files give a wider mode than the user's, which never
  // applies.
  std::optional<WidenedMode> widened;
  // The workspace files that name a permission mode, kept so the warning about an ignored mode can
  // list them.
  std::vector<std::filesystem::path> mode_files;
  // The mode of the user's own files, when they name one.
  std::optional<runtime::permissions::PermissionMode> user_mode;
};

namespace {

using LoadedFile = ConfigLoader::Layers::File;

// The workspace's .mcp.json, when it reads: its servers and its text.
struct McpFile {
  McpServerMap servers;
  std::string text;
};

// Nothing comes back for a missing or broken file. When the servers load but the second read, for
// the text, fails, the servers are kept with an empty text.
std::optional<McpFile> read_mcp_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto servers = load_plugin_mcp_servers(path);
  if (!servers) return std::nullopt;  // a broken file is skipped without a word
  auto text = read_text_file(path);
  return McpFile{std::move(*servers), text && *text ? std::move(**text) : std::string()};
}

// The last user file holding an array decides alone: ["/a"] in velq.json and ["/b"] in
// settings.json give ["/b"], and an empty array there gives no roots. A value that is not an array
// leaves the earlier list standing, and elements that are not strings are skipped.
std::vector<std::string> user_trusted_roots(const std::vector<LoadedFile>& files) {
  std::vector<std::string> roots;
  for (const LoadedFile& file : files) {
    if (file.entry.source != ConfigSource::User) continue;
    auto it = file.object.find("trustedRoots");
    if (it == file.object.end() || it->second.as_array() == nullptr) continue;
    // A later user file replaces the list, as the merge does.
    roots.clear();
    for (const JsonValue& root : *it->second.as_array())
      if (const std::string* text = root.as_string()) roots.push_back(*text);
  }
  return roots;
}

}  // namespace

// The first unreadable or invalid file ends the whole read, so callers get either every layer or
// an error. Pass null for `warnings` to drop the validation warnings.
std::expected<ConfigLoader::Layers, ConfigError> ConfigLoader::read_layers(
    std::vector<config_validate::ConfigDiagnostic>* warnings) const {
  Layers layers;
  // The modes of the user's files and of all files, merged as the load
  // merges them: a workspace mode no wider than the user's only narrows.
  JsonValue::Object user_merged;
  JsonValue::Object all_merged;
  std::vector<std::filesystem::path> mode_files;
  for (const ConfigEntry& entry : discover()) {
    if (auto message = config_validate::check_unsupported_format(entry.path)) {
      return std::unexpected(ConfigError::parse(std::move(*message)));
    }
    auto file = read_settings_file(entry.path);
    // There are three outcomes: an error stops the read, an empty optional means there is no such
    // file and it is skipped, and otherwise the file goes on to validation.
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) continue;
    config_validate::ValidationResult result =
        config_validate::validate_config_file((*file)->object, (*file)->text, entry.path);
    if (!result.errors.empty()) {
      return std::unexpected(ConfigError::parse(result.errors.front().display()));
    }
    if (warnings != nullptr) std::move(result.warnings.begin(), result.warnings.end(), std::back_inserter(*warnings));
    if (entry.source != ConfigSource::User) {
      collect_settings_grants(entry.path, (*file)->object, layers.trust.grants);
      // Only the user's own settings say which workspaces are trusted.
      (*file)->object.erase("trustedRoots");
      if (names_permission_mode((*file)->object)) mode_files.push_back(entry.path);
    } else {
      deep_merge_objects(user_merged, (*file)->object);
    }
    deep_merge_objects(all_merged, (*file)->object);
    // The object is moved away here, so this has to stay after the merges and the grant collection
    // above, which still read it.
    layers.files.push_back({entry, std::move((*file)->object)});
  }
  const std::filesystem::path mcp_json = cwd_ / ".mcp.json";
  if (auto mcp = read_mcp_file(mcp_json)) {
    std::vector<std::string> names;
    // The names are copied out first because the server map itself is moved into the layers just
    // below.
    for (const auto& [name, _] : mcp->servers) names.push_back(name);
    collect_mcp_file_grants(mcp_json, mcp->text, names, layers.trust.grants);
    layers.mcp_servers = std::move(mcp->servers);
  }
  // Needs both merges complete, since a later file can replace the mode an earlier one named.
  layers.widened = widened_mode(user_merged, all_merged, mode_files);
  if (auto label = mode_label(user_merged)) layers.user_mode = parse_permission_mode_label(*label);
  layers.mode_files = std::move(mode_files);
  const WorkspaceTrust trust(cwd_, config_home_);
  // Must be set before decide, which takes these grants as its input.
  layers.trust.grants.changed_by_commands = trust.changed_by_commands();
  layers.trust.decision = trust.decide(user_trusted_roots(layers.files), layers.trust.grants);
  return layers;
}

std::expected<std::optional<runtime::permissions::PermissionMode>, ConfigError> ConfigLoader::user_permission_mode()
    const {
  auto layers = read_layers(nullptr);
  if (!layers) return std::unexpected(std::move(layers.error()));
  return layers->user_mode;
}

std::expected<WorkspaceTrustState, ConfigError> ConfigLoader::workspace_trust() const {
  auto layers = read_layers(nullptr);
  if (!layers) return std::unexpected(std::move(layers.error()));
  return std::move(layers->trust);
}

// The state before the write has to be read first, since afterwards the old decision can no longer
// be worked out from the files. When that reading fails the write still runs and its own result is
// returned, but no answer is stored.
std::expected<void, std::string> ConfigLoader::write_keeping_trust(
    const std::function<std::expected<void, std::string>()>& write) const {
  auto before = workspace_trust();
  auto written = write();
  if (!written || !before) return written;
  const TrustSource source = before->decision.source;
  if (source != TrustSource::StoredAnswer && source != TrustSource::NothingGranted) return written;
  auto after = workspace_trust();
  // If the workspace is still trusted after the write, the existing decision covers it and there
  // is nothing to store.
  if (!after || !after->withheld()) return written;
  (void)WorkspaceTrust(cwd_, config_home_).remember(after->grants);
  return written;
}

namespace {

// Plugin locations and enablement come from the user's own settings only:
// a repository's project or local files may turn a plugin off, never on, and
// never name where plugins are installed, so a cloned repository cannot run
// or delete anything through them.
void strip_repository_plugin_settings(JsonValue::Object& object, const std::filesystem::path& path,
                                      std::vector<std::string>& notices) {
  // Handles both spellings of an entry: "p": true and "p": {"enabled": true} are removed with a
  // notice, while false, {"enabled": false} and an object without "enabled" stay. An object entry
  // is dropped whole, its other keys included.
  auto strip_enabling = [&](JsonValue::Object& map) {
    for (auto it = map.begin(); it != map.end();) {
      const JsonValue& value = it->second;
      bool enables = value.as_bool() != nullptr && *value.as_bool();
      if (const auto* entry = value.as_object()) {
        auto enabled = entry->find("enabled");
        enables = enabled != entry->end() && enabled->second.as_bool() != nullptr && *enabled->second.as_bool();
      }
      if (!enables) {
        ++it;
        continue;
      }
      notices.push_back(fmt::format("ignoring the enabled state of {} from {}: plugins are enabled in user settings only",
                                    it->first, path.string()));
      // erase returns the following entry, so the loop advances only on the branch that keeps one.
      // The notice above is built first because it reads the key being erased.
      it = map.erase(it);
    }
  };
  if (auto it = object.find("enabledPlugins"); it != object.end())
    if (auto* map = it->second.as_object()) strip_enabling(*map);
  auto plugins = object.find("plugins");
  if (plugins == object.end()) return;
  auto* section = plugins->second.as_object();
  if (section == nullptr) return;
  for (std::string_view key : {"installRoot", "registryPath", "bundledRoot", "externalDirectories"}) {
    auto found = section->find(key);
    if (found == section->end()) continue;
    notices.push_back(fmt::format("ignoring plugins.{} from {}: plugin locations are read from user settings only", key,
                                  path.string()));
    section->erase(found);
  }
  if (auto it = section->find("enabled"); it != section->end())
    if (auto* map = it->second.as_object()) strip_enabling(*map);
}

}  // namespace

// Works through the files in precedence order and builds two merges side by side: `merged`, which
// the result exposes, and `plugin_merged`, from which the plugin section is taken when a workspace
// file tried to enable or locate plugins.
std::expected<RuntimeConfig, ConfigError> ConfigLoader::load_with(std::ostream& warnings) const {
  std::vector<config_validate::ConfigDiagnostic> collected;
  auto layers = read_layers(&collected);
  if (!layers) return std::unexpected(std::move(layers.error()));
  const bool trusted = layers->trust.decision.trusted();

  JsonValue::Object merged;
  McpServerMap servers;
  McpServerMap withheld_servers;
  std::vector<ConfigEntry> loaded;
  std::vector<std::string> plugin_notices;
  JsonValue::Object plugin_merged;
  for (LoadedFile& file : layers->files) {
    // User files are never withheld, whatever the trust decision says.
    const bool withheld = !trusted && file.entry.source != ConfigSource::User;
    // A broken server entry fails the load whether or not it would apply.
    if (auto mcp = merge_mcp_servers(withheld ? withheld_servers : servers, file.entry.source, file.object,
                                     file.entry.path);
        !mcp) {
      return std::unexpected(std::move(mcp.error()));
    }
    if (withheld) strip_settings_grants(file.object);
    // A workspace may narrow the user's mode, never widen it.
    if (layers->widened && file.entry.source != ConfigSource::User) strip_permission_mode(file.object);
    // The merged settings show the files as they are; only the plugin
    // manager's view leaves the repository's plugin grants out.
    if (file.entry.source != ConfigSource::User) {
      // A copy is stripped because file.object still goes into `merged` unchanged a few lines on.
      JsonValue::Object stripped = file.object;
      strip_repository_plugin_settings(stripped, file.entry.path, plugin_notices);
      deep_merge_objects(plugin_merged, stripped);
    } else {
      deep_merge_objects(plugin_merged, file.object);
    }
    deep_merge_objects(merged, file.object);
    loaded.push_back(file.entry);
  }

  // .mcp.json only fills in names the settings files leave free.
  McpServerMap& mcp_json_target = trusted ? servers : withheld_servers;
  for (auto& [name, scoped] : layers->mcp_servers) {
    // Names are compared only within the chosen map. In an untrusted workspace a .mcp.json server
    // may therefore share its name with an applied user server and still be listed as withheld.
    if (mcp_json_target.contains(name)) continue;
    scoped.scope = ConfigSource::Project;
    mcp_json_target.emplace(name, std::move(scoped));
  }

  // Nothing is written until every file has been merged, so an error returned above leaves the
  // stream untouched, while one from reading the features below comes after the warnings.
  for (const auto& warning : collected) warnings << "warning: " << warning.display() << '\n';
  for (const auto& notice : plugin_notices) warnings << "warning: " << notice << '\n';
  if (layers->widened) {
    std::vector<std::string> files;
    for (const auto& file : layers->mode_files) files.push_back(file.string());
    warnings << fmt::format(
        "warning: ignoring permission mode {} from {}: a project's settings may narrow the mode, never widen it past "
        "the user's {}\n",
        layers->widened->label, fmt::join(files, ", "), layers->widened->users);
  }

  auto feature = read_feature_config(merged, std::move(servers));
  if (!feature) return std::unexpected(std::move(feature.error()));
  // Without notices nothing was stripped, so both merges hold the same plugin settings and the
  // second read is skipped. With the user's {"p": false} and a project's {"p": true} under
  // enabledPlugins, `merged` says true but `plugin_merged` keeps false, and the latter supplies
  // the plugin section.
  if (!plugin_notices.empty()) {
    // The server map is left empty because only the plugin section of this second result is used.
    auto user_plugins = read_feature_config(plugin_merged, {});
    if (!user_plugins) return std::unexpected(std::move(user_plugins.error()));
    feature->plugins = std::move(user_plugins->plugins);
  }
  return RuntimeConfig(std::move(merged), std::move(loaded), std::move(*feature), std::move(layers->trust),
                       std::move(withheld_servers));
}

std::expected<VelloqConfig, ConfigError> ConfigLoader::load_velloq_config() const {
  runtime::fs_backend::StdFsBackend fs;
  return load_velloq_config_with(fs);
}

std::expected<VelloqConfig, ConfigError> ConfigLoader::load_velloq_config_with(
    const runtime::fs_backend::FsBackend& fs) const {
  return load_velloq_config_at_with(config_home_.string(), fs);
}

// An entry counts as loaded when its path equals a loaded one exactly as written; the source is
// not compared and nothing is looked up on disk.
JsonValue config_entry_report(const ConfigEntry& entry, const std::vector<ConfigEntry>& loaded) {
  bool is_loaded = false;
  for (const ConfigEntry& other : loaded) {
    if (other.path == entry.path) is_loaded = true;
  }
  JsonValue::Object row;
  row.emplace("path", JsonValue(entry.path.string()));
  row.emplace("source", JsonValue(std::string(report_label(entry.source))));
  row.emplace("loaded", JsonValue(is_loaded));
  return JsonValue(std::move(row));
}

}  // namespace runtime::config
