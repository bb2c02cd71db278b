/*
 * Runs requests against the configured MCP servers, starting a server when an operation first
 * needs it and dropping its connection after a failure. An operation locks mu_, puts the caller's
 * abort signal in abort_, brings the server up through ensure_ready_locked, takes a request id and
 * makes the exchange through run_process_request. Wrappers around the single attempts then decide
 * whether the server is reset and whether the work runs again. Discovery fills tool_index_, and
 * call_tool knows only names found there, so a discovery has to come before the first call. A
 * server whose disabled_reason is set is refused without any traffic until enable_server or
 * reconnect_server clears it.
 */
#include "runtime/mcp/manager.h"

#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "runtime/mcp/naming.h"
#include "support/build_info.h"

namespace runtime::mcp_server_manager {

namespace lh = mcp_lifecycle_hardened;
using E = McpServerManagerError;

namespace {

constexpr std::string_view kMissingAfterInit = "server process missing after initialization";

// Sets the running operation's abort signal and clears it on the way out.
class AbortScope {
 public:
  // The slot is the manager's abort_, bound by reference. The destructor writes null, not the
  // earlier value, so scopes must not nest: an operation that opens one may call only helpers that
  // open none. Declared after the lock guard, the scope is destroyed before the mutex is released,
  // so abort_ never changes outside the lock.
  AbortScope(const support::AbortSignal*& slot, const support::AbortSignal* abort) : slot_(slot) { slot_ = abort; }
  ~AbortScope() { slot_ = nullptr; }
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  const support::AbortSignal*& slot_;
};

// Failures that may earn a second attempt in with_one_retry. Discovery and tools/call apply
// narrower rules of their own.
bool retried_after(const E& error) { return error.is<E::Transport>() || error.is<E::Timeout>(); }
// The wider set: an unusable answer also costs the server its connection, but is not tried again.
// A JsonRpc error is in neither set, because a server that answers with an error object still has
// a working connection.
bool resets_after(const E& error) { return retried_after(error) || error.is<E::InvalidResponse>(); }

}  // namespace

McpInitializeParams default_initialize_params() {
  return McpInitializeParams{std::string(kMcpProtocolVersion), nlohmann::json::object(),
                             McpInitializeClientInfo{"runtime", support::build_info::kVersion}};
}

McpServerManager::McpServerManager(McpManagerOptions options) : options_(std::move(options)) {}

McpServerManager::~McpServerManager() { shutdown(); }

std::unique_ptr<McpServerManager> McpServerManager::from_servers(const config::McpServerMap& servers,
                                                                 McpManagerOptions options) {
  // The constructor is private, so std::make_unique could not reach it; this static member can.
  std::unique_ptr<McpServerManager> manager(new McpServerManager(std::move(options)));
  for (const auto& [name, scoped] : servers) {
    const config::McpTransport transport = scoped.transport();
    if (transport == config::McpTransport::Sdk || transport == config::McpTransport::ManagedProxy) {
      manager->unsupported_servers_.push_back(UnsupportedMcpServer{
          name, transport,
          fmt::format("transport {} is not supported by McpServerManager", config::debug_name(transport))});
      continue;
    }
    ManagedMcpServer entry;
    entry.bootstrap = McpClientBootstrap::from_scoped_config(name, scoped);
    // Read from the manager, since `options` was moved into it above.
    const std::filesystem::path& workspace = manager->options_.workspace;
    if (auto* stdio = std::get_if<mcp_client::McpStdioTransport>(&entry.bootstrap.transport.value);
        stdio != nullptr && !workspace.empty()) {
      // A path join with an absolute right side yields that side alone. With workspace /w, an
      // entry naming `tools` starts in /w/tools, one naming /opt/x starts in /opt/x, and one
      // naming nothing starts in /w.
      stdio->current_dir = stdio->current_dir ? workspace / *stdio->current_dir : workspace;
    }
    // The only place that adds to servers_, and nothing erases from it. Since std::map nodes do
    // not move, pointers and references to an entry stay good for the manager's life, which
    // server(), server_mut and ensure_ready_locked rely on.
    manager->servers_.emplace(name, std::move(entry));
  }
  return manager;
}

// Names come as copies in map order, which is sorted. Discovery walks this list, so that order
// also decides which of two servers gets to file its tools first.
std::vector<std::string> McpServerManager::server_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(servers_.size());
  for (const auto& [name, entry] : servers_) names.push_back(name);
  return names;
}

std::vector<std::pair<std::string, std::string>> McpServerManager::tools_with_server() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(tool_index_.size());
  for (const auto& [qualified, route] : tool_index_) out.emplace_back(qualified, route.server_name);
  return out;
}

