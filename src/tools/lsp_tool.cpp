/*
 * Answers LSP tool calls from a mutex-guarded table of server states keyed by language. dispatch
 * parses the action name and then splits: diagnostics are gathered from the stored states, while
 * the other actions need a path whose extension leads to a connected server. Those actions contact
 * no server here; they return an acknowledgement that echoes the request. run_lsp_with turns
 * either outcome into JSON text, and run_lsp does so over one registry kept for the process.
 */
#include "tools/lsp_tool.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/text.h"
#include "tools/dispatch.h"

namespace tools {

namespace {

// Takes the extension without its dot and compares case-sensitively, so "RS" finds nothing. The
// result is the key used in the registry's server map; "h" maps to "c", so a header is looked up
// under the C server even beside C++ sources.
std::optional<std::string_view> language_for_extension(std::string_view ext) {
  struct Row {
    std::string_view ext, language;
  };
  static constexpr Row kTable[] = {{"rs", "rust"}, {"ts", "typescript"}, {"tsx", "typescript"},
                                   {"js", "javascript"}, {"jsx", "javascript"}, {"py", "python"},
                                   {"go", "go"}, {"rb", "ruby"}, {"java", "java"}, {"c", "c"}, {"h", "c"},
                                   {"cc", "cpp"}, {"cpp", "cpp"}, {"hpp", "cpp"}, {"lua", "lua"}};
  for (const Row& r : kTable)
    if (r.ext == ext) return r.language;
  return std::nullopt;
}

nlohmann::json diagnostic_json(const LspDiagnostic& d) {
  // An absent source is written as null so the key is still there. Both arms are wrapped in json
  // because the conditional needs one common type.
  return {{"path", d.path}, {"line", d.line}, {"character", d.character}, {"severity", d.severity},
          {"message", d.message}, {"source", d.source ? nlohmann::json(*d.source) : nlohmann::json(nullptr)}};
}

}  // namespace

// The mutex lives beside the map it guards, so copies of a registry lock the same one. It is not
// recursive: a method holding it must not call get or get_diagnostics, which lock it themselves.
struct LspRegistry::Inner {
  mutable std::mutex mu;
  std::map<std::string, LspServerState> servers;
};

std::optional<LspAction> lsp_action_from_str(std::string_view text) {
  if (text == "diagnostics") return LspAction::Diagnostics;
  if (text == "hover") return LspAction::Hover;
  if (text == "definition" || text == "goto_definition") return LspAction::Definition;
  if (text == "references" || text == "find_references") return LspAction::References;
  if (text == "completion" || text == "completions") return LspAction::Completion;
  if (text == "symbols" || text == "document_symbols") return LspAction::Symbols;
  if (text == "format" || text == "formatting") return LspAction::Format;
  return std::nullopt;
}

std::string_view to_string(LspServerStatus status) {
  switch (status) {
    case LspServerStatus::Connected: return "connected";
    case LspServerStatus::Disconnected: return "disconnected";
    case LspServerStatus::Starting: return "starting";
    case LspServerStatus::Error: return "error";
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch, a
  // compiler can warn when a new status is left out.
  return "error";
}

LspRegistry::LspRegistry() : inner_(std::make_shared<Inner>()) {}
// Delegating first creates inner_. No lock is needed, since no other thread can reach the table
// during construction.
LspRegistry::LspRegistry(std::map<std::string, LspServerState> servers) : LspRegistry() {
  inner_->servers = std::move(servers);
}

std::optional<LspServerState> LspRegistry::get(std::string_view language) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->servers.find(std::string(language));
  if (it == inner_->servers.end()) return std::nullopt;
  // The state is copied before the lock is released, so the caller holds a snapshot that later
  // changes do not touch.
  return it->second;
}

std::optional<LspServerState> LspRegistry::find_server_for_path(std::string_view path) const {
  // Cuts to the part after the last '/', so a dot in a directory name does not count:
  // "a.rs/Makefile" leaves "Makefile", which has no extension.
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".c" finds no server.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  // Nothing rejected here could match a row: "main." leaves an empty extension, and the longest
  // one in the table is "java" with 4 bytes. A longer extension added to the table needs this
  // limit raised as well.
  if (ext.empty() || ext.size() > 4 || !support::text::is_valid_utf8(ext)) return std::nullopt;
  auto language = language_for_extension(ext);
  if (!language) return std::nullopt;
  return get(*language);
}

std::vector<LspDiagnostic> LspRegistry::get_diagnostics(std::string_view path) const {
  std::lock_guard lock(inner_->mu);
  std::vector<LspDiagnostic> out;
  // Looks through every server, not just the one for the path's extension. Paths are compared as
  // exact text, so "./a.rs" does not match "a.rs". Results come in language order, then in each
  // server's stored order.
  for (const auto& [_, server] : inner_->servers)
    for (const LspDiagnostic& d : server.diagnostics)
      if (d.path == path) out.push_back(d);
  return out;
}

std::expected<nlohmann::json, std::string> LspRegistry::dispatch(std::string_view action,
                                                                 const std::optional<std::string>& path,
                                                                 std::optional<std::uint32_t> line,
                                                                 std::optional<std::uint32_t> character) const {
  auto parsed = lsp_action_from_str(action);
  if (!parsed) return std::unexpected(fmt::format("unknown LSP action: {}", action));
  if (*parsed == LspAction::Diagnostics) {
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json out = {{"action", "diagnostics"}};
    // get_diagnostics takes the lock itself, so only the other branch locks here; locking around
    // both would lock the same mutex twice. "path" is in the answer only when one was given.
    if (path) {
      for (const LspDiagnostic& d : get_diagnostics(*path)) list.push_back(diagnostic_json(d));
      out["path"] = *path;
    } else {
      std::lock_guard lock(inner_->mu);
      for (const auto& [_, server] : inner_->servers)
        for (const LspDiagnostic& d : server.diagnostics) list.push_back(diagnostic_json(d));
    }
    // The count has to be read before the list is moved into the result on the next line.
    out["count"] = list.size();
    out["diagnostics"] = std::move(list);
    return out;
  }
  if (!path) return std::unexpected(std::string("path is required for this LSP action"));
  auto server = find_server_for_path(*path);
  if (!server) return std::unexpected(fmt::format("no LSP server available for path: {}", *path));
  if (server->status != LspServerStatus::Connected)
    return std::unexpected(fmt::format("LSP server for '{}' is not connected (status: {})", server->language,
                                       to_string(server->status)));
  // "action" echoes the caller's spelling, so an alias such as "goto_definition" comes back as
  // sent. Missing positions are written as null and are not an error.
  return nlohmann::json{{"action", action},
                        {"path", *path},
                        {"line", line ? nlohmann::json(*line) : nlohmann::json(nullptr)},
                        {"character", character ? nlohmann::json(*character) : nlohmann::json(nullptr)},
                        {"language", server->language},
                        {"status", "dispatched"},
                        {"message", fmt::format("LSP {} dispatched to {} server", action, server->language)}};
}

ToolResult run_lsp_with(const LspRegistry& registry, const LspInput& input) {
  auto result = registry.dispatch(input.action, input.path, input.line, input.character);
  if (!result)
    return to_pretty_json(nlohmann::json{{"action", input.action}, {"error", result.error()}, {"status", "error"}});
  return to_pretty_json(*result);
}

ToolResult run_lsp(LspInput input) {
  static const LspRegistry registry;
  return run_lsp_with(registry, input);
}

}  // namespace tools
