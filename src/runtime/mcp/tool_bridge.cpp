/*
 * Answers lookups from an in-memory table of servers and carries tool calls over to a shared
 * manager. The read methods copy a record out under the table's lock and work on the copy.
 * call_tool checks server and tool against that copy, then hands the qualified name to
 * spawn_tool_call, which runs run_bridged_call on a new thread and blocks until it ends. Calls
 * sharing a manager queue on its mutex. Failures come back as text, including exceptions thrown in
 * the worker.
 */
#include "runtime/mcp/tool_bridge.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "runtime/mcp/manager.h"
#include "runtime/mcp/naming.h"

namespace runtime::mcp_tool_bridge {

namespace mm = mcp_server_manager;

namespace {

// Indexed by the enum's value, so the order must follow McpConnectionStatus: AuthRequired is 3 and
// gives "auth_required". A new status needs an entry here, as the index is not checked.
constexpr std::string_view kStatusTexts[] = {"disconnected", "connecting", "connected", "auth_required", "error"};

}  // namespace

std::string_view to_string(McpConnectionStatus status) { return kStatusTexts[static_cast<int>(status)]; }

// Copies of a registry share these three objects. The extra pointer level in manager_ lets a
// manager attached through one copy be seen by the others.
McpToolRegistry::McpToolRegistry()
    : servers_(std::make_shared<Servers>()),
      manager_(std::make_shared<std::shared_ptr<SharedManager>>()),
      manager_set_(std::make_shared<std::once_flag>()) {}

std::optional<McpServerState> McpToolRegistry::get_server(std::string_view server_name) const {
  std::lock_guard lock(servers_->mutex);
  auto it = servers_->map.find(std::string(server_name));
  if (it == servers_->map.end()) return std::nullopt;
  return it->second;
}

McpToolRegistry::Result<McpServerState> McpToolRegistry::connected(std::string_view server_name) const {
  std::lock_guard lock(servers_->mutex);
  auto it = servers_->map.find(std::string(server_name));
  if (it == servers_->map.end()) return std::unexpected(fmt::format("server '{}' not found", server_name));
  if (it->second.status != McpConnectionStatus::Connected) {
    return std::unexpected(
        fmt::format("server '{}' is not connected (status: {})", server_name, to_string(it->second.status)));
  }
  return it->second;
}

McpToolRegistry::Result<std::vector<McpResourceInfo>> McpToolRegistry::list_resources(
    std::string_view server_name) const {
  auto state = connected(server_name);
  if (!state) return std::unexpected(std::move(state.error()));
  // The record is a private copy, so moving from it leaves the table intact.
  return std::move(state->resources);
}

McpToolRegistry::Result<McpResourceInfo> McpToolRegistry::read_resource(std::string_view server_name,
                                                                         std::string_view uri) const {
  auto state = connected(server_name);
  if (!state) return std::unexpected(std::move(state.error()));
  for (McpResourceInfo& resource : state->resources) {
    if (resource.uri == uri) return std::move(resource);
  }
  return std::unexpected(fmt::format("resource '{}' not found on server '{}'", uri, server_name));
}

McpToolRegistry::Result<nlohmann::json> McpToolRegistry::call_tool(std::string_view server_name,
                                                                   std::string_view tool_name,
                                                                   const nlohmann::json& arguments) const {
  // `connected` copies the record and lets the map lock go: a running call
  // never blocks other users of the registry.
  auto state = connected(server_name);
  if (!state) return std::unexpected(std::move(state.error()));
  // The name is checked against the registry's record, so a tool missing there fails before the
  // manager is touched or a thread started.
  bool found = false;
  for (const McpToolInfo& tool : state->tools) found = found || tool.name == tool_name;
  if (!found) return std::unexpected(fmt::format("tool '{}' not found on server '{}'", tool_name, server_name));
  std::shared_ptr<SharedManager> manager = *manager_;
  if (!manager) return std::unexpected(std::string("MCP server manager is not configured"));
  std::optional<nlohmann::json> args;
  // JSON null means no arguments at all; an empty object is passed on as given.
  if (!arguments.is_null()) args = arguments;
  return spawn_tool_call(std::move(manager), mcp::mcp_tool_name(server_name, tool_name), std::move(args));
}

void McpToolRegistry::upsert_server(McpServerState state) {
  std::lock_guard lock(servers_->mutex);
  // The name is copied first because state is moved from in the next line. An existing record is
  // replaced whole, not merged.
  std::string name = state.name;
  servers_->map.insert_or_assign(std::move(name), std::move(state));
}

void McpToolRegistry::attach_manager(std::shared_ptr<SharedManager> manager) {
  // The flag is used up by the first call, even if that call passes a null manager.
  std::call_once(*manager_set_, [&] { *manager_ = std::move(manager); });
}

namespace {

McpToolRegistry::Result<nlohmann::json> run_bridged_call(SharedManager& shared, const std::string& qualified_name,
                                                         std::optional<nlohmann::json> arguments) {
  // Held until return, so one caller's discovery, call and shutdown cannot mix with those of
  // another bridged call on the same manager.
  std::lock_guard lock(shared.mutex);
  if (!shared.manager) return std::unexpected(std::string("MCP server manager is not configured"));
  mm::McpServerManager& manager = *shared.manager;
  // Routes are rebuilt so the qualified name can be found; a failure here
  // ends the call with the connections discovery opened left as they are.
  if (auto discovered = manager.discover_tools(); !discovered) return std::unexpected(discovered.error().message());
  auto reply = manager.call_tool(qualified_name, std::move(arguments));
  // No server process or connection outlives the call.
  manager.shutdown();
  // Three failures are told apart after the shutdown: a failed call, a JSON-RPC error and a
  // missing result. An error of code -32601 with the message Method not found ends in "Method not
  // found (-32601)".
  if (!reply) return std::unexpected(reply.error().message());
  if (reply->error) {
    return std::unexpected(fmt::format("MCP server returned JSON-RPC error for tools/call: {} ({})",
                                       reply->error->message, reply->error->code));
  }
  if (!reply->result) return std::unexpected(std::string("MCP server returned no result for tools/call"));
  nlohmann::json value = mm::to_value(*reply->result);
  // The writer leaves an absent structuredContent out; this result names it.
  if (!value.contains("structuredContent")) value["structuredContent"] = nullptr;
  return value;
}

}  // namespace

McpToolRegistry::Result<nlohmann::json> spawn_tool_call(std::shared_ptr<SharedManager> manager,
                                                        std::string qualified_name,
                                                        std::optional<nlohmann::json> arguments) {
  McpToolRegistry::Result<nlohmann::json> result = std::unexpected(std::string("MCP tool call thread panicked"));
  try {
    std::thread worker([&] {
      // Thread names hold 15 bytes: the prefix and the start of the tool's.
      const std::string name = ("mcp-tool-call-" + qualified_name).substr(0, 15);
      (void)pthread_setname_np(pthread_self(), name.c_str());
      // An exception leaving a thread's function would terminate the process, so both handlers
      // turn it into a result.
      try {
        result = run_bridged_call(*manager, qualified_name, std::move(arguments));
      } catch (const std::exception& e) {
        result = std::unexpected(fmt::format("MCP tool call thread panicked: {}", e.what()));
      } catch (...) {
        result = std::unexpected(std::string("MCP tool call thread panicked"));
      }
    });
    // The captured references point into this frame, so it must not return before the worker is
    // done.
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to spawn MCP tool call thread: {}", e.what()));
  }
  return result;
}

}  // namespace runtime::mcp_tool_bridge