// Hands out a copy, so the caller's route survives a later discovery that rewrites the index.
std::optional<ToolRoute> McpServerManager::route(std::string_view qualified_name) const {
  std::lock_guard lock(mu_);
  auto it = tool_index_.find(qualified_name);
  if (it == tool_index_.end()) return std::nullopt;
  return it->second;
}

// The lock covers the lookup only. The address stays valid, but the entry behind it changes with
// the next operation, so it must not be read while one is running.
const ManagedMcpServer* McpServerManager::server(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : &it->second;
}

// Takes no lock: callers either hold mu_ or run on a thread of start_side_by_side, where taking it
// would hang.
McpServerManager::Result<ManagedMcpServer*> McpServerManager::server_mut(std::string_view name) {
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::unexpected(E(E::UnknownServer{std::string(name)}));
  return &it->second;
}

// Only a stdio transport can carry its own value; servers on other transports get the default.
// call_tool_once calls this with mu_ already held, which works because the mutex is recursive.
McpServerManager::Result<std::uint64_t> McpServerManager::tool_call_timeout_ms(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::unexpected(E(E::UnknownServer{std::string(name)}));
  const auto* stdio = it->second.bootstrap.transport.stdio();
  // 0 would be an instant time-out that resets the server on every call.
  if (stdio != nullptr && stdio->tool_call_timeout_ms && *stdio->tool_call_timeout_ms > 0) {
    return *stdio->tool_call_timeout_ms;
  }
  return options_.timeouts.call_ms;
}

// Touches the index only. The connection and readiness state stay, and the next discovery of the
// server files its tools again.
void McpServerManager::clear_routes_for_server(std::string_view name) {
  std::lock_guard lock(mu_);
  std::erase_if(tool_index_, [&](const auto& entry) { return entry.second.server_name == name; });
}

// True for a failed start and for a server the user disabled alike, since both set
// disabled_reason. An unknown name gives false.
bool McpServerManager::failed_for_session(const std::string& name) const {
  auto it = servers_.find(name);
  return it != servers_.end() && it->second.disabled_reason.has_value();
}

