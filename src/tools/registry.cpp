/*
 * Assembles the tool table and answers from it: which tools to offer, which mode each needs, which
 * names a user may allow, and how a call by name is run. The with_ functions consume the registry
 * and return it, so they are chained on a temporary or a moved value. Plugin tools must be set
 * before runtime tools, because the check of runtime names covers the plugin names while the
 * plugin check does not look at runtime names. The const operations then read the lists without
 * changing them.
 */
#include "tools/registry.h"

#include <map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/conversation/tool_executor.h"
#include "support/text.h"
#include "tools/dispatch.h"
#include "tools/mcp_catalogue_tools.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_names.h"

namespace tools {

using runtime::permissions::PermissionMode;

namespace {

std::unordered_set<std::string> builtin_name_set() {
  std::unordered_set<std::string> names;
  for (std::string_view n : mvp_tool_names()) names.emplace(n);
  return names;
}

// The first conflict of a plugin tool list, or none.
std::optional<std::string> plugin_conflict(const PluginTool& tool, const std::unordered_set<std::string>& builtin,
                                           std::unordered_set<std::string>& seen) {
  if (builtin.contains(tool.name)) return fmt::format("plugin tool `{}` conflicts with a built-in tool name", tool.name);
  // The insert is both test and record, so the caller must pass the same `seen` for the whole
  // list. A built-in name returns above and is not recorded.
  if (!seen.insert(tool.name).second) return fmt::format("duplicate plugin tool name `{}`", tool.name);
  return std::nullopt;
}

// The names a runtime tool may not take. Runtime tools already held are left out, because a new
// list replaces them; the same list can thus be given again without conflicting with itself.
std::unordered_set<std::string> taken_names(const std::vector<PluginTool>& plugin_tools) {
  std::unordered_set<std::string> names = builtin_name_set();
  for (const PluginTool& p : plugin_tools) names.insert(p.name);
  return names;
}

std::string runtime_conflict(const RuntimeToolDefinition& tool) {
  return fmt::format("runtime tool `{}` conflicts with an existing tool name", tool.name);
}

// An absent set lets every name through, while a set that is present but empty lets none through.
bool passes(const AllowedTools& allowed, const std::string& name) { return !allowed || allowed->contains(name); }

// Pieces of a value between commas and white space.
std::vector<std::string_view> allowed_pieces(std::string_view value) {
  // `start` marks the beginning of the current piece. For "read, grep" the comma at 4 yields
  // "read" and moves start to 5; the space at 5 yields nothing, since i equals start, and moves it
  // to 6; the end yields "grep".
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < value.size()) {
    // Decoding whole characters lets a multi-byte white space split the value and be skipped at
    // its full length. Bytes that do not decode stay in the piece.
    auto d = support::text::decode_utf8(value.substr(i));
    if (d.scalar && (*d.scalar == ',' || support::text::is_unicode_whitespace(*d.scalar))) {
      if (i > start) out.push_back(value.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  if (value.size() > start) out.push_back(value.substr(start));
  return out;
}

}  // namespace

std::expected<PermissionMode, std::string> permission_mode_from_plugin(std::string_view text) {
  if (text == "read-only") return PermissionMode::ReadOnly;
  if (text == "workspace-write") return PermissionMode::WorkspaceWrite;
  if (text == "danger-full-access") return PermissionMode::DangerFullAccess;
  return std::unexpected(fmt::format("unsupported plugin permission: {}", text));
}

GlobalToolRegistry::GlobalToolRegistry(std::shared_ptr<const ToolHandlers> handlers) : handlers_(std::move(handlers)) {}

std::expected<GlobalToolRegistry, std::string> GlobalToolRegistry::with_plugin_tools(
    std::vector<PluginTool> plugin_tools) && {
  auto builtin = builtin_name_set();
  std::unordered_set<std::string> seen;
  // The whole list is checked before it is moved in, so a failure leaves the held plugin tools as
  // they were.
  for (const PluginTool& tool : plugin_tools)
    if (auto conflict = plugin_conflict(tool, builtin, seen)) return std::unexpected(std::move(*conflict));
  plugin_tools_ = std::move(plugin_tools);
  return std::move(*this);
}

GlobalToolRegistry GlobalToolRegistry::with_plugin_tools_skipping_conflicts(std::vector<PluginTool> plugin_tools,
                                                                            std::vector<std::string>& warnings) && {
  auto builtin = builtin_name_set();
  std::unordered_set<std::string> seen;
  plugin_tools_.clear();
  for (PluginTool& tool : plugin_tools) {
    // Of two plugin tools with the same name the earlier one stays, so the order of the list
    // decides.
    if (auto conflict = plugin_conflict(tool, builtin, seen)) {
      warnings.push_back(std::move(*conflict));
      continue;
    }
    plugin_tools_.push_back(std::move(tool));
  }
  return std::move(*this);
}

std::expected<GlobalToolRegistry, std::string> GlobalToolRegistry::with_runtime_tools(
    std::vector<RuntimeToolDefinition> tools) && {
  auto taken = taken_names(plugin_tools_);
  // Each accepted name joins `taken`, so this one insert finds clashes with built-in, plugin and
  // earlier runtime names alike.
  for (const RuntimeToolDefinition& tool : tools)
    if (!taken.insert(tool.name).second) return std::unexpected(runtime_conflict(tool));
  runtime_tools_ = std::move(tools);
  return std::move(*this);
}

GlobalToolRegistry GlobalToolRegistry::with_runtime_tools_skipping_conflicts(std::vector<RuntimeToolDefinition> tools,
                                                                             std::vector<std::string>& warnings) && {
  auto taken = taken_names(plugin_tools_);
  // The new list replaces the old one even when all its tools conflict and none is kept.
  runtime_tools_.clear();
  for (RuntimeToolDefinition& tool : tools) {
    if (!taken.insert(tool.name).second) {
      warnings.push_back(runtime_conflict(tool));
      continue;
    }
    runtime_tools_.push_back(std::move(tool));
  }
  return std::move(*this);
}

GlobalToolRegistry GlobalToolRegistry::with_enforcer(std::shared_ptr<const ToolPermissionEnforcer> enforcer) && {
  enforcer_ = std::move(enforcer);
  return std::move(*this);
}

std::vector<api::types::ToolDefinition> GlobalToolRegistry::definitions(const AllowedTools& allowed) const {
  std::vector<api::types::ToolDefinition> out;
  // Both filters must pass here, whereas permission_specs applies the allowed set alone; a tool
  // hidden by the coordinator gate therefore still has a permission entry.
  auto keep = [&](const std::string& name) {
    return passes(allowed, name) && is_tool_allowed_in_coordinator_mode(handlers(), name);
  };
  for (ToolSpec& spec : mvp_tool_specs()) {
    std::string name(spec.name);
    if (!keep(name)) continue;
    // The catalogue's MCP tools work only over a session's MCP servers,
    // whose tools are the runtime tools.
    if (runtime_tools_.empty() && is_mcp_catalogue_tool(name)) continue;
    out.push_back({std::move(name), std::string(spec.description), std::move(spec.input_schema)});
  }
  for (const RuntimeToolDefinition& t : runtime_tools_)
    if (keep(t.name)) out.push_back({t.name, t.description, t.input_schema});
  for (const PluginTool& t : plugin_tools_)
    if (keep(t.name)) out.push_back({t.name, t.description, t.input_schema});
  return out;
}

std::expected<std::vector<std::pair<std::string, PermissionMode>>, std::string> GlobalToolRegistry::permission_specs(
    const AllowedTools& allowed) const {
  std::vector<std::pair<std::string, PermissionMode>> plugin_pairs;
  for (const PluginTool& t : plugin_tools_) {
    // The filter comes before the label is parsed, so a bad label on a tool that is not allowed
    // does not fail the call.
    if (!passes(allowed, t.name)) continue;
    auto mode = permission_mode_from_plugin(t.required_permission);
    if (!mode) return std::unexpected(std::move(mode.error()));
    plugin_pairs.emplace_back(t.name, *mode);
  }
  std::vector<std::pair<std::string, PermissionMode>> out;
  for (const auto& [tool, required] : mvp_tool_permissions()) {
    std::string name(tool);
    if (passes(allowed, name)) out.emplace_back(std::move(name), required);
  }
  for (const RuntimeToolDefinition& t : runtime_tools_)
    if (passes(allowed, t.name)) out.emplace_back(t.name, t.required_permission);
  // Plugin pairs were gathered first so that a bad label fails early, but they are appended last
  // to keep the order built-in, runtime, plugin.
  out.insert(out.end(), plugin_pairs.begin(), plugin_pairs.end());
  return out;
}

bool GlobalToolRegistry::has_runtime_tool(std::string_view name) const {
  for (const RuntimeToolDefinition& t : runtime_tools_)
    if (t.name == name) return true;
  return false;
}

std::expected<AllowedTools, std::string> GlobalToolRegistry::normalize_allowed_tools(
    const std::vector<std::string>& values) const {
  if (values.empty()) return AllowedTools{};
  // Holds the full names in the order the error message lists them; the short forms are not among
  // them.
  std::vector<std::string> known;
  for (std::string_view n : mvp_tool_names()) known.emplace_back(n);
  for (const PluginTool& t : plugin_tools_) known.push_back(t.name);
  for (const RuntimeToolDefinition& t : runtime_tools_) known.push_back(t.name);

  std::map<std::string, std::string> lookup;  // later names win
  for (const std::string& name : known) lookup[normalize_tool_name(name)] = name;
  // The short forms are entered last and replace any tool whose normalized name is the same. They
  // are stored as written, so a new one must already be in the form normalize_tool_name gives.
  for (auto [alias, name] : {std::pair{"read", "read_file"}, std::pair{"write", "write_file"},
                             std::pair{"edit", "edit_file"}, std::pair{"glob", "glob_search"},
                             std::pair{"grep", "grep_search"}})
    lookup[alias] = name;

  // The set holds full names and merges duplicates: "read,grep" with "read_file" gives grep_search
  // and read_file. Values made up of separators alone give an empty set, which allows nothing,
  // unlike an empty list of values.
  std::set<std::string> result;
  for (const std::string& value : values) {
    for (std::string_view piece : allowed_pieces(value)) {
      auto it = lookup.find(normalize_tool_name(piece));
      // One unknown piece fails the whole list, and the message quotes it as the user typed it.
      if (it == lookup.end()) {
        std::string names;
        for (std::size_t i = 0; i < known.size(); ++i) {
          if (i > 0) names += ", ";
          names += known[i];
        }
        return std::unexpected(
            fmt::format("unsupported tool in --allowedTools: {} (expected one of: {})", piece, names));
      }
      result.insert(it->second);
    }
  }
  return AllowedTools{std::move(result)};
}

ToolResult GlobalToolRegistry::execute_with_abort_and_context(std::string_view name, const nlohmann::json& input,
                                                              Abort abort, CallContext context) const {
  for (std::string_view builtin : mvp_tool_names()) {
    if (builtin != name) continue;
    // A sub-agent the call starts dispatches through this table too.
    runtime::conversation::ToolDispatchContext with_table = context;
    with_table.tool_handlers = handlers_;
    return execute_tool_with_enforcer(*handlers_, enforcer_.get(), name, input, abort, with_table);
  }
  for (const PluginTool& t : plugin_tools_) {
    if (t.name != name) continue;
    // A slot without `execute` can still be listed by definitions, so a call to it must be
    // answered with an error here.
    if (!t.execute) return std::unexpected(fmt::format("{} is not available in this build yet", name));
    return t.execute(input, abort, &context);
  }
  // Switched-off cron tools are left out of the list, but a call still
  // reaches the dispatcher, which says why they are off.
  if (name == "CronCreate" || name == "CronDelete" || name == "CronList")
    return execute_tool_with_enforcer(handlers(), enforcer_.get(), name, input, abort, context);
  // Runtime tools end here too: the registry holds their definitions but nothing to run them with,
  // so a caller has to route them elsewhere, for which has_runtime_tool can be asked.
  return std::unexpected(fmt::format("unsupported tool: {}", name));
}

std::vector<SearchableToolSpec> GlobalToolRegistry::searchable_tool_specs() const {
  std::vector<SearchableToolSpec> out;
  // Of the built-in tools the deferred ones alone are searchable, while runtime and plugin tools
  // are all included. A missing description becomes an empty string.
  for (const ToolSpec& spec : deferred_tool_specs())
    out.push_back({std::string(spec.name), std::string(spec.description)});
  for (const RuntimeToolDefinition& t : runtime_tools_) out.push_back({t.name, t.description.value_or("")});
  for (const PluginTool& t : plugin_tools_) out.push_back({t.name, t.description.value_or("")});
  return out;
}

ToolSearchOutput GlobalToolRegistry::search(std::string_view query, std::size_t max_results,
                                            std::optional<std::vector<std::string>> pending_mcp_servers,
                                            std::optional<api::types::JsonValue> mcp_degraded) const {
  ToolSearchOutput out = search_tools(searchable_tool_specs(), query, max_results);
  // The server details are attached after the search and have no effect on which tools match.
  out.pending_mcp_servers = std::move(pending_mcp_servers);
  out.mcp_degraded = std::move(mcp_degraded);
  return out;
}

}  // namespace tools
