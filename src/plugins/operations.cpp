/*
 * Installs, updates, uninstalls, enables and disables plugins, and reads a marketplace listing
 * from a working directory. An install or update first builds a full copy in the ".tmp" directory
 * under the install root, loads the manifest from that copy, and then swaps it in by renames that
 * can be undone until the registry is stored. State lives in three places that must agree: the
 * installed directories, the registry, and the enabled entries of settings.json. The manager's
 * in-memory enabled state is changed last, after the writes to disk have succeeded. Leftovers of
 * killed runs are swept when the next copy is staged.
 */
#include "plugins/operations.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "plugins/file_io.h"
#include "support/atomic_file.h"
#include "support/git.h"
#include "support/os_error.h"
#include "support/process.h"
#include "support/text.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

// Starts at 0 again in each process, so it separates names made within one run; the pid and the
// time in the name separate runs from each other.
std::atomic<std::uint64_t> materialize_counter{0};

using file_io::io_error;

std::uint64_t unix_time_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// A fresh name inside the staging directory: "{prefix}-{pid}-{ns}-{n}", so
// a later sweep can tell whose it is.
fs::path staging_name(const fs::path& staging, std::string_view prefix) {
  // A name looks like "copy-4211-1700000000000000000-0". read_staging_name() parses this layout,
  // so a change to the order, the dashes or the number of parts must be made there too, or the
  // sweep will no longer recognise the entries.
  return staging /
         fmt::format("{}-{}-{}-{}", prefix, ::getpid(), unix_time_ns(), materialize_counter.fetch_add(1));
}

// The name an installed directory waits under while its replacement moves
// in: the staging name, "~" and the directory's own name, so that a sweep
// can put it back when the writer died between the two renames.
fs::path aside_name(const fs::path& staging, const fs::path& target) {
  // Setting aside "/root/demo" gives "previous-4211-1700000000000000000-1~demo". The reader splits
  // at the first "~", which the generated part cannot contain, so a directory name with its own
  // "~" or "-" survives whole.
  fs::path name = staging_name(staging, "previous");
  name += fmt::format("~{}", target.filename().string());
  return name;
}

// What a staging entry's name says: its kind and, in the current form, the
// pid of the process that made it.
struct StagingName {
  // A view into a string literal, so it outlives the parsed name. aside_of owns its text because
  // the sweep passes in a temporary string that is gone once the call returns.
  std::string_view prefix;
  std::optional<pid_t> pid;
  std::string aside_of;  // "previous" only: the installed directory's name
};

// Accepts a name only if it has a known prefix and two or three all-digit parts; anything else
// gives nullopt, and the sweep leaves that entry alone. "plugin-12-345-0" yields pid 12,
// "copy-345-0" yields no pid, and "plugin-a-1" is refused.
std::optional<StagingName> read_staging_name(std::string_view name) {
  StagingName out;
  for (std::string_view prefix : {"plugin-", "copy-", "previous-"}) {
    if (name.starts_with(prefix)) out.prefix = prefix.substr(0, prefix.size() - 1);
  }
  if (out.prefix.empty()) return std::nullopt;
  std::string_view rest = name.substr(out.prefix.size() + 1);
  if (out.prefix == "previous") {
    const auto tilde = rest.find('~');
    if (tilde != std::string_view::npos) {
      out.aside_of = std::string(rest.substr(tilde + 1));
      rest = rest.substr(0, tilde);
    }
  }
  std::vector<std::string_view> numbers;
  // The bound is inclusive so that a trailing dash yields one last empty part, which the digit
  // check then refuses: "12-" splits into "12" and "". An empty rest is refused the same way.
  for (std::size_t at = 0; at <= rest.size();) {
    const auto dash = std::min(rest.find('-', at), rest.size());
    numbers.push_back(rest.substr(at, dash - at));
    at = dash + 1;
  }
  for (std::string_view n : numbers) {
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  if (numbers.size() == 3) {
    pid_t pid = 0;
    std::from_chars(numbers[0].data(), numbers[0].data() + numbers[0].size(), pid);
    out.pid = pid;
  } else if (numbers.size() != 2) {  // the older "{prefix}-{ns}-{n}"
    return std::nullopt;
  }
  return out;
}

// Signal 0 delivers nothing and just tests whether the process exists; EPERM means that it does
// but belongs to another user. The own pid counts as not live, because an old entry may carry it
// from an earlier process that had the same number; the age check in the sweep then decides.
bool is_live_other_process(pid_t pid) { return pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM); }