JsonRpcId McpServerManager::take_request_id() {
  // Handshakes of several servers run side by side at the first discovery.
  std::lock_guard lock(id_mu_);
  // With one server and a fresh manager, "initialize" takes 1, the first "tools/list" page 2 and
  // the first "tools/call" 3. At the largest 64-bit value the counter stays where it is instead of
  // wrapping to 0.
  const std::uint64_t id = next_request_id_;
  if (next_request_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_request_id_;
  return JsonRpcId::number(id);
}

// ---- administration ----------------------------------------------------------

McpServerManager::Result<void> McpServerManager::enable_server(std::string_view name) {
  std::lock_guard lock(mu_);
  auto entry = server_mut(name);
  if (!entry) return std::unexpected(entry.error());
  (*entry)->initialize_attempts = 0;
  (*entry)->disabled_reason.reset();
  return {};
}

// The server's routes stay in tool_index_, so a call to one of its tools still finds the route and
// then fails in ensure_ready_locked with PermanentlyFailed and the reason set here. A discovery of
// the server, or clear_routes_for_server, removes them.
McpServerManager::Result<void> McpServerManager::disable_server(std::string_view name) {
  std::lock_guard lock(mu_);
  auto entry = server_mut(name);
  if (!entry) return std::unexpected(entry.error());
  if (auto connection = std::move((*entry)->connection)) connection->shutdown();
  (*entry)->initialized = false;
  (*entry)->disabled_reason = "disabled by user";
  return {};
}

// Closes the old connection and clears the failure state, so this also re-enables a disabled
// server. The new connection is made by the next operation that needs the server, not here.
McpServerManager::Result<void> McpServerManager::reconnect_server(std::string_view name) {
  std::lock_guard lock(mu_);
  auto entry = server_mut(name);
  if (!entry) return std::unexpected(entry.error());
  if (auto connection = std::move((*entry)->connection)) connection->shutdown();
  (*entry)->initialized = false;
  (*entry)->initialize_attempts = 0;
  (*entry)->disabled_reason.reset();
  return {};
}

// Leaves disabled_reason, the attempt counts and the routes as they are, so a later call to a
// routed tool starts its server again. A second shutdown finds the connections already moved out
// and does nothing.
void McpServerManager::shutdown() {
  std::lock_guard lock(mu_);
  for (auto& [name, entry] : servers_) {
    if (auto connection = std::move(entry.connection)) connection->shutdown();
    entry.initialized = false;
  }
}

// ---- readiness ---------------------------------------------------------------

template <class R, class Op>
McpServerManager::Result<JsonRpcResponse<R>> McpServerManager::run_process_request(const std::string& server,
                                                                                   std::string_view method,
                                                                                   std::uint64_t timeout_ms, Op&& op,
                                                                                   const McpProgressSink* progress) {
  // The deadline starts here and covers this one exchange, so each page of a listing gets the full
  // time anew. The abort signal travels in the same wait object.
  McpWait wait = McpWait::within(std::chrono::milliseconds(timeout_ms), abort_);
  wait.progress = progress;
  McpReply<R> reply = op(wait);
  // Success means only that a reply arrived. It may hold a JSON-RPC error or lack a result, and
  // callers have to check for both.
  if (reply) return std::move(*reply);
  IoError& error = reply.error();
  // The transport's own time-outs are transport failures; only the passed
  // deadline is this request's time-out.
  if (error.kind == IoErrorKind::TimedOut && wait.expired())
    return std::unexpected(E(E::Timeout{server, method, timeout_ms}));
  if (error.kind == IoErrorKind::InvalidData) {
    return std::unexpected(E(E::InvalidResponse{server, method, std::move(error.message)}));
  }
  return std::unexpected(E(E::Transport{server, method, std::move(error)}));
}

std::expected<std::unique_ptr<McpConnection>, IoError> McpServerManager::connect(const McpClientBootstrap& bootstrap) {
  // Spawn has its own deadline, separate from the one that run_process_request later sets for
  // "initialize".
  const McpWait wait{Clock::now() + options_.timeouts.spawn, abort_};
  auto connection = options_.connector ? options_.connector(bootstrap, wait)
                                       : spawn_mcp_connection(bootstrap, options_.connect, wait);
  // Only a time-out past this deadline gets the plain spawn message. One that the connector
  // reports earlier passes through with its own text.
  if (!connection && connection.error().kind == IoErrorKind::TimedOut && wait.expired()) {
    return std::unexpected(IoError{IoErrorKind::TimedOut, "MCP spawn timed out"});
  }
  return connection;
}

McpServerManager::Result<void> McpServerManager::reset_server(std::string_view name) {
  std::lock_guard lock(mu_);
  return reset_locked(std::string(name));
}

// Moving the connection out leaves a null pointer in the entry, which is how ensure_ready_locked
// knows to start anew. The attempt count and disabled_reason are kept, so a reset never revives a
// failed server; reconnect_server does that. With no connection present it only clears the flag.
McpServerManager::Result<void> McpServerManager::reset_locked(const std::string& name) {
  auto entry = server_mut(name);
  if (!entry) return std::unexpected(entry.error());
  (*entry)->initialized = false;
  if (auto connection = std::move((*entry)->connection)) connection->shutdown();
  return {};
}

McpServerManager::Result<void> McpServerManager::ensure_server_ready(std::string_view name,
                                                                     const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  return ensure_ready_locked(std::string(name));
}

// Does not close anything: callers reset the server first, or never got a connection. The message
// is read before the error is moved into the return value.
McpServerManager::Result<void> McpServerManager::handshake_failed(ManagedMcpServer& entry, McpServerManagerError error) {
  // Not recoverable: the server stays failed for this manager (the session)
  // until it is enabled or reconnected, so no later turn waits for it again.
  // A start the turn's abort cut short says nothing about the server.
  if (!aborted()) entry.disabled_reason = error.message();
  return std::unexpected(std::move(error));
}

// Brings a server from whatever state it is in to a finished handshake. It must not lock mu_, nor
// may anything it calls: start_side_by_side runs it on other threads while the operation's own
// thread holds that mutex and waits for them.
McpServerManager::Result<void> McpServerManager::ensure_ready_locked(const std::string& name) {
  // Checked before the connection is looked at, so a failed or disabled server costs no spawn and
  // no wait.
  if (auto it = servers_.find(name); it != servers_.end() && it->second.disabled_reason) {
    return std::unexpected(E(E::PermanentlyFailed{name, *it->second.disabled_reason}));
  }
  auto found = server_mut(name);
  if (!found) return std::unexpected(found.error());
  ManagedMcpServer& entry = **found;
  // Catches a server that died between two operations before a request is sent to it. The reset
  // empties entry.connection, so the code below starts a new process; `entry` itself stays valid
  // because the map node is untouched.
  if (entry.connection) {
    auto exited = entry.connection->has_exited();
    if (!exited) return std::unexpected(E(E::Io{std::move(exited.error())}));
    if (*exited) {
      if (auto reset = reset_locked(name); !reset) return reset;
    }
  }
  for (int pass = 0;; ++pass) {
    if (!entry.connection) {
      // The count rises before each connect and returns to 0 only after a full handshake, an
      // enable or a reconnect. Most failed starts disable the server at once, but an aborted one
      // does not: after two aborted starts the count is 2, and the next try stops here with 2 >=
      // 2.
      if (entry.initialize_attempts >= kMaxInitializeAttempts) {
        std::string reason = fmt::format("MCP server `{}` exceeded {} initialize attempts; refusing to retry spawn",
                                         name, kMaxInitializeAttempts);
        entry.disabled_reason = reason;
        return std::unexpected(E(E::PermanentlyFailed{name, std::move(reason)}));
      }
      ++entry.initialize_attempts;
      auto connection = connect(entry.bootstrap);
      if (!connection) return handshake_failed(entry, E(E::Io{std::move(connection.error())}));
      entry.connection = std::move(*connection);
      // A new connection has had no handshake yet, whatever the flag said about the one before it.
      entry.initialized = false;
    }
    // The usual way out for a running server: nothing is sent and no request id is used.
    if (entry.initialized) return {};
    const JsonRpcId id = take_request_id();
    McpConnection* connection = entry.connection.get();
    if (connection == nullptr) {
      return std::unexpected(
          E(E::InvalidResponse{name, method::kInitialize, "server process missing before initialize"}));
    }
    auto reply = run_process_request<McpInitializeResult>(
        name, method::kInitialize, options_.timeouts.initialize_ms,
        [&](const McpWait& wait) { return connection->initialize(id, default_initialize_params(), wait); });
    if (!reply) {
      // A server that exits, closes its output or lets the handshake time
      // run out is started once: it is reported, and a second start would
      // only repeat the failure (and its wait).
      if (auto reset = reset_locked(name); !reset) return reset;
      return handshake_failed(entry, std::move(reply.error()));
    }
    // The server answered, so its connection is still open and has to be closed here. Left in the
    // entry, it would be sent a second "initialize" at the next try.
    if (reply->error) {
      JsonRpcError error = std::move(*reply->error);
      if (auto reset = reset_locked(name); !reset) return reset;
      return handshake_failed(entry, E(E::JsonRpc{name, method::kInitialize, std::move(error)}));
    }
    if (!reply->result) {
      if (auto reset = reset_locked(name); !reset) return reset;
      return handshake_failed(entry, E(E::InvalidResponse{name, method::kInitialize, "missing result payload"}));
    }
    entry.initialized = true;
    // Gives the server its full number of starts again, so a crash much later is not charged for
    // earlier attempts.
    entry.initialize_attempts = 0;
    entry.server_info = std::move(reply->result->server_info);
    return {};
  }
}

// ---- discovery ---------------------------------------------------------------

McpServerManager::Result<std::vector<ManagedMcpTool>> McpServerManager::discover_server_once(const std::string& name) {
  if (auto ready = ensure_ready_locked(name); !ready) return std::unexpected(std::move(ready.error()));
  std::vector<ManagedMcpTool> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  for (std::size_t page = 0;; ++page) {
    const JsonRpcId id = take_request_id();
    auto entry = server_mut(name);
    if (!entry) return std::unexpected(entry.error());
    McpConnection* connection = (*entry)->connection.get();
    if (connection == nullptr) {
      return std::unexpected(E(E::InvalidResponse{name, method::kToolsList, std::string(kMissingAfterInit)}));
    }
    auto reply = run_process_request<McpListToolsResult>(
        name, method::kToolsList, options_.timeouts.list_ms,
        [&](const McpWait& wait) { return connection->list_tools(id, McpListToolsParams{cursor}, wait); });
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->error) return std::unexpected(E(E::JsonRpc{name, method::kToolsList, std::move(*reply->error)}));
    if (!reply->result) {
      return std::unexpected(E(E::InvalidResponse{name, method::kToolsList, "missing result payload"}));
    }
    for (McpTool& tool : reply->result->tools) {
      std::string qualified = mcp::mcp_tool_name(name, tool.name);
      // Copied before `tool` is moved below. The raw name is what "tools/call" sends to the
      // server; the qualified one is the key in tool_index_.
      std::string raw = tool.name;
      tools.push_back(ManagedMcpTool{name, std::move(qualified), std::move(raw), std::move(tool)});
    }
    if (!reply->result->next_cursor) return tools;
    cursor = std::move(reply->result->next_cursor);
    // A server that keeps handing out cursors would hold discovery for ever.
    if (page + 1 >= kMaxListPages || !seen_cursors.insert(*cursor).second) {
      return std::unexpected(E(E::InvalidResponse{name, method::kToolsList, std::string(kPaginationDidNotTerminate)}));
    }
  }
}

