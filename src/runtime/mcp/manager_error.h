// The one error of every McpServerManager operation. Its message text is
// what the user and the model are shown; `lifecycle_phase` and
// `discovery_failure` turn it into reporting vocabulary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/jsonrpc/io_error.h"
#include "runtime/jsonrpc/records.h"
#include "runtime/mcp/lifecycle.h"

namespace runtime::mcp_server_manager {

using jsonrpc::IoError;
using jsonrpc::IoErrorKind;
using jsonrpc::JsonRpcError;
using mcp_lifecycle_hardened::McpLifecyclePhase;

// The seven request methods; errors hold one of these by reference.
namespace method {
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kToolsList = "tools/list";
inline constexpr std::string_view kToolsCall = "tools/call";
inline constexpr std::string_view kResourcesList = "resources/list";
inline constexpr std::string_view kResourcesRead = "resources/read";
inline constexpr std::string_view kPromptsList = "prompts/list";
inline constexpr std::string_view kPromptsGet = "prompts/get";
}  // namespace method

struct McpDiscoveryFailure {
  std::string server_name;
  McpLifecyclePhase phase = McpLifecyclePhase::ToolDiscovery;
  std::string error;
  bool recoverable = false;
  std::map<std::string, std::string> context;
  bool operator==(const McpDiscoveryFailure&) const = default;
};

class McpServerManagerError {
 public:
  struct Io {
    IoError error;
  };
  struct Transport {
    std::string server_name;
    std::string_view method;
    IoError source;
  };
  struct JsonRpc {
    std::string server_name;
    std::string_view method;
    JsonRpcError error;
  };
  struct InvalidResponse {
    std::string server_name;
    std::string_view method;
    std::string details;
  };
  struct Timeout {
    std::string server_name;
    std::string_view method;
    std::uint64_t timeout_ms = 0;
  };
  struct UnknownTool {
    std::string qualified_name;
  };
  struct UnknownServer {
    std::string server_name;
  };
  struct PermanentlyFailed {
    std::string server_name;
    std::string reason;
  };
  using Value =
      std::variant<Io, Transport, JsonRpc, InvalidResponse, Timeout, UnknownTool, UnknownServer, PermanentlyFailed>;

  template <class V>
  McpServerManagerError(V value) : value_(std::move(value)) {}  // NOLINT: implicit from each variant

  const Value& value() const { return value_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // The display text ("MCP server `x` timed out after 60000 ms while
  // handling tools/call", ...).
  std::string message() const;
  // The variant and its fields by name.
  std::string debug_text() const;
  // Io's error or Transport's source; none for the others.
  const IoError* cause() const;
  McpLifecyclePhase lifecycle_phase() const;
  McpDiscoveryFailure discovery_failure(std::string_view server_name) const;

 private:
  Value value_;
};

}  // namespace runtime::mcp_server_manager