// What killed installs and updates left in the staging directory: partial
// clones and copies go; a directory set aside by a writer that died before
// its replacement moved in goes back where it was. Only entries of velq's
// own names that changed before this process started and whose process is
// gone; failures leave the entry for a later sweep.
void sweep_staging(const fs::path& staging) {
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    const auto name = read_staging_name(entry.filename().string());
    if (!name) continue;
    if (name->pid && is_live_other_process(*name->pid)) continue;
    if (!support::changed_before_process_start(entry)) continue;
    std::error_code step;
    // The name comes from a directory entry, so it must be one plain component before it is joined
    // to the install root; "." or ".." would point at the root itself or at its parent.
    if (!name->aside_of.empty() && name->aside_of != "." && name->aside_of != ".." &&
        name->aside_of.find('/') == std::string::npos) {
      const fs::path target = staging.parent_path() / name->aside_of;
      // With nothing at the target, the entry set aside is the last copy of that plugin, so it is
      // moved back. Links are not followed, so even a dangling link counts as occupying the place.
      // If the target is there, the entry is just the replaced version and is deleted below.
      if (!fs::exists(fs::symlink_status(target, step))) {
        fs::rename(entry, target, step);
        // Reached even when the rename failed, so that the remaining copy is kept rather than
        // deleted.
        continue;
      }
    }
    fs::remove_all(entry, step);
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

fs::path settings_path(const fs::path& config_home) { return config_home / "settings.json"; }

// The user settings document, checked to be an object.
std::expected<nlohmann::json, PluginError> read_settings(const fs::path& config_home) {
  const fs::path path = settings_path(config_home);
  auto bytes = file_io::read_bytes(path);
  if (!bytes) {
    // A missing file and a blank one both read as an empty object, so a first write can start from
    // nothing. Other read errors, bad UTF-8, bad JSON and a non-object stop the caller before it
    // could overwrite the user's file.
    if (bytes.error().missing()) return nlohmann::json::object();
    return std::unexpected(io_error(bytes.error()));
  }
  if (!support::text::is_valid_utf8(*bytes))
    return std::unexpected(PluginError::io(fmt::format("cannot read {}: {}", path.string(), file_io::invalid_utf8_text())));
  if (support::text::trim_unicode_ws(*bytes).empty()) return nlohmann::json::object();
  auto value = json::parse(*bytes);
  if (!value) return std::unexpected(PluginError::json(value.error().text()));
  if (!value->is_object()) {
    return std::unexpected(
        PluginError::invalid_manifest(fmt::format("settings file {} must contain a JSON object", path.string())));
  }
  return std::move(*value);
}

// Returns a reference into `object`, adding the member when absent and replacing a value of
// another type with an empty object. `object` must itself be an object, which read_settings()
// ensures for the document.
nlohmann::json& ensure_object(nlohmann::json& object, const std::string& key) {
  nlohmann::json& member = object[key];
  if (!member.is_object()) member = nlohmann::json::object();
  return member;
}

std::expected<void, PluginError> check_directory_name(const std::string& name, const std::string& id) {
  const std::string dir = sanitize_plugin_id(id);
  bool bad = dir.empty() || dir == "." || dir == "..";
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
  // values and refused as control characters.
  for (unsigned char c : dir) bad = bad || c < 0x20 || c == 0x7f;
  if (bad) {
    return std::unexpected(
        PluginError::invalid_manifest(fmt::format("plugin name `{}` cannot be used as a directory name", name)));
  }
  return {};
}

// A clone of `url` into a fresh directory under `staging`. git is started
// directly (no shell sees the URL), "--" ends its options, and the hardened
// invocation refuses the ext transport and any prompt on a terminal.
std::expected<fs::path, PluginError> clone(const std::string& url, const fs::path& staging) {
  namespace process = support::process;
  const fs::path dir = staging_name(staging, "plugin");
  auto cmd = support::git::command_outside_repository(
      {"clone", "--depth", "1", "--", url, dir.string()});
  auto run = process::run(cmd);
  // A git that could not be run is an I/O error; one that ran and failed is a command error
  // carrying its stderr text. In the second case the partial clone is removed here, since the
  // caller never learns its path.
  if (!run) return std::unexpected(PluginError::io(run.error().message));
  if (!run->status.success()) {
    remove_quietly(dir);
    return std::unexpected(PluginError::command_failed(
        fmt::format("git clone failed for `{}`: {}", url,
                    support::text::trim_unicode_ws(support::text::to_utf8_lossy(run->stderr_bytes)))));
  }
  return dir;
}

// The source's files as a staged copy under `staging`, its manifest loaded.
struct Staged {
  // Belongs to the caller once stage() succeeds: it must be handed to Swap::run() or removed.
  // After a successful swap this path no longer exists, because the directory itself was renamed
  // to the target.
  fs::path dir;
  PluginManifest manifest;
};

// The sweep runs after the staging directory exists and before the new entry is made. Each failure
// after that removes the new entry, so an error leaves the caller nothing to clean up.
std::expected<Staged, PluginError> stage(const PluginInstallSource& source, const fs::path& staging) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(io_error("create directory", staging, ec));
  sweep_staging(staging);
  fs::path dir;
  if (const auto* git = std::get_if<GitUrlSource>(&source)) {
    auto cloned = clone(git->url, staging);
    if (!cloned) return std::unexpected(std::move(cloned.error()));
    dir = *cloned;
  } else {
    dir = staging_name(staging, "copy");
    if (auto copied = copy_dir_all(std::get<LocalPathSource>(source).path, dir); !copied) {
      remove_quietly(dir);
      return std::unexpected(std::move(copied.error()));
    }
  }
  // The manifest is read from the staged copy, not from the source, so the files that were checked
  // are the files that get installed, even if the source changes meanwhile.
  auto manifest_path = plugin_manifest_path(dir);
  if (!manifest_path) {
    remove_quietly(dir);
    return std::unexpected(std::move(manifest_path.error()));
  }
  auto manifest = load_manifest_from_path(dir, *manifest_path);
  if (!manifest) {
    remove_quietly(dir);
    return std::unexpected(std::move(manifest.error()));
  }
  return Staged{dir, std::move(*manifest)};
}

