#include "runtime/acp/sdk_server.h"

#include "runtime/acp/prompt_turn.h"
#include "runtime/acp/replay.h"

#include <cstdio>
#include <exception>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace runtime::acp_sdk_server {

namespace {

// What a delegate job yields: the operation's result, or the description of
// the job that failed.
template <class T>
using JobResult = std::expected<T, std::string>;

// Runs `op` on the blocking pool and hands its result to `finish` on the
// same thread, after `op` (and with it the delegate lock) is done.
template <class Op, class Finish>
void spawn_delegate_job(Connection& connection, std::optional<std::string> session_id, Op op, Finish finish) {
  const std::uint64_t task = jsonrpc::next_task_number();
  connection.spawn_blocking(
      [task, op = std::move(op), finish = std::move(finish)]() mutable {
        using T = std::invoke_result_t<Op&>;
        std::optional<T> value;
        std::optional<std::string> failed;
        try {
          value.emplace(op());
        } catch (const std::exception& e) {
          failed = jsonrpc::panicked_task_text(task, std::string(e.what()));
        } catch (...) {
          failed = jsonrpc::panicked_task_text(task, std::nullopt);
        }
        if (value) {
          finish(JobResult<T>(std::move(*value)));
        } else {
          finish(JobResult<T>(std::unexpected(std::move(*failed))));
        }
      },
      std::move(session_id));
}

// The answer of a method whose operation yields an `AcpError` or `T`.
template <class T, class OnOk>
void answer_operation(jsonrpc::Responder& responder, JobResult<std::expected<T, AcpError>>& result, OnOk on_ok) {
  if (!result) {
    responder.fail(acp_error_to_sdk(AcpError::internal(std::move(result.error()))));
  } else if (!*result) {
    responder.fail(acp_error_to_sdk(result->error()));
  } else {
    on_ok(**result);
  }
}

// session/new and session/load: the signal goes into the registry under the
// id the delegate returned (for a load, not necessarily the one asked for)
// before the answer, so a cancel right after it always finds the signal.
// A load's replay goes out before its answer, as the protocol wants.
void answer_opened(Connection& connection, jsonrpc::Responder& responder,
                   JobResult<std::expected<OpenedSession, AcpError>>& result, const AbortRegistry& registry,
                   bool answer_id) {
  answer_operation(responder, result, [&](OpenedSession& opened) {
    registry.insert(opened.session_id, opened.abort);
    if (!opened.replay.empty()) connection.write_messages(opened.replay);
    if (answer_id) {
      responder.ok({{"sessionId", opened.session_id}});
    } else {
      responder.ok(nlohmann::json::object());
    }
    // After the answer: the client knows the session id by then.
    if (!opened.commands.empty())
      connection.write_messages({available_commands_message(opened.session_id, opened.commands)});
  });
}

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

nlohmann::json initialize_meta() {
  return {{"velloq",
           {{"imageCapability",
             {{"maxBytes", 5242880},
              {"maxDimension", 8000},
              {"downsampleTargetBytes", 524288},
              {"autoHandlesOversized", true},
              {"autoHandlesWrongModel", true}}}}}};
}

nlohmann::json initialize_response(std::string_view agent_version) {
  nlohmann::json capabilities = {
      {"loadSession", true},
      {"mcpCapabilities", {{"http", false}, {"sse", false}}},
      {"promptCapabilities", {{"audio", false}, {"embeddedContext", true}, {"image", true}}},
      {"sessionCapabilities", {{"close", nlohmann::json::object()}}},
  };
  return {
      {"_meta", initialize_meta()},
      {"agentCapabilities", std::move(capabilities)},
      {"agentInfo", {{"name", "velq"}, {"version", agent_version}}},
      {"authMethods", nlohmann::json::array()},
      {"protocolVersion", kAcpProtocolVersion},
  };
}

ScopedMcpServers acp_mcp_servers_to_scoped(const std::vector<McpServer>& servers, const std::string& cwd) {
  ScopedMcpServers scoped;
  for (const McpServer& server : servers) {
    if (server.kind != McpServer::Kind::Stdio) {
      write_stderr_line("[acp] session mcp_servers: http/sse transport skipped (velq loads stdio MCP only)");
      continue;
    }
    config::McpStdioServerConfig stdio;
    stdio.command = server.stdio.command;
    stdio.args = server.stdio.args;
    for (const EnvVariable& variable : server.stdio.env) stdio.env.insert_or_assign(variable.name, variable.value);
    stdio.current_dir = cwd;
    scoped.insert_or_assign(server.stdio.name,
                            config::ScopedMcpServerConfig{config::ConfigSource::Local, config::McpServerConfig{stdio}});
  }
  return scoped;
}

void register_acp_handlers(Connection& connection, const SdkAcpConfig& config, const SharedDelegate& delegate,
                           const AbortRegistry& registry) {
  using jsonrpc::Responder;
  Connection* conn = &connection;

  // The answer is the same for every request: made once per connection.
  connection.on_request<InitializeRequest>(
      "initialize",
      [result = initialize_response(config.version)](InitializeRequest, Responder responder) { responder.ok(result); });

  connection.on_request<NewSessionRequest>(
      "session/new", [conn, delegate, registry](NewSessionRequest params, Responder responder) {
        spawn_delegate_job(
            *conn, std::nullopt,
            [delegate, params = std::move(params)]() mutable {
              auto servers = acp_mcp_servers_to_scoped(params.mcp_servers, params.cwd);
              auto guard = delegate.exclusive_unless_concurrent();
              return guard->new_session(std::filesystem::path(params.cwd), std::move(servers));
            },
            [conn, registry, responder = std::move(responder)](
                JobResult<std::expected<OpenedSession, AcpError>> result) mutable {
              answer_opened(*conn, responder, result, registry, true);
            });
      });

  const PermissionMemory memory;
  register_prompt_handler(connection, delegate, registry, memory);

  connection.on_notification<CancelNotification>("session/cancel", [registry](CancelNotification params) {
    // Fired after the registry lock is released (find returns a copy).
    if (auto signal = registry.find(params.session_id)) signal->abort();
  });

  connection.on_request<CloseSessionRequest>(
      "session/close", [conn, delegate, registry, memory](CloseSessionRequest params, Responder responder) {
        std::string id = std::move(params.session_id);
        spawn_delegate_job(
            *conn, id,
            [delegate, id]() {
              auto guard = delegate.exclusive_unless_concurrent();
              return guard->close_session(id);
            },
            // The flag is not looked at, and a failed job is no failure:
            // the entry goes and the answer is {} whatever happened.
            [registry, memory, id, responder = std::move(responder)](JobResult<bool>) mutable {
              registry.remove(id);
              memory.forget_session(id);
              responder.ok(nlohmann::json::object());
            });
      });

  connection.on_request<ListSessionsRequest>(
      "session/list", [conn, delegate](ListSessionsRequest, Responder responder) {
        spawn_delegate_job(
            *conn, std::nullopt,
            [delegate]() {
              auto guard = delegate.exclusive_unless_concurrent();
              nlohmann::json sessions = nlohmann::json::array();
              for (const SessionListing& listing : guard->list_sessions()) {
                sessions.push_back({{"sessionId", listing.session_id}, {"cwd", listing.cwd.string()}});
              }
              return sessions;
            },
            [responder = std::move(responder)](JobResult<nlohmann::json> result) mutable {
              responder.ok({{"sessions", result ? std::move(*result) : nlohmann::json::array()}});
            });
      });

  connection.on_request<SetSessionModelRequest>(
      "session/set_model", [conn, delegate](SetSessionModelRequest params, Responder responder) {
        std::string id = params.session_id;
        spawn_delegate_job(
            *conn, std::move(id),
            [delegate, params = std::move(params)]() {
              auto guard = delegate.exclusive_unless_concurrent();
              return guard->set_model(params.session_id, params.model_id);
            },
            [responder = std::move(responder)](JobResult<std::expected<std::string, AcpError>> result) mutable {
              // The switch report is the delegate's own; the client gets {}.
              answer_operation(responder, result, [&](std::string&) { responder.ok(nlohmann::json::object()); });
            });
      });

  connection.on_request<LoadSessionRequest>(
      "session/load", [conn, delegate, registry](LoadSessionRequest params, Responder responder) {
        spawn_delegate_job(
            *conn, std::nullopt,
            [delegate, params = std::move(params)]() mutable {
              auto servers = acp_mcp_servers_to_scoped(params.mcp_servers, params.cwd);
              auto guard = delegate.exclusive_unless_concurrent();
              return guard->load_session(params.session_id, std::filesystem::path(params.cwd), std::move(servers));
            },
            [conn, registry, responder = std::move(responder)](
                JobResult<std::expected<OpenedSession, AcpError>> result) mutable {
              answer_opened(*conn, responder, result, registry, false);
            });
      });

  auto set_permission_mode = [conn, delegate](SetPermissionModeRequest params, Responder responder) {
    // Checked before the delegate lock is wanted, so a bad label is
    // answered at once even while a turn holds the lock.
    auto mode = permissions::permission_mode_from_string(params.permission_mode);
    if (!mode) {
      responder.fail(acp_error_to_sdk(AcpError::invalid_params("unknown permission mode: " + params.permission_mode)));
      return;
    }
    std::string id = params.session_id;
    spawn_delegate_job(
        *conn, std::move(id),
        [delegate, id = std::move(params.session_id), mode = *mode]() {
          auto guard = delegate.exclusive_unless_concurrent();
          return guard->set_permission_mode(id, mode);
        },
        [responder = std::move(responder)](JobResult<std::expected<void, AcpError>> result) mutable {
          if (!result) {
            responder.fail(acp_error_to_sdk(AcpError::internal(std::move(result.error()))));
          } else if (!*result) {
            responder.fail(acp_error_to_sdk(result->error()));
          } else {
            responder.ok(nlohmann::json::object());
          }
        });
  };
  // The protocol's clients send extension methods with a leading "_"; the
  // name without it stays for the clients that already use it.
  connection.on_request<SetPermissionModeRequest>("session/setPermissionMode", set_permission_mode);
  connection.on_request<SetPermissionModeRequest>("_session/setPermissionMode", set_permission_mode);

  // A job still running long after the end of input works for a client
  // that left: its session's turn is cancelled.
  connection.on_abandoned_job([registry](const std::string& session_id) {
    if (auto signal = registry.find(session_id)) signal->abort();
  });
}

std::unique_ptr<Connection> open_acp_connection(jsonrpc::ByteSink& output, const SdkAcpConfig& config,
                                                const SharedDelegate& delegate, const AbortRegistry& registry,
                                                ConnectionOptions options) {
  auto connection = std::make_unique<Connection>(output, options);
  register_acp_handlers(*connection, config, delegate, registry);
  connection->on_abandoned_job(nullptr);
  return connection;
}

}  // namespace runtime::acp_sdk_server
