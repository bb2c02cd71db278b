/*
 * Gathers plugins that are built in, installed or found in configured external directories, and
 * reports them with their enabled state next to the failures to load. Bundled plugins are first
 * mirrored into the install root by sync_bundled_plugins; discovery then reads the registry file
 * this updates, so the sync has to run first. The registry is read and written back as a whole.
 * The report methods differ in the places they cover and in whether an error ends them or becomes
 * a warning.
 */
#include "plugins/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "plugins/file_io.h"
#include "support/os_error.h"
#include "support/text.h"

#ifndef VELQ_PLUGINS_BUNDLED_DIR
#define VELQ_PLUGINS_BUNDLED_DIR "bundled"
#endif

namespace plugins {

namespace fs = std::filesystem;

namespace {

using file_io::io_error;

// Holds a record as it stands in the file, before its words and paths become typed values. The
// kind is optional because a record without one is accepted and read as external.
struct RawRecord {
  std::optional<std::string> kind;
  std::string id, name, version, description, install_path;
  PluginInstallSource source;
  std::uint64_t installed_at = 0, updated_at = 0;
  static const json::Table<RawRecord>& json_table();
};

// The tag is checked first since it decides which member must be present: local_path needs path,
// git_url needs url. Other members are ignored, so a git_url source that also has a path is still
// accepted.
std::expected<PluginInstallSource, std::string> read_source(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "internally tagged enum PluginInstallSource"));
  auto type = value.find("type");
  if (type == value.end()) return std::unexpected("missing field `type`");
  if (!type->is_string()) return std::unexpected(json::invalid_type(*type, "a string"));
  static constexpr std::string_view names[] = {"local_path", "git_url"};
  const std::string& tag = type->get_ref<const std::string&>();
  const char* member = tag == "local_path" ? "path" : tag == "git_url" ? "url" : nullptr;
  if (member == nullptr) return std::unexpected(json::unknown_variant(tag, names));
  auto data = value.find(member);
  if (data == value.end()) return std::unexpected(fmt::format("missing field `{}`", member));
  if (!data->is_string()) return std::unexpected(json::invalid_type(*data, "a string"));
  if (tag == "local_path") return LocalPathSource{fs::path(data->get<std::string>())};
  return GitUrlSource{data->get<std::string>()};
}

// The table is built on the first call and shared afterwards. Its names have to match the keys
// render_installed_registry writes, or a stored file could not be read back.
const json::Table<RawRecord>& RawRecord::json_table() {
  static const json::Table<RawRecord> table{
      "InstalledPluginRecord",
      json::field("kind", &RawRecord::kind, json::text),
      json::field("id", &RawRecord::id, json::text),
      json::field("name", &RawRecord::name, json::text),
      json::field("version", &RawRecord::version, json::text),
      json::field("description", &RawRecord::description, json::text),
      json::field("install_path", &RawRecord::install_path, json::text),
      json::field("source", &RawRecord::source, json::converted(&read_source)),
      json::field("installed_at_unix_ms", &RawRecord::installed_at, json::u64),
      json::field("updated_at_unix_ms", &RawRecord::updated_at, json::u64)};
  return table;
}

}  // namespace