// Puts `staged` in place of `target`; the old directory (if any) waits aside
// until commit() or goes back with roll_back().
class Swap {
 public:
  // Renames do not cross file systems, so `staging` and `target` must share one; the callers keep
  // staging under the install root. After success the caller must finish with either commit() or
  // roll_back(), as nothing is done on destruction. On failure `staged` has already been removed.
  static std::expected<Swap, PluginError> run(const fs::path& staged, const fs::path& target, const fs::path& staging) {
    Swap swap;
    swap.target_ = target;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      swap.aside_ = aside_name(staging, target);
      fs::rename(target, swap.aside_, ec);
      // The old directory has not moved at this point, so dropping the staged copy is enough and
      // no roll back is needed.
      if (ec) {
        remove_quietly(staged);
        return std::unexpected(io_error("move aside", target, ec));
      }
    }
    fs::rename(staged, target, ec);
    if (ec) {
      remove_quietly(staged);
      swap.roll_back();
      return std::unexpected(io_error("move into place", target, ec));
    }
    return swap;
  }
  // With nothing set aside this was a first install, and removing the target restores the earlier
  // state. Otherwise the new directory must go first, because a rename onto a non-empty directory
  // fails. Call it at most once, and not after commit(): aside_ is empty by then, and the first
  // branch would delete the directory in place.
  void roll_back() {
    std::error_code ec;
    if (aside_.empty()) {
      remove_quietly(target_);
      return;
    }
    remove_quietly(target_);
    fs::rename(aside_, target_, ec);
    aside_.clear();
  }
  void commit() {
    if (!aside_.empty()) remove_quietly(aside_);
    aside_.clear();
  }

 private:
  fs::path target_;
  // Empty when the target did not exist before the swap.
  fs::path aside_;
};

}  // namespace