// Runs the pass at most twice. A Transport failure in the first pass resets the server, and the
// second pass starts it again and lists from page one; a failure there is returned as it is.
McpServerManager::Result<std::vector<ManagedMcpTool>> McpServerManager::discover_server(const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    auto tools = discover_server_once(name);
    if (tools) return tools;
    if (!resets_after(tools.error())) return tools;
    // A broken pipe may be a start that went wrong once; a server that let
    // tools/list time out is not started again this session, so its wait
    // is paid once, not on every start.
    const bool timed_out = tools.error().is<E::Timeout>() && !aborted();
    // A transport failure during the handshake has already set disabled_reason, so
    // failed_for_session rules out a second pass that could only end in PermanentlyFailed.
    const bool again = attempt == 0 && tools.error().is<E::Transport>() && !aborted() && !failed_for_session(name);
    // Done even when no second pass follows, so the next operation does not pick up a connection
    // that has just failed.
    if (auto reset = reset_locked(name); !reset) return std::unexpected(std::move(reset.error()));
    if (timed_out) {
      // From here on ensure_ready_locked answers at once with PermanentlyFailed and this text,
      // until the server is enabled or reconnected.
      if (auto it = servers_.find(name); it != servers_.end()) it->second.disabled_reason = tools.error().message();
    }
    if (!again) return tools;
  }
}

