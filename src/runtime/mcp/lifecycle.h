// The words MCP failures are reported in outside the manager: lifecycle
// phases, timestamped error surfaces, failed servers, servers whose
// transport the manager cannot drive, and the degraded-startup report that
// the tool search writes under "mcp_degraded". Records are only written,
// never read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/config/mcp_config.h"

namespace runtime::mcp_lifecycle_hardened {

enum class McpLifecyclePhase {
  ConfigLoad,
  ServerRegistration,
  SpawnConnect,
  InitializeHandshake,
  ToolDiscovery,
  ResourceDiscovery,
  Ready,
  Invocation,
  ErrorSurfacing,
  Shutdown,
  Cleanup,
};

// "config_load", "server_registration", ...
std::string_view to_string(McpLifecyclePhase phase);

// Whole seconds since the epoch; 0 for a clock set before 1970.
std::uint64_t now_secs();

struct McpErrorSurface {
  McpLifecyclePhase phase = McpLifecyclePhase::ConfigLoad;
  std::optional<std::string> server_name;
  std::string message;
  std::map<std::string, std::string> context;
  bool recoverable = false;
  std::uint64_t timestamp = 0;

  // Stamped with now_secs().
  static McpErrorSurface create(McpLifecyclePhase phase, std::optional<std::string> server_name, std::string message,
                                std::map<std::string, std::string> context, bool recoverable);
  bool operator==(const McpErrorSurface&) const = default;
};

struct McpFailedServer {
  std::string server_name;
  McpLifecyclePhase phase = McpLifecyclePhase::ConfigLoad;
  McpErrorSurface error;
  bool operator==(const McpFailedServer&) const = default;
};

struct McpDegradedReport {
  std::vector<std::string> working_servers;     // sorted, unique
  std::vector<McpFailedServer> failed_servers;  // as given
  std::vector<std::string> available_tools;     // sorted, unique
  std::vector<std::string> missing_tools;       // expected minus available, sorted, unique

  static McpDegradedReport create(std::vector<std::string> working_servers, std::vector<McpFailedServer> failed_servers,
                                  std::vector<std::string> available_tools, std::vector<std::string> expected_tools);
  bool operator==(const McpDegradedReport&) const = default;
};

// A configured server whose transport the manager cannot drive (Sdk,
// ManagedProxy).
struct UnsupportedMcpServer {
  std::string server_name;
  config::McpTransport transport = config::McpTransport::Sdk;
  std::string reason;  // "transport Sdk is not supported by McpServerManager"
  bool operator==(const UnsupportedMcpServer&) const = default;
};

McpFailedServer unsupported_server_failed_server(const UnsupportedMcpServer& server);

// JSON objects with members in field order ("server_name" null when absent).
nlohmann::ordered_json to_json(McpLifecyclePhase phase);
nlohmann::ordered_json to_json(const McpErrorSurface& surface);
nlohmann::ordered_json to_json(const McpFailedServer& server);
nlohmann::ordered_json to_json(const McpDegradedReport& report);
// The "mcp_degraded" member's value: the report, or null.
nlohmann::ordered_json degraded_member(const std::optional<McpDegradedReport>& report);

}  // namespace runtime::mcp_lifecycle_hardened