// Blank text and an object without `plugins` both give an empty registry. Records are all or
// nothing: the first bad one ends the parse, so a caller cannot store back a registry that
// silently lost some.
std::expected<InstalledPluginRegistry, PluginError> parse_installed_registry(std::string_view text) {
  InstalledPluginRegistry registry;
  if (support::text::trim_unicode_ws(text).empty()) return registry;
  auto value = json::parse(text);
  if (!value) return std::unexpected(PluginError::json(value.error().text()));
  if (!value->is_object())
    return std::unexpected(PluginError::json(json::invalid_type(*value, "struct InstalledPluginRegistry")));
  auto plugins = value->find("plugins");
  if (plugins == value->end()) return registry;
  if (!plugins->is_object()) return std::unexpected(PluginError::json(json::invalid_type(*plugins, "a map")));
  for (const auto& [key, entry] : plugins->items()) {
    auto raw = json::from_value<RawRecord>(entry);
    if (!raw) return std::unexpected(PluginError::json(fmt::format("plugins.{}: {}", key, raw.error())));
    PluginKind kind = PluginKind::External;
    if (raw->kind) {
      auto parsed = kind_from_word(*raw->kind);
      if (!parsed) {
        static constexpr std::string_view names[] = {"builtin", "bundled", "external"};
        return std::unexpected(
            PluginError::json(fmt::format("plugins.{}: {}", key, json::unknown_variant(*raw->kind, names))));
      }
      kind = *parsed;
    }
    // The map key comes from the object key, not from the record's own id; the two are not
    // compared.
    registry.plugins.emplace(key, InstalledPluginRecord{kind, raw->id, raw->name, raw->version, raw->description,
                                                        fs::path(raw->install_path), raw->source, raw->installed_at,
                                                        raw->updated_at});
  }
  return registry;
}

std::expected<std::string, PluginError> render_installed_registry(const InstalledPluginRegistry& registry) {
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  for (const auto& [id, record] : registry.plugins) {
    const std::string& path = record.install_path.native();
    // Invalid UTF-8 has to be refused here: the dump would replace the bytes with U+FFFD, and the
    // path read back later would name another file.
    if (!support::text::is_valid_utf8(path)) return std::unexpected(PluginError::json("path contains invalid UTF-8 characters"));
    nlohmann::ordered_json source = nlohmann::ordered_json::object();
    if (const auto* local = std::get_if<LocalPathSource>(&record.source)) {
      if (!support::text::is_valid_utf8(local->path.native()))
        return std::unexpected(PluginError::json("path contains invalid UTF-8 characters"));
      source["type"] = "local_path";
      source["path"] = local->path.native();
    } else {
      source["type"] = "git_url";
      source["url"] = std::get<GitUrlSource>(record.source).url;
    }
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["kind"] = std::string(kind_word(record.kind));
    entry["id"] = record.id;
    entry["name"] = record.name;
    entry["version"] = record.version;
    entry["description"] = record.description;
    entry["install_path"] = path;
    entry["source"] = std::move(source);
    entry["installed_at_unix_ms"] = record.installed_at_unix_ms;
    entry["updated_at_unix_ms"] = record.updated_at_unix_ms;
    plugins[id] = std::move(entry);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["plugins"] = std::move(plugins);
  return json::dump(root, json::Layout::pretty);
}

// Makes an id usable as one directory name: example@bundled becomes example-bundled. Replacing the
// separators keeps a name that contains a slash from creating a nested directory under the install
// root.
std::string sanitize_plugin_id(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '/' || c == ':' || c == '@' || c == '\\') c = '-';
  return out;
}

// Copies depth first and stops at the first failure, leaving what was copied so far in place.
// Files in `target` with no counterpart in `source` stay there, so an exact copy needs a cleared
// target.
std::expected<void, PluginError> copy_dir_all(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(io_error("create directory", target, ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(io_error("list", source, ec));
  // A failed increment sets ec and makes the iterator equal to end, so the loop ends normally; the
  // check after it tells that case from a finished listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path to = target / entry.path().filename();
    // Does not follow links, so a linked directory is not entered and a cycle of links cannot
    // recurse.
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(io_error("read", entry.path(), ec));
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_all(entry.path(), to); !copied) return copied;
      continue;
    }
    // A link is copied as the contents of what it names, but only a regular
    // file's (a link to a directory fails in the copy below): a link to a
    // device or a FIFO would be read without end.
    if (fs::is_symlink(status)) {
      const auto named = fs::status(entry.path(), ec);
      if (ec) return std::unexpected(io_error("read", entry.path(), ec));
      if (!fs::is_directory(named)) status = named;
    }
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) {
      support::FileError special;
      special.kind = support::FileError::Kind::not_regular;
      special.operation = "copy";
      special.path = entry.path();
      return std::unexpected(io_error(special));
    }
    fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(io_error(fmt::format("copy {} to", entry.path().string()), to, ec));
  }
  if (ec) return std::unexpected(io_error("list", source, ec));
  return {};
}