void McpServerManager::insert_routes(const std::string& server, std::vector<ManagedMcpTool>& tools,
                                     std::vector<McpDiscoveryFailure>* failures) {
  // The server's old routes go first, or a second discovery would find its own names taken and
  // leave out its own tools.
  std::erase_if(tool_index_, [&](const auto& entry) { return entry.second.server_name == server; });
  std::vector<ManagedMcpTool> kept;
  kept.reserve(tools.size());
  for (ManagedMcpTool& tool : tools) {
    // When the key exists, try_emplace changes nothing and returns the route that holds the name,
    // which the record below reports. Two tools of one server with the same qualified name meet
    // here too; both server names in the record are then equal.
    auto [it, inserted] = tool_index_.try_emplace(tool.qualified_name, ToolRoute{server, tool.raw_name});
    if (inserted) {
      kept.push_back(std::move(tool));
      continue;
    }
    if (failures != nullptr) {
      const ToolRoute& held = it->second;
      failures->push_back(McpDiscoveryFailure{
          server,
          McpLifecyclePhase::ToolDiscovery,
          fmt::format("MCP tool `{}` of server `{}` is left out: its name `{}` is taken by tool `{}` of server `{}`",
                      tool.raw_name, server, tool.qualified_name, held.raw_name, held.server_name),
          false,
          {{"qualified_tool", tool.qualified_name}, {"server", server}, {"conflicting_server", held.server_name}}});
    }
  }
  // The caller's list shrinks to the tools that got a route, so what discovery reports can also be
  // called.
  tools = std::move(kept);
}

McpToolDiscoveryReport McpServerManager::discover_tools_best_effort(const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  McpToolDiscoveryReport report;
  std::vector<std::string> working;
  std::vector<McpDiscoveryFailure> collisions;
  // Servers that started well are ready when discover_server reaches them below, so only their
  // listings run one after another. Servers left out of the parallel start get theirs in that
  // loop.
  std::map<std::string, McpServerManagerError> not_started = start_side_by_side();
  for (const std::string& name : server_names()) {
    if (auto failed = not_started.find(name); failed != not_started.end()) {
      // A failed server loses the routes of an earlier discovery, so its tools become unknown
      // instead of failing at the call.
      std::erase_if(tool_index_, [&](const auto& entry) { return entry.second.server_name == name; });
      report.failed_servers.push_back(failed->second.discovery_failure(name));
      continue;
    }
    auto tools = discover_server(name);
    if (!tools) {
      std::erase_if(tool_index_, [&](const auto& entry) { return entry.second.server_name == name; });
      report.failed_servers.push_back(tools.error().discovery_failure(name));
      continue;
    }
    working.push_back(name);
    insert_routes(name, *tools, &collisions);
    for (ManagedMcpTool& tool : *tools) report.tools.push_back(std::move(tool));
  }
  report.unsupported_servers = unsupported_servers_;
  std::vector<lh::McpFailedServer> failed;
  // Has to run before the collisions are added to failed_servers. A left-out tool belongs in the
  // report, but does not make its server a failed one in the degraded-startup record.
  for (const McpDiscoveryFailure& f : report.failed_servers) {
    failed.push_back(
        lh::McpFailedServer{f.server_name, f.phase,
                            lh::McpErrorSurface::create(f.phase, f.server_name, f.error, f.context, f.recoverable)});
  }
  for (const UnsupportedMcpServer& u : unsupported_servers_) failed.push_back(lh::unsupported_server_failed_server(u));
  // Left-out tools are failures of a server that otherwise works.
  for (McpDiscoveryFailure& c : collisions) report.failed_servers.push_back(std::move(c));
  // Degraded means that some servers work and some do not. If none works, or none failed and none
  // is unsupported, there is no such record.
  if (!working.empty() && !failed.empty()) {
    std::vector<std::string> names;
    names.reserve(report.tools.size());
    for (const ManagedMcpTool& tool : report.tools) names.push_back(tool.qualified_name);
    report.degraded_startup = McpDegradedReport::create(std::move(working), std::move(failed), std::move(names), {});
  }
  return report;
}

