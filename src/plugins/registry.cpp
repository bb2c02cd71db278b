/*
 * Builds plugin definitions from manifests and runs a set of them as one unit.
 * load_plugin_definition reads a manifest, resolves its commands against the plugin root and wraps
 * the parts in the class for their kind. PluginRegistry keeps the plugins sorted by id, so
 * start-up, hooks and tools follow that order and shutdown the reverse. Disabled plugins take no
 * part in these, and built-in ones are neither validated nor started or stopped. Starting,
 * projecting hooks and collecting tools each validate the other plugins again, because files on
 * disk may have changed since loading.
 */
#include "plugins/registry.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "plugins/load_outcome.h"
#include "plugins/file_io.h"
#include "support/os_error.h"
#include "support/process.h"

namespace plugins {

namespace fs = std::filesystem;

// The kind is read before the parts are moved from. External leaves the switch by break, so a
// value outside the enumerators also ends up as an external plugin.
PluginDefinition PluginDefinition::of_kind(PluginParts parts) {
  switch (parts.metadata.kind) {
    case PluginKind::Builtin: return PluginDefinition(BuiltinPlugin(std::move(parts)));
    case PluginKind::Bundled: return PluginDefinition(BundledPlugin(std::move(parts)));
    case PluginKind::External: break;
  }
  return PluginDefinition(ExternalPlugin(std::move(parts)));
}

// The lambda names its return type so that every alternative yields the same base reference. The
// reference points into this definition and is valid only as long as the definition is.
const Plugin& PluginDefinition::plugin() const {
  return std::visit([](const auto& p) -> const Plugin& { return p; }, plugin_);
}

// The first failure, in finding or in reading the manifest, is returned unchanged. The parameter
// kind_word hides the function of that name; it supplies the id's suffix, while kind decides the
// class, so callers must pass a matching pair.
std::expected<PluginDefinition, PluginError> load_plugin_definition(const fs::path& root, PluginKind kind,
                                                                    const std::string& source,
                                                                    std::string_view kind_word) {
  auto manifest_path = plugin_manifest_path(root);
  if (!manifest_path) return std::unexpected(std::move(manifest_path.error()));
  auto manifest = load_manifest_from_path(root, *manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  PluginParts parts;
  auto& meta = parts.metadata;
  meta.id = fmt::format("{}@{}", manifest->name, kind_word);
  meta.name = manifest->name;
  meta.version = manifest->version;
  meta.description = manifest->description;
  meta.source = source;
  meta.root = root;
  if (manifest->capabilities.interface) meta.display_name = manifest->capabilities.interface->display_name;
  meta.default_enabled = manifest->default_enabled;
  meta.kind = kind;

  auto resolve = [&](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const std::string& entry : list) out.push_back(resolve_hook_entry(root, entry));
    return out;
  };
  parts.hooks = PluginHooks{resolve(manifest->hooks.pre_tool_use), resolve(manifest->hooks.post_tool_use),
                            resolve(manifest->hooks.post_tool_use_failure)};
  parts.lifecycle = PluginLifecycle{resolve(manifest->lifecycle.init), resolve(manifest->lifecycle.shutdown)};
  // Needs the id and name set above, as each tool carries a copy of both.
  parts.tools = resolve_tools(root, meta.id, meta.name, manifest->tools);
  // Moved out last, after the display name has been read from it.
  parts.capabilities = std::move(manifest->capabilities);
  return PluginDefinition::of_kind(std::move(parts));
}

namespace {

// Whether `path` lies under `root`, component by component.
bool within(const fs::path& path, const fs::path& root) {
  // Whole components are compared, not text: with root /p/a, the path /p/ab/x fails at "ab"
  // against "a", though a string prefix test would accept it. A path equal to the root counts as
  // within.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// Literal commands are not paths and pass unchecked. For the rest, existence and file type are
// tested before the location, since canonical() fails on a missing path and would give a less
// helpful error.
std::expected<void, PluginError> validate_command_path(const fs::path& root, std::string_view entry,
                                                       std::string_view label) {
  if (is_literal_command(entry)) return {};
  fs::path path = fs::path(entry).is_absolute() ? fs::path(entry) : root / fs::path(entry);
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file passes the next two tests; where
  // its target lies is settled by the canonical paths below.
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(PluginError::invalid_manifest(
        fmt::format("Velloq plugin {} path `{}` does not exist", label, path.string())));
  }
  if (!fs::is_regular_file(status)) {
    return std::unexpected(PluginError::invalid_manifest(
        fmt::format("Velloq plugin {} path `{}` must point to a file", label, path.string())));
  }
  // Both sides are made canonical so that links and ".." cannot hide the real place: a link in the
  // root that points to /usr/bin/env is refused, and a root reached through a link still matches
  // its own files.
  auto canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(file_io::io_error("resolve", root, ec));
  auto canonical_path = fs::canonical(path, ec);
  if (ec) return std::unexpected(file_io::io_error("resolve", path, ec));
  if (within(canonical_path, canonical_root)) return {};
  return std::unexpected(PluginError::invalid_manifest(fmt::format(
      "Velloq plugin {} path `{}` must be within the plugin root `{}`", label, path.string(), root.string())));
}

// Runs the commands in order and stops at the first that fails; the later ones are not run. An
// empty list succeeds.
std::expected<void, PluginError> run_lifecycle_commands(const PluginMetadata& metadata, std::string_view phase,
                                                        const std::vector<std::string>& commands,
                                                        std::chrono::milliseconds timeout) {
  namespace process = support::process;
  for (const std::string& command : commands) {
    // Only a resolved path entry is run as a script; whether a literal text
    // happens to name a file in velq's own directory never matters.
    std::error_code ec;
    const bool script = !is_literal_command(command) && fs::path(command).is_absolute() &&
                        fs::exists(fs::status(fs::path(command), ec));
    // A script is passed to sh as an argument, so it needs no execute permission and its path no
    // quoting; any "#!" line is just a comment to sh.
    process::Command cmd = script ? process::Command::argv({"sh", command}) : process::Command::shell(command);
    if (metadata.root) cmd.current_dir(*metadata.root);
    // A command that reads its input sees end of file at once instead of waiting.
    cmd.stdin_mode = process::Stdio::null;
    cmd.without_terminal();
    process::RunOptions options;
    // Computed inside the loop, so each command gets the full timeout: three commands with 10 s
    // each may take about 30 s together.
    options.deadline = process::Clock::now() + timeout;
    auto run = process::run(cmd, options);
    if (!run) return std::unexpected(PluginError::io(run.error().message));
    // Tested before the status, so the message names the timeout and not the way the process
    // ended. The cast drops fractions: 1500 ms is reported as 1 s.
    if (run->timed_out) {
      return std::unexpected(PluginError::command_failed(
          fmt::format("plugin `{}` {} failed for `{}`: timed out after {} s", metadata.id, phase, command,
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
    }
    if (run->status.success()) continue;
    return std::unexpected(PluginError::command_failed(
        fmt::format("plugin `{}` {} failed for `{}`: {}", metadata.id, phase, command,
                    command_failure_detail(run->stderr_bytes, run->status.to_string()))));
  }
  return {};
}

// Checks hooks, then lifecycle commands, then tools, and returns the first problem found. Without
// a root there is nothing to check paths against, so the plugin passes.
std::expected<void, PluginError> ExternalPlugin::validate() const {
  const auto& meta = metadata();
  if (!meta.root) return {};
  const fs::path& root = *meta.root;
  auto check = [&](const std::vector<std::string>& list, std::string_view label) -> std::expected<void, PluginError> {
    for (const std::string& command : list)
      if (auto ok = validate_command_path(root, command, label); !ok) return ok;
    return {};
  };
  // The list holds pointers, so the vectors are not copied.
  for (const auto* list : {&hooks().pre_tool_use, &hooks().post_tool_use, &hooks().post_tool_use_failure})
    if (auto ok = check(*list, "hook"); !ok) return ok;
  for (const auto* list : {&lifecycle().init, &lifecycle().shutdown})
    if (auto ok = check(*list, "lifecycle command"); !ok) return ok;
  for (const PluginTool& tool : tools())
    if (auto ok = validate_command_path(root, tool.command, "tool"); !ok) return ok;
  return {};
}

std::expected<void, PluginError> ExternalPlugin::initialize() const {
  return run_lifecycle_commands(metadata(), "init", lifecycle().init);
}

std::expected<void, PluginError> ExternalPlugin::shutdown() const {
  return run_lifecycle_commands(metadata(), "shutdown", lifecycle().shutdown);
}

// Literal commands go through untouched so that the shell can split and expand them; a path
// becomes one quoted word, whatever spaces or special characters it has.
std::string hook_command_for_shell(const std::string& command) {
  if (is_literal_command(command)) return command;
  std::string quoted = "'";
  for (char c : command) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: /p/it's.sh becomes '/p/it'\''s.sh'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// The other methods rely on this order and do not sort again. The sort is stable, so entries with
// equal ids stay in the order given.
PluginRegistry::PluginRegistry(std::vector<RegisteredPlugin> plugins) : plugins_(std::move(plugins)) {
  std::stable_sort(plugins_.begin(), plugins_.end(), [](const RegisteredPlugin& a, const RegisteredPlugin& b) {
    return a.definition.metadata().id < b.definition.metadata().id;
  });
}

// Each plugin is validated just before its own start, so a bad path in a later plugin is found
// when earlier ones are already running and have to be stopped again.
std::expected<void, PluginError> PluginRegistry::initialize() const {
  std::vector<const RegisteredPlugin*> started;
  for (const RegisteredPlugin& registered : plugins_) {
    if (!registered.enabled || registered.definition.kind() == PluginKind::Builtin) continue;
    const Plugin& plugin = registered.definition.plugin();
    auto ok = plugin.validate();
    if (ok) ok = plugin.initialize();
    if (!ok) {
      // A plugin whose Init failed did not start; the ones before it did, and
      // each of them gets its Shutdown, last started first.
      for (auto it = started.rbegin(); it != started.rend(); ++it) (void)(*it)->definition.plugin().shutdown();
      // The results of those shutdowns are dropped; the caller gets the error that stopped the
      // start.
      return ok;
    }
    // The pointer stays valid because plugins_ does not change during this call.
    started.push_back(&registered);
  }
  return {};
}

// Keeps no record of what was started: each enabled plugin that is not built in gets its shutdown
// call, whether or not initialize() ran.
std::expected<void, PluginError> PluginRegistry::shutdown() const {
  std::expected<void, PluginError> first;
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    if (!it->enabled || it->definition.kind() == PluginKind::Builtin) continue;
    auto ok = it->definition.plugin().shutdown();
    // A default-constructed expected means success, so only the first failure is kept and the
    // remaining plugins are still shut down.
    if (!ok && first) first = std::move(ok);
  }
  return first;
}

// Pairs each hook command with its plugin's id, in id order and then manifest order. One enabled
// plugin that fails validation fails the whole call, with no partial result.
std::expected<ProjectedPluginHooks, PluginError> PluginRegistry::projected_hooks() const {
  ProjectedPluginHooks out;
  for (const RegisteredPlugin& registered : plugins_) {
    if (!registered.enabled) continue;
    const Plugin& plugin = registered.definition.plugin();
    if (registered.definition.kind() != PluginKind::Builtin)
      if (auto ok = plugin.validate(); !ok) return std::unexpected(std::move(ok.error()));
    const std::string& id = plugin.metadata().id;
    for (const std::string& c : plugin.hooks().pre_tool_use) out.pre_tool_use.push_back({id, c});
    for (const std::string& c : plugin.hooks().post_tool_use) out.post_tool_use.push_back({id, c});
    for (const std::string& c : plugin.hooks().post_tool_use_failure) out.post_tool_use_failure.push_back({id, c});
  }
  return out;
}

std::expected<std::vector<PluginTool>, PluginError> PluginRegistry::aggregated_tools() const {
  std::vector<PluginTool> out;
  // Tool name to the id of the plugin that claimed it first. Disabled plugins are skipped before
  // this point and so claim no names.
  std::map<std::string, std::string> owners;
  for (const RegisteredPlugin& registered : plugins_) {
    if (!registered.enabled) continue;
    const Plugin& plugin = registered.definition.plugin();
    if (registered.definition.kind() != PluginKind::Builtin)
      if (auto ok = plugin.validate(); !ok) return std::unexpected(std::move(ok.error()));
    for (const PluginTool& tool : plugin.tools()) {
      // emplace leaves an existing entry alone, so on a clash it->second is still the first owner:
      // if a@bundled and b@external both define `x`, the message names them in that order.
      auto [it, inserted] = owners.emplace(tool.definition.name, plugin.metadata().id);
      if (!inserted) {
        return std::unexpected(PluginError::invalid_manifest(fmt::format(
            "plugin tool `{}` is defined by both `{}` and `{}`", tool.definition.name, it->second,
            plugin.metadata().id)));
      }
      out.push_back(tool);
    }
  }
  return out;
}

// Callable only on an expiring report, as it moves the members out. A single load failure
// withholds the whole registry, including the plugins that did load.
std::expected<PluginRegistry, PluginError> PluginRegistryReport::into_registry() && {
  if (!failures.empty()) return std::unexpected(PluginError::load_failures(std::move(failures)));
  return std::move(registry);
}

// Lists disabled plugins too, in the registry's order.
std::vector<PluginSummary> PluginRegistryReport::summaries() const {
  std::vector<PluginSummary> out;
  for (const RegisteredPlugin& registered : registry.plugins()) out.push_back(registered.summary());
  return out;
}

// Unlike into_registry(), keeps the enabled plugins and the load failures side by side, so a
// broken plugin does not hide the working ones.
PluginLoadOutcome PluginRegistryReport::load_outcome() const {
  PluginLoadOutcome outcome;
  for (const RegisteredPlugin& registered : registry.plugins())
    if (registered.enabled) outcome.plugins.push_back(LoadedPlugin::from_registered(registered));
  for (const PluginLoadFailure& failure : failures) outcome.load_errors.push_back(PluginLoadError::from_failure(failure));
  return outcome;
}

}  // namespace plugins
