// The header set of one remote MCP connection attempt: the configured
// headers, overlaid by what the server's headersHelper prints, and their
// check and conversion into HTTP headers.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/jsonrpc/io_error.h"
#include "runtime/mcp/client_bootstrap.h"
#include "runtime/mcp/connection.h"
#include "support/abort_signal.h"
#include "support/http_client.h"

namespace runtime::mcp_remote {

using HeaderMap = std::map<std::string, std::string>;

inline constexpr auto kHeadersHelperTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kHeadersHelperMaxStdout = 1024 * 1024;

// Runs `program` (the whole text names it: no shell, no arguments) with
// MCP_SERVER_NAME and MCP_SERVER_URL set, in its own process group, killed
// after `timeout`; its stdout, trimmed, must be a JSON object of strings.
// The failure is the reason text: "headersHelper timed out",
// "headersHelper exited with status ...", "headersHelper stdout is not a
// JSON object of string→string: ...", or the system's start error.
std::expected<HeaderMap, std::string> run_headers_helper(std::string_view program, std::string_view server_name,
                                                         std::string_view url,
                                                         std::chrono::milliseconds timeout = kHeadersHelperTimeout,
                                                         const support::AbortSignal* abort = nullptr);

// The configured headers with the helper's output laid over them (names
// compared exactly, case included). A failing helper leaves the configured
// headers and writes one line to stderr:
// "[mcp] headersHelper for `NAME` failed: REASON". The helper gets 10 s, or
// what is left of the connect's wait when that is less.
HeaderMap resolve_headers(const mcp_client::McpRemoteTransport& remote, std::string_view server_name,
                          const mcp_server_manager::McpWait& wait = {});

// A token of RFC 9110 characters.
bool is_valid_header_name(std::string_view name);
// No byte 0x00-0x08, 0x0A-0x1F or 0x7F (tab and bytes from 0x80 are fine).
bool is_valid_header_value(std::string_view value);

// HTTP headers in name order; names are case-insensitive, so of two that
// differ only in case the later in byte order wins. `label` names the
// transport in the messages: "invalid MCP {label} header name `N`: R",
// "invalid MCP {label} header value for `N`: R" (InvalidInput).
std::expected<std::vector<support::http::Header>, jsonrpc::IoError> build_header_map(const HeaderMap& headers,
                                                                                     std::string_view label);

// Sets `name` to `value`, replacing any header of that name (any case).
void set_header(std::vector<support::http::Header>& headers, std::string_view name, std::string value);

}  // namespace runtime::mcp_remote