std::map<std::string, McpServerManagerError> McpServerManager::start_side_by_side() {
  std::vector<std::string> starting;
  for (const auto& [name, entry] : servers_) {
    // Disabled servers are skipped here and still reported: discover_server gets PermanentlyFailed
    // for them. Servers that are already connected and initialized need no thread.
    if (!entry.disabled_reason && !(entry.connection && entry.initialized)) starting.push_back(name);
  }
  std::map<std::string, McpServerManagerError> failed;
  if (!options_.parallel_handshakes || starting.size() < 2) return failed;
  // Each thread touches its own entry only; request ids are taken under
  // their own lock. So the first model request waits for the slowest
  // handshake, never for their sum.
  std::vector<std::optional<McpServerManagerError>> outcomes(starting.size());
  {
    // The threads are joined where this block ends, so the outcomes are complete when read below.
    // Each thread writes a different element, and neither vector is resized while they run. A
    // connector set in the options is called from several threads at once.
    std::vector<std::jthread> threads;
    threads.reserve(starting.size());
    for (std::size_t i = 0; i < starting.size(); ++i) {
      threads.emplace_back([this, &starting, &outcomes, i] {
        auto ready = ensure_ready_locked(starting[i]);
        if (!ready) outcomes[i] = std::move(ready.error());
      });
    }
  }
  for (std::size_t i = 0; i < starting.size(); ++i) {
    if (outcomes[i]) failed.emplace(starting[i], std::move(*outcomes[i]));
  }
  return failed;
}

// Goes through the servers one by one, without the parallel start. On a failure the servers before
// it keep their new routes, while the failing one and those after it keep the routes they had.
McpServerManager::Result<std::vector<ManagedMcpTool>> McpServerManager::discover_tools(
    const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  std::vector<ManagedMcpTool> all;
  for (const std::string& name : server_names()) {
    auto tools = discover_server(name);
    if (!tools) return std::unexpected(std::move(tools.error()));
    // With no failure list, a tool whose name is taken is left out of the result without a record.
    insert_routes(name, *tools, nullptr);
    for (ManagedMcpTool& tool : *tools) all.push_back(std::move(tool));
  }
  return all;
}

// An unknown name is no special case: discover_server fails with UnknownServer, and that becomes
// the one record in the report.
McpToolDiscoveryReport McpServerManager::discover_server_tools(std::string_view name,
                                                              const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  McpToolDiscoveryReport report;
  const std::string server(name);
  auto tools = discover_server(server);
  if (!tools) {
    std::erase_if(tool_index_, [&](const auto& entry) { return entry.second.server_name == server; });
    report.failed_servers.push_back(tools.error().discovery_failure(server));
    return report;
  }
  // Collision records go straight into the report. This must come before the tools are moved out
  // below, since it removes those that got no route.
  insert_routes(server, *tools, &report.failed_servers);
  report.tools = std::move(*tools);
  return report;
}

// ---- calls -------------------------------------------------------------------

namespace {

// A streamable-HTTP server that answered 404 for its session: the call never
// ran, so it may go again once under a new session.
bool session_ended(const E& error) {
  const auto* transport = error.get<E::Transport>();
  return transport != nullptr && transport->source.kind == IoErrorKind::NotFound;
}

}  // namespace

McpServerManager::Result<JsonRpcResponse<McpToolCallResult>> McpServerManager::call_tool(
    std::string_view qualified_name, std::optional<nlohmann::json> arguments, const support::AbortSignal* abort,
    const McpProgressSink* progress) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  // The arguments are copied here because a second attempt may need them; that one can move them.
  auto first = call_tool_once(qualified_name, arguments, progress);
  if (first || !session_ended(first.error()) || aborted()) return first;
  // The failed attempt has already reset the server, so this one connects and shakes hands again,
  // and thereby gets its new session.
  return call_tool_once(qualified_name, std::move(arguments), progress);
}

