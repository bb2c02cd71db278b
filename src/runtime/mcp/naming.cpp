/*
 * Builds the qualified names that MCP tools go by and the signature strings that describe MCP
 * servers. A tool name is made in two stages: both parts are normalised to a small ASCII set, then
 * the joined name is shortened if it is too long. A signature takes one of two paths: a stdio
 * server's command parts are escaped and joined, while a server with a URL has that URL unwrapped
 * from its proxy form. Nothing is kept between calls.
 */
#include "runtime/mcp/naming.h"

#include <variant>

#include "runtime/config/mcp_config.h"
#include "support/crypto.h"
#include "support/text.h"

namespace runtime::mcp {

namespace {

bool keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string normalize_name_for_mcp(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += keeps(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One '_' per scalar; an invalid byte counts as one scalar.
    const auto decoded = support::text::decode_utf8(name.substr(i));
    // A decoded length of 0 marks bytes that are not valid UTF-8; stepping by one keeps the loop
    // moving.
    i += decoded.length == 0 ? 1 : decoded.length;
    out += '_';
  }
  // The test reads `name`, not `out`: the prefix's dot and blank have already become '_' in `out`.
  // For such names "a__b_" ends as "a_b".
  if (!name.starts_with(kChatServiceNamePrefix)) return out;
  std::string cleaned;
  cleaned.reserve(out.size());
  for (char c : out) {
    if (c == '_' && !cleaned.empty() && cleaned.back() == '_') continue;
    cleaned += c;
  }
  const auto first = cleaned.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = cleaned.find_last_not_of('_');
  return cleaned.substr(first, last - first + 1);
}

std::string mcp_tool_prefix(std::string_view server_name) {
  return "mcp__" + normalize_name_for_mcp(server_name) + "__";
}

std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name) {
  std::string name = mcp_tool_prefix(server_name) + normalize_name_for_mcp(tool_name);
  if (name.size() <= kMaxQualifiedNameBytes) return name;
  // The digest must be taken before the cut, or names sharing their first 55 bytes would get the
  // same suffix. The result is 55 + 1 + 8 = 64 bytes.
  const std::string digest = support::crypto::sha256_hex(name);
  name.resize(kQualifiedNameKeep);
  name += '_';
  name += digest.substr(0, 8);
  return name;
}

// Escaping keeps a '|' inside an element apart from the separator: the one element a|b gives
// [a\|b], the two elements a and b give [a|b].
std::string render_command_signature(std::span<const std::string> parts) {
  std::string out = "[";
  bool first = true;
  for (const std::string& part : parts) {
    if (!first) out += '|';
    first = false;
    for (char c : part) {
      if (c == '\\') out += "\\\\";
      else if (c == '|') out += "\\|";
      else out += c;
    }
  }
  out += ']';
  return out;
}

// "%2F" gives 2 * 16 + 15 = 47, a '/'. A "%4" at the very end lacks its second digit and is copied
// as it stands.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repair waits until all bytes are gathered, since one character may span several escapes, as in
  // "%C3%A9".
  return support::text::to_utf8_lossy(bytes);
}

std::string unwrap_ccr_proxy_url(std::string_view url) {
  if (url.find("/v2/session_ingress/shttp/mcp/") == std::string_view::npos &&
      url.find("/v2/ccr-sessions/") == std::string_view::npos) {
    return std::string(url);
  }
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string_view query = url.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The first "mcp_url" pair wins, and its key is compared without decoding.
    if (eq != std::string_view::npos && pair.substr(0, eq) == "mcp_url") return percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::string(url);
}

std::optional<std::string> mcp_server_signature(const config::McpServerConfig& config) {
  using namespace config;
  return std::visit(
      [](const auto& server) -> std::optional<std::string> {
        using T = std::decay_t<decltype(server)>;
        if constexpr (std::is_same_v<T, McpStdioServerConfig>) {
          std::vector<std::string> parts;
          parts.reserve(server.args.size() + 2);
          parts.push_back(server.command);
          parts.insert(parts.end(), server.args.begin(), server.args.end());
          // The directory is one more element, so it is escaped like the arguments.
          if (server.current_dir) parts.push_back("cwd=" + support::text::to_utf8_lossy(*server.current_dir));
          return "stdio:" + render_command_signature(parts);
        } else if constexpr (std::is_same_v<T, McpSdkServerConfig>) {
          return std::nullopt;
        } else {
          return "url:" + unwrap_ccr_proxy_url(server.url);
        }
      },
      config.value);
}

}  // namespace runtime::mcp
