/*
 * Turns one MCP manager error, a variant held by value, into the forms its callers need: display
 * text, debug text, an underlying I/O cause, a lifecycle phase and a discovery failure report.
 * Each conversion except the cause lookup visits the variant with one handler per alternative. The
 * report is built on top of the others, taking its phase and error text from the same object and
 * then adding details specific to the alternative. Nothing here changes the error, so the
 * conversions can be called in any order.
 */
#include "runtime/mcp/manager_error.h"

#include <fmt/format.h>

#include "json/record.h"
#include "support/overload.h"

namespace runtime::mcp_server_manager {

namespace {

// Shared by the debug forms of Io and Transport, so that both print an I/O error alike. The
// doubled braces in the format string come out as single literal ones.
std::string io_debug(const IoError& e) {
  return fmt::format("IoError {{ kind: {}, message: {} }}", describe(e.kind), ::json::quote_string(e.message));
}

// Compares by content and case-sensitively, so the view need not point at one of the method
// constants. For example, "tools/list" gives ToolDiscovery and "tools/call" gives Invocation.
McpLifecyclePhase phase_of_method(std::string_view m) {
  if (m == method::kInitialize) return McpLifecyclePhase::InitializeHandshake;
  if (m == method::kToolsList) return McpLifecyclePhase::ToolDiscovery;
  if (m == method::kResourcesList || m == method::kPromptsList) return McpLifecyclePhase::ResourceDiscovery;
  if (m == method::kToolsCall || m == method::kResourcesRead || m == method::kPromptsGet) {
    return McpLifecyclePhase::Invocation;
  }
  // The branches above cover all seven method constants, so only some other string, an empty one
  // included, gets here.
  return McpLifecyclePhase::ErrorSurfacing;
}

}  // namespace

std::string McpServerManagerError::message() const {
  // There is no catch-all handler, so a new alternative in the variant fails to compile until it
  // is given a text here. Every handler must also return std::string, as std::visit needs one
  // common result type.
  return std::visit(support::Overload{
                        [](const Io& e) { return e.error.message; },
                        [](const Transport& e) {
                          return fmt::format("MCP server `{}` transport failed during {}: {}", e.server_name, e.method,
                                             e.source.message);
                        },
                        [](const JsonRpc& e) {
                          // The code goes last in parentheses: server `x`, tools/call, message
                          // "boom" and code -32601 end in "for tools/call: boom (-32601)".
                          return fmt::format("MCP server `{}` returned JSON-RPC error for {}: {} ({})", e.server_name,
                                             e.method, e.error.message, e.error.code);
                        },
                        [](const InvalidResponse& e) {
                          return fmt::format("MCP server `{}` returned invalid response for {}: {}", e.server_name,
                                             e.method, e.details);
                        },
                        [](const Timeout& e) {
                          return fmt::format("MCP server `{}` timed out after {} ms while handling {}", e.server_name,
                                             e.timeout_ms, e.method);
                        },
                        [](const UnknownTool& e) { return fmt::format("unknown MCP tool `{}`", e.qualified_name); },
                        [](const UnknownServer& e) { return fmt::format("unknown MCP server `{}`", e.server_name); },
                        [](const PermanentlyFailed& e) {
                          return fmt::format("MCP server `{}` permanently disabled: {}", e.server_name, e.reason);
                        },
                    },
                    value_);
}

// Strings pass through quote_string so that their ends stay visible in the output, while
// timeout_ms is printed as a bare number. Nested errors are rendered by their own debug form.
std::string McpServerManagerError::debug_text() const {
  return std::visit(
      support::Overload{
          [](const Io& e) { return fmt::format("Io({})", io_debug(e.error)); },
          [](const Transport& e) {
            return fmt::format("Transport {{ server_name: {}, method: {}, source: {} }}",
                               ::json::quote_string(e.server_name), ::json::quote_string(e.method), io_debug(e.source));
          },
          [](const JsonRpc& e) {
            return fmt::format("JsonRpc {{ server_name: {}, method: {}, error: {} }}",
                               ::json::quote_string(e.server_name), ::json::quote_string(e.method),
                               e.error.debug_text());
          },
          [](const InvalidResponse& e) {
            return fmt::format("InvalidResponse {{ server_name: {}, method: {}, details: {} }}",
                               ::json::quote_string(e.server_name), ::json::quote_string(e.method),
                               ::json::quote_string(e.details));
          },
          [](const Timeout& e) {
            return fmt::format("Timeout {{ server_name: {}, method: {}, timeout_ms: {} }}",
                               ::json::quote_string(e.server_name), ::json::quote_string(e.method), e.timeout_ms);
          },
          [](const UnknownTool& e) {
            return fmt::format("UnknownTool {{ qualified_name: {} }}", ::json::quote_string(e.qualified_name));
          },
          [](const UnknownServer& e) {
            return fmt::format("UnknownServer {{ server_name: {} }}", ::json::quote_string(e.server_name));
          },
          [](const PermanentlyFailed& e) {
            return fmt::format("PermanentlyFailed {{ server_name: {}, reason: {} }}",
                               ::json::quote_string(e.server_name), ::json::quote_string(e.reason));
          },
      },
      value_);
}

// The pointer refers into this error's own variant, so it must not outlive the error or be kept
// across an assignment to it.
const IoError* McpServerManagerError::cause() const {
  if (const auto* io = get<Io>()) return &io->error;
  if (const auto* t = get<Transport>()) return &t->source;
  return nullptr;
}

McpLifecyclePhase McpServerManagerError::lifecycle_phase() const {
  // The four exact handlers win over the generic one, which takes Transport, JsonRpc,
  // InvalidResponse and Timeout and derives the phase from their method. A new alternative without
  // a `method` member needs its own handler, or this stops compiling.
  return std::visit(support::Overload{
                        [](const Io&) { return McpLifecyclePhase::SpawnConnect; },
                        [](const UnknownServer&) { return McpLifecyclePhase::ServerRegistration; },
                        [](const PermanentlyFailed&) { return McpLifecyclePhase::InitializeHandshake; },
                        [](const UnknownTool&) { return McpLifecyclePhase::ToolDiscovery; },
                        [](const auto& e) { return phase_of_method(e.method); },
                    },
                    value_);
}

// The caller supplies the server name because Io and UnknownTool carry none. It is copied, so the
// report does not depend on the argument's lifetime.
McpDiscoveryFailure McpServerManagerError::discovery_failure(std::string_view server_name) const {
  McpDiscoveryFailure failure;
  failure.server_name = std::string(server_name);
  failure.phase = lifecycle_phase();
  failure.error = message();
  // Needs the phase set above. Only transport failures and timeouts outside the handshake count as
  // recoverable: a Timeout on "tools/list" gives true, the same Timeout on "initialize" gives
  // false, and a JsonRpc error gives false whatever its method.
  failure.recoverable = failure.phase != McpLifecyclePhase::InitializeHandshake && (is<Transport>() || is<Timeout>());
  // An alias into the report, so the handlers below fill `failure` directly and must run before it
  // is returned.
  auto& c = failure.context;
  std::visit(support::Overload{
                 [&](const Io& e) { c["kind"] = std::string(describe(e.error.kind)); },
                 [&](const Transport& e) {
                   // This name comes from the error itself, not from the argument, so the two
                   // differ if the caller passes another name.
                   c["server"] = e.server_name;
                   c["method"] = std::string(e.method);
                   c["io_kind"] = std::string(describe(e.source.kind));
                 },
                 [&](const JsonRpc& e) {
                   c["server"] = e.server_name;
                   c["method"] = std::string(e.method);
                   // Context values are all strings, so numbers such as this code and the timeout
                   // are stored as decimal text.
                   c["jsonrpc_code"] = std::to_string(e.error.code);
                 },
                 [&](const InvalidResponse& e) {
                   c["server"] = e.server_name;
                   c["method"] = std::string(e.method);
                   c["details"] = e.details;
                 },
                 [&](const Timeout& e) {
                   c["server"] = e.server_name;
                   c["method"] = std::string(e.method);
                   c["timeout_ms"] = std::to_string(e.timeout_ms);
                 },
                 [&](const UnknownTool& e) { c["qualified_tool"] = e.qualified_name; },
                 [&](const UnknownServer& e) { c["server"] = e.server_name; },
                 [&](const PermanentlyFailed& e) {
                   c["server"] = e.server_name;
                   c["reason"] = e.reason;
                   // PermanentlyFailed has no method field; the fixed name agrees with the
                   // InitializeHandshake phase that lifecycle_phase gives it.
                   c["method"] = "initialize";
                 },
             },
             value_);
  return failure;
}

}  // namespace runtime::mcp_server_manager