// Order matters: the route gives the server, the server its time-out, and readiness comes before
// the id, because a handshake takes an id of its own.
McpServerManager::Result<JsonRpcResponse<McpToolCallResult>> McpServerManager::call_tool_once(
    std::string_view qualified_name, std::optional<nlohmann::json> arguments, const McpProgressSink* progress) {
  auto it = tool_index_.find(qualified_name);
  if (it == tool_index_.end()) return std::unexpected(E(E::UnknownTool{std::string(qualified_name)}));
  const std::string server = it->second.server_name;
  std::string raw_name = it->second.raw_name;
  auto timeout = tool_call_timeout_ms(server);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  if (auto ready = ensure_ready_locked(server); !ready) return std::unexpected(std::move(ready.error()));
  const JsonRpcId id = take_request_id();
  auto entry = server_mut(server);
  if (!entry) return std::unexpected(entry.error());
  McpConnection* connection = (*entry)->connection.get();
  if (connection == nullptr) {
    return std::unexpected(E(E::InvalidResponse{server, method::kToolsCall, std::string(kMissingAfterInit)}));
  }
  // Servers report progress only for a call that names a token; the
  // request's own id is one no other request of this manager carries.
  std::optional<nlohmann::json> meta;
  McpProgressSink ours;
  // Two checks: the pointer may be null, and the sink it points to may be empty. In either case no
  // token is sent and `ours` stays empty.
  if (progress != nullptr && *progress) {
    const nlohmann::json token = id.to_value();
    meta = nlohmann::json{{"progressToken", token}};
    ours = [progress, token](McpProgressNotification n) {
      // Passes on only what carries this call's token; notifications for any other token are
      // dropped.
      if (n.progress_token == token) (*progress)(std::move(n));
    };
  }
  McpToolCallParams params{std::move(raw_name), std::move(arguments), std::move(meta)};
  auto reply = run_process_request<McpToolCallResult>(
      server, method::kToolsCall, *timeout,
      [&](const McpWait& wait) { return connection->call_tool(id, std::move(params), wait); },
      ours ? &ours : nullptr);
  // A reply with a JSON-RPC error counts as a reply: it goes to the caller and the server keeps
  // its connection.
  if (reply) return reply;
  // run_process_request fails only with Timeout, InvalidResponse or Transport, the kinds
  // resets_after accepts, so the reset needs no test.
  if (auto reset = reset_locked(server); !reset) return std::unexpected(std::move(reset.error()));
  return reply;
}

// ---- resources and prompts -----------------------------------------------------

template <class R, class Send>
McpServerManager::Result<R> McpServerManager::fetch_once(const std::string& server, std::string_view method,
                                                         std::uint64_t timeout_ms, Send&& send) {
  if (auto ready = ensure_ready_locked(server); !ready) return std::unexpected(std::move(ready.error()));
  // The id is used up even when nothing is sent below.
  const JsonRpcId id = take_request_id();
  auto entry = server_mut(server);
  if (!entry) return std::unexpected(entry.error());
  McpConnection* connection = (*entry)->connection.get();
  if (connection == nullptr) {
    return std::unexpected(E(E::InvalidResponse{server, method, std::string(kMissingAfterInit)}));
  }
  auto reply = run_process_request<R>(server, method, timeout_ms,
                                      [&](const McpWait& wait) { return send(*connection, id, wait); });
  // Three ways to fail, which with_one_retry treats differently: a failed exchange may be
  // repeated, a JSON-RPC error leaves the server alone, and a missing result resets it without
  // another attempt.
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->error) return std::unexpected(E(E::JsonRpc{server, method, std::move(*reply->error)}));
  if (!reply->result) {
    return std::unexpected(E(E::InvalidResponse{server, method, "missing result payload"}));
  }
  return std::move(*reply->result);
}

