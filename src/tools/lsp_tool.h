// The LSP tool over the process's language-server registry. Nothing
// registers servers, so the registry stays empty: "diagnostics" answers an
// empty list and every other action says that no server is available.
// Failures are successful results holding {"action", "error", "status":
// "error"} so the model reads the text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_handlers.h"

namespace tools {

enum class LspAction { Diagnostics, Hover, Definition, References, Completion, Symbols, Format };
// Exact names and aliases ("goto_definition", "find_references", ...).
std::optional<LspAction> lsp_action_from_str(std::string_view text);

enum class LspServerStatus { Connected, Disconnected, Starting, Error };
std::string_view to_string(LspServerStatus status);

struct LspDiagnostic {
  std::string path;
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  std::string severity;
  std::string message;
  std::optional<std::string> source;
};

struct LspServerState {
  std::string language;
  LspServerStatus status = LspServerStatus::Disconnected;
  std::vector<LspDiagnostic> diagnostics;
};

// Copies share one table.
class LspRegistry {
 public:
  LspRegistry();
  // A registry over given servers (tests).
  explicit LspRegistry(std::map<std::string, LspServerState> servers);

  std::optional<LspServerState> get(std::string_view language) const;
  // By the path's extension (rs, ts, tsx, js, jsx, py, go, rb, java, c, h, cc, cpp, hpp, lua).
  std::optional<LspServerState> find_server_for_path(std::string_view path) const;
  std::vector<LspDiagnostic> get_diagnostics(std::string_view path) const;
  // The result object (keys sorted), or the failure text.
  std::expected<nlohmann::json, std::string> dispatch(std::string_view action, const std::optional<std::string>& path,
                                                      std::optional<std::uint32_t> line,
                                                      std::optional<std::uint32_t> character) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

ToolResult run_lsp(LspInput input);
ToolResult run_lsp_with(const LspRegistry& registry, const LspInput& input);

}  // namespace tools