bool is_git_source(std::string_view source) {
  if (source.starts_with("http://") || source.starts_with("https://") || source.starts_with("git@")) return true;
  const fs::path last = fs::path(source).filename();
  const std::string name = last.string();
  // A component that is only ".git" has no extension.
  if (name.size() <= 4 || name == ".git") return false;
  return support::text::eq_ignore_ascii_case(std::string_view(name).substr(name.size() - 4), ".git");
}

// true or false records a choice; nullopt erases the plugin's entry from both layouts. The whole
// document is read, changed and written back, so unrelated settings are kept.
std::expected<void, PluginError> write_enabled_state(const fs::path& config_home, const std::string& plugin_id,
                                                     std::optional<bool> state) {
  const fs::path path = settings_path(config_home);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(io_error("create directory", path.parent_path(), ec));
  auto document = read_settings(config_home);
  if (!document) return std::unexpected(std::move(document.error()));
  nlohmann::json& doc = *document;
  if (state) {
    // The flat layout is used when it is present and the nested one is not: {"enabledPlugins":{}}
    // becomes {"enabledPlugins":{"x":true}}. An empty document gets
    // {"plugins":{"enabled":{"x":{"enabled":true}}}}.
    auto plugins = doc.find("plugins");
    const bool nested = plugins != doc.end() && plugins->is_object() && plugins->contains("enabled");
    if (!nested && doc.contains("enabledPlugins")) {
      ensure_object(doc, "enabledPlugins")[plugin_id] = *state;
    } else {
      ensure_object(ensure_object(doc, "plugins"), "enabled")[plugin_id] = nlohmann::json{{"enabled", *state}};
    }
  } else {
    if (auto flat = doc.find("enabledPlugins"); flat != doc.end() && flat->is_object()) flat->erase(plugin_id);
    if (auto plugins = doc.find("plugins"); plugins != doc.end() && plugins->is_object()) {
      if (auto enabled = plugins->find("enabled"); enabled != plugins->end() && enabled->is_object())
        enabled->erase(plugin_id);
    }
  }
  if (auto written = file_io::write_atomically(path, json::dump(doc, json::Layout::pretty)); !written)
    return std::unexpected(io_error(written.error()));
  return {};
}