std::string describe_install_source(const PluginInstallSource& source) {
  if (const auto* git = std::get_if<GitUrlSource>(&source)) return git->url;
  return support::text::to_utf8_lossy(std::get<LocalPathSource>(source).path.native());
}

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::vector<PluginDefinition> builtin_plugins() {
  PluginParts parts;
  parts.metadata.id = "example-builtin@builtin";
  parts.metadata.name = "example-builtin";
  parts.metadata.version = "0.1.0";
  parts.metadata.description = "Example built-in plugin scaffold for the velq plugin system";
  parts.metadata.source = "builtin";
  parts.metadata.default_enabled = false;
  parts.metadata.kind = PluginKind::Builtin;
  std::vector<PluginDefinition> out;
  out.push_back(PluginDefinition::of_kind(std::move(parts)));
  return out;
}

// Returns the direct subdirectories that have a manifest path, sorted. A root that does not exist
// gives an empty list, so a fresh home without an install root is no error.
std::expected<std::vector<fs::path>, PluginError> discover_plugin_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return std::unexpected(io_error("list", root, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which drives the listing: an entry whose status cannot be read is
    // skipped and does not end as a listing error.
    std::error_code status_ec;
    if (!fs::is_directory(it->path(), status_ec)) continue;
    if (!plugin_manifest_path(it->path())) continue;
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(io_error("list", root, ec));
  // Listing order is unspecified, and callers keep the first plugin of an id, so sorting makes the
  // winner among duplicates the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

fs::path default_bundled_root() { return fs::path(VELQ_PLUGINS_BUNDLED_DIR); }

PluginManager::PluginManager(PluginManagerConfig config, WarningSink warn)
    : config_(std::move(config)), warn_(std::move(warn)) {
  if (!warn_) {
    warn_ = [](const std::string& text) {
      const std::string line = "warning: " + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    };
  }
}

fs::path PluginManager::install_root() const {
  return config_.install_root ? *config_.install_root : config_.config_home / "plugins" / "installed";
}

fs::path PluginManager::registry_path() const {
  return config_.registry_path ? *config_.registry_path : config_.config_home / "plugins" / "installed.json";
}

fs::path PluginManager::bundled_root() const {
  return config_.bundled_root ? *config_.bundled_root : default_bundled_root();
}

// A missing file reads as an empty registry, the state before anything was installed. Other read
// failures are returned, since taking them for empty would let a later store overwrite the real
// records.
std::expected<InstalledPluginRegistry, PluginError> PluginManager::load_registry() const {
  const fs::path path = registry_path();
  auto bytes = file_io::read_bytes(path);
  if (!bytes) {
    if (bytes.error().missing()) return InstalledPluginRegistry{};
    return std::unexpected(io_error(bytes.error()));
  }
  if (!support::text::is_valid_utf8(*bytes))
    return std::unexpected(PluginError::io(fmt::format("cannot read {}: {}", path.string(), file_io::invalid_utf8_text())));
  return parse_installed_registry(*bytes);
}

std::expected<void, PluginError> PluginManager::store_registry(const InstalledPluginRegistry& registry) const {
  const fs::path path = registry_path();
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error("create directory", path.parent_path(), ec));
  }
  // Rendered before the write, so a record that cannot be rendered leaves the existing file as it
  // was.
  auto text = render_installed_registry(registry);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = file_io::write_atomically(path, *text); !written) return std::unexpected(io_error(written.error()));
  return {};
}

// No state means no override: the entry is erased and enabled_state falls back to the plugin's
// defaults, whereas false would pin the plugin off. Only the in-memory config changes.
void PluginManager::set_enabled(const std::string& plugin_id, std::optional<bool> state) {
  if (state) {
    config_.enabled_plugins[plugin_id] = *state;
  } else {
    config_.enabled_plugins.erase(plugin_id);
  }
}

