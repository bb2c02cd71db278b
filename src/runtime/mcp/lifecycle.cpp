/*
 * Builds the records that describe MCP failures and writes them as JSON. Factories normalize their
 * input once, by sorting names and stamping the time, and the to_json overloads then write the
 * fields as they stand, nesting from report to failed server to error surface. Ordered JSON keeps
 * members in the order they are assigned, so moving an assignment changes the output.
 */
#include "runtime/mcp/lifecycle.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

namespace runtime::mcp_lifecycle_hardened {

namespace {

// std::unique only drops neighbouring duplicates, so the sort must come first: b, a, b becomes a,
// b, b and then a, b.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

// These strings are written into the JSON records, so changing one changes the output. The switch
// has no default, which lets a compiler warn when a new phase is not handled; the final return
// only serves values outside the enum.
std::string_view to_string(McpLifecyclePhase phase) {
  switch (phase) {
    case McpLifecyclePhase::ConfigLoad: return "config_load";
    case McpLifecyclePhase::ServerRegistration: return "server_registration";
    case McpLifecyclePhase::SpawnConnect: return "spawn_connect";
    case McpLifecyclePhase::InitializeHandshake: return "initialize_handshake";
    case McpLifecyclePhase::ToolDiscovery: return "tool_discovery";
    case McpLifecyclePhase::ResourceDiscovery: return "resource_discovery";
    case McpLifecyclePhase::Ready: return "ready";
    case McpLifecyclePhase::Invocation: return "invocation";
    case McpLifecyclePhase::ErrorSurfacing: return "error_surfacing";
    case McpLifecyclePhase::Shutdown: return "shutdown";
    case McpLifecyclePhase::Cleanup: return "cleanup";
  }
  return "config_load";
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The sign is checked before the cast, since a negative count would turn into a huge unsigned
  // number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The time is taken when the record is created, not when it is written, so writing it later does
// not change the timestamp.
McpErrorSurface McpErrorSurface::create(McpLifecyclePhase phase, std::optional<std::string> server_name,
                                        std::string message, std::map<std::string, std::string> context,
                                        bool recoverable) {
  return McpErrorSurface{phase,     std::move(server_name), std::move(message), std::move(context), recoverable,
                         now_secs()};
}

// Available and expected names are sorted before they are compared, because binary_search needs
// sorted input. Walking the sorted expected names also leaves the missing ones sorted and unique:
// available c, a and expected b, c, a, b give missing b. Failed servers keep their order and any
// duplicates.
McpDegradedReport McpDegradedReport::create(std::vector<std::string> working_servers,
                                            std::vector<McpFailedServer> failed_servers,
                                            std::vector<std::string> available_tools,
                                            std::vector<std::string> expected_tools) {
  sort_unique(working_servers);
  sort_unique(available_tools);
  sort_unique(expected_tools);
  std::vector<std::string> missing;
  for (std::string& name : expected_tools) {
    // The name is moved out only after the search has failed, and expected_tools is not used again
    // after this loop.
    if (!std::binary_search(available_tools.begin(), available_tools.end(), name)) missing.push_back(std::move(name));
  }
  return McpDegradedReport{std::move(working_servers), std::move(failed_servers), std::move(available_tools),
                           std::move(missing)};
}

// The phase and server name are stored both in the outer record and in the error surface, so the
// surface can be read without its parent. It is marked not recoverable, and the transport's name
// goes into the context.
McpFailedServer unsupported_server_failed_server(const UnsupportedMcpServer& server) {
  std::map<std::string, std::string> context{{"transport", std::string(config::debug_name(server.transport))}};
  return McpFailedServer{server.server_name, McpLifecyclePhase::ServerRegistration,
                         McpErrorSurface::create(McpLifecyclePhase::ServerRegistration, server.server_name,
                                                 server.reason, std::move(context), false)};
}

nlohmann::ordered_json to_json(McpLifecyclePhase phase) { return std::string(to_string(phase)); }

nlohmann::ordered_json to_json(const McpErrorSurface& surface) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = to_json(surface.phase);
  // Wrapping the string as JSON gives both branches a common type, so an absent name is written as
  // null and the member is still present.
  out["server_name"] = surface.server_name ? nlohmann::ordered_json(*surface.server_name) : nullptr;
  out["message"] = surface.message;
  // Started as an object so that an empty context is written as {} and not as null. Its keys come
  // out sorted, as the source is a std::map.
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  for (const auto& [key, value] : surface.context) context[key] = value;
  out["context"] = std::move(context);
  out["recoverable"] = surface.recoverable;
  out["timestamp"] = surface.timestamp;
  return out;
}

nlohmann::ordered_json to_json(const McpFailedServer& server) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["server_name"] = server.server_name;
  out["phase"] = to_json(server.phase);
  out["error"] = to_json(server.error);
  return out;
}

nlohmann::ordered_json to_json(const McpDegradedReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["working_servers"] = report.working_servers;
  // Started as an array so that a report without failed servers is written with [] and not null.
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const McpFailedServer& server : report.failed_servers) failed.push_back(to_json(server));
  out["failed_servers"] = std::move(failed);
  out["available_tools"] = report.available_tools;
  out["missing_tools"] = report.missing_tools;
  return out;
}

// The explicit JSON null gives the conditional one result type, and lets a caller write the member
// whether or not there is a report.
nlohmann::ordered_json degraded_member(const std::optional<McpDegradedReport>& report) {
  return report ? to_json(*report) : nlohmann::ordered_json(nullptr);
}

}  // namespace runtime::mcp_lifecycle_hardened
