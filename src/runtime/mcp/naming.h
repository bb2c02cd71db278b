// MCP tool naming and server signatures. Every MCP tool reaches the model as
// "mcp__<server>__<tool>", both parts reduced to ASCII letters, digits, '-'
// and '_'. Qualified names are never split back: the manager's route index
// maps each one to its server and the tool's own name.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runtime::config {
struct McpServerConfig;
}

namespace runtime::mcp {

// Names that start with this (a chat service's web-app domain and one blank)
// lose runs of '_' and leading or trailing '_' after mapping: servers
// imported from that service carry such display names.
inline constexpr std::string_view kChatServiceNamePrefix = "claude.ai ";
static_assert(kChatServiceNamePrefix.size() == 10);

// Providers refuse tool names longer than this; longer qualified names are
// shortened to kQualifiedNameKeep characters, "_" and 8 hex digits of the
// full name's SHA-256, so distinct long names stay distinct.
inline constexpr std::size_t kMaxQualifiedNameBytes = 64;
inline constexpr std::size_t kQualifiedNameKeep = 55;

// One output character per input character (scalar, not byte): ASCII
// letters, digits and '-' stay, everything else becomes '_'.
std::string normalize_name_for_mcp(std::string_view name);
// "mcp__" + normalised server + "__" + normalised tool, shortened as above.
std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name);
// "mcp__" + normalised server + "__".
std::string mcp_tool_prefix(std::string_view server_name);

// "stdio:[cmd|arg|...|cwd=DIR]" or "url:URL" (proxy URLs unwrapped); none
// for an SDK server.
std::optional<std::string> mcp_server_signature(const config::McpServerConfig& config);
// "[" + elements joined by "|" + "]", with '\' doubled and '|' escaped.
std::string render_command_signature(std::span<const std::string> parts);
// The "mcp_url" query value of a remote-session proxy URL, decoded; any
// other URL unchanged.
std::string unwrap_ccr_proxy_url(std::string_view url);
// '+' is a blank, "%XX" a byte; other '%' stay. Invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace runtime::mcp