// Accepts only a direct child of the install root, compared after links and dot-dot parts are
// resolved. With root /h/inst, /h/inst/a/../b passes as /h/inst/b, while /h/inst/a/b fails because
// its parent is /h/inst/a, and the root itself fails because its parent is /h. A path that cannot
// be resolved is refused.
bool PluginManager::is_removable_install_dir(const fs::path& path) const {
  std::error_code ec;
  auto root = fs::weakly_canonical(install_root(), ec);
  if (ec) return false;
  auto target = fs::weakly_canonical(path, ec);
  if (ec || target.empty()) return false;
  // A link is never followed out of the root: it would be the link's target
  // that goes.
  if (fs::is_symlink(fs::symlink_status(path, ec))) return false;
  return target.parent_path() == root && target != root && target.filename() != ".tmp";
}

// True means the path was deleted. False covers both an absent path and one refused with a
// warning; an error is returned only when the deletion itself fails. Since symlink_status does not
// follow links, a dangling link counts as present and is refused aloud.
std::expected<bool, PluginError> PluginManager::remove_installed_dir(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  if (!is_removable_install_dir(path)) {
    warn_(fmt::format("not removing `{}`: it is not a plugin directory inside the install root `{}`", path.string(),
                      install_root().string()));
    return false;
  }
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(io_error("remove", path, ec));
  return true;
}

