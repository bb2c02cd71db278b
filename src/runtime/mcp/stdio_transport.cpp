#include "runtime/mcp/stdio_transport.h"

#include <signal.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "runtime/config/velloq_config.h"
#include "runtime/mcp/incoming.h"

namespace runtime::mcp_stdio {

namespace proc = support::process;
namespace nd = mcp_ndjson_transport;

namespace {

// Ids kept for late replies; older ones are forgotten.
constexpr std::size_t kAbandonedIdsKept = 64;

}  // namespace

IoError from_process_error(const proc::ProcessError& error) {
  switch (error.kind) {
    case proc::ProcessErrorKind::not_found: return IoError{IoErrorKind::NotFound, error.message};
    case proc::ProcessErrorKind::permission_denied: return IoError{IoErrorKind::PermissionDenied, error.message};
    case proc::ProcessErrorKind::timed_out: return deadline_error();
    case proc::ProcessErrorKind::aborted: return aborted_error();
    case proc::ProcessErrorKind::closed: return IoError{IoErrorKind::BrokenPipe, error.message};
    case proc::ProcessErrorKind::os: break;
  }
  if (error.sys_errno != 0) {
    IoError io = IoError::from_errno(error.sys_errno);
    io.message = error.message;
    return io;
  }
  return IoError{IoErrorKind::Other, error.message};
}

std::vector<std::string> credential_env_names(const config::VelloqConfig& velloq) {
  std::vector<std::string> names;
  for (const auto& [mode, providers] : velloq.providers_by_mode) {
    for (const auto& [name, connection] : providers) {
      if (connection.api_key_env) names.push_back(*connection.api_key_env);
      if (connection.token_env) names.push_back(*connection.token_env);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::expected<std::size_t, IoError> McpStdioProcess::ChildSource::read(char* buffer, std::size_t size) {
  if (offset_ == pending_.size()) {
    const McpWait* w = wait;
    auto got = child_.read_some(proc::Stream::out, w != nullptr ? w->deadline_or_none() : std::nullopt,
                                w != nullptr ? w->abort : nullptr);
    if (!got) {
      if (got.error().kind == proc::ProcessErrorKind::closed) return 0;
      return std::unexpected(from_process_error(got.error()));
    }
    pending_ = std::move(*got);
    offset_ = 0;
  }
  const std::size_t n = std::min(size, pending_.size() - offset_);
  std::memcpy(buffer, pending_.data() + offset_, n);
  offset_ += n;
  return n;
}

McpStdioProcess::McpStdioProcess(proc::Child child, std::chrono::milliseconds exit_grace)
    : child_(std::move(child)), exit_grace_(exit_grace), source_(child_), reader_(source_, kMaxStdioMessageBytes) {}

McpStdioProcess::~McpStdioProcess() { shutdown(); }

std::expected<std::unique_ptr<McpStdioProcess>, IoError> McpStdioProcess::spawn(const McpStdioTransport& transport,
                                                                                const McpConnectOptions& options) {
  std::vector<std::string> argv;
  argv.reserve(transport.args.size() + 1);
  argv.push_back(transport.command);
  argv.insert(argv.end(), transport.args.begin(), transport.args.end());
  proc::Command command = proc::Command::argv(std::move(argv));
  command.stdin_mode = proc::Stdio::pipe;
  command.stdout_mode = proc::Stdio::pipe;
  command.stderr_mode = proc::Stdio::inherit;
  command.new_process_group = true;
  if (transport.current_dir) command.cwd = *transport.current_dir;
  for (const std::string& name : options.scrubbed_env) {
    if (!transport.env.contains(name)) command.unset_env(name);
  }
  for (const auto& [key, value] : transport.env) command.set_env(key, value);
  auto child = proc::Child::spawn(command);
  if (!child) return std::unexpected(from_process_error(child.error()));
  return std::unique_ptr<McpStdioProcess>(new McpStdioProcess(std::move(*child), options.stdio_exit_grace));
}

std::string McpStdioProcess::debug_text() const {
  return fmt::format("McpStdioProcess {{ child: Child {{ pid: {} }}, stdin: ChildStdin, stdout: BufReader }}",
                     child_.pid());
}

std::expected<void, IoError> McpStdioProcess::notify(std::string line, const McpWait& wait) {
  line += '\n';
  auto written = child_.write_stdin(line, wait.deadline_or_none(), wait.abort);
  if (!written) return std::unexpected(from_process_error(written.error()));
  return {};
}

template <class R, class P>
McpReply<R> McpStdioProcess::exchange(std::string_view method, const JsonRpcId& id, const P& params,
                                      const McpWait& wait) {
  std::string out;
  out.reserve(128);
  write_request(out, JsonRpcRequest<P>::create(id, std::string(method), params));
  auto fail = [&](IoError error) -> McpReply<R> {
    abandoned_.push_back(id);
    if (abandoned_.size() > kAbandonedIdsKept) abandoned_.pop_front();
    return std::unexpected(std::move(error));
  };
  if (auto w = notify(std::move(out), wait); !w) return fail(std::move(w.error()));
  source_.wait = &wait;
  struct Reset {
    const McpWait*& slot;
    ~Reset() { slot = nullptr; }
  } reset{source_.wait};
  for (;;) {
    auto status = reader_.read_msg(line_);
    if (!status) {
      IoError error = std::move(status.error());
      if (error.kind == IoErrorKind::UnexpectedEof && error.message != nd::kClosedMidLine) {
        error.message = "MCP stdio stream closed while reading message";
      }
      return fail(std::move(error));
    }
    if (*status == nd::ReadStatus::End) {
      return fail(IoError{IoErrorKind::UnexpectedEof, "MCP stdio stream closed while reading message"});
    }
    if (*status == nd::ReadStatus::TooLong) {
      return fail(
          IoError{IoErrorKind::InvalidData, fmt::format("MCP stdio message exceeded {} bytes", kMaxStdioMessageBytes)});
    }
    const std::string_view text = nd::trim_line_end(line_);
    if (text.empty()) continue;
    auto value = ::json::parse(text);
    if (!value) return fail(IoError{IoErrorKind::InvalidData, value.error().text()});
    Incoming incoming = classify_incoming(*value, wait.progress);
    if (incoming.kind == IncomingKind::Notification) continue;
    if (incoming.kind == IncomingKind::ServerRequest) {
      if (auto w = notify(std::move(incoming.answer), wait); !w) return fail(std::move(w.error()));
      continue;
    }
    auto reply = read_value<JsonRpcResponse<R>>(*value);
    if (!reply) return fail(IoError{IoErrorKind::InvalidData, std::move(reply.error())});
    if (reply->jsonrpc != "2.0") {
      return fail(
          IoError{IoErrorKind::InvalidData,
                  fmt::format("MCP response for {} used unsupported jsonrpc version `{}`", method, reply->jsonrpc)});
    }
    if (reply->id != id) {
      if (auto late = std::find(abandoned_.begin(), abandoned_.end(), reply->id); late != abandoned_.end()) {
        abandoned_.erase(late);
        continue;
      }
      return fail(
          IoError{IoErrorKind::InvalidData, fmt::format("MCP response for {} used mismatched id: expected {}, got {}",
                                                        method, id.debug_text(), reply->id.debug_text())});
    }
    return std::move(*reply);
  }
}

std::expected<bool, IoError> McpStdioProcess::has_exited() {
  // Not reaped here: the group id must stay the child's until shutdown has
  // swept the rest of the group.
  auto exited = child_.wait_for_exit(std::nullopt);
  if (!exited) return std::unexpected(from_process_error(exited.error()));
  return *exited;
}

void McpStdioProcess::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  child_.close_stdin();
  auto exited = child_.wait_for_exit(Clock::now() + exit_grace_);
  if (exited && !*exited) {
    (void)child_.kill(SIGTERM);
    (void)child_.wait_for_exit(Clock::now() + exit_grace_);
  }
  // SIGKILL to whatever is left of the group (grandchildren included), then
  // the reap.
  (void)child_.terminate(std::chrono::milliseconds(0));
}

std::expected<std::unique_ptr<McpStdioProcess>, IoError> spawn_mcp_stdio_process(
    const mcp_client::McpClientBootstrap& bootstrap, const McpConnectOptions& options) {
  const auto* stdio = bootstrap.transport.stdio();
  if (stdio == nullptr) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, fmt::format("MCP bootstrap transport for {} is not stdio: {}",
                                                       bootstrap.server_name, bootstrap.transport.debug_text())});
  }
  return McpStdioProcess::spawn(*stdio, options);
}

}  // namespace runtime::mcp_stdio