std::optional<fs::path> file_url_path(std::string_view source) {
  constexpr std::string_view kScheme = "file://";
  if (source.size() < kScheme.size() || !support::text::eq_ignore_ascii_case(source.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = source.substr(kScheme.size());
  if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
  // Another host, or no path at all, names nothing on this machine.
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned value = 0;
    // Both characters after "%" must be hex digits, which holds when the parse ends exactly behind
    // them. Otherwise the "%" is kept as it stands: "100%" and "%2G" pass through unchanged.
    if (rest[i] == '%' && i + 2 < rest.size() &&
        std::from_chars(rest.data() + i + 1, rest.data() + i + 3, value, 16).ptr == rest.data() + i + 3) {
      path += static_cast<char>(value);
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return fs::path(path);
}

std::expected<InstallOutcome, PluginError> install_plugin(PluginManager& manager, const std::string& source_text) {
  PluginInstallSource source;
  if (is_git_source(source_text)) {
    source = GitUrlSource{source_text};
  } else {
    // A file:// URL names a directory as a path does.
    const fs::path path = file_url_path(source_text).value_or(fs::path(source_text));
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
      return std::unexpected(PluginError::not_found(fmt::format("plugin source `{}` was not found", source_text)));
    // Recorded absolute and canonical, so an update works from any directory.
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(io_error("resolve", path, ec));
    source = LocalPathSource{canonical};
  }
  // A broken settings file must fail before anything is copied or recorded.
  if (auto settings = read_settings(manager.config().config_home); !settings)
    return std::unexpected(std::move(settings.error()));

  const fs::path root = manager.install_root();
  const fs::path staging = root / ".tmp";
  auto staged = stage(source, staging);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The id derives from the manifest's name, so the target directory is not known until the source
  // has been staged.
  const std::string id = plugin_id(staged->manifest.name, PluginKind::External);
  if (auto named = check_directory_name(staged->manifest.name, id); !named) {
    remove_quietly(staged->dir);
    return std::unexpected(std::move(named.error()));
  }
  const fs::path target = root / sanitize_plugin_id(id);

  auto registry = manager.load_registry();
  if (!registry) {
    remove_quietly(staged->dir);
    return std::unexpected(std::move(registry.error()));
  }
  // Two different ids can sanitize to the same directory name, and the swap would then replace
  // another plugin's files. The same id is allowed through, which makes a repeated install a
  // replacement.
  for (const auto& [other, record] : registry->plugins) {
    if (other != id && record.install_path == target) {
      remove_quietly(staged->dir);
      return std::unexpected(PluginError::command_failed(fmt::format(
          "plugin `{}` would use the directory `{}` of installed plugin `{}`", id, target.string(), other)));
    }
  }
  // Copied before the new record goes in, so that a failed settings write can put the stored
  // registry back.
  const InstalledPluginRegistry before = *registry;

  auto swap = Swap::run(staged->dir, target, staging);
  if (!swap) return std::unexpected(std::move(swap.error()));
  const std::uint64_t now = unix_time_ms();
  registry->plugins[id] = InstalledPluginRecord{PluginKind::External, id, staged->manifest.name,
                                                staged->manifest.version, staged->manifest.description, target,
                                                source, now, now};
  // The old directory stays aside until both the registry and the settings are written; a failure
  // in either brings it back.
  if (auto stored = manager.store_registry(*registry); !stored) {
    swap->roll_back();
    return std::unexpected(std::move(stored.error()));
  }
  if (auto enabled = write_enabled_state(manager.config().config_home, id, true); !enabled) {
    (void)manager.store_registry(before);
    swap->roll_back();
    return std::unexpected(std::move(enabled.error()));
  }
  swap->commit();
  manager.set_enabled(id, true);
  return InstallOutcome{id, staged->manifest.version, target};
}

// Stages the recorded source again and swaps it into the recorded directory. The id and the
// recorded name stay as they were even if the new manifest has another name, and the enabled state
// is not touched.
std::expected<UpdateOutcome, PluginError> update_plugin(PluginManager& manager, const std::string& id) {
  auto registry = manager.load_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto found = registry->plugins.find(id);
  if (found == registry->plugins.end())
    return std::unexpected(PluginError::not_found(fmt::format("plugin `{}` is not installed", id)));
  InstalledPluginRecord record = found->second;
  // The swap moves this directory away and later deletes it, so a recorded path outside the
  // install root must be refused before anything is staged.
  if (!manager.is_removable_install_dir(record.install_path)) {
    return std::unexpected(PluginError::command_failed(fmt::format(
        "plugin `{}` is recorded at `{}`, outside the install root `{}`; it is not updated", id,
        record.install_path.string(), manager.install_root().string())));
  }
  const fs::path staging = manager.install_root() / ".tmp";
  auto staged = stage(record.source, staging);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto swap = Swap::run(staged->dir, record.install_path, staging);
  if (!swap) return std::unexpected(std::move(swap.error()));
  // Saved before the record is overwritten, since the outcome reports both versions.
  const std::string old_version = record.version;
  record.version = staged->manifest.version;
  record.description = staged->manifest.description;
  record.updated_at_unix_ms = unix_time_ms();
  registry->plugins[id] = record;
  if (auto stored = manager.store_registry(*registry); !stored) {
    swap->roll_back();
    return std::unexpected(std::move(stored.error()));
  }
  swap->commit();
  return UpdateOutcome{id, old_version, record.version, record.install_path};
}

std::expected<void, PluginError> uninstall_plugin(PluginManager& manager, const std::string& id) {
  auto registry = manager.load_registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto found = registry->plugins.find(id);
  if (found == registry->plugins.end())
    return std::unexpected(PluginError::not_found(fmt::format("plugin `{}` is not installed", id)));
  if (found->second.kind == PluginKind::Bundled) {
    return std::unexpected(PluginError::command_failed(
        fmt::format("plugin `{}` is bundled and managed automatically; disable it instead", id)));
  }
  // Checked first, so a bad settings file leaves everything in place.
  if (auto settings = read_settings(manager.config().config_home); !settings)
    return std::unexpected(std::move(settings.error()));
  // Copied because erasing the entry invalidates `found`. The erase changes just the loaded
  // registry; the stored one follows after the directory has been removed.
  const fs::path path = found->second.install_path;
  registry->plugins.erase(found);
  if (auto removed = manager.remove_installed_dir(path); !removed) return std::unexpected(std::move(removed.error()));
  if (auto stored = manager.store_registry(*registry); !stored) return stored;
  if (auto written = write_enabled_state(manager.config().config_home, id, std::nullopt); !written) return written;
  manager.set_enabled(id, std::nullopt);
  return {};
}

namespace {

// Known: any plugin of the full report that loaded; other plugins' load
// failures do not stand in the way.
std::expected<void, PluginError> ensure_known_plugin(const PluginManager& manager, const std::string& id) {
  auto report = manager.plugin_registry_report();
  if (!report) return std::unexpected(std::move(report.error()));
  for (const RegisteredPlugin& p : report->registry.plugins())
    if (p.definition.metadata().id == id) return {};
  return std::unexpected(PluginError::not_found(fmt::format("plugin `{}` is not installed or discoverable", id)));
}

std::expected<void, PluginError> set_state(PluginManager& manager, const std::string& id, bool state) {
  if (auto known = ensure_known_plugin(manager, id); !known) return known;
  // Written to disk before the manager is told, so a failed write leaves its in-memory state as it
  // was.
  if (auto written = write_enabled_state(manager.config().config_home, id, state); !written) return written;
  manager.set_enabled(id, state);
  return {};
}

}  // namespace

std::expected<void, PluginError> enable_plugin(PluginManager& manager, const std::string& id) {
  return set_state(manager, id, true);
}

std::expected<void, PluginError> disable_plugin(PluginManager& manager, const std::string& id) {
  return set_state(manager, id, false);
}

namespace {

struct RawEntry {
  std::string name, version, description;
  std::optional<std::string> source;
  std::vector<std::string> tags;
  static const json::Table<RawEntry>& json_table() {
    static const json::Table<RawEntry> table{
        "MarketplaceEntry", json::field("name", &RawEntry::name, json::text),
        json::field("version", &RawEntry::version, json::text).defaulted(),
        json::field("description", &RawEntry::description, json::text).defaulted(),
        json::field("source", &RawEntry::source, json::text),
        json::field("tags", &RawEntry::tags, json::texts).defaulted()};
    return table;
  }
};

struct RawMarketplace {
  std::vector<RawEntry> plugins;
  static const json::Table<RawMarketplace>& json_table() {
    static const json::Table<RawMarketplace> table{
        "RawMarketplaceManifest", json::field("plugins", &RawMarketplace::plugins, json::records<RawEntry>).defaulted()};
    return table;
  }
};

}  // namespace

std::expected<std::optional<MarketplaceManifest>, MarketplaceDiscoveryError> discover_marketplace_manifest(
    const fs::path& cwd) {
  // The first location that exists decides. If its file is broken the result is an error, not a
  // fall back to the second location; nullopt means that neither could be found.
  for (std::string_view location : {".orvane/velloq/plugins/marketplace.json", ".agents/plugins/marketplace.json"}) {
    const fs::path path = cwd / location;
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if (!fs::is_regular_file(status)) return std::unexpected(MarketplaceDiscoveryError{path, "not a file"});
    auto bytes = file_io::read_bytes(path);
    if (!bytes) return std::unexpected(MarketplaceDiscoveryError{path, bytes.error().reason()});
    if (!support::text::is_valid_utf8(*bytes))
      return std::unexpected(MarketplaceDiscoveryError{path, file_io::invalid_utf8_text()});
    // The text reader refuses repeated keys anywhere in the file.
    auto raw = json::from_text<RawMarketplace>(*bytes);
    if (!raw) return std::unexpected(MarketplaceDiscoveryError{path, raw.error()});
    MarketplaceManifest manifest{path, {}};
    for (RawEntry& e : raw->plugins)
      manifest.plugins.push_back(MarketplaceEntry{std::move(e.name), std::move(e.version), std::move(e.description),
                                                  std::move(e.source), std::move(e.tags)});
    return manifest;
  }
  return std::nullopt;
}

}  // namespace plugins