template <class R, class Send, class Items>
McpServerManager::Result<R> McpServerManager::list_all_once(const std::string& server, std::string_view method,
                                                            Send&& send, Items&& items) {
  if (auto ready = ensure_ready_locked(server); !ready) return std::unexpected(std::move(ready.error()));
  R all;
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  for (std::size_t page = 0;; ++page) {
    const JsonRpcId id = take_request_id();
    auto entry = server_mut(server);
    if (!entry) return std::unexpected(entry.error());
    McpConnection* connection = (*entry)->connection.get();
    if (connection == nullptr) {
      return std::unexpected(E(E::InvalidResponse{server, method, std::string(kMissingAfterInit)}));
    }
    auto reply = run_process_request<R>(server, method, options_.timeouts.list_ms, [&](const McpWait& wait) {
      return send(*connection, id, McpListParams{cursor}, wait);
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->error) return std::unexpected(E(E::JsonRpc{server, method, std::move(*reply->error)}));
    if (!reply->result) {
      return std::unexpected(E(E::InvalidResponse{server, method, "missing result payload"}));
    }
    auto& got = items(*reply->result);
    auto& kept = items(all);
    // `items` picks the same list out of the page and out of the total, so one loop serves
    // resources and prompts. Only that list is gathered; other fields of the later pages are not
    // carried over.
    kept.insert(kept.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    if (!reply->result->next_cursor) return all;
    cursor = std::move(reply->result->next_cursor);
    // The same guard as discovery's: a server that never stops paging.
    if (page + 1 >= kMaxListPages || !seen_cursors.insert(*cursor).second) {
      return std::unexpected(
          E(E::InvalidResponse{server, method, std::string(kPaginationDidNotTerminate)}));
    }
  }
}

// Unlike discovery, this repeats after a time-out too. With the default limits, a read on a
// running server that stalls twice adds up to 30000 ms, then 10000 for the spawn, 10000 for
// "initialize" and 30000 again, 80000 ms in all besides the closing of connections. Listings have
// that limit for each page.
template <class T, class Attempt>
McpServerManager::Result<T> McpServerManager::with_one_retry(const std::string& server, Attempt&& attempt) {
  for (int tries = 0;; ++tries) {
    Result<T> result = attempt();
    if (result) return result;
    if (!resets_after(result.error())) return result;
    // Decided before the reset. An abort or a failed handshake rules out the second attempt, but
    // the reset below still happens.
    const bool again = tries == 0 && retried_after(result.error()) && !aborted() && !failed_for_session(server);
    if (auto reset = reset_locked(server); !reset) return std::unexpected(std::move(reset.error()));
    if (!again) return result;
  }
}

McpServerManager::Result<McpListResourcesResult> McpServerManager::list_resources(std::string_view server_name,
                                                                                  const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  const std::string server(server_name);
  // Every attempt calls list_all_once anew, so a second one begins with an empty list and no
  // cursor, and pages from two connections never mix.
  return with_one_retry<McpListResourcesResult>(server, [&] {
    return list_all_once<McpListResourcesResult>(
        server, method::kResourcesList,
        [](McpConnection& c, const JsonRpcId& id, McpListParams params, const McpWait& wait) {
          return c.list_resources(id, std::move(params), wait);
        },
        [](McpListResourcesResult& r) -> auto& { return r.resources; });
  });
}

McpServerManager::Result<McpListPromptsResult> McpServerManager::list_prompts(std::string_view server_name,
                                                                              const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  const std::string server(server_name);
  // Same path as list_resources; only the method, the connection call and the list that is picked
  // differ.
  return with_one_retry<McpListPromptsResult>(server, [&] {
    return list_all_once<McpListPromptsResult>(
        server, method::kPromptsList,
        [](McpConnection& c, const JsonRpcId& id, McpListParams params, const McpWait& wait) {
          return c.list_prompts(id, std::move(params), wait);
        },
        [](McpListPromptsResult& r) -> auto& { return r.prompts; });
  });
}

McpServerManager::Result<McpReadResourceResult> McpServerManager::read_resource(std::string_view server_name,
                                                                                std::string_view uri,
                                                                                const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  const std::string server(server_name);
  return with_one_retry<McpReadResourceResult>(server, [&] {
    // Reads share the listing time-out. `uri` is only a view, but the attempts all run before this
    // function returns, so the caller's string is still there for the second one.
    return fetch_once<McpReadResourceResult>(
        server, method::kResourcesRead, options_.timeouts.list_ms,
        [&](McpConnection& c, const JsonRpcId& id, const McpWait& wait) {
          return c.read_resource(id, McpReadResourceParams{std::string(uri)}, wait);
        });
  });
}

McpServerManager::Result<McpGetPromptResult> McpServerManager::get_prompt(std::string_view server_name,
                                                                          std::string_view name,
                                                                          std::optional<nlohmann::json> arguments,
                                                                          const support::AbortSignal* abort) {
  std::lock_guard lock(mu_);
  AbortScope scope(abort_, abort);
  const std::string server(server_name);
  return with_one_retry<McpGetPromptResult>(server, [&] {
    // Every attempt sends its own copy of the arguments.
    return fetch_once<McpGetPromptResult>(server, method::kPromptsGet, options_.timeouts.list_ms,
                                          [&](McpConnection& c, const JsonRpcId& id, const McpWait& wait) {
                                            return c.get_prompt(id, McpGetPromptParams{std::string(name), arguments},
                                                                wait);
                                          });
  });
}

}  // namespace runtime::mcp_server_manager
