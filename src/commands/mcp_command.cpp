/*
 * Carries out the /mcp command in a text and a JSON form. `route` turns the argument text into one
 * alternative of Route, and both forms act on it in the same order: usage and failures, then
 * edits, and only then the loading of settings for list and show. Those two merge the configured
 * servers with the ones enabled plugins bring, and show may also start the chosen server to ask
 * for its tools. Edits read and rewrite just the project settings file under the working
 * directory. Settings that fail to load give a degraded report, not an error.
 */
#include "commands/mcp_command.h"

#include <algorithm>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_text.h"
#include "json/object_builder.h"
#include "json/parse.h"
#include "json/write.h"
#include "plugins/load_outcome.h"
#include "runtime/config/config.h"
#include "runtime/config/mcp_config.h"
#include "runtime/mcp/manager.h"
#include "runtime/session/json_value.h"
#include "support/atomic_file.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"

namespace commands {

namespace fs = std::filesystem;
namespace cfg = runtime::config;

namespace {

// Pads to `width` characters (not bytes); a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = support::text::char_count(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

// The value starts at column 2 + width. With width 18, "Working directory" (17 characters) is
// followed by one blank; a label of 18 or more would touch its value.
std::string aligned_row(std::string_view label, std::size_t width, std::string_view value) {
  return "  " + pad(label, width) + std::string(value);
}

using support::text::join;

// Gives the names in the map's sorted order. The reports use this for environment variables and
// headers, so their values are not printed.
std::vector<std::string> keys_of(const std::map<std::string, std::string>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : map) keys.push_back(key);
  return keys;
}

std::string keys_or_none(const std::map<std::string, std::string>& map) {
  return map.empty() ? std::string("<none>") : join(keys_of(map), ", ");
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string oauth_text(const std::optional<cfg::McpOAuthConfig>& oauth) {
  if (!oauth) return "<none>";
  std::vector<std::string> parts;
  if (oauth->client_id) parts.push_back("client_id=" + *oauth->client_id);
  if (oauth->callback_port) parts.push_back(fmt::format("callback_port={}", *oauth->callback_port));
  if (oauth->auth_server_metadata_url) parts.push_back("metadata_url=" + *oauth->auth_server_metadata_url);
  // The condition asks whether the flag was given and the inner test reads its value, so an
  // explicit false shows as "xaa=false" and an unset flag adds nothing.
  if (oauth->xaa) parts.push_back(*oauth->xaa ? "xaa=true" : "xaa=false");
  return parts.empty() ? std::string("enabled") : join(parts, ", ");
}

// No section gives null, while a section gives all four keys with null for each unset one. A
// reader can therefore tell "no OAuth" from "OAuth with nothing set".
nlohmann::json oauth_json(const std::optional<cfg::McpOAuthConfig>& oauth) {
  if (!oauth) return nullptr;
  return nlohmann::json{
      {"client_id", optional_text(oauth->client_id)},
      {"callback_port", oauth->callback_port ? nlohmann::json(*oauth->callback_port) : nlohmann::json(nullptr)},
      {"auth_server_metadata_url", optional_text(oauth->auth_server_metadata_url)},
      {"xaa", oauth->xaa ? nlohmann::json(*oauth->xaa) : nlohmann::json(nullptr)}};
}

nlohmann::json header_keys_json(const std::map<std::string, std::string>& headers) {
  return nlohmann::json(keys_of(headers));
}

// The object's keys depend on the transport, chosen at compile time for each alternative of the
// config variant. The last branch takes whatever is not named before it and needs `url` and `id`,
// so a new alternative should get its own branch here, in `append_detail_rows` and in
// `mcp_server_summary`.
nlohmann::json details_json(const cfg::McpServerConfig& config) {
  return std::visit(
      [](const auto& server) -> nlohmann::json {
        using T = std::decay_t<decltype(server)>;
        if constexpr (std::is_same_v<T, cfg::McpStdioServerConfig>) {
          // nlohmann builds an object from this list because each element is a pair that begins
          // with a string; an element of another shape would turn the whole value into an array.
          return nlohmann::json{
              {"command", server.command},
              {"args", server.args},
              {"env_keys", keys_of(server.env)},
              {"tool_call_timeout_ms",
               server.tool_call_timeout_ms ? nlohmann::json(*server.tool_call_timeout_ms) : nlohmann::json(nullptr)}};
        } else if constexpr (std::is_same_v<T, cfg::McpSseServerConfig> ||
                             std::is_same_v<T, cfg::McpHttpServerConfig>) {
          return nlohmann::json{{"url", server.url},
                                {"header_keys", header_keys_json(server.headers)},
                                {"headers_helper", optional_text(server.headers_helper)},
                                {"oauth", oauth_json(server.oauth)}};
        } else if constexpr (std::is_same_v<T, cfg::McpWebSocketServerConfig>) {
          return nlohmann::json{{"url", server.url},
                                {"header_keys", header_keys_json(server.headers)},
                                {"headers_helper", optional_text(server.headers_helper)}};
        } else if constexpr (std::is_same_v<T, cfg::McpSdkServerConfig>) {
          return nlohmann::json{{"name", server.name}};
        } else {
          return nlohmann::json{{"url", server.url}, {"id", server.id}};
        }
      },
      config.value);
}

// The transport rows of the show report.
void append_detail_rows(std::vector<std::string>& lines, const cfg::McpServerConfig& config) {
  // One more than the longest label of the show report, and equal to the width in
  // `render_mcp_server_report`, so the rows of both functions line up.
  constexpr std::size_t kWidth = 18;
  std::visit(
      [&](const auto& server) {
        using T = std::decay_t<decltype(server)>;
        if constexpr (std::is_same_v<T, cfg::McpStdioServerConfig>) {
          lines.push_back(aligned_row("Command", kWidth, server.command));
          // Joined with single blanks and without quoting, for reading only; `details_json` keeps
          // the arguments as separate array items.
          lines.push_back(
              aligned_row("Args", kWidth, server.args.empty() ? std::string("<none>") : join(server.args, " ")));
          lines.push_back(aligned_row("Env keys", kWidth, keys_or_none(server.env)));
          lines.push_back(aligned_row("Tool timeout", kWidth,
                                      server.tool_call_timeout_ms ? fmt::format("{} ms", *server.tool_call_timeout_ms)
                                                                  : std::string("<default>")));
        } else if constexpr (std::is_same_v<T, cfg::McpSseServerConfig> ||
                             std::is_same_v<T, cfg::McpHttpServerConfig> ||
                             std::is_same_v<T, cfg::McpWebSocketServerConfig>) {
          lines.push_back(aligned_row("URL", kWidth, server.url));
          lines.push_back(aligned_row("Header keys", kWidth, keys_or_none(server.headers)));
          lines.push_back(aligned_row("Header helper", kWidth, server.headers_helper.value_or("<none>")));
          // The web socket config shares the three rows above but gets no OAuth row. The test must
          // be `if constexpr`, so that `server.oauth` is not compiled for that type;
          // `details_json` leaves the key out in the same way.
          if constexpr (!std::is_same_v<T, cfg::McpWebSocketServerConfig>) {
            lines.push_back(aligned_row("OAuth", kWidth, oauth_text(server.oauth)));
          }
        } else if constexpr (std::is_same_v<T, cfg::McpSdkServerConfig>) {
          lines.push_back(aligned_row("SDK name", kWidth, server.name));
        } else {
          lines.push_back(aligned_row("URL", kWidth, server.url));
          lines.push_back(aligned_row("Proxy id", kWidth, server.id));
        }
      },
      config.value);
}

// The result points into `sources` and is valid only as long as that map and its entry. Null means
// the server did not come from a plugin.
const std::string* find_source(const McpPluginSources& sources, const std::string& name) {
  auto it = sources.find(name);
  return it == sources.end() ? nullptr : &it->second;
}

// ---- routing ----------------------------------------------------------------

struct RouteUsage {
  // Absent for a plain request for help; otherwise the words that were not understood, or the
  // words that stood before a help word.
  std::optional<std::string> unexpected;
};
struct RouteList {};
// The name is taken as typed. Whether a server has it is settled only after the settings and
// plugins are merged.
struct RouteShow {
  std::string name;
};
// Holds copies of the trimmed name and JSON text. The JSON is still unparsed here;
// `add_mcp_server` checks it.
struct RouteAdd {
  std::string name;
  std::string json_text;
};
struct RouteRemove {
  std::string name;
};
// Becomes the error result of the handlers, whereas RouteUsage becomes an ordinary report.
struct RouteFail {
  std::string message;
};
using Route = std::variant<RouteUsage, RouteList, RouteShow, RouteAdd, RouteRemove, RouteFail>;

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help" || word == "help"; }

// At most `limit` pieces between single white-space characters; the last
// piece is the whole rest, inner white space kept.
std::vector<std::string_view> split_at_whitespace(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Stops one piece short of the limit, so that the rest can be added whole. With limit 3, the
  // text `add-json web {"command": "a b"}` gives "add-json", "web" and the JSON with its blanks
  // intact.
  for (std::size_t pos = 0; pos < text.size() && pieces.size() + 1 < limit;) {
    const auto decoded = support::text::decode_utf8(text.substr(pos));
    if (decoded.scalar && support::text::is_unicode_whitespace(*decoded.scalar)) {
      // Each separator ends a piece, so two in a row leave an empty piece between them, unlike in
      // `split_unicode_whitespace`.
      pieces.push_back(text.substr(start, pos - start));
      start = pos + decoded.length;
    }
    pos += decoded.length;
  }
  // Added even when empty, so the result has at least one piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Works in two passes: a help word anywhere in the text wins first, and only then does the first
// word choose the action. So "show help" gives the usage report and does not look up a server
// called "help".
Route route(const std::optional<std::string>& args) {
  if (args && !support::text::trim_unicode_ws(*args).empty()) {
    const auto words = detail::split_unicode_whitespace(*args);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (!is_help_word(words[i])) continue;
      // A leading help word is a plain request, so nothing is reported as unexpected even if more
      // words follow.
      if (i == 0) return RouteUsage{};
      if (words[0] == "show") return RouteUsage{"show"};
      // Reports the words before the help word, joined by single blanks: "remove web --help" gives
      // "remove web".
      return RouteUsage{join(std::vector<std::string_view>(words.begin(), words.begin() + i), " ")};
    }
  }
  // Absent arguments become empty text here, so absent, blank and "list" all take the listing
  // route below.
  const std::string t(args ? support::text::trim_unicode_ws(*args) : std::string_view());
  if (t.empty() || t == "list") return RouteList{};
  if (is_help_word(t)) return RouteUsage{};
  if (t == "show") return RouteUsage{"show"};

  // `t` is trimmed and not empty at this point, so there is at least one word and `words[0]` is
  // valid.
  const auto words = detail::split_unicode_whitespace(t);
  if (words[0] == "show") {
    // Takes exactly one name; "show a b" goes to the usage report with the full text as
    // unexpected.
    if (words.size() == 2) return RouteShow{std::string(words[1])};
    return RouteUsage{t};
  }
  if (words[0] == "add-json") {
    // The JSON may contain white space, so the word list cannot be used: the text is split again
    // with a limit that keeps everything after the name in one piece. "add-json web" yields two
    // pieces and fails with the usage line.
    const auto pieces = split_at_whitespace(t, 3);
    if (pieces.size() < 3) return RouteFail{"usage: /mcp add-json <name> <json>"};
    return RouteAdd{std::string(support::text::trim_unicode_ws(pieces[1])),
                    std::string(support::text::trim_unicode_ws(pieces[2]))};
  }
  if (words[0] == "remove") {
    if (words.size() < 2) return RouteFail{"usage: /mcp remove <name>"};
    // Only the second word is used; words after it are ignored, whereas show rejects them.
    return RouteRemove{std::string(words[1])};
  }
  // Anything not matched above ends here, including "reconnect", "enable" and "disable", and is
  // reported whole as unexpected.
  return RouteUsage{t};
}

// What the settings configure: the servers that apply, then those the
// workspace trust gate held back (listed, never started).
cfg::McpServerMap configured_servers(const cfg::RuntimeConfig& settings) {
  cfg::McpServerMap servers = settings.mcp_servers();
  // `try_emplace` leaves an existing entry alone, so a name found in both maps keeps the server
  // that applies. `shown_tools` relies on this when it decides whether a server may be started.
  for (const auto& [name, server] : settings.withheld_mcp_servers()) servers.try_emplace(name, server);
  return servers;
}

// The settings-error block: title, status, summary, details, hint.
std::string config_error_block(std::string_view summary, const std::string& error) {
  return fmt::format(
      "Config load error\n  Status           fail\n  Summary          {}\n  Details          {}\n"
      "  Hint             `velq doctor` classifies config parse errors; fix the listed field and rerun",
      summary, error);
}

// The partial view lists only what `merged` holds; the caller passes servers from plugins alone,
// because the settings could not be read.
std::string degraded_list_text(const fs::path& cwd, const std::string& error, const MergedMcpServers& merged) {
  return config_error_block("runtime config failed to load; reporting partial MCP view", error) + "\n\n" +
         render_mcp_summary_report(cwd, merged.servers, merged.plugin_sources);
}

// No lookup is tried, even among plugin servers: a configured server would take precedence over a
// plugin's, and with unreadable settings that cannot be decided.
std::string degraded_show_text(const std::string& name, const std::string& error) {
  return config_error_block(fmt::format("runtime config failed to load; cannot resolve `{}`", name), error);
}

// ---- settings file ----------------------------------------------------------

std::expected<nlohmann::json, std::string> read_settings(const fs::path& path) {
  auto bytes = support::read_small_file(path);
  if (!bytes) return std::unexpected(fmt::format("failed to read {}: {}", path.string(), bytes.error().reason()));
  // Checked before parsing, so bad bytes are reported as a read failure and not as a JSON syntax
  // error.
  if (!support::text::is_valid_utf8(*bytes))
    return std::unexpected(fmt::format("failed to read {}: stream did not contain valid UTF-8", path.string()));
  auto parsed = ::json::parse(*bytes);
  if (!parsed) return std::unexpected(fmt::format("failed to parse {}: {}", path.string(), parsed.error().text()));
  // Moves the document out of the local result instead of copying the whole tree.
  return std::move(*parsed);
}

// Whether the file's metadata reads (links followed); a missing file or any
// other failure counts as no file.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

std::expected<void, std::string> write_settings(const fs::path& path, const nlohmann::json& root) {
  // The file is replaced as a whole from the parsed tree, so settings other than the servers
  // survive only because the callers read them into `root` first.
  const std::string text = ::json::dump(root, ::json::Layout::pretty);
  support::AtomicWriteOptions options;
  options.through_link = true;
  if (auto written = support::write_file_atomically(path, text, options); !written)
    return std::unexpected(fmt::format("failed to write {}: {}", path.string(), written.error().reason()));
  return {};
}

std::string edit_message(std::string_view what, const std::string& name, const fs::path& path) {
  return fmt::format("MCP server {}\n  Server           {}\n  Config file      {}", what, name, path.string());
}

}  // namespace

// ---- merging ------------------------------------------------------------------

MergedMcpServers merge_plugin_mcp_servers(const cfg::McpServerMap& configured,
                                          const plugins::PluginLoadOutcome* plugins) {
  // Starts from a copy of the configured servers, which is what gives them precedence over plugin
  // servers with the same name. Without plugins the copy is the result and no source is recorded.
  MergedMcpServers merged{configured, {}};
  if (plugins == nullptr) return merged;
  for (const plugins::LoadedPlugin& plugin : plugins->plugins) {
    if (!plugin.summary.enabled) continue;
    for (const fs::path& file : plugin.mcp_server_paths) {
      auto loaded = cfg::load_plugin_mcp_servers(file);
      // A plugin file that does not load is passed over without a message, and the remaining files
      // and plugins still contribute.
      if (!loaded) continue;
      for (auto& [name, server] : *loaded) {
        // The first holder of a name keeps it. If the settings have "db", plugin A has "db" and
        // "web", and plugin B has "web", the result is "db" from the settings and "web" from A.
        if (merged.servers.contains(name)) continue;
        // Recorded only after the check above, so `plugin_sources` names exactly the servers taken
        // from plugins and never marks a configured one.
        merged.plugin_sources.emplace(name, plugin.id);
        merged.servers.emplace(name, std::move(server));
      }
    }
  }
  return merged;
}

// ---- reports ------------------------------------------------------------------

std::string_view mcp_transport_label(cfg::McpTransport transport) {
  switch (transport) {
    case cfg::McpTransport::Stdio: return "stdio";
    case cfg::McpTransport::Sse: return "sse";
    case cfg::McpTransport::Http: return "http";
    case cfg::McpTransport::Ws: return "ws";
    case cfg::McpTransport::Sdk: return "sdk";
    case cfg::McpTransport::ManagedProxy: return "managed-proxy";
  }
  // Reached only for a value outside the enumerators.
  return "stdio";
}

// One line that identifies the server: the command with its arguments, the SDK name, "id (url)"
// for a managed proxy, or the URL for the other kinds. Command "npx" with arguments "-y" and "pkg"
// gives "npx -y pkg".
std::string mcp_server_summary(const cfg::McpServerConfig& config) {
  return std::visit(
      [](const auto& server) -> std::string {
        using T = std::decay_t<decltype(server)>;
        if constexpr (std::is_same_v<T, cfg::McpStdioServerConfig>) {
          if (server.args.empty()) return server.command;
          return server.command + " " + join(server.args, " ");
        } else if constexpr (std::is_same_v<T, cfg::McpSdkServerConfig>) {
          return server.name;
        } else if constexpr (std::is_same_v<T, cfg::McpManagedProxyServerConfig>) {
          return fmt::format("{} ({})", server.id, server.url);
        } else {
          return server.url;
        }
      },
      config.value);
}

nlohmann::json mcp_server_json(const std::string& name, const cfg::ScopedMcpServerConfig& server,
                               const std::string* plugin) {
  // Scope and transport are objects whose id and label carry the same text.
  const std::string scope(cfg::report_label(server.scope));
  const std::string transport(mcp_transport_label(server.transport()));
  nlohmann::json out{{"name", name},
                     {"scope", {{"id", scope}, {"label", scope}}},
                     {"transport", {{"id", transport}, {"label", transport}}},
                     {"summary", mcp_server_summary(server.config)},
                     {"details", details_json(server.config)}};
  // The key is left out for servers that do not come from a plugin, so readers must test for its
  // presence and not for null.
  if (plugin != nullptr) out["plugin_source"] = *plugin;
  return out;
}

std::string render_mcp_summary_report(const fs::path& cwd, const cfg::McpServerMap& servers,
                                      const McpPluginSources& plugin_sources) {
  std::vector<std::string> lines{"MCP", "  Working directory " + cwd.string(),
                                 fmt::format("  Configured servers {}", servers.size())};
  if (servers.empty()) {
    lines.push_back("  No MCP servers configured.");
    return join(lines, "\n");
  }
  // An empty line element; after joining it becomes the blank line between the heading and the
  // server rows.
  lines.emplace_back();
  for (const auto& [name, server] : servers) {
    // Widths of 16, 13 and 7 with a blank after each put the summary at column 41, counting from
    // 0. "managed-proxy" fills its 13 characters exactly; a name longer than 16 is kept whole and
    // pushes its row to the right.
    std::string line = "  " + pad(name, 16) + " " + pad(mcp_transport_label(server.transport()), 13) + " " +
                       pad(cfg::report_label(server.scope), 7) + " " + mcp_server_summary(server.config);
    if (const std::string* plugin = find_source(plugin_sources, name)) line += "  [Velloq plugin " + *plugin + "]";
    lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

nlohmann::json render_mcp_summary_report_json(const fs::path& cwd, const cfg::McpServerMap& servers,
                                              const McpPluginSources& plugin_sources) {
  // Created as an array up front, so that no servers gives [] and not null.
  nlohmann::json records = nlohmann::json::array();
  for (const auto& [name, server] : servers) records.push_back(mcp_server_json(name, server, find_source(plugin_sources, name)));
  return nlohmann::json{{"kind", "mcp"},
                        {"action", "list"},
                        {"working_directory", cwd.string()},
                        {"configured_servers", servers.size()},
                        {"servers", std::move(records)}};
}

// A null `server` means the name was not found, which is still a normal report with a Result row.
// A null `plugin` or `tools` drops the matching row, so not having asked for tools looks different
// from a server that has none.
std::string render_mcp_server_report(const fs::path& cwd, const std::string& name,
                                     const cfg::ScopedMcpServerConfig* server, const std::string* plugin,
                                     const McpShownTools* tools) {
  constexpr std::size_t kWidth = 18;
  std::vector<std::string> lines{"MCP", aligned_row("Working directory", kWidth, cwd.string())};
  if (server == nullptr) {
    lines.push_back(aligned_row("Result", kWidth, fmt::format("server `{}` is not configured", name)));
    return join(lines, "\n");
  }
  lines.push_back(aligned_row("Name", kWidth, name));
  lines.push_back(aligned_row("Scope", kWidth, cfg::report_label(server->scope)));
  lines.push_back(aligned_row("Transport", kWidth, mcp_transport_label(server->transport())));
  if (plugin != nullptr) lines.push_back(aligned_row("Velloq plugin", kWidth, *plugin));
  append_detail_rows(lines, server->config);
  if (tools != nullptr) {
    // An error takes precedence over the names: "unavailable" with the reason, then "none" for a
    // successful but empty answer, then the names.
    if (tools->error) {
      lines.push_back(aligned_row("Tools", kWidth, "unavailable: " + *tools->error));
    } else if (tools->qualified_names.empty()) {
      lines.push_back(aligned_row("Tools", kWidth, "none"));
    } else {
      // One name a line, under the first.
      for (std::size_t i = 0; i < tools->qualified_names.size(); ++i)
        lines.push_back(aligned_row(i == 0 ? "Tools" : "", kWidth, tools->qualified_names[i]));
    }
  }
  return join(lines, "\n");
}

nlohmann::json render_mcp_server_report_json(const fs::path& cwd, const std::string& name,
                                             const cfg::ScopedMcpServerConfig* server, const std::string* plugin,
                                             const McpShownTools* tools) {
  nlohmann::json out{{"kind", "mcp"}, {"action", "show"}, {"working_directory", cwd.string()}};
  // The not-found form carries the name under "server_name"; the "server" object exists only when
  // "found" is true.
  if (server == nullptr) {
    out["found"] = false;
    out["server_name"] = name;
    out["message"] = fmt::format("server `{}` is not configured", name);
    return out;
  }
  out["found"] = true;
  out["server"] = mcp_server_json(name, *server, plugin);
  // Both keys are absent when tools were not asked for. When they were, both are present: a
  // failure recorded by the live lister gives an empty "tools" array with the reason in
  // "tools_error", and success gives null there.
  if (tools != nullptr) {
    out["tools"] = tools->qualified_names;
    out["tools_error"] = tools->error ? nlohmann::json(*tools->error) : nlohmann::json(nullptr);
  }
  return out;
}

McpToolLister live_mcp_tool_lister(fs::path cwd) {
  // The returned function owns its copy of `cwd`, so it may outlive the caller's path. Each call
  // builds a manager of its own, runs discovery and shuts it down again, so no connection is
  // shared between calls.
  return [cwd = std::move(cwd)](const std::string& name, const cfg::ScopedMcpServerConfig& server) {
    namespace mm = runtime::mcp_server_manager;
    mm::McpManagerOptions options;
    options.workspace = cwd;
    // The report is the output: the server's own error lines stay out of it
    // (a failure to start says why in the Tools row).
    options.connect.stdio_stderr_line = [](std::string_view) {};
    // The map holds only the requested server, so no other configured server is involved in the
    // discovery.
    auto manager = mm::McpServerManager::from_servers(cfg::McpServerMap{{name, server}}, std::move(options));
    McpShownTools shown;
    // With one server in the manager, the first unsupported entry can only be the one asked for,
    // and its reason becomes the Tools error.
    if (!manager->unsupported_servers().empty()) {
      shown.error = manager->unsupported_servers().front().reason;
      return shown;
    }
    mm::McpToolDiscoveryReport report = manager->discover_server_tools(name);
    // The report is held by value, so it can still be read after the manager has shut down; the
    // server is not kept running while the result is put together.
    manager->shutdown();
    // A failure counts only when no tool was found. If tools arrived despite a failure, they are
    // shown and the failure is left out.
    if (!report.failed_servers.empty() && report.tools.empty()) {
      shown.error = report.failed_servers.front().error;
      return shown;
    }
    for (const mm::ManagedMcpTool& tool : report.tools) shown.qualified_names.push_back(tool.qualified_name);
    return shown;
  };
}

std::string render_mcp_usage(const std::optional<std::string>& unexpected) {
  std::string out =
      "MCP\n"
      "  Usage            /mcp [ACTION]\n"
      "  Direct CLI       velq mcp [ACTION]; velq mcp serve serves the built-in tools\n"
      "  Actions          list|show|add-json|remove|reconnect|enable|disable|help\n"
      "  Sources          .orvane/velloq/settings.json,\n"
      "                   .orvane/velloq/settings.local.json\n"
      "\n"
      "  Subcommands";
  constexpr std::pair<std::string_view, std::string_view> kSubcommands[] = {
      {"list", "List all configured MCP servers"},
      {"show <server>", "Show details for a specific server"},
      {"add-json <name> <json>", "Add a server from JSON config"},
      {"remove <name>", "Remove a configured server"},
      {"reconnect <server>", "Reconnect a running server (stop + fresh init)"},
      {"enable <server>", "Re-enable a disabled server"},
      {"disable <server>", "Disable a server (shutdown + prevent respawn)"},
  };
  // The longest name, "add-json <name> <json>", has 22 characters, so a width of 24 leaves at
  // least two blanks before each description.
  for (const auto& [name, description] : kSubcommands) out += "\n    " + pad(name, 24) + std::string(description);
  if (unexpected) out += "\n  Unexpected       " + *unexpected;
  return out;
}

// The "unexpected" key is always present and null when there is nothing to report, while the text
// form leaves its row out. The action is "help" even when the report answers words that were not
// understood.
nlohmann::json render_mcp_usage_json(const std::optional<std::string>& unexpected) {
  return nlohmann::json{
      {"kind", "mcp"},
      {"action", "help"},
      {"usage",
       {{"slash_command", "/mcp [list|show|add-json|remove|reconnect|enable|disable|help]"},
        {"direct_cli", "velq mcp [list|show|add-json|remove|reconnect|enable|disable|help]"},
        {"sources", nlohmann::json::array({".orvane/velloq/settings.json", ".orvane/velloq/settings.local.json"})}}},
      {"unexpected", optional_text(unexpected)}};
}

// ---- edits ----------------------------------------------------------------------

fs::path mcp_project_settings_path(const fs::path& cwd) { return cwd / ".orvane" / "velloq" / "settings.json"; }

std::expected<void, std::string> validate_mcp_server_entry(const std::string& name, std::string_view json_text) {
  // Parsed into the runtime's own JSON type, because that is what `merge_mcp_servers` takes.
  auto value = runtime::json::JsonValue::parse(json_text);
  if (!value) return std::unexpected("invalid JSON: " + value.error().message);
  const std::string wanted = fmt::format(
      "MCP server `{}` needs a JSON object with \"command\" (stdio) or \"url\" (remote)", name);
  if (value->as_object() == nullptr) return std::unexpected(wanted);
  // Judged by the reader every later run uses, so what is stored loads.
  runtime::json::JsonValue::Object servers;
  // Builds the document {"mcpServers": {name: entry}}, the same shape the entry will have in the
  // settings file, so the reader can be run on it unchanged.
  servers.emplace(name, std::move(*value));
  runtime::json::JsonValue::Object root;
  root.emplace("mcpServers", runtime::json::JsonValue(std::move(servers)));
  cfg::McpServerMap read;
  if (auto merged = cfg::merge_mcp_servers(read, cfg::ConfigSource::Project, root, "add-json"); !merged)
    return std::unexpected(wanted + ": " + merged.error().display());
  const auto found = read.find(name);
  // The reader can succeed without having stored the name, so its success alone does not prove
  // that the entry is usable.
  if (found == read.end()) return std::unexpected(wanted);
  const cfg::McpServerConfig& config = found->second.config;
  // A command or URL made only of white space counts as empty, whereas an SDK name is tested
  // without trimming.
  const bool empty = std::visit(
      [](const auto& server) {
        using T = std::decay_t<decltype(server)>;
        if constexpr (std::is_same_v<T, cfg::McpStdioServerConfig>) {
          return support::text::trim_unicode_ws(server.command).empty();
        } else if constexpr (std::is_same_v<T, cfg::McpSdkServerConfig>) {
          return server.name.empty();
        } else {
          return support::text::trim_unicode_ws(server.url).empty();
        }
      },
      config.value);
  if (empty) return std::unexpected(wanted + ": the " + std::string(mcp_transport_label(config.transport())) +
                                    " entry's command or url is empty");
  return {};
}

std::expected<std::string, std::string> add_mcp_server(const fs::path& cwd, const std::string& name,
                                                       std::string_view json_text) {
  // The text is parsed twice: this value is the one stored in the file, and
  // `validate_mcp_server_entry` parses the text again for its check. Both happen before the file
  // is read or a folder is created, so a rejected entry changes nothing on disk.
  auto value = ::json::parse(json_text);
  if (!value) return std::unexpected("invalid JSON: " + value.error().text());
  if (auto valid = validate_mcp_server_entry(name, json_text); !valid) return std::unexpected(valid.error());
  const fs::path path = mcp_project_settings_path(cwd);
  // Without a settings file the edit starts from an empty object, so the first server added also
  // creates the file.
  nlohmann::json root = nlohmann::json::object();
  if (metadata_readable(path)) {
    auto read = read_settings(path);
    if (!read) return std::unexpected(read.error());
    root = std::move(*read);
    if (!root.is_object()) return std::unexpected(std::string("settings.json root must be an object"));
  }
  // Indexing creates a null member when the key is missing, so a missing and a null "mcpServers"
  // both become an empty object. Any other type is refused and not overwritten.
  nlohmann::json& servers = root["mcpServers"];
  if (servers.is_null()) servers = nlohmann::json::object();
  if (!servers.is_object()) return std::unexpected(std::string("mcpServers must be an object"));
  // Must be read before the assignment below, which makes the name present either way; it decides
  // between "Updated" and "Added".
  const bool existed = servers.contains(name);
  // Replaces the whole entry: fields of an earlier server with this name are not merged into the
  // new one.
  servers[name] = std::move(*value);

  std::error_code ec;
  // Folders that already exist are no error, so this runs for updates as well as for the first
  // entry.
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("failed to create directory {}: {}", path.parent_path().string(), support::os_error_text(ec)));
  // The write is passed as a callback that refers to `path` and `root`, so both must be final by
  // now. If an error comes back, it is returned in place of the success message.
  if (auto written = cfg::ConfigLoader::default_for(cwd).write_keeping_trust([&] { return write_settings(path, root); }); !written) return std::unexpected(written.error());
  return edit_message(existed ? "Updated" : "Added", name, path);
}

std::expected<std::string, std::string> remove_mcp_server(const fs::path& cwd, const std::string& name) {
  const fs::path path = mcp_project_settings_path(cwd);
  // Unlike adding, removing needs an existing file and never creates one.
  if (!metadata_readable(path)) return std::unexpected("no settings file found at " + path.string());
  auto root = read_settings(path);
  if (!root) return std::unexpected(root.error());
  // A root that is not an object, a missing or misshapen "mcpServers" and an unknown name all end
  // in the same "not found" error with the file untouched. Servers from plugins or other settings
  // files are not looked for, so a server can be listed and still not be removable here.
  if (root->is_object()) {
    auto servers = root->find("mcpServers");
    if (servers != root->end() && servers->is_object() && servers->contains(name)) {
      // Only the entry goes; "mcpServers" stays in the file even when it becomes empty.
      servers->erase(name);
      if (auto written = cfg::ConfigLoader::default_for(cwd).write_keeping_trust([&] { return write_settings(path, *root); }); !written) return std::unexpected(written.error());
      return edit_message("removed", name, path);
    }
  }
  return std::unexpected(fmt::format("MCP server `{}` not found in {}", name, path.string()));
}

// ---- handlers ---------------------------------------------------------------------

namespace {

// The show report's tools: none without a lister or a server; a server the
// workspace trust gate withholds is not started to ask.
std::optional<McpShownTools> shown_tools(const cfg::RuntimeConfig& settings, const std::string& name,
                                         const cfg::ScopedMcpServerConfig* server, const McpToolLister* list_tools) {
  if (list_tools == nullptr || server == nullptr) return std::nullopt;
  // A name in both maps stands for the server that applies, since `configured_servers` prefers
  // that one, so only a name that is solely withheld is stopped here. The reason takes the place
  // of the tools in the report.
  if (settings.withheld_mcp_servers().contains(name) && !settings.mcp_servers().contains(name))
    return McpShownTools{{}, "not started: the workspace is not trusted"};
  return (*list_tools)(name, *server);
}

}  // namespace

// Usage, failures and edits return before anything is loaded, so they do not depend on whether the
// settings load. The edits work from `cwd`; `loader` and `plugins` serve only list and show, and
// `list_tools` only show.
std::expected<std::string, std::string> render_mcp_report_for(const cfg::ConfigLoader& loader, const fs::path& cwd,
                                                              const std::optional<std::string>& args,
                                                              const plugins::PluginLoadOutcome* plugins,
                                                              const McpToolLister* list_tools) {
  const Route chosen = route(args);
  if (const auto* usage = std::get_if<RouteUsage>(&chosen)) return render_mcp_usage(usage->unexpected);
  if (const auto* fail = std::get_if<RouteFail>(&chosen)) return std::unexpected(fail->message);
  if (const auto* add = std::get_if<RouteAdd>(&chosen)) return add_mcp_server(cwd, add->name, add->json_text);
  if (const auto* remove = std::get_if<RouteRemove>(&chosen)) return remove_mcp_server(cwd, remove->name);

  auto settings = loader.load();
  if (std::holds_alternative<RouteList>(chosen)) {
    // Returned as a successful result that holds the error block followed by the servers of the
    // plugins alone.
    if (!settings) return degraded_list_text(cwd, settings.error().display(), merge_plugin_mcp_servers({}, plugins));
    const auto merged = merge_plugin_mcp_servers(configured_servers(*settings), plugins);
    return render_mcp_summary_report(cwd, merged.servers, merged.plugin_sources);
  }
  // RouteShow is the only alternative left here. A new route has to be handled above this line,
  // otherwise `std::get` throws.
  const std::string& name = std::get<RouteShow>(chosen).name;
  if (!settings) return degraded_show_text(name, settings.error().display());
  const auto merged = merge_plugin_mcp_servers(configured_servers(*settings), plugins);
  auto found = merged.servers.find(name);
  // Points into `merged`, which therefore has to stay alive until the report is rendered; null
  // stands for a name that neither the settings nor a plugin knows.
  const cfg::ScopedMcpServerConfig* server = found == merged.servers.end() ? nullptr : &found->second;
  const auto tools = shown_tools(*settings, name, server, list_tools);
  return render_mcp_server_report(cwd, name, server, find_source(merged.plugin_sources, name),
                                  tools ? &*tools : nullptr);
}

// Follows the same order as `render_mcp_report_for`. The results of usage and edits are returned
// directly, so only list and show reach the status fields added at the end.
std::expected<nlohmann::json, std::string> render_mcp_report_json_for(const cfg::ConfigLoader& loader,
                                                                      const fs::path& cwd,
                                                                      const std::optional<std::string>& args,
                                                                      const plugins::PluginLoadOutcome* plugins,
                                                                      const McpToolLister* list_tools) {
  const Route chosen = route(args);
  if (const auto* usage = std::get_if<RouteUsage>(&chosen)) return render_mcp_usage_json(usage->unexpected);
  if (const auto* fail = std::get_if<RouteFail>(&chosen)) return std::unexpected(fail->message);
  const std::string config_file = mcp_project_settings_path(cwd).string();
  if (const auto* add = std::get_if<RouteAdd>(&chosen)) {
    auto result = add_mcp_server(cwd, add->name, add->json_text);
    if (!result) return std::unexpected(result.error());
    // "result" carries the same message the text form prints, and the name and file are repeated
    // as fields so that readers need not take it apart.
    return nlohmann::json{{"kind", "mcp"},
                          {"action", "add-json"},
                          {"server", add->name},
                          {"result", *result},
                          {"config_file", config_file}};
  }
  if (const auto* remove = std::get_if<RouteRemove>(&chosen)) {
    auto result = remove_mcp_server(cwd, remove->name);
    if (!result) return std::unexpected(result.error());
    return nlohmann::json{{"kind", "mcp"},
                          {"action", "remove"},
                          {"server", remove->name},
                          {"result", *result},
                          {"config_file", config_file}};
  }

  auto settings = loader.load();
  nlohmann::json out;
  if (std::holds_alternative<RouteList>(chosen)) {
    // Only the servers of plugins can be listed here; the reason for the gap is added below as
    // "config_load_error".
    if (!settings) {
      const auto merged = merge_plugin_mcp_servers({}, plugins);
      out = render_mcp_summary_report_json(cwd, merged.servers, merged.plugin_sources);
    } else {
      const auto merged = merge_plugin_mcp_servers(configured_servers(*settings), plugins);
      out = render_mcp_summary_report_json(cwd, merged.servers, merged.plugin_sources);
    }
  } else {
    const std::string& name = std::get<RouteShow>(chosen).name;
    if (!settings) {
      // There is no "found" key, because without settings it cannot be told whether the name is
      // configured.
      out = nlohmann::json{{"kind", "mcp"}, {"action", "show"}, {"server", name}, {"working_directory", cwd.string()}};
    } else {
      const auto merged = merge_plugin_mcp_servers(configured_servers(*settings), plugins);
      auto found = merged.servers.find(name);
      const cfg::ScopedMcpServerConfig* server = found == merged.servers.end() ? nullptr : &found->second;
      const auto tools = shown_tools(*settings, name, server, list_tools);
      out = render_mcp_server_report_json(cwd, name, server, find_source(merged.plugin_sources, name),
                                          tools ? &*tools : nullptr);
    }
  }
  // Both keys are set in either case, so a reader can check "status" first: "ok" comes with a null
  // error, "degraded" with the text of the load failure.
  if (settings) {
    out["status"] = "ok";
    out["config_load_error"] = nullptr;
  } else {
    out["status"] = "degraded";
    out["config_load_error"] = settings.error().display();
  }
  return out;
}

// Decides from the words alone, without loading settings. "show" and "list x" are errors, while
// "show web" is not, even if no such server exists.
bool mcp_args_are_usage_error(const std::optional<std::string>& args) {
  if (args) {
    const auto words = detail::split_unicode_whitespace(*args);
    // `route` does not know "serve" and would report it as unexpected, so it has to be let through
    // before routing.
    if (!words.empty() && words[0] == "serve") return false;
    // Asking for help is no mistake, whatever words come before it.
    if (std::any_of(words.begin(), words.end(), [](std::string_view w) { return is_help_word(w); })) return false;
  }
  const Route chosen = route(args);
  if (const auto* usage = std::get_if<RouteUsage>(&chosen)) return usage->unexpected.has_value();
  // An incomplete "add-json" or "remove" also counts as a usage error, although its route is a
  // failure and not a usage report.
  return std::holds_alternative<RouteFail>(chosen);
}

std::expected<std::string, std::string> handle_mcp_slash_command_with_plugins(
    const std::optional<std::string>& args, const fs::path& cwd, const plugins::PluginLoadOutcome* plugins) {
  // Passed on by address, so it must live until the report is done. Creating it starts nothing; a
  // server is contacted only if show calls it.
  const McpToolLister list_tools = live_mcp_tool_lister(cwd);
  return render_mcp_report_for(cfg::ConfigLoader::default_for(cwd), cwd, args, plugins, &list_tools);
}

std::expected<nlohmann::json, std::string> handle_mcp_slash_command_json_with_plugins(
    const std::optional<std::string>& args, const fs::path& cwd, const plugins::PluginLoadOutcome* plugins) {
  const McpToolLister list_tools = live_mcp_tool_lister(cwd);
  return render_mcp_report_json_for(cfg::ConfigLoader::default_for(cwd), cwd, args, plugins, &list_tools);
}

}  // namespace commands
