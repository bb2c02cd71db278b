// The tool search behind the ToolSearch tool: by exact names ("select:a,b")
// or by scored keywords, over the deferred built-in tools and the session's
// runtime (MCP) and plugin tools.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "tools/state_inputs.h"
#include "tools/tool_handlers.h"

namespace tools {

struct SearchableToolSpec {
  std::string name;
  std::string description;  // empty when the tool has none
  bool operator==(const SearchableToolSpec&) const = default;
};

struct ToolSearchOutput {
  std::vector<std::string> matches;  // best first
  std::string query;                 // trimmed
  std::string normalized_query;
  std::size_t total_deferred_tools = 0;
  std::optional<std::vector<std::string>> pending_mcp_servers;  // written as null when absent
  std::optional<api::types::JsonValue> mcp_degraded;            // left out when absent
};

// Pretty JSON with the keys matches, query, normalized_query,
// total_deferred_tools, pending_mcp_servers and (when present) mcp_degraded.
std::string to_json_text(const ToolSearchOutput& output);

// Trimmed, split at white space and commas, each piece its
// canonical_tool_token, joined by single blanks (empty tokens keep their place).
std::string normalize_tool_search_query(std::string_view text);

// The matching names of `candidates` for an already trimmed query, best
// first, at most max(max_results, 1) of them.
std::vector<std::string> search_tool_specs(const std::vector<SearchableToolSpec>& candidates,
                                           std::string_view trimmed_query, std::size_t max_results);

// The search of `candidates` for `query` (trimmed here), without the MCP
// fields.
ToolSearchOutput search_tools(const std::vector<SearchableToolSpec>& candidates, std::string_view query,
                              std::size_t max_results);

// The ToolSearch tool of the dispatcher: built-in tools only, 5 results
// unless the input asks otherwise.
ToolResult run_tool_search(const ToolSearchInput& input);

}  // namespace tools