// Copies bundled plugins that are new or out of date into the install root, then prunes bundled
// records whose plugin is no longer shipped. An empty or missing bundled root leaves `seen` empty,
// so every bundled record is pruned. The registry is written once, at the end and only after a
// change; if a run stops earlier, the old record stays and a new version is copied again next
// time.
std::expected<void, PluginError> PluginManager::sync_bundled_plugins() const {
  auto dirs = discover_plugin_dirs(bundled_root());
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  auto registry = load_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  const fs::path root = install_root();
  bool changed = false;
  std::set<std::string> seen;
  for (const fs::path& dir : *dirs) {
    auto manifest_path = plugin_manifest_path(dir);
    if (!manifest_path) return std::unexpected(std::move(manifest_path.error()));
    auto manifest = load_manifest_from_path(dir, *manifest_path);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    const std::string id = plugin_id(manifest->name, PluginKind::Bundled);
    seen.insert(id);
    const fs::path target = root / sanitize_plugin_id(id);
    const std::uint64_t now = unix_time_ms();

    std::error_code ec;
    // Tells whether the installed copy still has a manifest that loads; a missing or damaged one
    // forces a fresh copy even when the record matches.
    bool sound = false;
    if (fs::exists(target, ec)) {
      if (auto copy_manifest = plugin_manifest_path(target))
        sound = load_manifest_from_path(target, *copy_manifest).has_value();
    }
    auto existing = registry->plugins.find(id);
    // Compares the record with the bundled manifest and not the files themselves, so changed files
    // under the same version, name and description are not copied again.
    const bool current = existing != registry->plugins.end() && existing->second.kind == PluginKind::Bundled &&
                         existing->second.version == manifest->version && existing->second.name == manifest->name &&
                         existing->second.description == manifest->description &&
                         existing->second.install_path == target && fs::exists(existing->second.install_path, ec) &&
                         sound;
    if (current) continue;
    if (fs::exists(fs::symlink_status(target, ec))) {
      auto removed = remove_installed_dir(target);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    if (auto copied = copy_dir_all(dir, target); !copied) return copied;
    // The first install time survives an update: installed at 1000 and copied again at 5000, the
    // record holds 1000 and 5000. It is read before the assignment below overwrites the record
    // `existing` points to.
    const std::uint64_t installed_at =
        existing != registry->plugins.end() ? existing->second.installed_at_unix_ms : now;
    registry->plugins[id] = InstalledPluginRecord{PluginKind::Bundled, id, manifest->name, manifest->version,
                                                  manifest->description, target, LocalPathSource{dir}, installed_at,
                                                  now};
    changed = true;
  }
  // Ids are collected first because erasing from the map inside this loop would invalidate its
  // iterator.
  std::vector<std::string> pruned;
  for (const auto& [id, record] : registry->plugins)
    if (record.kind == PluginKind::Bundled && !seen.contains(id)) pruned.push_back(id);
  for (const std::string& id : pruned) {
    // A copy, since the record that holds the path is erased on the next line.
    const fs::path path = registry->plugins.at(id).install_path;
    registry->plugins.erase(id);
    changed = true;
    auto removed = remove_installed_dir(path);
    if (!removed) return std::unexpected(std::move(removed.error()));
  }
  if (changed) return store_registry(*registry);
  return {};
}

// Works in two passes. The first takes the plugin directories in the install root, registered or
// not; the second takes registered paths the first did not load, such as those outside the root.
// Records whose path or manifest is gone are dropped from the stored registry. A plugin that fails
// to load becomes an entry in failures, while errors in the registry or the listing end the call.
std::expected<PluginDiscovery, PluginError> PluginManager::discover_installed_plugins_with_failures() const {
  auto registry = load_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto dirs = discover_plugin_dirs(install_root());
  if (!dirs) return std::unexpected(std::move(dirs.error()));

  PluginDiscovery discovery;
  std::set<std::string> accepted;
  std::vector<fs::path> loaded_dirs;
  std::vector<fs::path> failed_dirs;
  auto take = [&](const fs::path& dir, PluginKind kind, const std::string& source) {
    auto definition = load_plugin_definition(dir, kind, source, kind_word(kind));
    if (!definition) {
      // The same directory failing again in the second pass is one failure.
      if (std::find(failed_dirs.begin(), failed_dirs.end(), dir) != failed_dirs.end()) return;
      failed_dirs.push_back(dir);
      discovery.failures.push_back(PluginLoadFailure::make(dir, kind, source, std::move(definition.error())));
      return;
    }
    // Recorded before the duplicate test: a directory that loaded but lost to an earlier plugin of
    // the same id needs no second try.
    loaded_dirs.push_back(dir);
    if (!accepted.insert(definition->metadata().id).second) return;
    discovery.plugins.push_back(std::move(*definition));
  };

  for (const fs::path& dir : *dirs) {
    // Paths are compared as written, without resolving links, so a record matches only when its
    // install_path is spelled like the listed directory. A directory with no match is loaded as
    // external.
    const InstalledPluginRecord* record = nullptr;
    for (const auto& [id, r] : registry->plugins) {
      if (r.install_path == dir) {
        record = &r;
        break;
      }
    }
    if (record) {
      take(dir, record->kind, describe_install_source(record->source));
    } else {
      take(dir, PluginKind::External, support::text::to_utf8_lossy(dir.native()));
    }
  }

  std::vector<std::string> stale;
  for (const auto& [id, record] : registry->plugins) {
    if (std::find(loaded_dirs.begin(), loaded_dirs.end(), record.install_path) != loaded_dirs.end()) continue;
    std::error_code ec;
    if (!fs::exists(record.install_path, ec) || !plugin_manifest_path(record.install_path)) {
      stale.push_back(id);
      continue;
    }
    take(record.install_path, record.kind, describe_install_source(record.source));
  }
  if (!stale.empty()) {
    for (const std::string& id : stale) registry->plugins.erase(id);
    if (auto stored = store_registry(*registry); !stored) return std::unexpected(std::move(stored.error()));
  }
  return discovery;
}

// A configured entry outranks everything else. Without one an external plugin is off whatever its
// manifest's default says, and a built-in or bundled one follows default_enabled.
bool PluginManager::enabled_state(const PluginMetadata& metadata) const {
  if (auto it = config_.enabled_plugins.find(metadata.id); it != config_.enabled_plugins.end()) return it->second;
  if (metadata.kind == PluginKind::External) return false;
  return metadata.default_enabled;
}

PluginRegistryReport PluginManager::build_registry_report(PluginDiscovery discovery) const {
  std::vector<RegisteredPlugin> registered;
  registered.reserve(discovery.plugins.size());
  for (PluginDefinition& definition : discovery.plugins) {
    // Read before the move below, after which the definition's metadata can no longer be relied
    // on.
    const bool enabled = enabled_state(definition.metadata());
    registered.push_back(RegisteredPlugin{std::move(definition), enabled});
  }
  return PluginRegistryReport{PluginRegistry(std::move(registered)), std::move(discovery.failures)};
}

// Adds to the lists it is given: ids already present win over external ones, and among external
// directories the earlier one wins. If a directory cannot be listed the scan ends, but what
// earlier directories added stays in the lists.
std::expected<void, PluginError> PluginManager::scan_external_dirs(std::vector<PluginDefinition>& plugins,
                                                                   std::vector<PluginLoadFailure>& failures) const {
  std::set<std::string> ids;
  for (const PluginDefinition& d : plugins) ids.insert(d.metadata().id);
  for (const fs::path& directory : config_.external_directories) {
    auto dirs = discover_plugin_dirs(directory);
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    for (const fs::path& dir : *dirs) {
      const std::string source = support::text::to_utf8_lossy(dir.native());
      auto definition = load_plugin_definition(dir, PluginKind::External, source, "external");
      if (!definition) {
        failures.push_back(PluginLoadFailure::make(dir, PluginKind::External, source, std::move(definition.error())));
        continue;
      }
      if (!ids.insert(definition->metadata().id).second) continue;
      plugins.push_back(std::move(*definition));
    }
  }
  return {};
}

// The strict form: an error in syncing, discovery or listing ends the call with no report. Plugins
// join in the order built-in, installed, external, so scan_external_dirs sees the ids of the first
// two.
std::expected<PluginRegistryReport, PluginError> PluginManager::plugin_registry_report() const {
  if (auto synced = sync_bundled_plugins(); !synced) return std::unexpected(std::move(synced.error()));
  PluginDiscovery discovery;
  discovery.plugins = builtin_plugins();
  auto installed = discover_installed_plugins_with_failures();
  if (!installed) return std::unexpected(std::move(installed.error()));
  for (PluginDefinition& d : installed->plugins) discovery.plugins.push_back(std::move(d));
  discovery.failures = std::move(installed->failures);
  if (auto scanned = scan_external_dirs(discovery.plugins, discovery.failures); !scanned)
    return std::unexpected(std::move(scanned.error()));
  return build_registry_report(std::move(discovery));
}

// The lenient form of plugin_registry_report: the same steps in the same order, but an error
// becomes a warning and the report holds what could still be gathered. After a failed sync,
// discovery works with what is already installed.
std::expected<PluginRegistryReport, PluginError> PluginManager::session_registry_report() const {
  if (auto synced = sync_bundled_plugins(); !synced) warn_(synced.error().text());
  PluginDiscovery discovery;
  discovery.plugins = builtin_plugins();
  if (auto installed = discover_installed_plugins_with_failures()) {
    for (PluginDefinition& d : installed->plugins) discovery.plugins.push_back(std::move(d));
    discovery.failures = std::move(installed->failures);
  } else {
    warn_(installed.error().text());
  }
  if (auto scanned = scan_external_dirs(discovery.plugins, discovery.failures); !scanned)
    warn_(scanned.error().text());
  return build_registry_report(std::move(discovery));
}

// Covers only what discovery finds through the install root and the registry; built-ins and
// external directories are left out. It syncs first, so asking for this report can write to disk.
std::expected<PluginRegistryReport, PluginError> PluginManager::installed_plugin_registry_report() const {
  if (auto synced = sync_bundled_plugins(); !synced) return std::unexpected(std::move(synced.error()));
  auto installed = discover_installed_plugins_with_failures();
  if (!installed) return std::unexpected(std::move(installed.error()));
  return build_registry_report(std::move(*installed));
}

// Disabled plugins are listed too, since nothing here filters on the enabled flag. A failure of
// into_registry means no list at all.
std::expected<std::vector<PluginSummary>, PluginError> PluginManager::list_installed_plugins() const {
  auto report = installed_plugin_registry_report();
  if (!report) return std::unexpected(std::move(report.error()));
  auto registry = std::move(*report).into_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  std::vector<PluginSummary> out;
  for (const RegisteredPlugin& p : registry->plugins()) out.push_back(p.summary());
  return out;
}

}  // namespace plugins
